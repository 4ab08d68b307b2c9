#include "http/vesk_http_connection_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk::http::ConnectionBounds;
using vesk::http::HeadScan;
using vesk::http::judgeWaiting;
using vesk::http::lingerAfterReply;
using vesk::http::WaitE;

TEST(HttpConnectionBounds, AWaitingConnectionIsServedKeptOrClosed)
{
    const ConnectionBounds bounds{4u, 2000, 500, 100u};
    const struct {
        const char* what;
        bool complete;
        stl::SizeT buffered;
        STimeT since;
        STimeT now;
        WaitE verdict;
    } cases[] = {
        {"idle, within its time", false, 0, 10000, 11999, WaitE::Wait},
        {"idle, its time up", false, 0, 10000, 12000, WaitE::Close},
        {"a head begun, within its own shorter time", false, 1, 10000, 10499, WaitE::Wait},
        {"a head begun, its time up although idleness would wait", false, 1, 10000, 10500, WaitE::Close},
        {"a head at its length bound", false, 100, 10000, 10000, WaitE::Wait},
        {"a head over its length bound", false, 101, 10000, 10000, WaitE::Close},
        {"a whole head, however late", true, 40, 10000, 99999, WaitE::Serve},
        {"a whole head with more than the bound behind it", true, 5000, 10000, 10000, WaitE::Serve},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judgeWaiting(c.complete, c.buffered, c.since, c.now, bounds), c.verdict) << c.what;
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
        HeadScan scan;
        bool complete = false;
        for (const std::string& piece : c.pieces) {
            complete = scan.feed(piece.data(), piece.size());
        }
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_EQ(scan.complete(), c.complete) << c.what;
    }

    // Bytes after the end change nothing, and a reset begins the next head.
    HeadScan scan;
    const std::string two = "GET / HTTP/1.1\r\n\r\nGET";
    EXPECT_TRUE(scan.feed(two.data(), two.size()));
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
    for (const auto& c : cases) {
        EXPECT_EQ(lingerAfterReply(c.ready, c.idle), c.linger) << c.what;
    }
}

} // namespace
