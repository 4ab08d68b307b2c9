#include "http/vesk_http_connection_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using vesk::http::ArrivalE;
using vesk::http::bodyArrival;
using vesk::http::bodyClockMs;
using vesk::http::ConnectionBounds;
using vesk::http::evictionRank;
using vesk::http::FramingE;
using vesk::http::givesWayFromMs;
using vesk::http::judgeWaiting;
using vesk::http::lingerAfterReply;
using vesk::http::StageE;
using vesk::http::Waiting;
using vesk::http::waitingDueMs;
using vesk::http::WaitE;

// Small bounds: a 100-byte head of lines of up to 60 bytes, bodies within 300 ms, 16 bytes on the socket
// for a sender, the pace 16 bytes each 100 ms, silent after 50 ms, stalled
// after 120 ms.
constexpr ConnectionBounds BOUNDS{4u, 2000, 500, 100u, 60u, 300, 1000u, 1200u, 4000u, 16u, 100, 3000, 50, 120};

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
    // One header line over its bound makes a head too large, however short
    // the head.
    const struct {
        stl::SizeT line;
        WaitE verdict;
    } lines[] = {{60u, WaitE::Serve}, {61u, WaitE::HeadTooLarge}};
    for (const auto& c : lines) {
        Waiting w{80, true, 80, FramingE::Empty, true, false, false, 10000, 10000};
        w.headerLineLength = c.line;
        EXPECT_EQ(judgeWaiting(w, 10000, bounds), c.verdict) << c.line;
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
    w.headEndMs = 10000;
    w.sinceMs = 9000;
    w.paceSinceMs = 10000;
    // Granted at the end of its head, with 20 bytes of its body.
    w.roomSinceMs = 10000;
    w.roomFromBytes = 60;
    return w;
}

