#ifndef HTTP_VESK_HTTP_CONNECTION_RULES_H
#define HTTP_VESK_HTTP_CONNECTION_RULES_H

#include "http/vesk_http_request_parser.h"
#include "stl/types.h"

// What one connection of the local API may hold of the station, and the
// decisions about it: what becomes of one that waits for its next request and
// when, which gives its place to a newcomer, whether a request thread waits
// for the next request. Values in, values out.
namespace vesk {
namespace http {

struct ConnectionBounds {
    // Connections held at once; a connection beyond them takes the place of
    // one that may give way (see evictionRank).
    stl::SizeT openMax;
    // A connection kept alive without a request is closed after this.
    STimeT idleMs;
    // A request's head must arrive within this of its first byte.
    STimeT headMs;
    // And must be no longer than this, its blank line included. A request
    // whose head and body together fit in this is read whole without taking
    // a share of the bodies' budget below.
    stl::SizeT headBytesMax;
    // A header line may be no longer than this, its CR LF included: the
    // library refuses a longer one as a head it cannot read, and the
    // station answers it as a head too large.
    stl::SizeT headerLineBytesMax;
    // A request's body must arrive within this of the end of its head,
    // whether it holds room in the bodies' budget or waits for it; a body
    // kept waiting for room while its client sends all it can has it again
    // from each look at it, and from its grant.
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
    // What a client that sends as fast as the station takes it always has
    // on its socket while the station does not read it (or its whole rest,
    // if less); and what a body that holds room must bring in each paceMs
    // while another body waits for room.
    stl::SizeT sendingBytes;
    STimeT paceMs;
    // A newcomer that finds every place held waits this long for one, then
    // is answered that the station is busy.
    STimeT admitMs;
    // A connection that has sent nothing for less than this since it was
    // accepted, or nothing more of a head it began, is not silent yet: its
    // client may be about to write.
    STimeT silentMs;
    // A body of which nothing has arrived for this long has stalled: its
    // connection may give its place to a newcomer.
    STimeT stallMs;
};

// 256 connections: a quarter of the board's 1024 descriptors, well above what
// local software opens, the rest left to the station's files and links.
// Waiting connections cost no request thread, only a place among them. The
// replies advertise the HTTP library's keep-alive of 5 s, so a connection
// idle for less is kept, and a head gets the same. 32 KiB holds the head of
// any local client many times over, in lines of up to the library's 8 KiB.
// A local client writes its body right behind its head: the 5 s that the
// library gave each read are the whole body's time. Bodies are read up to the
// request body bound (1 MiB; an eighth more on the wire for a chunked one),
// 8 MiB in all: what eight request threads would hold. A sender blocked on
// loopback leaves 64 KiB or more on its socket; a quarter of it tells one
// that sends from one that has stopped. A body that holds room while
// others wait keeps it at 16 KiB a second, a thousandth of what any local
// client sends: given up, it frees room for a body that is arriving. A place
// frees within 3 s wherever the connections holding them are served at all,
// each being closed after its fifth request; a client hears the station is
// busy well before its own patience, commonly 5 s or more, runs out. A
// loopback client writes its request within a millisecond of connecting:
// 250 ms covers a loaded machine's pause between the two many times over,
// and lets a newcomer beside connections that never write wait a fraction of
// a second, not its whole 3 s. A client writes its head in one go: a head
// that stops for as long has stalled, so that connections that send a few
// bytes and stop cost a newcomer no more than silent ones. A body may come
// in pieces milliseconds apart: a body silent for a second, the span by
// which a body holding room is already judged, has stalled.
constexpr ConnectionBounds CONNECTION_BOUNDS{256u,
                                             5000,
                                             5000,
                                             32u * 1024u,
                                             8u * 1024u,
                                             5000,
                                             1024u * 1024u,
                                             1152u * 1024u,
                                             8u * 1024u * 1024u,
                                             16u * 1024u,
                                             1000,
                                             3000,
                                             250,
                                             1000};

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
    Busy,         // a newcomer for which no place freed in time: answered 503, then closed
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
    // The body waits for room in the bodies' budget.
    bool awaitingRoom = false;
    // A chunked body ran past what it may take on the wire.
    bool bodyOverRoom = false;
    // When the body's clock began: the end of its head, or a later look at
    // it or grant of room while its client sent all it could.
    STimeT bodySinceMs = 0;
    // The end of the last reply or, once bytes have arrived, the first of
    // them.
    STimeT sinceMs = 0;
    // The length its head announced, when it announced one.
    stl::SizeT announced = 0;
    // Its head's longest header line, CR LF included.
    stl::SizeT headerLineLength = 0;
    // The body holds room in the bodies' budget.
    bool holdsRoom = false;
    // Bytes on its socket the station has not read, where the poller looked
    // (it looks at a body waiting for room); 0 elsewhere.
    stl::SizeT unread = 0;
    // Another body waits for room: one that holds room must keep pace,
    // counted from no earlier than when that wait began.
    bool roomWanted = false;
    STimeT roomWantedSinceMs = 0;
    // When a body holding room last brought sendingBytes, or got its room.
    STimeT paceSinceMs = 0;
    // The pace its client keeps. Holding room: what has been read since its
    // grant, beyond `roomFromBytes` (what had arrived by then, on its socket
    // included). Waiting for room: what has arrived of its body since its
    // head ended at `headEndMs`, until the last arrival on its socket at
    // `arrivedMs`.
    STimeT roomSinceMs = 0;
    stl::SizeT roomFromBytes = 0;
    STimeT headEndMs = 0;
    STimeT arrivedMs = 0;
};

// Where a waiting connection's next request stands by what has arrived of
// it: whether it is refused, whole, or still to be read. The one reading of
// it that the poller's reads, its scans and the verdicts below share.
enum class RequestE {
    Head,         // its head arriving, within its bound
    Body,         // its body arriving, or waiting for room
    Whole,        // head and body arrived
    HeadTooLarge, // answered 431, then closed
    BadRequest,   // framing refused: answered 400, then closed
    BodyTooLarge, // answered 413, then closed
    Unsupported,  // answered 415, then closed
    _Count
};

[[nodiscard]] RequestE requestSoFar(const Waiting& waiting, const ConnectionBounds& bounds);

[[nodiscard]] WaitE judgeWaiting(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds);

// How far a body that waits for room has come, by what has arrived of it:
// its whole rest on its socket, as much as its client can send before the
// station reads, or less. Room goes to the lowest first: a body that has
// arrived never waits behind one that is not sending.
enum class ArrivalE {
    Whole,   // its whole rest is on its socket
    Sending, // its client has sent all the socket takes, at a pace that brings the rest within bodyMs
    Slow,    // the same, at a pace that would not
    Behind,  // none of these: it is late at its head's deadline
    _Count
};
[[nodiscard]] ArrivalE bodyArrival(const Waiting& waiting, const ConnectionBounds& bounds);

// When the body's clock runs from once the station has looked at it now,
// `waiting.unread` read: a body waiting for room that its client sends as
// fast as it can is not late, and its time begins again.
[[nodiscard]] STimeT bodyClockMs(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds);
// When such a connection is judged again, unless it is served before; the
// largest STimeT while nothing but the connection's turn is awaited.
[[nodiscard]] STimeT waitingDueMs(const Waiting& waiting, const ConnectionBounds& bounds);

// Where a connection stands: its one stage, written only under the
// connections' lock, and all that the accept thread reads of it.
enum class StageE {
    Silent,       // accepted, nothing of a request yet
    Idle,         // served, nothing of its next request yet
    Head,         // a head arriving
    Body,         // a body arriving
    Ready,        // its request whole, waiting for a request thread
    Working,      // on a request thread
    Refused,      // answered with a refusal, only drained until closed
    AwaitingRoom, // a body waiting for room in the bodies' budget, its socket unwatched until its turn
    Reading,      // the poller reading what has arrived, which may complete its request
    GivenUp,      // its place given to a newcomer: the poller closes it
    _Count
};

// When a connection, last heard from (accepted, answered, or sent a byte)
// at `heardMs`, may give its place to a newcomer unless bytes arrive: a
// refused or an idle one at once, a silent one or one whose head has begun
// after silentMs, one whose body has begun after stallMs; never (the largest STimeT) one whose
// request is whole, being read or on a request thread, nor one given up.
[[nodiscard]] STimeT givesWayFromMs(StageE stage, STimeT heardMs, const ConnectionBounds& bounds);

// The order in which connections give their place to a newcomer at the
// bound, lowest first, the one heard from longest ago first within a rank;
// -1 for one that may not now (see givesWayFromMs), or that has bytes on its
// socket, which may be the rest of its request. A refused connection goes
// first; then an idle one after a reply, whose client has its answer and
// expects such a connection to be closed; then a silent one; then a request
// that has stalled. A request that is arriving is never given up.
[[nodiscard]] int evictionRank(StageE stage, bool bytesWaiting, STimeT heardMs, STimeT nowMs,
                               const ConnectionBounds& bounds);

// Whether a request thread that has just answered may wait a moment for its
// connection's next request, with `ready` connections queued for a request
// thread and `idle` request threads free to take them: only while none of
// those connections would wait for it. A connection queued meanwhile that no
// free thread takes ends the wait.
[[nodiscard]] bool lingerAfterReply(stl::SizeT ready, stl::SizeT idle);

} // namespace http
} // namespace vesk

#endif
