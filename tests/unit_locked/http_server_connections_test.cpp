#include "http/vesk_http_connection_rules.h"

#include "rigs/manual_clock.h"
#include "rigs/net_test.h"
#include "unit_locked/http_server_rig.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// Connections the server holds and gives up: on the clock, without a request
// thread while they wait, and at the bound of open connections.
namespace {

using rigs::HttpServer;
using rigs::RawClient;
using rigs::request;
using rigs::serviceHas;
using rigs::serviceSideNoDelay;

TEST_F(HttpServer, IdleConnectionsAndHeadsSlowToArriveAreClosedOnTheClock)
{
    rigs::ManualClock clock;
    startListening();
    RawClient idle;
    RawClient slow;
    RawClient served;
    ASSERT_TRUE(slow.send("POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    ASSERT_TRUE(served.send(request("/device/status/get")));
    ASSERT_EQ(served.reply(), 200);

    // Idle connections are kept as long as every reply says they are, and a
    // head's arrival has the same bound.
    ASSERT_EQ(served.header("Keep-Alive"), "timeout=5, max=5");
    const std::chrono::milliseconds bound(5000);
    static_assert(vesk::http::CONNECTION_BOUNDS.idleMs == vesk::http::CONNECTION_BOUNDS.headMs);
    clock.advance(bound - std::chrono::milliseconds(1));
    EXPECT_FALSE(idle.closedWithin(std::chrono::milliseconds(200)));
    EXPECT_FALSE(slow.closedWithin(std::chrono::milliseconds(0)));
    // Still open, the kept-alive connection serves its next request; its
    // idleness begins anew with the reply.
    ASSERT_TRUE(served.send(request("/device/status/get")));
    ASSERT_EQ(served.reply(), 200);

    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(idle.closedWithin(std::chrono::seconds(2)));
    // A head begun and not ended is answered before the close.
    EXPECT_EQ(slow.reply(), 408);
    EXPECT_EQ(slow.header("Connection"), "close");
    EXPECT_TRUE(slow.closedWithin(std::chrono::seconds(2)));
    EXPECT_FALSE(served.closedWithin(std::chrono::milliseconds(0)));
    // The service may take its reply to have ended a step of the clock
    // later than the client read it; not before the bound after that reply.
    const std::chrono::milliseconds replied = clock.now() - std::chrono::milliseconds(1);
    EXPECT_TRUE(rigs::advanceUntil(
        clock, [&served] { return served.closedWithin(std::chrono::milliseconds(0)); },
        std::chrono::milliseconds(100)));
    EXPECT_GE(clock.now() - replied, bound);
}

TEST_F(HttpServer, ConnectionsThatWaitHoldNoRequestThread)
{
    // Time stands still: nothing is closed for waiting too long.
    rigs::ManualClock clock;
    startListening();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<RawClient>());
        if (i % 4 == 0) {
            ASSERT_TRUE(held.back()->send("POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
        }
    }
    httplib::Client client("127.0.0.1", 25430);
    client.set_read_timeout(10, 0);
    const httplib::Result answered = client.Post("/device/status/get", "", "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    for (const auto& connection : held) {
        EXPECT_FALSE(connection->closedWithin(std::chrono::milliseconds(0)));
    }
}

TEST_F(HttpServer, AtTheBoundAnIdleConnectionMakesRoomFirstThenASilentOneThenAStalledRequest)
{
    rigs::ManualClock clock;
    startListening();
    // The client of startListening() may linger for a moment.
    ASSERT_TRUE(rigs::eventually([] { return serviceSideNoDelay().empty(); }));
    const stl::SizeT bound = vesk::http::CONNECTION_BOUNDS.openMax;
    std::vector<std::unique_ptr<RawClient>> held;
    const auto open = [&held](stl::SizeT count) {
        for (stl::SizeT i = 0; i < count; ++i) {
            held.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(held.back()->connected());
        }
        const stl::SizeT opened = held.size();
        ASSERT_TRUE(rigs::eventually([opened] { return serviceSideNoDelay().size() == opened; }));
    };
    const auto headBegun = [&held](stl::SizeT from) {
        for (stl::SizeT i = from; i < held.size(); ++i) {
            ASSERT_TRUE(held[i]->send("POST /device/status/get HTTP/1.1\r\n"));
        }
        // Read while the clock still shows when they arrived.
        for (stl::SizeT i = from; i < held.size(); ++i) {
            ASSERT_TRUE(rigs::eventually([&held, i] { return serviceHas(*held[i], 0u); })) << i;
        }
    };
    // A silent one, the oldest; a request whose head is arriving; then the
    // idle one, served last of all; the rest are requests begun later still.
    open(2);
    clock.advance(std::chrono::milliseconds(1));
    headBegun(1);
    clock.advance(std::chrono::milliseconds(1));
    open(1);
    ASSERT_TRUE(held[2]->send(request("/device/status/get")));
    ASSERT_EQ(held[2]->reply(), 200);
    clock.advance(std::chrono::milliseconds(1));
    open(bound - 3u);
    headBegun(3);
    // Every one of them may now give way: silent past its grace, stalled
    // past its time, within every other bound.
    static_assert(vesk::http::CONNECTION_BOUNDS.stallMs >= vesk::http::CONNECTION_BOUNDS.silentMs);
    clock.advance(std::chrono::milliseconds(vesk::http::CONNECTION_BOUNDS.stallMs));

    // Each newcomer, silent itself and so kept, takes the place of the idle
    // one, then of the silent one, then of the request that stalled first.
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (const stl::SizeT gone : {2u, 0u, 1u}) {
        newcomers.push_back(std::make_unique<RawClient>());
        EXPECT_TRUE(held[gone]->closedWithin(std::chrono::seconds(5))) << gone;
        for (stl::SizeT i = 0; i < held.size(); ++i) {
            if (held[i] && i != gone) {
                EXPECT_FALSE(held[i]->closedWithin(std::chrono::milliseconds(0))) << gone << " " << i;
            }
        }
        held[gone].reset();
    }
    for (const auto& newcomer : newcomers) {
        ASSERT_TRUE(newcomer->send(request("/device/status/get")));
        EXPECT_EQ(newcomer->reply(), 200);
    }
}

TEST_F(HttpServer, NewcomersAtTheBoundAreServedWhileTheHeldConnectionsKeepSending)
{
    // Time stands still but for the stall time: the heads arriving are never
    // late. The choice of a connection to give way looks at connections
    // whose bytes the poller is reading at that moment.
    rigs::ManualClock clock;
    startListening();
    ASSERT_TRUE(rigs::eventually([] { return serviceSideNoDelay().empty(); }));
    std::vector<std::unique_ptr<RawClient>> held;
    for (stl::SizeT i = 0; i < vesk::http::CONNECTION_BOUNDS.openMax; ++i) {
        held.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(held.back()->connected());
    }
    std::atomic<bool> sending{true};
    std::atomic<bool> allBegun{false};
    // Heads begin on more and more of them, and go on arriving on every
    // eighth; the others stall.
    std::thread heads([&held, &sending, &allBegun] {
        for (stl::SizeT begun = 0; sending.load(); begun = std::min<stl::SizeT>(begun + 1u, held.size())) {
            if (begun < held.size()) {
                (void)held[begun]->send("POST /device/status/get HTTP/1.1\r\nX-Slow: ");
            } else {
                allBegun = true;
            }
            for (stl::SizeT i = 0; i < begun; i += 8u) {
                // One given up for a newcomer refuses the rest.
                (void)held[i]->send("a");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool begun = rigs::eventually([&allBegun] { return allBegun.load(); });
    EXPECT_TRUE(begun);
    clock.advance(std::chrono::milliseconds(vesk::http::CONNECTION_BOUNDS.stallMs));
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 0; begun && i < 64; ++i) {
        newcomers.push_back(std::make_unique<RawClient>());
        EXPECT_TRUE(newcomers.back()->send(request("/device/status/get")));
        EXPECT_EQ(newcomers.back()->reply(), 200) << i;
    }
    // The thread is stopped whatever failed above.
    sending = false;
    heads.join();
}

} // namespace