Waiting arrivedAt(Waiting w, STimeT arrivedMs)
{
    w.arrivedMs = arrivedMs;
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
        // All a socket takes, 36 bytes of the body, and 964 to come: within
        // the body's 300 ms at the pace of 36 bytes in 11 ms, not in 12.
        {"all a socket takes, at a pace that brings the rest in time", arrivedAt(body(L, 1000, 60, true, 16), 10011),
         10300, ArrivalE::Sending, WaitE::Wait, 10300},
        {"all a socket takes, at a pace that would not", arrivedAt(body(L, 1000, 60, true, 16), 10012), 10300,
         ArrivalE::Slow, WaitE::Wait, 10300},
        {"its whole rest, however slowly it came", arrivedAt(body(L, 1000, 60, true, 980), 10290), 10300,
         ArrivalE::Whole, WaitE::Wait, 10300},
        {"less than a socket takes, slowly", arrivedAt(body(L, 1000, 60, true, 15), 10290), 10300, ArrivalE::Behind,
         WaitE::BodyLate, 10000},
        {"chunks, all a socket takes", body(C, 0, 140, true, 16), 10300, ArrivalE::Sending, WaitE::Wait, 10300},
        {"chunks, all a socket takes, slowly: no length tells their rest", arrivedAt(body(C, 0, 140, true, 16), 10290),
         10300, ArrivalE::Sending, WaitE::Wait, 10300},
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
        // When another body began to wait.
        STimeT roomWantedSinceMs;
        STimeT paceSinceMs;
        STimeT now;
        WaitE verdict;
        STimeT due;
    } cases[] = {
        {"another waits, within its pace", true, 10000, 10100, 10199, WaitE::Wait, 10200},
        {"another waits, behind its pace", true, 10000, 10100, 10200, WaitE::BodyLate, 10200},
        {"none waits, behind its pace", false, 10000, 10100, 10200, WaitE::Wait, 10300},
        {"another waits, in pace to its head's deadline", true, 10000, 10250, 10300, WaitE::BodyLate, 10300},
        // Nothing since its last piece, but nobody waited until later: its
        // second counts from then.
        {"another began to wait after its last piece", true, 10150, 10100, 10249, WaitE::Wait, 10250},
        {"the same, a second after the wait began", true, 10150, 10100, 10250, WaitE::BodyLate, 10250},
    };
    for (const auto& c : cases) {
        // Its body all but 140 bytes in, at a pace that brings them in time.
        Waiting w = body(FramingE::Length, 1000, 900, false, 0);
        w.roomWanted = c.roomWanted;
        w.roomWantedSinceMs = c.roomWantedSinceMs;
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

TEST(HttpConnectionRules, ABodyHoldingRoomThatCannotArriveInTimeAtItsPaceGivesWayWhenAnotherWaits)
{
    const FramingE L = FramingE::Length;
    const struct {
        const char* what;
        FramingE framing;
        stl::SizeT buffered;
        // What had arrived of the request at its grant, at 10000.
        stl::SizeT roomFromBytes;
        bool roomWanted;
        STimeT now;
        WaitE verdict;
    } cases[] = {
        // 1040 bytes in all, due by 10300.
        {"100 bytes in 100 ms, 880 to come in 200", L, 160, 60, true, 10100, WaitE::BodyLate},
        {"the same while none waits", L, 160, 60, false, 10100, WaitE::Wait},
        {"400 bytes in 100 ms, 580 to come in 200", L, 460, 60, true, 10100, WaitE::Wait},
        {"half of it in half its time", L, 550, 60, true, 10150, WaitE::Wait},
        {"a byte less", L, 549, 60, true, 10150, WaitE::BodyLate},
        {"measured for less than a second's pace", L, 61, 60, true, 10099, WaitE::Wait},
        {"what lay on its socket at its grant is no pace", L, 460, 460, true, 10100, WaitE::BodyLate},
        {"chunks: no length foretells their end", FramingE::Chunked, 160, 60, true, 10100, WaitE::Wait},
    };
    for (const auto& c : cases) {
        Waiting w = body(c.framing, c.framing == L ? 1000u : 0u, c.buffered, false, 0);
        w.roomFromBytes = c.roomFromBytes;
        w.roomWanted = c.roomWanted;
        // It keeps the pace of sendingBytes a second: only the foresight
        // tells.
        w.paceSinceMs = c.now - 10;
        EXPECT_EQ(judgeWaiting(w, c.now, BOUNDS), c.verdict) << c.what;
    }
}

TEST(HttpConnectionRules, ANewcomerTakesThePlaceOfARefusedThenAnIdleThenASilentThenAStalledConnection)
{
    constexpr STimeT NEVER = std::numeric_limits<STimeT>::max();
    const struct {
        StageE stage;
        // Heard from last at 10000.
        STimeT givesWayFrom;
        int rank;
    } cases[] = {
        {StageE::Refused, 10000, 0},
        // Its client has its answer.
        {StageE::Idle, 10000, 1},
        {StageE::Silent, 10050, 2},
        // Stalled: nothing more of its head for silentMs, of its body for
        // stallMs.
        {StageE::Head, 10050, 3},
        {StageE::Body, 10120, 3},
        {StageE::AwaitingRoom, 10120, 3},
        // Its request whole, on a request thread, being read, or given up.
        {StageE::Ready, NEVER, -1},
        {StageE::Working, NEVER, -1},
        {StageE::Reading, NEVER, -1},
        {StageE::GivenUp, NEVER, -1},
    };
    for (const auto& c : cases) {
        const int stage = static_cast<int>(c.stage);
        EXPECT_EQ(givesWayFromMs(c.stage, 10000, BOUNDS), c.givesWayFrom) << stage;
        const STimeT from = c.givesWayFrom == NEVER ? 20000 : c.givesWayFrom;
        EXPECT_EQ(evictionRank(c.stage, false, 10000, from, BOUNDS), c.rank) << stage;
        EXPECT_EQ(evictionRank(c.stage, false, 10000, from + 100000, BOUNDS), c.rank) << stage;
        // Bytes on its socket may be the rest of its request.
        EXPECT_EQ(evictionRank(c.stage, true, 10000, from, BOUNDS), -1) << stage;
        if (c.givesWayFrom > 10000) {
            EXPECT_EQ(evictionRank(c.stage, false, 10000, from - 1, BOUNDS), -1) << stage;
        }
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
