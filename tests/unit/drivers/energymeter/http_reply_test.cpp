/*
 * Checks the HTTP reply reader against a table of raw replies, each fed whole, in 7-byte parts and
 * byte by byte, and optionally followed by a close. The resulting state, status and body are
 * compared as one Outcome, so a single EXPECT_EQ covers all three and prints them on failure. The
 * cases cover the framings (a length, chunks, up to the close), bare line feeds, malformed heads
 * and bodies, and the byte limit. A second test checks that a reader which has reached Complete or
 * Malformed keeps that state and its reply through further input and a close.
 */
#include "drivers/energymeter/network/http_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using stl::driver::energymeter::HttpReplyReader;
using State = stl::driver::energymeter::HttpReplyStateE;

// The limit covers head and body together: "exactly the limit" has a 40-byte head (17 status line,
// 21 length line, 2 blank line) and a 120-byte body, 160 in all, while a declared length of 121
// makes 161 and is refused before any body byte arrives.
constexpr stl::SizeT kLimit = 160;

// Status and body stay at 0 and "" unless the state is Complete, so every unfinished or refused
// case compares equal only to {state, 0, ""}.
struct Outcome {
    State state = State::Incomplete;
    unsigned status = 0;
    std::string body;

    // Needed by EXPECT_EQ; all three fields must match.
    bool operator==(const Outcome& other) const
    {
        return state == other.state && status == other.status && body == other.body;
    }
};

// Lets gtest print a mismatching Outcome; the state goes out as its underlying number.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    return out << "state " << static_cast<unsigned>(outcome.state) << ", status " << outcome.status << ", body \""
               << outcome.body << "\"";
}

// The reply's bytes in parts of `part` bytes, then the close when asked.
Outcome read(const std::string& bytes, std::size_t part, bool close)
{
    // A fresh reader per call, so the whole, 7-byte and 1-byte feedings of a case share no state.
    HttpReplyReader reader(kLimit);
    // substr clips the last piece: 10 bytes in parts of 7 go in as 7 then 3. An empty reply never
    // calls add, so "nothing at all" rests on the close alone.
    for (std::size_t at = 0; at < bytes.size(); at += part) {
        const std::string piece = bytes.substr(at, part);
        reader.add(piece.data(), piece.size());
    }
    if (close) {
        reader.close();
    }
    // reply() is read only for Complete, since the cases give no status or body for any other
    // state.
    Outcome outcome{reader.state(), 0, ""};
    if (reader.state() == State::Complete) {
        outcome.status = reader.reply().status;
        outcome.body = reader.reply().body;
    }
    return outcome;
}

// 17 bytes, counted in the head sizes of the limit cases.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

