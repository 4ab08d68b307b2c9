#include "http/vesk_http_connection_rules.h"

#include "http/vesk_http_service.h"
#include "rigs/counting_socket_arrivals.h"
#include "rigs/manual_clock.h"
#include "rigs/net_test.h"
#include "stl/types.h"
#include "unit_locked/http_server_rig.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Bodies that arrive slowly, and the room that bodies being gathered share.
namespace {

using rigs::HttpServer;
using rigs::RawClient;
using rigs::requestHead;
using rigs::serviceHas;
using rigs::serviceSideNoDelay;

TEST_F(HttpServer, BodiesArrivingSlowlyInAnyFramingHoldNoRequestThreadAndAreAnsweredWhenLate)
{
    // Time stands still until the test moves it: no deadline frees a thread.
    rigs::ManualClock clock;
    startListening();
    const std::string set =
        R"({"args": {"charging_strategy": 2, "charging_current_user": 13, "auto_authorize": true}})";
    const std::string length = "Content-Length: " + std::to_string(set.size()) + "\r\n";
    // Sixteen of each: bodies announced and cut short, chunks cut short, and
    // clients waiting to be asked for their bodies; twice the request threads.
    std::vector<std::unique_ptr<RawClient>> slow;
    std::vector<std::unique_ptr<RawClient>> asking;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(slow.back()->send(requestHead("/public/device/config/set", length) + set.substr(0, 10)));
        slow.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(slow.back()->send(requestHead("/public/device/config/set", "Transfer-Encoding: chunked\r\n") +
                                      "5\r\n{\"arg"));
        asking.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(asking.back()->send(requestHead("/public/device/config/set", length + "Expect: 100-continue\r\n")));
    }
    // The station asks each of those for its body, once.
    for (const auto& connection : asking) {
        EXPECT_EQ(connection->reply(), 100);
    }

    // Meanwhile requests are answered, every one.
    httplib::Client client("127.0.0.1", 25430);
    client.set_read_timeout(10, 0);
    for (int i = 0; i < 10; ++i) {
        const httplib::Result answered = client.Post("/device/status/get", "", "application/json");
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->status, 200);
    }
    // A client asked for its body that sends it is served.
    ASSERT_TRUE(asking.back()->send(set));
    EXPECT_EQ(asking.back()->reply(), 200);
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 13u);
    asking.pop_back();

    const std::chrono::milliseconds bound(vesk::http::CONNECTION_BOUNDS.bodyMs);
    clock.advance(bound - std::chrono::milliseconds(1));
    for (const auto& connection : slow) {
        EXPECT_FALSE(connection->closedWithin(std::chrono::milliseconds(20)));
    }
    clock.advance(std::chrono::milliseconds(1));
    std::string body;
    for (const auto* late : {&slow, &asking}) {
        for (const auto& connection : *late) {
            EXPECT_EQ(connection->reply(&body), 408);
            EXPECT_EQ(body, "{\n    \"status\": 9\n}");
            EXPECT_EQ(connection->header("Connection"), "close");
            EXPECT_TRUE(connection->closedWithin(std::chrono::seconds(5)));
        }
    }
}

// Bodies of the largest length, whose room fills the bodies' budget eight at
// a time, and what the tests below send of them.
const stl::SizeT LARGEST = vesk::http::HTTP_REQUEST_BODY_MAX;
const std::string LARGEST_HEAD = requestHead("/device/status/get", "Content-Length: " + std::to_string(LARGEST) +
                                                                       "\r\n");

// Eight connections that hold the whole budget, each having sent a
// sendingBytes of its body; `paced` of them send a ninth of the rest but a
// byte each time they are asked to keep pace. Asked every half second from
// their grant, they keep their room while others wait for it: their pace
// brings all but that byte before their deadline, and they never end.
class RoomHolders {
public:
    RoomHolders()
    {
        static_assert(vesk::http::CONNECTION_BOUNDS.bodiesGatheredMax == 8u * LARGEST_BYTES);
        for (int i = 0; i < 8; ++i) {
            m_holders.push_back(std::make_unique<RawClient>());
            EXPECT_TRUE(m_holders.back()->send(LARGEST_HEAD + piece()));
        }
        read();
    }

