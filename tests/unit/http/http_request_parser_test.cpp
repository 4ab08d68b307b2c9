/*
 * Checks the helpers that split an HTTP/1.x request stream. HeadScan finds where a head ends.
 * frameRequest reads that head to decide how its body is framed and whether the framing can be
 * trusted. ChunkScan finds the end of a chunked body, and dropExpect strips Expect lines.
 * requestTarget and clientAsksClose read the request line and the Connection values. Each test
 * runs a table of cases through the same call and streams the case's label into every expectation,
 * and the scanners are also fed in pieces to show they keep their state across calls.
 */
#include "http/vesk_http_request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk::http::ChunkScan;
using vesk::http::clientAsksClose;
using vesk::http::dropExpect;
using vesk::http::frameRequest;
using vesk::http::FramingE;
using vesk::http::HeadScan;
using vesk::http::RequestFraming;
using vesk::http::requestTarget;

TEST(HttpRequestParser, TheLongestHeaderLineIsMeasuredWithItsLineEndAndNeverTheRequestLine)
{
    // Lengths include the line end. "Host: x\r\n" is 9 bytes, and "Longer: 12345\r\n" is 15, which
    // beats the two 6-byte lines beside it. The blank line alone counts as 2. In the fourth row
    // the long target is never measured, which leaves "A: 1\r\n" at 6.
    const struct {
        const char* what;
        std::string head;
        stl::SizeT longest;
    } cases[] = {
        {"the blank line alone", "GET /a HTTP/1.1\r\n\r\n", 2u},
        {"one header", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 9u},
        {"the longest of three", "GET /a HTTP/1.1\r\nA: 1\r\nLonger: 12345\r\nB: 2\r\n\r\n", 15u},
        {"a long request line is not a header line", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\nA: 1\r\n\r\n",
         6u},
        // Cut at a bare LF: the line ends there.
        {"a line ended by a bare LF", "GET /a HTTP/1.1\r\nAbc: 1\n", 7u},
    };
    for (const auto& c : cases) {
        // Only longestLine is compared here. The 1000 is the same body bound the framing test
        // passes.
        EXPECT_EQ(frameRequest(c.head.data(), c.head.size(), 1000u).longestLine, c.longest) << c.what;
    }
}

