/*
 * Checks the pure rules that bound a waiting HTTP connection. judgeWaiting turns a connection's
 * buffered state, the current time and a ConnectionBounds into a verdict. bodyToGather reads the
 * announced body length from a head, and HeadScan finds the end of a head fed in pieces.
 * lingerAfterReply decides whether a thread that has just answered stays with its connection. Each
 * test runs a table of cases through one rule and prints the case's text when it fails.
 */
#include "http/vesk_http_connection_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk::http::ConnectionBounds;
using vesk::http::HeadScan;
using vesk::http::bodyToGather;
using vesk::http::judgeWaiting;
using vesk::http::lingerAfterReply;
using vesk::http::Waiting;
using vesk::http::WaitE;

TEST(HttpConnectionBounds, AWaitingConnectionIsServedKeptRefusedOrClosed)
{
    // Of these bounds the cases exercise 2000 ms of idleness, 500 ms for a head once begun, a
    // 100-byte head and 300 ms for a body, counted from the head's end. With since at 10000, an
    // idle connection closes at 12000 and a begun head at 10500.
    const ConnectionBounds bounds{4u, 2000, 500, 100u, 300, 1000u, 4000u};
    const struct {
        const char* what;
        Waiting waiting;
        STimeT now;
        WaitE verdict;
    } cases[] = {
        // buffered, whole head, head length, body awaited, head's end, since
        {"idle, within its time", {0, false, 0, 0, 0, 10000}, 11999, WaitE::Wait},
        {"idle, its time up", {0, false, 0, 0, 0, 10000}, 12000, WaitE::Close},
        {"a head begun, within its own shorter time", {1, false, 0, 0, 0, 10000}, 10499, WaitE::Wait},
        {"a head begun, its time up although idleness would wait", {1, false, 0, 0, 0, 10000}, 10500, WaitE::Close},
        {"a head at its length bound", {100, false, 0, 0, 0, 10000}, 10000, WaitE::Wait},
        {"a head over its length bound", {101, false, 0, 0, 0, 10000}, 10000, WaitE::HeadTooLarge},
        {"a whole head of exactly the bound", {100, true, 100, 0, 10000, 10000}, 10000, WaitE::Serve},
        {"a whole head one byte over the bound", {101, true, 101, 0, 10000, 10000}, 10000, WaitE::HeadTooLarge},
        {"a whole head, however late", {40, true, 40, 0, 99999, 10000}, 99999, WaitE::Serve},
        {"a whole head with more than the bound behind it", {5000, true, 40, 0, 10000, 10000}, 10000,
         WaitE::Serve},
        {"a body still arriving, within its time", {60, true, 40, 30, 10000, 9000}, 10299, WaitE::Wait},
        {"a body still arriving, its time up", {60, true, 40, 30, 10000, 9000}, 10300, WaitE::BodyLate},
        {"a body whole", {70, true, 40, 30, 10000, 9000}, 10300, WaitE::Serve},
    };
    // A whole head is served at any time once its body is in. With a 40-byte head and 30 body
    // bytes awaited, 70 must be buffered. So 60 bytes wait until 10300 (10000 plus 300) and then
    // are late, while 70 bytes are served.
    for (const auto& c : cases) {
        EXPECT_EQ(judgeWaiting(c.waiting, c.now, bounds), c.verdict) << c.what;
    }
}

