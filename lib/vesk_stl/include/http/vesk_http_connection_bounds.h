#ifndef HTTP_VESK_HTTP_CONNECTION_BOUNDS_H
#define HTTP_VESK_HTTP_CONNECTION_BOUNDS_H

#include "stl/types.h"

// What one connection of the local API may hold of the station, and the
// decisions about a connection that waits for its next request.
namespace vesk {
namespace http {

struct ConnectionBounds {
    // Connections held at once; a connection beyond them is closed at once.
    stl::SizeT openMax;
    // A connection kept alive without a request is closed after this.
    STimeT idleMs;
    // A request's head must arrive within this of its first byte.
    STimeT headMs;
    // And must be no longer than this.
    stl::SizeT headBytesMax;
};

// 256 connections: a quarter of the board's 1024 descriptors, well above what
// local software opens, the rest left to the station's files and links.
// Waiting connections cost no request thread, only a place among them: 2 s
// of idleness keeps the connection of a client that asks every second and
// frees the places of a burst soon. A local client writes a request's head
// at once; 2 s leaves a loaded board slack. 32 KiB holds the head of any
// local client many times over (the library takes lines of up to 8 KiB).
constexpr ConnectionBounds CONNECTION_BOUNDS{256u, 2000, 2000, 32u * 1024u};

// What becomes of a connection that waits for its next request.
enum class WaitE {
    Serve, // its head has arrived
    Wait,  // until its due time
    Close,
    _Count
};

// `buffered` bytes of the next request have arrived (`headComplete` once they
// hold its whole head); `sinceMs` is the end of the last reply or, once bytes
// have arrived, the first of them.
[[nodiscard]] WaitE judgeWaiting(bool headComplete, stl::SizeT buffered, STimeT sinceMs, STimeT nowMs,
                                 const ConnectionBounds& bounds);
// When such a connection is closed unless its head arrives whole before.
[[nodiscard]] STimeT waitingDueMs(stl::SizeT buffered, STimeT sinceMs, const ConnectionBounds& bounds);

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
    void reset() { m_state = State::LineStart; }

private:
    enum class State { InLine, LineStart, LineStartCR, Done };
    State m_state = State::LineStart;
};

} // namespace http
} // namespace vesk

#endif
