#include "http/vesk_http_connection_rules.h"

#include <algorithm>
#include <limits>

namespace vesk {
namespace http {

namespace {

// The bytes of a body announced by its length still to arrive beyond
// `arrived` of the request; the largest number for chunks, whose end no
// length tells.
stl::SizeT restAfter(const Waiting& waiting, stl::SizeT arrived)
{
    if (waiting.framing != FramingE::Length) {
        return std::numeric_limits<stl::SizeT>::max();
    }
    const stl::SizeT request = waiting.headLength + waiting.announced;
    return request > arrived ? request - arrived : 0;
}

// Whether `rest` bytes arrive within `leftMs` at the pace of `kept` bytes in
// `keptMs`. Products in 64 bits: a body's bytes times milliseconds.
bool arrivesWithin(stl::SizeT rest, stl::SizeT kept, STimeT keptMs, STimeT leftMs)
{
    if (leftMs <= 0) {
        return rest == 0;
    }
    return static_cast<stl::UInt64T>(rest) * static_cast<stl::UInt64T>(std::max<STimeT>(keptMs, 0)) <=
           static_cast<stl::UInt64T>(kept) * static_cast<stl::UInt64T>(leftMs);
}

// A body holding room while another waits, measured for at least paceMs since
// its grant, whose rest would not arrive by its deadline at the pace it has
// kept since.
bool fallsShortHoldingRoom(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds)
{
    if (!waiting.holdsRoom || !waiting.roomWanted || waiting.framing != FramingE::Length ||
        nowMs - waiting.roomSinceMs < bounds.paceMs) {
        return false;
    }
    const stl::SizeT kept =
        waiting.buffered > waiting.roomFromBytes ? waiting.buffered - waiting.roomFromBytes : 0u;
    return !arrivesWithin(restAfter(waiting, waiting.buffered), kept, nowMs - waiting.roomSinceMs,
                          waiting.bodySinceMs + bounds.bodyMs - nowMs);
}

} // namespace

RequestE requestSoFar(const Waiting& waiting, const ConnectionBounds& bounds)
{
    if (!waiting.headComplete) {
        return waiting.buffered > bounds.headBytesMax ? RequestE::HeadTooLarge : RequestE::Head;
    }
    if (waiting.headLength > bounds.headBytesMax || waiting.headerLineLength > bounds.headerLineBytesMax) {
        return RequestE::HeadTooLarge;
    }
    switch (waiting.framing) {
    case FramingE::BadRequest:
        return RequestE::BadRequest;
    case FramingE::Unsupported:
        return RequestE::Unsupported;
    case FramingE::TooLarge:
        return RequestE::BodyTooLarge;
    default:
        break;
    }
    if (waiting.bodyOverRoom) {
        return RequestE::BodyTooLarge;
    }
    return waiting.bodyComplete ? RequestE::Whole : RequestE::Body;
}

WaitE judgeWaiting(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds)
{
    const bool due = nowMs >= waitingDueMs(waiting, bounds);
    switch (requestSoFar(waiting, bounds)) {
    case RequestE::Head:
        return !due ? WaitE::Wait : (waiting.buffered == 0 ? WaitE::Close : WaitE::HeadLate);
    case RequestE::Body:
        if (fallsShortHoldingRoom(waiting, nowMs, bounds)) {
            return WaitE::BodyLate;
        }
        if (!due || (waiting.awaitingRoom && bodyArrival(waiting, bounds) != ArrivalE::Behind)) {
            return WaitE::Wait;
        }
        return WaitE::BodyLate;
    case RequestE::Whole:
        return WaitE::Serve;
    case RequestE::HeadTooLarge:
        return WaitE::HeadTooLarge;
    case RequestE::BadRequest:
        return WaitE::BadRequest;
    case RequestE::BodyTooLarge:
        return WaitE::BodyTooLarge;
    case RequestE::Unsupported:
    default:
        return WaitE::Unsupported;
    }
}

STimeT waitingDueMs(const Waiting& waiting, const ConnectionBounds& bounds)
{
    if (!waiting.headComplete) {
        return waiting.sinceMs + (waiting.buffered == 0 ? bounds.idleMs : bounds.headMs);
    }
    if (waiting.bodyComplete) {
        return std::numeric_limits<STimeT>::max();
    }
    const STimeT due = waiting.bodySinceMs + bounds.bodyMs;
    if (waiting.holdsRoom && waiting.roomWanted) {
        // Its second counts from when another body began to wait, not from
        // before: it had no pace to keep until then.
        return std::min(due, std::max(waiting.paceSinceMs, waiting.roomWantedSinceMs) + bounds.paceMs);
    }
    return due;
}

ArrivalE bodyArrival(const Waiting& waiting, const ConnectionBounds& bounds)
{
    const stl::SizeT rest = restAfter(waiting, waiting.buffered);
    if (waiting.framing == FramingE::Length && waiting.unread >= rest) {
        return ArrivalE::Whole;
    }
    if (waiting.unread < std::min(rest, bounds.sendingBytes)) {
        return ArrivalE::Behind;
    }
    if (waiting.framing != FramingE::Length || waiting.arrivedMs <= waiting.headEndMs) {
        // All of it came with its head: the client sends as fast as the
        // station takes it.
        return ArrivalE::Sending;
    }
    const stl::SizeT body = waiting.buffered > waiting.headLength ? waiting.buffered - waiting.headLength : 0u;
    return arrivesWithin(rest - waiting.unread, body + waiting.unread, waiting.arrivedMs - waiting.headEndMs,
                         bounds.bodyMs)
               ? ArrivalE::Sending
               : ArrivalE::Slow;
}

STimeT bodyClockMs(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds)
{
    const bool sending = waiting.awaitingRoom && bodyArrival(waiting, bounds) != ArrivalE::Behind;
    return sending ? nowMs : waiting.bodySinceMs;
}

STimeT givesWayFromMs(StageE stage, STimeT heardMs, const ConnectionBounds& bounds)
{
    switch (stage) {
    case StageE::Refused:
    case StageE::Idle:
        return heardMs;
    case StageE::Silent:
    case StageE::Head:
        return heardMs + bounds.silentMs;
    case StageE::Body:
    case StageE::AwaitingRoom:
        return heardMs + bounds.stallMs;
    default:
        return std::numeric_limits<STimeT>::max();
    }
}

int evictionRank(StageE stage, bool bytesWaiting, STimeT heardMs, STimeT nowMs, const ConnectionBounds& bounds)
{
    if (bytesWaiting || nowMs < givesWayFromMs(stage, heardMs, bounds)) {
        return -1;
    }
    switch (stage) {
    case StageE::Refused:
        return 0;
    case StageE::Idle:
        return 1;
    case StageE::Silent:
        return 2;
    default:
        return 3;
    }
}

bool lingerAfterReply(stl::SizeT ready, stl::SizeT idle)
{
    return ready <= idle;
}

} // namespace http
} // namespace vesk