TEST(HttpRequestParser, TheHeadTellsHowItsBodyIsFramedAndFramingThatCannotBeTrustedIsRefused)
{
    // With the bound of 1000 passed below, 1000 frames as Length and 1001 as TooLarge.
    // 18446744073709551615, the largest 64-bit unsigned value, still fits and is merely TooLarge.
    // One more than it, or any longer run of digits, cannot be held and is BadRequest, like a
    // sign, an exponent, a list or differing duplicates.
    const struct {
        const char* what;
        std::string head;
        FramingE framing;
        stl::UInt64T length;
        bool expectsContinue;
    } cases[] = {
        {"a length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", FramingE::Length, 12, false},
        {"any case, no blank", "POST /a HTTP/1.1\r\ncontent-length:7\r\n\r\n", FramingE::Length, 7, false},
        {"blanks around it", "POST /a HTTP/1.1\r\nContent-Length: \t7 \r\n\r\n", FramingE::Length, 7, false},
        {"at the bound", "POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", FramingE::Length, 1000, false},
        {"the same length twice", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
         FramingE::Length, 5, false},
        {"over the bound", "POST /a HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", FramingE::TooLarge, 1001, false},
        {"the largest number", "POST /a HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", FramingE::TooLarge,
         18446744073709551615u, false},
        {"beyond any number", "POST /a HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"far beyond any number", "POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"two lengths that differ", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"a list of lengths", "POST /a HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", FramingE::BadRequest, 0, false},
        {"negative", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", FramingE::BadRequest, 0, false},
        {"signed", "POST /a HTTP/1.1\r\nContent-Length: +5\r\n\r\n", FramingE::BadRequest, 0, false},
        {"in exponent form", "POST /a HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", FramingE::BadRequest, 0, false},
        {"no number", "POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n", FramingE::BadRequest, 0, false},
        {"empty", "POST /a HTTP/1.1\r\nContent-Length: \r\n\r\n", FramingE::BadRequest, 0, false},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", FramingE::Chunked, 0, false},
        {"chunks and a length", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"a coding other than chunks", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"codings on two lines", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"neither: no body", "POST /a HTTP/1.1\r\nHost: x\r\n\r\n", FramingE::Empty, 0, false},
        {"in the request line only", "POST /Content-Length:5 HTTP/1.1\r\n\r\n", FramingE::Empty, 0, false},
        {"a longer name", "POST /a HTTP/1.1\r\nContent-Lengthy: 5\r\n\r\n", FramingE::Empty, 0, false},
        // The library takes a blank before the colon for part of another
        // name: the body that the length announces would be read as the
        // next request.
        {"a blank before the colon of a length", "POST /a HTTP/1.1\r\nContent-Length : 5\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"a tab before the colon of any header", "POST /a HTTP/1.1\r\nHost\t: x\r\n\r\n", FramingE::BadRequest, 0,
         false},
        {"a blank inside a name", "POST /a HTTP/1.1\r\nX Pad: x\r\n\r\n", FramingE::BadRequest, 0, false},
        {"a line folded onto the one before", "POST /a HTTP/1.1\r\nX-Pad: x\r\n chunked\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"a NUL in a value", std::string("POST /a HTTP/1.1\r\nX-Pad: a\0b\r\n\r\n", 32), FramingE::BadRequest, 0,
         false},
        {"blanks and a colon in a value", "POST /a HTTP/1.1\r\nX-Pad: a b : c\r\n\r\n", FramingE::Empty, 0, false},
        // Lines the library passes over, or reads as part of the line before.
        {"a line without a colon", "POST /a HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", FramingE::BadRequest,
         0, false},
        {"a length ended by a bare line feed", "POST /a HTTP/1.1\r\nContent-Length: 5\nHost: x\r\n\r\n",
         FramingE::BadRequest, 0, false},
        {"a request line ended by a bare line feed", "POST /a HTTP/1.1\nHost: x\r\n\r\n", FramingE::BadRequest, 0,
         false},
        {"a line cut by a carriage return", "POST /a HTTP/1.1\r\nX-A: b\rHost: x\r\n\r\n", FramingE::BadRequest, 0,
         false},
        {"a carriage return before the blank line", "POST /a HTTP/1.1\r\nX-A: b\r\r\n\r\n", FramingE::BadRequest, 0,
         false},
        // As the head scan hands over a head it found broken.
        {"cut off at a bare line feed", "POST /a HTTP/1.1\r\nX-A: b\n", FramingE::BadRequest, 0, false},
        {"cut off after a lone carriage return", "POST /a HTTP/1.1\r\nX-A: b\rH", FramingE::BadRequest, 0, false},
        // The library would read the first Host, and something between a
        // client and the station the other.
        {"two Host lines", "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", FramingE::BadRequest, 0,
         false},
        {"one Host among longer names", "POST /a HTTP/1.1\r\nX-Host: a\r\nHosts: b\r\nHost: c\r\n\r\n",
         FramingE::Empty, 0, false},
        // The target reaches the routes as its path: only a path is one.
        {"a target in absolute form", "POST http://127.0.0.1:25430/a HTTP/1.1\r\n\r\n", FramingE::BadRequest, 0,
         false},
        {"a host and port as target", "CONNECT 127.0.0.1:25430 HTTP/1.1\r\n\r\n", FramingE::BadRequest, 0, false},
        {"an absolute target behind blanks", "POST \t http://x/a HTTP/1.1\r\n\r\n", FramingE::BadRequest, 0, false},
        {"a path behind blanks", "POST \t /a  HTTP/1.1\r\n\r\n", FramingE::Empty, 0, false},
        {"the asterisk of OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", FramingE::Empty, 0, false},
        {"an asterisk and more", "OPTIONS *x HTTP/1.1\r\n\r\n", FramingE::BadRequest, 0, false},
        // The library refuses a request line that is not three words.
        {"a request line of two words", "POST http://x/a\r\n\r\n", FramingE::Empty, 0, false},
        // The library would inflate it without a bound.
        {"a compressed body", "POST /a HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
         FramingE::Unsupported, 0, false},
        {"compressed, however spelled", "POST /a HTTP/1.1\r\ncontent-encoding: identity, br\r\n\r\n",
         FramingE::Unsupported, 0, false},
        {"compressed and over the bound",
         "POST /a HTTP/1.1\r\nContent-Encoding: deflate\r\nContent-Length: 5000\r\n\r\n", FramingE::Unsupported, 0,
         false},
        {"not compressed",
         "POST /a HTTP/1.1\r\nContent-Encoding: Identity\r\nContent-Encoding:\r\nContent-Length: 5\r\n\r\n",
         FramingE::Length, 5, false},
        {"waiting to be asked for its body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n",
         FramingE::Length, 5, true},
        {"another expectation", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: something\r\n\r\n", FramingE::Length,
         5, false},
        // An HTTP/1.0 client does not wait to be asked.
        {"an HTTP/1.0 client", "POST /a HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
         FramingE::Length, 5, false},
    };
    for (const auto& c : cases) {
        // 1000 is the largest body length that frames as Length, and anything above it that is
        // still representable is TooLarge.
        const RequestFraming framing = frameRequest(c.head.data(), c.head.size(), 1000u);
        EXPECT_EQ(framing.framing, c.framing) << c.what;
        // Only these two outcomes carry a length, so the rows' length is compared just for them.
        // TooLarge keeps the announced value, for example 1001 or the 64-bit maximum.
        if (c.framing == FramingE::Length || c.framing == FramingE::TooLarge) {
            EXPECT_EQ(framing.length, c.length) << c.what;
        }
        // Checked on every row. It is true only for an HTTP/1.1 head whose Expect value is
        // 100-continue in any case. It stays false for another expectation or for an HTTP/1.0
        // client.
        EXPECT_EQ(framing.expectsContinue, c.expectsContinue) << c.what;
    }
}

TEST(HttpRequestParser, EveryExpectLineIsTakenOutOfTheHeadAndNothingElse)
{
    // kept is the head once dropExpect has run, so a row whose kept equals its head has nothing to
    // drop.
    const struct {
        const char* what;
        std::string head;
        std::string kept;
    } cases[] = {
        {"among others", "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"},
        {"twice, in any case", "POST /a HTTP/1.1\r\nexpect:100-CONTINUE\r\nExpect: 100-continue \r\n\r\n",
         "POST /a HTTP/1.1\r\n\r\n"},
        // The library reads a value in its own way ("100%2dcontinue" is
        // 100-continue to it): the station answers every expectation itself.
        {"any expectation", "POST /a HTTP/1.1\r\nExpect: other\r\nExpect: 100%2dcontinue\r\nHost: x\r\n\r\n",
         "POST /a HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a longer name stays", "POST /a HTTP/1.1\r\nExpected: 100-continue\r\n\r\n",
         "POST /a HTTP/1.1\r\nExpected: 100-continue\r\n\r\n"},
        {"the request line is no header", "Expect: 100-continue\r\nHost: x\r\n\r\n",
         "Expect: 100-continue\r\nHost: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        std::string head = c.head;
        // expectLines must be true exactly when dropping would change the head, so both functions
        // agree on what an Expect line is. A longer name such as Expected does not count, and
        // neither does a request line that begins with "Expect:".
        EXPECT_EQ(frameRequest(head.data(), head.size(), 1000u).expectLines, head != c.kept) << c.what;
        // dropExpect shifts the kept bytes down in place and returns the new length, so resize
        // trims the tail. In the first row the 22 bytes of "Expect: 100-continue\r\n" go.
        head.resize(dropExpect(&head[0], head.size()));
        EXPECT_EQ(head, c.kept) << c.what;
    }
}

TEST(HttpRequestParser, TheEndOfAChunkedBodyIsFoundHoweverItArrives)
{
    // announced is the sum of every chunk size read so far, counted as its digits arrive. In the
    // first row that is 5 + 0x1a = 31, and in the last row "4000" is already 16384.
    const struct {
        const char* what;
        std::string body;
        bool done;
        // "10000000000000000" is 16^16 = 2^64, which cannot be held. The scan breaks with 16^15 =
        // 1152921504606846976 from the digits before. "FFFFFFFFFFFFFFFF" fits as the 64-bit
        // maximum and is not broken. Adding it to an earlier 2 stays at that maximum instead of
        // wrapping.
        bool broken;
        // What it carries once its chunk begun is whole: all it carries once
        // it has ended.
        stl::UInt64T announced;
    } cases[] = {
        {"chunks and the last", "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", true, false, 31},
        {"upper-case sizes and extensions", "A;name=x\r\n0123456789\r\n0;end\r\n\r\n", true, false, 10},
        {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", true, false, 3},
        {"only the last chunk", "0\r\n\r\n", true, false, 0},
        {"a chunk not yet ended", "5\r\nhel", false, false, 5},
        {"no blank line after the last chunk yet", "0\r\nX-Sum: 1\r\n", false, false, 0},
        {"no size", "\r\n", false, true, 0},
        {"a size in another form", "0x5\r\nhello\r\n0\r\n\r\n", false, true, 0},
        {"a blank before the extension", "5 ;x\r\nhello\r\n0\r\n\r\n", true, false, 5},
        {"blanks and tabs before extensions, the last chunk's too", "5\t ;x\r\nhello\r\n0 \t;y=1;z\r\n\r\n", true,
         false, 5},
        {"a blank and no extension", "5 \r\nhello\r\n0\r\n\r\n", false, true, 5},
        {"a blank between digits", "5 5\r\nhello\r\n0\r\n\r\n", false, true, 5},
        {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", false, true, 0},
        {"a bare line feed", "5\nhello\r\n0\r\n\r\n", false, true, 5},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", false, true, 3},
        {"a size beyond any number", "10000000000000000\r\n", false, true, 1152921504606846976},
        // Known to be over a bound before its data is sent.
        {"a size alone", "FFFFFFFFFFFFFFFF", false, false, 18446744073709551615u},
        {"a size past what came before", "2\r\nab\r\nfffffffffffffffF\r\n", false, false, 18446744073709551615u},
        {"a size in the making", "4000", false, false, 16384},
    };
    for (const auto& c : cases) {
        // Whole, and a byte at a time: the same end.
        ChunkScan whole;
        // feed returns how many bytes it consumed. It stops at the end of the body and leaves any
        // following bytes untouched.
        const stl::SizeT taken = whole.feed(c.body.data(), c.body.size());
        ChunkScan bytes;
        stl::SizeT takenByBytes = 0;
        // Feeding one byte per call must give the same state and the same count, so every step has
        // to survive a split at any byte, including inside a CRLF or a size.
        for (const char b : c.body) {
            takenByBytes += bytes.feed(&b, 1);
        }
        for (const ChunkScan* scan : {&whole, &bytes}) {
            EXPECT_EQ(scan->done(), c.done) << c.what;
            EXPECT_EQ(scan->broken(), c.broken) << c.what;
            EXPECT_EQ(scan->announced(), c.announced) << c.what;
        }
        EXPECT_EQ(takenByBytes, taken) << c.what;
        if (c.done) {
            // No row has bytes after a finished body, so a finished body consumes everything fed.
            EXPECT_EQ(taken, c.body.size()) << c.what;
        }
    }

    // What follows the body is the next request's.
    ChunkScan scan;
    const std::string two = "2\r\nab\r\n0\r\n\r\nPOST /next";
    // "POST /next" is 10 bytes, so the scan takes the 12-byte body "2\r\nab\r\n0\r\n\r\n" and
    // stops.
    EXPECT_EQ(scan.feed(two.data(), two.size()), two.size() - 10);
    EXPECT_TRUE(scan.done());
    // length() counts the whole chunked body with its framing, 12 bytes here, not just its 2 data
    // bytes.
    EXPECT_EQ(scan.length(), two.size() - 10);
}

TEST(HttpRequestParser, TheHeadEndsAtTheFirstLineOfCarriageReturnAndLineFeedAloneOrAtALineEndedOtherwise)
{
    // A head ends at its empty CRLF line, complete and not broken. It also ends at the first byte
    // showing a line ended some other way, complete and broken. Either way its length runs up to
    // and including that byte.
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        bool complete;
        // "POST /a HTTP/1.1\r\nHost: x\r\n\r\n" is 18 + 9 + 2 = 29 bytes. With a bare LF after
        // "Host: x" the head stops at that LF, at 26. After a lone CR the next byte decides, so
        // "X-A: b\r" then "H" ends at 26, while a CR as the last byte leaves the head undecided.
        bool broken;
        // Its length once complete.
        stl::SizeT length;
    } cases[] = {
        {"a request with headers", {"POST /a HTTP/1.1\r\nHost: x\r\n\r\n"}, true, false, 29},
        {"no headers at all", {"POST /a HTTP/1.1\r\n\r\n"}, true, false, 20},
        {"split in the blank line", {"POST /a HTTP/1.1\r\nHost: x\r", "\n\r", "\n"}, true, false, 29},
        {"a byte at a time", {"P", "O", "S", "T", " ", "/", "\r", "\n", "\r", "\n"}, true, false, 10},
        {"headers, no blank line yet", {"POST /a HTTP/1.1\r\nHost: x\r\n"}, false, false, 0},
        {"a carriage return last: not yet known", {"POST /a HTTP/1.1\r\nHost: x\r"}, false, false, 0},
        {"nothing yet", {}, false, false, 0},
        // Over at the byte that shows the line ended otherwise.
        {"a header line ended by a bare line feed", {"POST /a HTTP/1.1\r\nHost: x\n\r\n"}, true, true, 26},
        {"the request line ended by a bare line feed", {"POST /a HTTP/1.1\nHost: x\r\n\r\n"}, true, true, 17},
        {"a bare line feed first", {"\nPOST /a HTTP/1.1\r\n\r\n"}, true, true, 1},
        {"a bare line feed for the blank line", {"POST /a HTTP/1.1\r\nHost: x\r\n\n"}, true, true, 28},
        {"a carriage return inside a line", {"POST /a HTTP/1.1\r\nX-A: b\rHost: x\r\n\r\n"}, true, true, 26},
        {"a carriage return at a line's start", {"POST /a HTTP/1.1\r\n\rX: y\r\n"}, true, true, 20},
        {"a lone carriage return, the next byte later", {"POST /a HTTP/1.1\r\nX-A: b\r", "H"}, true, true, 26},
    };
    for (const auto& c : cases) {
        HeadScan scan;
        bool complete = false;
        for (const std::string& piece : c.pieces) {
            // complete keeps only the last feed's result, and with no pieces it stays false.
            complete = scan.feed(piece.data(), piece.size());
        }
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_EQ(scan.complete(), c.complete) << c.what;
        EXPECT_EQ(scan.broken(), c.broken) << c.what;
        if (c.complete) {
            EXPECT_EQ(scan.length(), c.length) << c.what;
        }
    }

    // Bytes after the end change nothing, and a reset begins the next head.
    HeadScan scan;
    const std::string two = "GET / HTTP/1.1\r\n\r\nGET";
    EXPECT_TRUE(scan.feed(two.data(), two.size()));
    // The scan stops after the blank line and leaves the 3 bytes of the next request's "GET"
    // unconsumed.
    EXPECT_EQ(scan.length(), two.size() - 3);
    // Since bytes after the end change nothing, only reset lets the scan start over on the next
    // head.
    scan.reset();
    EXPECT_FALSE(scan.feed("GET", 3));
    scan.reset();
    const std::string broken = "GET /\nGET / HTTP/1.1\r\n\r\n";
    EXPECT_TRUE(scan.feed(broken.data(), broken.size()));
    EXPECT_TRUE(scan.broken());
    // "GET /\n" is 6 bytes. The bare LF ends the head as broken even though a well-formed request
    // follows it.
    EXPECT_EQ(scan.length(), 6u);
    scan.reset();
    EXPECT_FALSE(scan.feed("GET", 3));
    // reset clears the broken flag as well as the end found.
    EXPECT_FALSE(scan.broken());
}

TEST(HttpRequestParser, TheTargetIsTheRequestLinesSecondWordOnceTheLineIsWhole)
{
    // The target is the second of exactly three words separated by blanks or tabs, returned as
    // sent without decoding. The result is empty when the first line has not yet ended with CRLF,
    // ended with a bare LF, or holds two or four words. An absolute-form target is still returned
    // here, although frameRequest refuses it.
    const struct {
        const char* what;
        std::string bytes;
        std::string target;
    } cases[] = {
        {"a path", "POST /device/status/get HTTP/1.1\r\nHost: x\r\n\r\n", "/device/status/get"},
        {"with its query, as sent", "POST /a%20b?c=d HTTP/1.1\r\n", "/a%20b?c=d"},
        {"blanks around the words", "POST \t /a\t  HTTP/1.1\r\n", "/a"},
        {"in absolute form", "POST http://127.0.0.1/a HTTP/1.1\r\n", "http://127.0.0.1/a"},
        {"the line not yet whole", "POST /a HTTP/1.", ""},
        {"the line ended by a bare line feed", "POST /a HTTP/1.1\nHost: x\r\n", ""},
        {"two words", "POST /a\r\n", ""},
        {"four words", "POST /a b HTTP/1.1\r\n", ""},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requestTarget(c.bytes.data(), c.bytes.size()), c.target) << c.what;
    }
}

TEST(HttpRequestParser, AClientThatAsksForTheCloseInAnyWayGetsIt)
{
    // An HTTP/1.0 client is closed whatever it sends. An HTTP/1.1 client is closed only when a
    // Connection value holds the token close, in any case, trimmed of blanks, in a comma list or
    // on any line. Words that merely contain close do not count.
    const struct {
        const char* what;
        std::string version;
        std::vector<std::string> connection;
        bool closes;
    } cases[] = {
        {"nothing asked", "HTTP/1.1", {}, false},
        {"kept alive", "HTTP/1.1", {"keep-alive"}, false},
        {"close", "HTTP/1.1", {"close"}, true},
        {"in another case", "HTTP/1.1", {"Close"}, true},
        {"in a list, with blanks", "HTTP/1.1", {"keep-alive , CLOSE "}, true},
        {"on a second line", "HTTP/1.1", {"Upgrade", "close"}, true},
        {"a longer word", "HTTP/1.1", {"closed, enclose"}, false},
        {"an HTTP/1.0 client", "HTTP/1.0", {}, true},
        {"an HTTP/1.0 client asking to be kept", "HTTP/1.0", {"Keep-Alive"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAsksClose(c.version, c.connection), c.closes) << c.what;
    }
}

} // namespace