    // The held connections send their piece, and the service reads it while
    // the clock stands still.
    void keepPace(stl::SizeT paced)
    {
        for (stl::SizeT i = 0; i < paced; ++i) {
            EXPECT_TRUE(m_holders[i]->send(std::string((LARGEST_BYTES - piece().size() - 1u) / 9u, ' ')));
        }
        read();
    }

    RawClient& operator[](stl::SizeT i) { return *m_holders[i]; }

private:
    static constexpr stl::SizeT LARGEST_BYTES = 1024u * 1024u;
    static std::string piece() { return std::string(vesk::http::CONNECTION_BOUNDS.sendingBytes, ' '); }

    void read()
    {
        EXPECT_TRUE(rigs::eventually([this] {
            for (const auto& holder : m_holders) {
                if (!serviceHas(*holder, 0u)) {
                    return false;
                }
            }
            return true;
        }));
    }

    std::vector<std::unique_ptr<RawClient>> m_holders;
};

// Sends `data`, and waits until the service has read the head it begins
// with, and so has judged whether its body waits for room.
void sendAndHaveHeadRead(RawClient& client, const std::string& data, stl::SizeT headLength)
{
    ASSERT_TRUE(client.send(data));
    ASSERT_TRUE(rigs::eventually(
        [&client, &data, headLength] { return serviceHas(client, data.size() - headLength); }));
}

// The holders of the whole budget, then, waiting for room in this order
// with heads that came at the same moment as theirs, a body trickling and
// one of the largest length sent as far as its socket takes it.
struct WaitingForRoom {
    WaitingForRoom()
    {
        sendAndHaveHeadRead(trickling, LARGEST_HEAD + "{", LARGEST_HEAD.size());
        sendAndHaveHeadRead(sending, LARGEST_HEAD + sent, LARGEST_HEAD.size());
    }

    bool sendTheRest() { return sending.send(std::string(LARGEST - sent.size(), ' ')); }

    const std::string sent = "{}" + std::string(2u * vesk::http::CONNECTION_BOUNDS.sendingBytes, ' ');
    RoomHolders holders;
    RawClient trickling;
    RawClient sending;
};

TEST_F(HttpServer, ABodyKeptWaitingForRoomIsLateAtItsHeadsDeadlineUnlessItsClientSendsAllItCan)
{
    rigs::ManualClock clock;
    startListening();
    ASSERT_TRUE(rigs::eventually([] { return serviceSideNoDelay().empty(); }));
    WaitingForRoom waiting;
    RoomHolders& holders = waiting.holders;
    RawClient& trickling = waiting.trickling;
    RawClient& sending = waiting.sending;

    // The holders keep pace, so that both wait for room until their head's
    // deadline.
    const STimeT bodyMs = vesk::http::CONNECTION_BOUNDS.bodyMs;
    for (STimeT at = 0; at + 500 < bodyMs; at += 500) {
        holders.keepPace(8u);
        clock.advance(std::chrono::milliseconds(500));
    }
    clock.advance(std::chrono::milliseconds(bodyMs % 500 == 0 ? 499 : bodyMs % 500 - 1));
    EXPECT_FALSE(trickling.answeredWithin(std::chrono::milliseconds(200)));
    EXPECT_FALSE(sending.answeredWithin(std::chrono::milliseconds(0)));

    // The holders' time is up with the trickler's; the sender has the room.
    clock.advance(std::chrono::milliseconds(1));
    for (stl::SizeT i = 0; i < 8u; ++i) {
        ASSERT_TRUE(holders[i].answeredWithin(std::chrono::seconds(5))) << i;
        EXPECT_EQ(holders[i].reply(), 408) << i;
    }
    ASSERT_TRUE(trickling.answeredWithin(std::chrono::seconds(5)));
    EXPECT_EQ(trickling.reply(), 408);
    EXPECT_EQ(trickling.header("Connection"), "close");
    EXPECT_FALSE(sending.answeredWithin(std::chrono::milliseconds(200)));
    ASSERT_TRUE(waiting.sendTheRest());
    EXPECT_EQ(sending.reply(), 200);
}

