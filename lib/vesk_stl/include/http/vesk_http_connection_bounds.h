#ifndef HTTP_VESK_HTTP_CONNECTION_BOUNDS_H
#define HTTP_VESK_HTTP_CONNECTION_BOUNDS_H

#include "stl/types.h"

#include <string>
#include <vector>

// What one connection of the local API may hold of the station, how a
// request is framed before it reaches a request thread, and the decisions
// about a connection that waits for its next request.
namespace vesk {
namespace http {

struct ConnectionBounds {
    // Connections held at once; a connection beyond them takes the place of
    // one that has not completed a request, or failing that of an idle one.
    stl::SizeT openMax;
    // A connection kept alive without a request is closed after this.
    STimeT idleMs;
    // A request's head must arrive within this of its first byte.
    STimeT headMs;
    // And must be no longer than this, its blank line included. A request
    // whose head and body together fit in this is read whole without taking
    // a share of the bodies' budget below.
    stl::SizeT headBytesMax;
    // A request's body must arrive within this of when the station begins
    // to take it (the end of its head, or later when the body waited for
    // room in the budget).
    STimeT bodyMs;
    // The largest body a request may announce.
    stl::SizeT bodyMax;
    // What a chunked body may take on the wire, its chunks' framing
    // included; what it carries is bound by bodyMax all the same.
    stl::SizeT chunkedBytesMax;
    // Body bytes read ahead of the request threads for all connections
    // together, from when a body begins to be read until a request thread
    // takes it.
    stl::SizeT bodiesGatheredMax;
};

// 256 connections: a quarter of the board's 1024 descriptors, well above what
// local software opens, the rest left to the station's files and links.
// Waiting connections cost no request thread, only a place among them. The
// replies advertise the HTTP library's keep-alive of 5 s, so a connection
// idle for less is kept, and a head gets the same. 32 KiB holds the head of
// any local client many times over (the library takes lines of up to 8 KiB).
// A local client writes its body right behind its head: the 5 s that the
// library gave each read are the whole body's time. Bodies are read up to the
// request body bound (1 MiB; an eighth more on the wire for a chunked one),
// 8 MiB in all: what eight request threads would hold.
constexpr ConnectionBounds CONNECTION_BOUNDS{256u,          5000, 5000, 32u * 1024u, 5000, 1024u * 1024u,
                                             1152u * 1024u, 8u * 1024u * 1024u};

// How a request's body is framed, as its head tells.
enum class FramingE {
    Empty,       // neither a length nor chunks: no body
    Length,      // Content-Length
    Chunked,     // Transfer-Encoding: chunked
    BadRequest,  // framing that cannot be trusted: answered 400, then closed
    TooLarge,    // a length over the body bound: answered 413, then closed
    Unsupported, // a content coding the station does not take: answered 415, then closed
    _Count
};

struct RequestFraming {
    FramingE framing = FramingE::Empty;
    // The announced length, for FramingE::Length.
    stl::UInt64T length = 0;
    // An HTTP/1.1 client waits for "100 Continue" before it sends its body.
    // The station sends it when it is ready to take the body.
    bool expectsContinue = false;
    // The head holds Expect lines: the station answers them itself and takes
    // them out of the head, so that the library, which reads a value in its
    // own way, sends no "100 Continue" of its own.
    bool expectLines = false;
};

// The framing of a whole head of `length` bytes. Lengths that differ, or are
// no plain decimal number, or do not fit 64 bits, a length beside chunks, a
// transfer coding other than chunked alone, a header name with a blank before
// its colon, a folded line and a NUL are refused: the library would read such
// a request in a way a client or anything between may not expect. A content
// coding other than identity is refused as unsupported: the library would
// inflate the body without a bound.
[[nodiscard]] RequestFraming frameRequest(const char* head, stl::SizeT length, stl::SizeT bodyMax);
// Takes every Expect line out of a whole head in place; returns the head's
// new length.
[[nodiscard]] stl::SizeT dropExpect(char* head, stl::SizeT length);

// Whether a request's reply ends its connection, as the client asks: a
// "close" among the Connection header's values, in any case, or a protocol
// older than HTTP/1.1, whose keep-alive the station does not offer.
[[nodiscard]] bool clientAsksClose(const std::string& version, const std::vector<std::string>& connection);

// Finds the end of a chunked body in bytes that arrive in pieces: chunk sizes
// in hexadecimal (with extensions after ';'), each chunk's data followed by
// CR LF, the last chunk of size 0, trailer lines and the blank line.
class ChunkScan {
public:
    // Looks at the next bytes of the body; returns how many of them belong to
    // it (fewer than `size` only once the body has ended or proved broken).
    stl::SizeT feed(const char* data, stl::SizeT size);
    bool done() const { return m_state == State::Done; }
    bool broken() const { return m_state == State::Broken; }
    // The body's bytes on the wire so far, framing included.
    stl::UInt64T length() const { return m_length; }
    // What its chunks carry so far.
    stl::UInt64T carried() const { return m_carried; }
    // What its chunks carry once the chunk begun is whole, as far as its size
    // has arrived; the largest number when that is more than any.
    stl::UInt64T announced() const
    {
        return m_chunk > UINT64_MAX - m_carried ? UINT64_MAX : m_carried + m_chunk;
    }
    void reset() { *this = ChunkScan(); }

private:
    enum class State { Size, Extension, SizeLF, Data, DataCR, DataLF, TrailerStart, Trailer, TrailerLF, EndLF, Done,
                       Broken };
    State m_state = State::Size;
    bool m_digits = false;
    stl::UInt64T m_chunk = 0;
    stl::UInt64T m_length = 0;
    stl::UInt64T m_carried = 0;
};

// What becomes of a connection that waits for its next request.
enum class WaitE {
    Serve,        // its whole request has arrived
    Wait,         // until its due time
    Close,        // idle: closed without an answer
    HeadLate,     // a head begun and not ended in time: answered 408, closed
    HeadTooLarge, // answered 431, then closed
    BadRequest,   // framing refused: answered 400, then closed
    BodyTooLarge, // answered 413, then closed
    Unsupported,  // answered 415, then closed
    BodyLate,     // answered 408, then closed
    _Count
};

// What a waiting connection has shown of its next request.
struct Waiting {
    // Bytes of the next request that have arrived.
    stl::SizeT buffered = 0;
    bool headComplete = false;
    // Once the head is complete: its length, blank line included, and its
    // framing.
    stl::SizeT headLength = 0;
    FramingE framing = FramingE::Empty;
    // The whole body has arrived.
    bool bodyComplete = false;
    // The body waits for room in the bodies' budget; its clock has not begun.
    bool awaitingRoom = false;
    // A chunked body ran past what it may take on the wire.
    bool bodyOverRoom = false;
    // When the station began to take the body.
    STimeT bodySinceMs = 0;
    // The end of the last reply or, once bytes have arrived, the first of
    // them.
    STimeT sinceMs = 0;
};

[[nodiscard]] WaitE judgeWaiting(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds);
// When such a connection is judged again, unless it is served before; the
// largest STimeT while nothing but the connection's turn is awaited.
[[nodiscard]] STimeT waitingDueMs(const Waiting& waiting, const ConnectionBounds& bounds);

// Where a connection stands, as the choice of one to give its place to a
// newcomer sees it.
enum class StageE {
    Silent,       // accepted, nothing of a request yet
    Idle,         // served, nothing of its next request yet
    Head,         // a head arriving
    Body,         // a body arriving, or waiting for room
    Ready,        // its request whole, waiting for a request thread
    Working,      // on a request thread
    Refused,      // answered with a refusal, only drained until closed
    _Count
};

// The order in which connections give their place to a newcomer at the
// bound, lowest first, the one waiting longest first within a rank; -1 for
// one that never does. A refused connection goes first, then one that has not
// completed its request, then an idle one that has been served; never one
// whose request has arrived, read or waiting on its socket.
[[nodiscard]] int evictionRank(StageE stage, bool bytesWaiting);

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
