#ifndef HTTP_VESK_HTTP_CONNECTION_BOUNDS_H
#define HTTP_VESK_HTTP_CONNECTION_BOUNDS_H

#include "stl/types.h"

// What one connection of the local API may hold of the station, and the
// decisions about a connection that waits for its next request.
namespace vesk {
namespace http {

struct ConnectionBounds {
    // Connections held at once; a connection beyond them takes the place of
    // the one that has waited longest for its next request.
    stl::SizeT openMax;
    // A connection kept alive without a request is closed after this.
    STimeT idleMs;
    // A request's head must arrive within this of its first byte.
    STimeT headMs;
    // And must be no longer than this, its blank line included.
    stl::SizeT headBytesMax;
    // A request's body must arrive within this of the end of its head.
    STimeT bodyMs;
    // A body of announced length up to this is gathered while the
    // connection waits, before a request thread takes the request.
    stl::SizeT bodyGatheredMax;
    // And no more than this is gathered for all connections together.
    stl::SizeT bodiesGatheredMax;
};

// 256 connections: a quarter of the board's 1024 descriptors, well above what
// local software opens, the rest left to the station's files and links.
// Waiting connections cost no request thread, only a place among them. The
// replies advertise the HTTP library's keep-alive of 5 s, so a connection
// idle for less is kept, and a head gets the same. 32 KiB holds the head of
// any local client many times over (the library takes lines of up to 8 KiB).
// A local client writes its body right behind its head: the 5 s that the
// library gave each read are the whole body's time. Bodies are gathered up
// to the request body bound (1 MiB), 8 MiB in all: what eight request
// threads would hold.
constexpr ConnectionBounds CONNECTION_BOUNDS{256u, 5000, 5000, 32u * 1024u, 5000, 1024u * 1024u, 8u * 1024u * 1024u};

// What becomes of a connection that waits for its next request.
enum class WaitE {
    Serve,        // its head has arrived, and the body gathered for it
    Wait,         // until its due time
    Close,        // idle, or its head late: closed without an answer
    HeadTooLarge, // answered 431, then closed
    BodyLate,     // answered 408, then closed
    _Count
};

// What a waiting connection has shown of its next request.
struct Waiting {
    // Bytes of the next request that have arrived.
    stl::SizeT buffered = 0;
    bool headComplete = false;
    // Once the head is complete: its length, blank line included, the body
    // bytes to gather behind it, and when it ended.
    stl::SizeT headLength = 0;
    stl::SizeT bodyAwaited = 0;
    STimeT headEndMs = 0;
    // The end of the last reply or, once bytes have arrived, the first of
    // them.
    STimeT sinceMs = 0;
};

[[nodiscard]] WaitE judgeWaiting(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds);
// When such a connection is closed, unless it is served before.
[[nodiscard]] STimeT waitingDueMs(const Waiting& waiting, const ConnectionBounds& bounds);

// The body bytes to gather behind a whole head: its Content-Length when
// that is at most `gatheredMax` and neither Transfer-Encoding nor Expect is
// named; else 0 (a request thread reads the body, under the same deadline).
[[nodiscard]] stl::SizeT bodyToGather(const char* head, stl::SizeT length, stl::SizeT gatheredMax);

// Whether a request thread that has just answered may wait a moment for its
// connection's next request, with `ready` connections queued for a request
// thread and `idle` request threads free to take them: only while none of
// those connections would wait for it. A connection queued meanwhile that no
// free thread takes ends the wait.
[[nodiscard]] bool lingerAfterReply(stl::SizeT ready, stl::SizeT idle);

// Finds the blank line that ends a request's head in bytes that arrive in
// pieces: a line of CR LF alone, after the request line. Lines that end in a
// bare LF are no blank line, as the library reads them.
class HeadScan {
public:
    // True once the bytes fed since the last reset hold the head's end.
    bool feed(const char* data, stl::SizeT size);
    bool complete() const { return m_state == State::Done; }
    // Bytes of the head, its blank line included, once complete.
    stl::SizeT length() const { return m_length; }
    void reset()
    {
        m_state = State::LineStart;
        m_length = 0;
    }

private:
    enum class State { InLine, LineStart, LineStartCR, Done };
    State m_state = State::LineStart;
    stl::SizeT m_length = 0;
};

} // namespace http
} // namespace vesk

#endif