TEST(HttpConnectionBounds, ABodyOfAnnouncedLengthWithinTheBoundIsGathered)
{
    const struct {
        const char* what;
        std::string head;
        // The length to gather, or 0 when no body is to be gathered: a length over the bound, an
        // unparseable length, chunked framing, a client awaiting 100-continue, two differing
        // lengths, or no Content-Length header line at all.
        stl::SizeT gathered;
    } cases[] = {
        {"a length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", 12},
        {"any case, no blank", "POST /a HTTP/1.1\r\ncontent-length:7\r\n\r\n", 7},
        {"at the bound", "POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 1000},
        {"over the bound", "POST /a HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 0},
        {"beyond any number", "POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 0},
        {"a client waiting to be asked for its body",
         "POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 0},
        {"two lengths that differ", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 0},
        {"no number", "POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n", 0},
        {"none", "POST /a HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"in the request line only", "POST /Content-Length:5 HTTP/1.1\r\n\r\n", 0},
        {"a longer name", "POST /a HTTP/1.1\r\nContent-Lengthy: 5\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        // The bound is passed in here rather than read from ConnectionBounds; 1000 is taken and
        // 1001 gives 0.
        EXPECT_EQ(bodyToGather(c.head.data(), c.head.size(), 1000u), c.gathered) << c.what;
    }
}

TEST(HttpConnectionBounds, TheHeadEndsAtTheFirstLineOfCarriageReturnAndLineFeedAlone)
{
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        bool complete;
    } cases[] = {
        {"a request with headers", {"POST /a HTTP/1.1\r\nHost: x\r\n\r\n"}, true},
        {"no headers at all", {"POST /a HTTP/1.1\r\n\r\n"}, true},
        {"split in the blank line", {"POST /a HTTP/1.1\r\nHost: x\r", "\n\r", "\n"}, true},
        {"a byte at a time", {"P", "O", "S", "T", " ", "/", "\r", "\n", "\r", "\n"}, true},
        {"a line ended by a bare line feed", {"POST /a HTTP/1.1\nHost: x\n\r\n"}, true},
        {"headers, no blank line yet", {"POST /a HTTP/1.1\r\nHost: x\r\n"}, false},
        {"a bare line feed is no blank line", {"POST /a HTTP/1.1\r\nHost: x\r\n\n"}, false},
        {"a carriage return inside a line", {"POST /a HTTP/1.1\r\n\rX: y\r\n"}, false},
        {"nothing yet", {}, false},
    };
    for (const auto& c : cases) {
        // A fresh scan for each case keeps one case's partial state from carrying into the next;
        // feed reports whether the head is complete so far.
        HeadScan scan;
        bool complete = false;
        for (const std::string& piece : c.pieces) {
            complete = scan.feed(piece.data(), piece.size());
        }
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_EQ(scan.complete(), c.complete) << c.what;
        if (c.complete) {
            // Each complete case ends its last piece at the blank line, so the head's length
            // equals every byte fed.
            stl::SizeT fed = 0;
            for (const std::string& piece : c.pieces) {
                fed += piece.size();
            }
            EXPECT_EQ(scan.length(), fed) << c.what;
        }
    }

    // Bytes after the end change nothing, and a reset begins the next head.
    HeadScan scan;
    // The start of a second request follows the first head. The length stops at the blank line,
    // three bytes short of all that was fed. After reset those three bytes alone make an
    // incomplete head.
    const std::string two = "GET / HTTP/1.1\r\n\r\nGET";
    EXPECT_TRUE(scan.feed(two.data(), two.size()));
    EXPECT_EQ(scan.length(), two.size() - 3);
    scan.reset();
    EXPECT_FALSE(scan.feed("GET", 3));
}

TEST(HttpConnectionBounds, AnsweredThreadLingersOnlyWhileNoConnectionWaitsForIt)
{
    const struct {
        const char* what;
        stl::SizeT ready;
        stl::SizeT idle;
        bool linger;
    } cases[] = {
        {"one connection back to back, the other threads free", 0, 7, true},
        {"every thread busy, none queued", 0, 0, true},
        {"one queued, a free thread takes it", 1, 1, true},
        {"one queued, no free thread", 1, 0, false},
        {"more queued than free threads", 5, 4, false},
        {"many queued, every other thread busy", 56, 0, false},
    };
    // In every case the thread lingers exactly when the queued ready connections are no more than
    // the idle threads, so no connection is left waiting for this one.
    for (const auto& c : cases) {
        EXPECT_EQ(lingerAfterReply(c.ready, c.idle), c.linger) << c.what;
    }
}

} // namespace
