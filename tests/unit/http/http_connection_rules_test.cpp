#include "http/vesk_http_connection_rules.h"

#include <gtest/gtest.h>

namespace {

using vesk::http::ArrivalE;
using vesk::http::bodyArrival;
using vesk::http::bodyClockMs;
using vesk::http::ConnectionBounds;
using vesk::http::evictionRank;
using vesk::http::FramingE;
using vesk::http::judgeWaiting;
using vesk::http::lingerAfterReply;
using vesk::http::StageE;
using vesk::http::Waiting;
using vesk::http::waitingDueMs;
using vesk::http::WaitE;

// Small bounds: a 100-byte head, bodies within 300 ms, 16 bytes on the socket
// for a sender, the pace 16 bytes each 100 ms.
constexpr ConnectionBounds BOUNDS{4u, 2000, 500, 100u, 300, 1000u, 1200u, 4000u, 16u, 100, 3000, 50};

TEST(HttpConnectionRules, AWaitingConnectionIsServedKeptRefusedOrClosed)
{
    const ConnectionBounds& bounds = BOUNDS;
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
        {"a body whole", {70, true, 40, L, true, false, false, 10000, 9000}, 10300, WaitE::Serve},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judgeWaiting(c.waiting, c.now, bounds), c.verdict) << c.what;
    }
}

// A body of a 40-byte head whose clock began at 10000, as the poller shows it
// beside the others.
Waiting body(FramingE framing, stl::SizeT announced, stl::SizeT buffered, bool awaitingRoom, stl::SizeT unread)
{
    Waiting w;
    w.buffered = buffered;
    w.headComplete = true;
    w.headLength = 40;
    w.framing = framing;
    w.announced = announced;
    w.awaitingRoom = awaitingRoom;
    w.holdsRoom = !awaitingRoom;
    w.unread = unread;
    w.bodySinceMs = 10000;
    w.sinceMs = 9000;
    w.paceSinceMs = 10000;
    return w;
}

TEST(HttpConnectionRules, ABodyIsLateAtItsHeadsDeadlineUnlessItWaitsForRoomWhileItsClientSendsAllItCan)
{
    const FramingE L = FramingE::Length;
    const FramingE C = FramingE::Chunked;
    const struct {
        const char* what;
        Waiting waiting;
        STimeT now;
        ArrivalE arrival;
        WaitE verdict;
        // When its clock runs from once looked at.
        STimeT clock;
    } cases[] = {
        // A body of 1000 bytes waiting for room, 20 of it read with the head.
        {"nothing more sent, before its head's deadline", body(L, 1000, 60, true, 0), 10299, ArrivalE::Behind,
         WaitE::Wait, 10000},
        {"nothing more sent, at its head's deadline", body(L, 1000, 60, true, 0), 10300, ArrivalE::Behind,
         WaitE::BodyLate, 10000},
        {"a byte now and then", body(L, 1000, 60, true, 15), 10300, ArrivalE::Behind, WaitE::BodyLate, 10000},
        {"all a socket takes", body(L, 1000, 60, true, 16), 10300, ArrivalE::Sending, WaitE::Wait, 10300},
        {"the same, looked at before its deadline", body(L, 1000, 60, true, 16), 10100, ArrivalE::Sending,
         WaitE::Wait, 10100},
        {"its whole rest, less than a socket takes", body(L, 30, 60, true, 10), 10300, ArrivalE::Whole, WaitE::Wait,
         10300},
        {"all but a byte of a short rest", body(L, 30, 60, true, 9), 10300, ArrivalE::Behind, WaitE::BodyLate,
         10000},
        {"its whole rest, long", body(L, 1000, 60, true, 980), 10300, ArrivalE::Whole, WaitE::Wait, 10300},
        {"chunks, all a socket takes", body(C, 0, 140, true, 16), 10300, ArrivalE::Sending, WaitE::Wait, 10300},
        {"chunks, less", body(C, 0, 140, true, 15), 10300, ArrivalE::Behind, WaitE::BodyLate, 10000},
        // Holding room, its socket read as bytes come: late at its head's
        // deadline whatever lies on its socket.
        {"holding room, within its time", body(L, 1000, 600, false, 0), 10299, ArrivalE::Behind, WaitE::Wait, 10000},
        {"holding room, at its head's deadline", body(L, 1000, 600, false, 16), 10300, ArrivalE::Sending,
         WaitE::BodyLate, 10000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bodyArrival(c.waiting, BOUNDS), c.arrival) << c.what;
        EXPECT_EQ(judgeWaiting(c.waiting, c.now, BOUNDS), c.verdict) << c.what;
        EXPECT_EQ(bodyClockMs(c.waiting, c.now, BOUNDS), c.clock) << c.what;
        EXPECT_EQ(waitingDueMs(c.waiting, BOUNDS), 10300) << c.what;
    }
}

TEST(HttpConnectionRules, ABodyHoldingRoomKeepsPaceOnlyWhileAnotherWaitsForRoom)
{
    const struct {
        const char* what;
        bool roomWanted;
        STimeT paceSinceMs;
        STimeT now;
        WaitE verdict;
        STimeT due;
    } cases[] = {
        {"another waits, within its pace", true, 10100, 10199, WaitE::Wait, 10200},
        {"another waits, behind its pace", true, 10100, 10200, WaitE::BodyLate, 10200},
        {"none waits, behind its pace", false, 10100, 10200, WaitE::Wait, 10300},
        {"another waits, in pace to its head's deadline", true, 10250, 10300, WaitE::BodyLate, 10300},
    };
    for (const auto& c : cases) {
        Waiting w = body(FramingE::Length, 1000, 600, false, 0);
        w.roomWanted = c.roomWanted;
        w.paceSinceMs = c.paceSinceMs;
        EXPECT_EQ(judgeWaiting(w, c.now, BOUNDS), c.verdict) << c.what;
        EXPECT_EQ(waitingDueMs(w, BOUNDS), c.due) << c.what;
        // A body waiting for room has no pace to keep.
        w.holdsRoom = false;
        w.awaitingRoom = true;
        w.unread = 16;
        EXPECT_EQ(waitingDueMs(w, BOUNDS), 10300) << c.what;
    }
}

TEST(HttpConnectionRules, ANewcomerTakesThePlaceOfARefusedThenAnUnfinishedThenAnIdleConnection)
{
    const struct {
        StageE stage;
        int quiet;
        int bytesWaiting;
        // Quiet, and taken in a moment before silentMs.
        int fresh;
    } cases[] = {
        {StageE::Refused, 0, 0, 0},  {StageE::Silent, 1, -1, -1}, {StageE::Head, 1, -1, 1}, {StageE::Body, 1, -1, 1},
        {StageE::Idle, 2, -1, 2},    {StageE::Ready, -1, -1, -1}, {StageE::Working, -1, -1, -1},
        // Waiting its turn for room is not completing its request; one being
        // read may be completing it; one given up already counts as a free place.
        {StageE::AwaitingRoom, 1, -1, 1}, {StageE::Reading, -1, -1, -1}, {StageE::GivenUp, -1, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evictionRank(c.stage, false, 50, BOUNDS), c.quiet) << static_cast<int>(c.stage);
        EXPECT_EQ(evictionRank(c.stage, true, 50, BOUNDS), c.bytesWaiting) << static_cast<int>(c.stage);
        EXPECT_EQ(evictionRank(c.stage, false, 49, BOUNDS), c.fresh) << static_cast<int>(c.stage);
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
