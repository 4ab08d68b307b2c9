#include "http/vesk_http_connection_rules.h"

#include <gtest/gtest.h>

namespace {

using vesk::http::ConnectionBounds;
using vesk::http::evictionRank;
using vesk::http::FramingE;
using vesk::http::judgeWaiting;
using vesk::http::lingerAfterReply;
using vesk::http::StageE;
using vesk::http::Waiting;
using vesk::http::WaitE;

TEST(HttpConnectionRules, AWaitingConnectionIsServedKeptRefusedOrClosed)
{
    const ConnectionBounds bounds{4u, 2000, 500, 100u, 300, 1000u, 1200u, 4000u};
    const FramingE L = FramingE::Length;
    const struct {
        const char* what;
        Waiting waiting;
        STimeT now;
        WaitE verdict;
    } cases[] = {
        // buffered, whole head, head length, framing, body whole, awaiting room, over room, body since, since
        {"idle, within its time", {0, false, 0, L, false, false, false, 0, 10000}, 11999, WaitE::Wait},
        {"idle, its time up", {0, false, 0, L, false, false, false, 0, 10000}, 12000, WaitE::Close},
        {"a head begun, within its own shorter time", {1, false, 0, L, false, false, false, 0, 10000}, 10499,
         WaitE::Wait},
        {"a head begun, its time up although idleness would wait", {1, false, 0, L, false, false, false, 0, 10000},
         10500, WaitE::HeadLate},
        {"a head at its length bound", {100, false, 0, L, false, false, false, 0, 10000}, 10000, WaitE::Wait},
        {"a head over its length bound", {101, false, 0, L, false, false, false, 0, 10000}, 10000,
         WaitE::HeadTooLarge},
        {"a whole request of a head of exactly the bound", {100, true, 100, FramingE::Empty, true, false, false,
         10000, 10000}, 10000, WaitE::Serve},
        {"a whole head one byte over the bound", {101, true, 101, FramingE::Empty, true, false, false, 10000, 10000},
         10000, WaitE::HeadTooLarge},
        {"a whole request, however late", {40, true, 40, FramingE::Empty, true, false, false, 99999, 10000}, 99999,
         WaitE::Serve},
        {"framing that cannot be trusted", {40, true, 40, FramingE::BadRequest, false, false, false, 10000, 10000},
         10000, WaitE::BadRequest},
        {"a length over the bound", {40, true, 40, FramingE::TooLarge, false, false, false, 10000, 10000}, 10000,
         WaitE::BodyTooLarge},
        {"a compressed body", {40, true, 40, FramingE::Unsupported, false, false, false, 10000, 10000}, 10000,
         WaitE::Unsupported},
        {"chunks past their room", {1240, true, 40, FramingE::Chunked, false, false, true, 10000, 10000}, 10000,
         WaitE::BodyTooLarge},
        {"a body still arriving, within its time", {60, true, 40, L, false, false, false, 10000, 9000}, 10299,
         WaitE::Wait},
        {"a body still arriving, its time up", {60, true, 40, L, false, false, false, 10000, 9000}, 10300,
         WaitE::BodyLate},
        {"a body waiting for room, its clock not begun", {60, true, 40, L, false, true, false, 0, 0}, 99999,
         WaitE::Wait},
        {"a body whole", {70, true, 40, L, true, false, false, 10000, 9000}, 10300, WaitE::Serve},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judgeWaiting(c.waiting, c.now, bounds), c.verdict) << c.what;
    }
}

TEST(HttpConnectionRules, ANewcomerTakesThePlaceOfARefusedThenAnUnfinishedThenAnIdleConnection)
{
    const struct {
        StageE stage;
        int quiet;
        int bytesWaiting;
    } cases[] = {
        {StageE::Refused, 0, 0},  {StageE::Silent, 1, -1}, {StageE::Head, 1, -1}, {StageE::Body, 1, -1},
        {StageE::Idle, 2, -1},    {StageE::Ready, -1, -1}, {StageE::Working, -1, -1},
        // Waiting its turn for room is not completing its request; one being
        // read may be completing it; one given up already counts as a free place.
        {StageE::AwaitingRoom, 1, -1}, {StageE::Reading, -1, -1}, {StageE::GivenUp, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evictionRank(c.stage, false), c.quiet) << static_cast<int>(c.stage);
        EXPECT_EQ(evictionRank(c.stage, true), c.bytesWaiting) << static_cast<int>(c.stage);
    }
}

TEST(HttpConnectionRules, AnsweredThreadLingersOnlyWhileNoConnectionWaitsForIt)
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