// The head of the body sent whole: with an Expect line or not, the body
// right behind it.
class WholeBodyBehind : public HttpServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeBodyBehind, ABodyArrivingIsGivenTheRoomOfAHolderThatFallsBehindAndAWholeBodyGoesFirst)
{
    rigs::ManualClock clock;
    startListening();
    ASSERT_TRUE(rigs::eventually([] { return serviceSideNoDelay().empty(); }));
    // Behind the trickler and the body sent as far as its socket takes it,
    // a body of 40,000 bytes sent whole asks for room last.
    WaitingForRoom waiting;
    RoomHolders& holders = waiting.holders;
    RawClient whole;
    const std::string expectLine = GetParam();
    const std::string wholeHead = requestHead("/device/status/get", "Content-Length: 40000\r\n" + expectLine);
    sendAndHaveHeadRead(whole, wholeHead + "{}" + std::string(40000u - 2u, ' '), wholeHead.size());

    // The last holder sends no more; the others keep pace.
    const STimeT paceMs = vesk::http::CONNECTION_BOUNDS.paceMs;
    holders.keepPace(7u);
    clock.advance(std::chrono::milliseconds(paceMs / 2));
    holders.keepPace(7u);
    clock.advance(std::chrono::milliseconds(paceMs - paceMs / 2 - 1));
    EXPECT_FALSE(holders[7].answeredWithin(std::chrono::milliseconds(200)));
    EXPECT_FALSE(whole.answeredWithin(std::chrono::milliseconds(0)));

    // Its room goes to the whole body, which is served, and then to the
    // body arriving, not to the trickler that asked first.
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(holders[7].answeredWithin(std::chrono::seconds(5)));
    EXPECT_EQ(holders[7].reply(), 408);
    ASSERT_TRUE(whole.answeredWithin(std::chrono::seconds(5)));
    if (!expectLine.empty()) {
        // Asked for the body it has already sent.
        EXPECT_EQ(whole.reply(), 100);
    }
    EXPECT_EQ(whole.reply(), 200);
    ASSERT_TRUE(waiting.sendTheRest());
    EXPECT_EQ(waiting.sending.reply(), 200);
    EXPECT_FALSE(waiting.trickling.answeredWithin(std::chrono::milliseconds(0)));
    for (stl::SizeT i = 0; i < 7u; ++i) {
        EXPECT_FALSE(holders[i].answeredWithin(std::chrono::milliseconds(0))) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(HttpServer, WholeBodyBehind, ::testing::Values("", "Expect: 100-continue\r\n"));

TEST_F(HttpServer, BodiesWaitingForRoomCostNoLookAtTheirSocketsWhileNoneCouldFitAndTakeItInTurnOnceItFrees)
{
    rigs::ManualClock clock;
    startListening();
    ASSERT_TRUE(rigs::eventually([] { return serviceSideNoDelay().empty(); }));
    RoomHolders holders;
    rigs::CountingSocketArrivals looks;
    // Forty bodies of the largest length ask for room that none has: the
    // first trickles, the last has sent as much as its socket takes.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 39; ++i) {
        waiting.push_back(std::make_unique<RawClient>());
        sendAndHaveHeadRead(*waiting.back(), LARGEST_HEAD + "{", LARGEST_HEAD.size());
    }
    const std::string sent = "{}" + std::string(2u * vesk::http::CONNECTION_BOUNDS.sendingBytes, ' ');
    RawClient sending;
    sendAndHaveHeadRead(sending, LARGEST_HEAD + sent, LARGEST_HEAD.size());
    EXPECT_EQ(looks.looks(), 0u);

    // A holder's body ends and is served: its room goes to the body that
    // has come furthest, found by looking at the sockets.
    ASSERT_TRUE(holders[0].send(std::string(LARGEST - vesk::http::CONNECTION_BOUNDS.sendingBytes, ' ')));
    EXPECT_EQ(holders[0].reply(), 200);
    ASSERT_TRUE(sending.send(std::string(LARGEST - sent.size(), ' ')));
    EXPECT_EQ(sending.reply(), 200);
    EXPECT_GT(looks.looks(), 0u);
    for (const auto& body : waiting) {
        EXPECT_FALSE(body->answeredWithin(std::chrono::milliseconds(0)));
    }
}

} // namespace
