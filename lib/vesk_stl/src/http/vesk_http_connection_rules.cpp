#include "http/vesk_http_connection_rules.h"

#include <limits>

namespace vesk {
namespace http {

WaitE judgeWaiting(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds)
{
    if (!waiting.headComplete) {
        if (waiting.buffered > bounds.headBytesMax) {
            return WaitE::HeadTooLarge;
        }
        if (nowMs < waitingDueMs(waiting, bounds)) {
            return WaitE::Wait;
        }
        return waiting.buffered == 0 ? WaitE::Close : WaitE::HeadLate;
    }
    if (waiting.headLength > bounds.headBytesMax) {
        return WaitE::HeadTooLarge;
    }
    if (waiting.framing == FramingE::BadRequest) {
        return WaitE::BadRequest;
    }
    if (waiting.framing == FramingE::Unsupported) {
        return WaitE::Unsupported;
    }
    if (waiting.framing == FramingE::TooLarge || waiting.bodyOverRoom) {
        return WaitE::BodyTooLarge;
    }
    if (waiting.bodyComplete) {
        return WaitE::Serve;
    }
    return nowMs < waitingDueMs(waiting, bounds) ? WaitE::Wait : WaitE::BodyLate;
}

STimeT waitingDueMs(const Waiting& waiting, const ConnectionBounds& bounds)
{
    if (!waiting.headComplete) {
        return waiting.sinceMs + (waiting.buffered == 0 ? bounds.idleMs : bounds.headMs);
    }
    if (waiting.awaitingRoom || waiting.bodyComplete) {
        return std::numeric_limits<STimeT>::max();
    }
    return waiting.bodySinceMs + bounds.bodyMs;
}

int evictionRank(StageE stage, bool bytesWaiting)
{
    switch (stage) {
    case StageE::Refused:
        return 0;
    case StageE::Silent:
    case StageE::Head:
    case StageE::Body:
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