TEST(HttpReplyReader, FramingsLineEndsAndBoundsInWholeOrByteByByte)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool close;
        Outcome expected;
    };
    const Case cases[] = {
        {"a length", kOk + "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}", false,
         {State::Complete, 200, "{\"a\":1}"}},
        {"bytes after the body are no part of it", kOk + "Content-Length: 2\r\n\r\nokAND MORE", false,
         {State::Complete, 200, "ok"}},
        {"a length given twice alike", kOk + "Content-Length: 2\r\ncontent-length:2\r\n\r\nok", false,
         {State::Complete, 200, "ok"}},
        {"no body yet", kOk + "Content-Length: 2\r\n\r\no", false, {State::Incomplete, 0, ""}},
        {"chunks",
         kOk + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\nA;ext=1\r\n:1, \"b\": 2\r\n1\r\n}\r\n0\r\n\r\n", false,
         {State::Complete, 200, "{\"a\":1, \"b\": 2}"}},
        {"chunks with trailers", kOk + "Transfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n", false,
         {State::Complete, 200, "ok"}},
        {"chunks without their end", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", false,
         {State::Incomplete, 0, ""}},
        {"up to the close", kOk + "Content-Type: application/json\r\n\r\n{}", true, {State::Complete, 200, "{}"}},
        {"up to a close not yet come", kOk + "\r\n{}", false, {State::Incomplete, 0, ""}},
        {"line feeds alone", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", false, {State::Complete, 200, "ok"}},
        {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, {State::Complete, 200, ""}},
        {"any status", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n<h1>", false,
         {State::Complete, 404, "<h1>"}},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, {State::Complete, 204, ""}},
        // 40 bytes of head, 120 of body.
        {"exactly the limit", kOk + "Content-Length: 120\r\n\r\n" + std::string(120, 'x'), false,
         {State::Complete, 200, std::string(120, 'x')}},
        // Malformed.
        {"another protocol", "ICY 200 OK\r\n\r\n", false, {State::Malformed, 0, ""}},
        {"another version", "HTTP/2 200\r\n\r\n", false, {State::Malformed, 0, ""}},
        {"a short status", "HTTP/1.1 20 OK\r\n\r\n", false, {State::Malformed, 0, ""}},
        {"a status run on", "HTTP/1.1 200OK\r\n\r\n", false, {State::Malformed, 0, ""}},
        {"an interim reply", "HTTP/1.1 100 Continue\r\n\r\n", false, {State::Malformed, 0, ""}},
        {"a status past 5xx", "HTTP/1.1 600 Odd\r\n\r\n", false, {State::Malformed, 0, ""}},
        {"a header without a colon", kOk + "Content-Length 2\r\n\r\nok", false, {State::Malformed, 0, ""}},
        {"a header name with a blank", kOk + "Content Length: 2\r\n\r\nok", false, {State::Malformed, 0, ""}},
        {"a header without a name", kOk + ": 2\r\n\r\nok", false, {State::Malformed, 0, ""}},
        {"a length that is no number", kOk + "Content-Length: two\r\n\r\nok", false, {State::Malformed, 0, ""}},
        {"a negative length", kOk + "Content-Length: -2\r\n\r\nok", false, {State::Malformed, 0, ""}},
        {"two lengths", kOk + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok!", false, {State::Malformed, 0, ""}},
        {"a length past any number", kOk + "Content-Length: 99999999999999999999999\r\n\r\n", false,
         {State::Malformed, 0, ""}},
        {"another coding", kOk + "Transfer-Encoding: gzip\r\n\r\nok", true, {State::Malformed, 0, ""}},
        {"chunks twice", kOk + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
         {State::Malformed, 0, ""}},
        {"chunks and a length", kOk + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", false,
         {State::Malformed, 0, ""}},
        {"a chunk size that is no number", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n", false,
         {State::Malformed, 0, ""}},
        {"a chunk longer than its size", kOk + "Transfer-Encoding: chunked\r\n\r\n1\r\nok\r\n0\r\n\r\n", false,
         {State::Malformed, 0, ""}},
        {"cut in the head", kOk + "Content-Le", true, {State::Malformed, 0, ""}},
        {"cut in the body", kOk + "Content-Length: 5\r\n\r\nok", true, {State::Malformed, 0, ""}},
        {"cut in the chunks", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nok", true, {State::Malformed, 0, ""}},
        {"nothing at all", "", true, {State::Malformed, 0, ""}},
        // Too large, however it is framed.
        {"a length past the limit", kOk + "Content-Length: 121\r\n\r\n", false, {State::TooLarge, 0, ""}},
        {"a body to the close past the limit", kOk + "\r\n" + std::string(200, 'x'), true, {State::TooLarge, 0, ""}},
        {"small chunks past the limit", kOk + "Transfer-Encoding: chunked\r\n\r\n" + [] {
             // 30 chunks of 3 give 90 body bytes, which with the 47-byte head stays under 160; the
             // case still expects TooLarge, so the 240 bytes of chunk lines and data are what
             // reach the limit.
             std::string chunks;
             for (int i = 0; i < 30; ++i) {
                 chunks += "3\r\nabc\r\n";
             }
             return chunks;
         }() + "0\r\n\r\n",
         false, {State::TooLarge, 0, ""}},
        {"a chunk past the limit", kOk + "Transfer-Encoding: chunked\r\n\r\nFF\r\n", false, {State::TooLarge, 0, ""}},
        {"a header line without end", kOk + "X-Pad: " + std::string(300, 'p'), false, {State::TooLarge, 0, ""}},
        {"headers without end", kOk + [] {
             // 20 lines of 8 or 9 bytes make 170 bytes after the status line, with no blank line
             // to end the head, so the limit is passed while the head is still open.
             std::string lines;
             for (int i = 0; i < 20; ++i) {
                 lines += "X-" + std::to_string(i) + ": 1\r\n";
             }
             return lines;
         }(),
         false, {State::TooLarge, 0, ""}},
        {"a status line without end", "HTTP/1.1 200 " + std::string(200, 'O'), false, {State::TooLarge, 0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A part one byte longer than the reply gives exactly one add of all of it, and no add for
        // an empty reply.
        const Outcome whole = read(c.bytes, c.bytes.size() + 1, c.close);
        EXPECT_EQ(whole, c.expected);
        // Part by part as a slow meter sends it, or byte by byte: the same.
        EXPECT_EQ(read(c.bytes, 7, c.close), whole);
        EXPECT_EQ(read(c.bytes, 1, c.close), whole);
    }
}

TEST(HttpReplyReader, AnEndedReplyTakesNothingMore)
{
    HttpReplyReader reader(kLimit);
    const std::string reply = kOk + "Content-Length: 2\r\n\r\nok";
    EXPECT_EQ(reader.add(reply.data(), reply.size()), State::Complete);
    // 500 bytes, well past the 160-byte limit, so counting them would turn the reader TooLarge.
    const std::string more(500, 'x');
    EXPECT_EQ(reader.add(more.data(), more.size()), State::Complete);
    EXPECT_EQ(reader.close(), State::Complete);
    EXPECT_EQ(reader.reply().body, "ok");

    HttpReplyReader refused(kLimit);
    const std::string garbage = "garbage\r\n";
    // The first line is no "HTTP/1.x" status line, so the reader refuses at once, and the good
    // reply added after it is not read.
    EXPECT_EQ(refused.add(garbage.data(), garbage.size()), State::Malformed);
    EXPECT_EQ(refused.add(reply.data(), reply.size()), State::Malformed);
    EXPECT_EQ(refused.reply().status, 0u);
}

} // namespace
