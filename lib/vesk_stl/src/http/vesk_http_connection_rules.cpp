#include "http/vesk_http_connection_rules.h"

#include <algorithm>
#include <limits>

namespace vesk {
namespace http {

RequestE requestSoFar(const Waiting& waiting, const ConnectionBounds& bounds)
{
    if (!waiting.headComplete) {
        return waiting.buffered > bounds.headBytesMax ? RequestE::HeadTooLarge : RequestE::Head;
    }
    if (waiting.headLength > bounds.headBytesMax) {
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
        return std::min(due, waiting.paceSinceMs + bounds.paceMs);
    }
    return due;
}

ArrivalE bodyArrival(const Waiting& waiting, const ConnectionBounds& bounds)
{
    stl::SizeT rest = std::numeric_limits<stl::SizeT>::max();
    if (waiting.framing == FramingE::Length) {
        const stl::SizeT request = waiting.headLength + waiting.announced;
        rest = request > waiting.buffered ? request - waiting.buffered : 0;
        if (waiting.unread >= rest) {
            return ArrivalE::Whole;
        }
    }
    return waiting.unread >= std::min(rest, bounds.sendingBytes) ? ArrivalE::Sending : ArrivalE::Behind;
}

STimeT bodyClockMs(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds)
{
    const bool sending = waiting.awaitingRoom && bodyArrival(waiting, bounds) != ArrivalE::Behind;
    return sending ? nowMs : waiting.bodySinceMs;
}

int evictionRank(StageE stage, bool bytesWaiting, STimeT heldMs, const ConnectionBounds& bounds)
{
    switch (stage) {
    case StageE::Refused:
        return 0;
    case StageE::Silent:
        return bytesWaiting || heldMs < bounds.silentMs ? -1 : 1;
    case StageE::Head:
    case StageE::Body:
    case StageE::AwaitingRoom:
        return bytesWaiting ? -1 : 1;
    case StageE::Idle:
        return bytesWaiting ? -1 : 2;
    default:
        return -1;
    }
}

bool lingerAfterReply(stl::SizeT ready, stl::SizeT idle)
{
    return ready <= idle;
}

} // namespace http
} // namespace vesk
