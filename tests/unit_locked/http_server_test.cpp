#include "http/vesk_http_service.h"

#include "http/vesk_http_connection_rules.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/net_test.h"
#include "unit_locked/http_server_rig.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using rigs::HttpServer;
using rigs::loopbackClient;
using rigs::RawClient;
using rigs::request;
using rigs::requestHead;
using rigs::serviceSideNoDelay;
using rigs::socketsOnServicePort;
using vesk::http::VESKHTTPService;

// The body in chunks of 64 KiB and the last chunk.
std::string chunked(const std::string& body)
{
    // Each piece's size goes before it in hex. A 70000-byte body gives "10000" with 65536 bytes,
    // then "1170" with the other 4464, then the zero-size chunk that ends the body.
    std::string framed;
    for (stl::SizeT at = 0; at < body.size(); at += 65536u) {
        const std::string piece = body.substr(at, 65536u);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed += size + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

// The service's listening socket; -1 when there is none.
int serviceListeningSocket()
{
    // Only the listening socket reports SO_ACCEPTCONN; its accepted connections share the port but
    // not this flag.
    for (const int fd : socketsOnServicePort()) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0) {
            return fd;
        }
    }
    return -1;
}

void expectCors(const httplib::Response& response)
{
    // Every answer, refusals included, must carry these headers.
    EXPECT_EQ(response.get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.get_header_value("Access-Control-Allow-Headers"),
              "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, X-Requested-With, "
              "Access-Control-Allow-Credentials");
    EXPECT_EQ(response.get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(response.get_header_value("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
}

TEST_F(HttpServer, AnswersOnLoopbackWithItsHeadersAndRefusesWhatNoRouteTakes)
{
    startListening();
    const httplib::Result ok = post("/public/device/config/get", "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    expectCors(*ok);
    EXPECT_EQ(json::parse(ok->body)["status"], 1);

    // The body that every refusal in these tests carries: status 9, as the service prints it.
    const std::string notFound = "{\n    \"status\": 9\n}";
    httplib::Client client = loopbackClient();
    // All of these must end in 404 with the same body: an unknown path, the known one with a
    // trailing slash, methods other than POST, a foreign host, the loopback on another port,
    // another IPv6 address, and an unclosed bracket.
    const httplib::Result results[] = {
        client.Post("/no/such/route", "", "application/json"),
        client.Post("/public/device/config/get/", "", "application/json"),
        client.Get("/public/device/config/get"),
        client.Options("/public/device/config/get"),
        client.Post("/public/device/config/get", {{"Host", "rebound.example:25430"}}, "", "application/json"),
        client.Post("/public/device/config/get", {{"Host", "[::1]:80"}}, "", "application/json"),
        client.Post("/public/device/config/get", {{"Host", "[::2]"}}, "", "application/json"),
        client.Post("/public/device/config/get", {{"Host", "[::1"}}, "", "application/json"),
    };
    for (const httplib::Result& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404);
        EXPECT_EQ(result->body, notFound);
        expectCors(*result);
    }
    // The loopback by every name a local client gives it.
    for (const char* host : {"127.0.0.1", "127.0.0.1:25430", "localhost", "LocalHost:25430", "[::1]", "[::1]:25430"}) {
        const httplib::Result named = client.Post("/public/device/config/get", {{"Host", host}}, "", "application/json");
        ASSERT_TRUE(named) << host;
        EXPECT_EQ(named->status, 200) << host;
    }
}

TEST_F(HttpServer, RefusesABodyOverTheBoundAndTakesOneJustBelow)
{
    using vesk::http::HTTP_REQUEST_BODY_MAX;
    startListening();
    // One byte over the bound: refused with 413 and the refusal body.
    const httplib::Result big = post("/public/device/config/set", std::string(HTTP_REQUEST_BODY_MAX + 1u, ' '));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "{\n    \"status\": 9\n}");

    // Within the limit the route reads it, and refuses it for what it is.
    const std::string set = R"({"args": {"charging_strategy": 3, "charging_current_user": 11, "auto_authorize": true}})";
    // Spaces pad the JSON to exactly the bound; JSON allows trailing whitespace, so the route sees
    // a valid set and stores a current of 11.
    const std::string padded = set + std::string(HTTP_REQUEST_BODY_MAX - set.size(), ' ');
    const httplib::Result taken = post("/public/device/config/set", padded);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200);
    EXPECT_EQ(json::parse(taken->body)["status"], 1);

    // Arrays nested 100 deep are refused by the route with status 9 inside a 200, and the earlier
    // current of 11 stays.
    const httplib::Result deep =
        post("/public/device/config/set", "{\"args\": " + std::string(100, '[') + std::string(100, ']') + "}");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 200);
    EXPECT_EQ(json::parse(deep->body)["status"], 9);
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 11u);
}

TEST_F(HttpServer, StopsWhileListeningAndStartsAgain)
{
    startListening();
    // Drops the start's log lines, so only the stop's lines are searched.
    m_log.take();
    VESKHTTPService::instance()->stop();
    EXPECT_FALSE(VESKHTTPService::instance()->running());
    // No server is listening, so the request gets no result at all rather than an error status.
    EXPECT_FALSE(post("/device/status/get", ""));
    const std::vector<std::string> lines = rigs::plainLogLines(m_log.take());
    bool stopped = false;
    for (const std::string& line : lines) {
        const auto body = rigs::afterPrefix(line, "vesk_http_service.cpp");
        stopped = stopped || (body && *body == "[Warning] HTTP server stopped.");
    }
    EXPECT_TRUE(stopped);

    startListening();
    EXPECT_TRUE(VESKHTTPService::instance()->running());
}

TEST_F(HttpServer, AStopRightAfterTheStartEndsTheServiceEveryTime)
{
    // As when the station's start fails just after the service started.
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(VESKHTTPService::instance()->start(m_device)) << round;
        // The promise is shared with the thread, so a detached stopper can still set it after this
        // round's locals are gone.
        const auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        std::thread stopper([stopped] {
            VESKHTTPService::instance()->stop();
            stopped->set_value();
        });
        // The loop below runs only when the 2 s bound was missed.
        const bool inTime = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        // A listen that outlived its stop is ended from outside, so that the
        // stopper returns and the run ends with its failure.
        for (int attempt = 0; !inTime && attempt < 300 &&
                              done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
             ++attempt) {
            // Shutting the listening socket down from outside forces the service's listen to end.
            // This is tried every 100 ms, at most 300 times: about 30 s.
            const int listening = serviceListeningSocket();
            if (listening >= 0) {
                ::shutdown(listening, SHUT_RDWR);
            }
        }
        // Still blocked: joining would hang the run, so the thread is detached and the test fails.
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            stopper.detach();
            FAIL() << "round " << round << ": the service's stop never returned";
        }
        stopper.join();
        ASSERT_TRUE(inTime) << "round " << round << ": the stop took more than 2 s";
        EXPECT_FALSE(VESKHTTPService::instance()->running()) << round;
    }
    // None of those stops is left over to end a later listen.
    startListening();
    const httplib::Result served = post("/device/status/get", "");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
}

TEST_F(HttpServer, AStopAfterAListenThatFailedEndsNoLaterStart)
{
    // The port held elsewhere: the listen fails and its worker ends; a stop
    // then, as at the station's exit, was for that start alone.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Past the connections of earlier tests that linger on the port.
    const int yes = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The holder takes the service's exact address, so the service cannot listen there.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25430);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // start still returns true; the failure comes later, in the worker, which then reports not
    // running.
    ASSERT_TRUE(VESKHTTPService::instance()->start(m_device));
    const bool ended = rigs::eventually([] { return !VESKHTTPService::instance()->running(); });
    VESKHTTPService::instance()->stop();
    ::close(holder);
    // Checked only after the holder is closed, so a failure here does not leave the port taken for
    // later tests.
    ASSERT_TRUE(ended) << "the listen on a port held elsewhere never ended";

    startListening();
    const httplib::Result served = post("/device/status/get", "");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
}

TEST_F(HttpServer, EightClientsMixingGetsAndSetsLeaveOneOfTheWrittenStates)
{
    startListening();
    std::set<std::string> written;
    // One possible final state per client. Client 5, for example, writes auto_authorize false, a
    // current of 11 and strategy 1 + 5 % 3 = 3.
    for (int client = 0; client < 8; ++client) {
        written.insert(json({{"auto_authorize", client % 2 == 0}, {"charging_current_user", 6 + client},
                             {"charging_strategy", 1 + client % 3}})
                           .dump());
    }
    // Set by any thread on its first failed or refused call; that thread then stops.
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < 8; ++client) {
        clients.emplace_back([client, &failed] {
            httplib::Client connection = loopbackClient();
            const std::string set = json({{"args",
                                           {{"auto_authorize", client % 2 == 0},
                                            {"charging_current_user", 6 + client},
                                            {"charging_strategy", 1 + client % 3}}}})
                                        .dump();
            for (int round = 0; round < 10; ++round) {
                const httplib::Result a = connection.Post("/public/device/config/set", set, "application/json");
                const httplib::Result b = connection.Post("/device/info/get", "", "application/json");
                const httplib::Result c = connection.Post("/public/pairing/status", "", "application/json");
                // The pairing status only has to answer; the set and the info must both give
                // status 1.
                if (!a || !b || !c || json::parse(a->body)["status"] != 1 || json::parse(b->body)["status"] != 1) {
                    failed = true;
                    return;
                }
            }
        });
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    EXPECT_FALSE(failed.load());
    const httplib::Result last = post("/public/device/config/get", "");
    ASSERT_TRUE(last);
    // nlohmann::json keeps object keys sorted, so dumps of the same values compare equal whatever
    // order they were built in. Exactly one of the eight must match, so the writes did not mix.
    const std::string shown = json::parse(last->body)["data"].dump();
    EXPECT_EQ(written.count(shown), 1u) << shown;
    // And the file holds the same write.
    const json conf = json::parse(m_dir.read("device.conf"));
    EXPECT_EQ(json({{"auto_authorize", conf["auto_authorize"]},
                    {"charging_current_user", conf["charging_current_user"]},
                    {"charging_strategy", conf["charging_stratgy"]}})
                  .dump(),
              shown);
}

TEST_F(HttpServer, AcceptedConnectionsSendWithoutWaitingForTheClientsAcknowledgement)
{
    startListening();
    RawClient client;
    ASSERT_TRUE(client.send(request("/device/status/get")));
    ASSERT_EQ(client.reply(), 200);
    // The reply's head and body go out as two writes: with Nagle's algorithm
    // the body would wait for the acknowledgement of the head.
    const std::vector<int> noDelay = serviceSideNoDelay();
    ASSERT_FALSE(noDelay.empty());
    for (const int on : noDelay) {
        EXPECT_EQ(on, 1);
    }
}

// A head of `size` bytes in lines that the library takes (8 KiB at most).
std::string headOfSize(stl::SizeT size)
{
    // This opening is 70 bytes: 34 for the request line, 17 for Host and 19 for Content-Length.
    std::string head = "POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    const std::string end = "\r\n";
    for (int line = 0; head.size() + end.size() < size; ++line) {
        const std::string name = "X-Pad-" + std::to_string(line) + ": ";
        // room is what is left before the final blank line; each padding line takes its name, its
        // value and its CRLF.
        const stl::SizeT room = size - head.size() - end.size();
        // Values stop at 4000 bytes, so no line passes the library's line limit. For a size of
        // 100: room is 28, the name "X-Pad-0: " is 9, the value is 28 - 11 = 17 and the line is
        // 28, so the blank line brings the head to 100.
        const stl::SizeT value = std::min<stl::SizeT>(4000u, room - std::min<stl::SizeT>(room, name.size() + 2u));
        head += name + std::string(value, 'a') + "\r\n";
    }
    return head + end;
}

TEST_F(HttpServer, AHeadOverItsBoundIsAnsweredBeforeTheCloseAndTheBoundIsExact)
{
    startListening();
    // The bound counts the whole head, request line and final blank line included, as headOfSize
    // builds it.
    const stl::SizeT bound = vesk::http::CONNECTION_BOUNDS.headBytesMax;
    const std::string notFound = "{\n    \"status\": 9\n}";
    const std::string atBound = headOfSize(bound);
    ASSERT_EQ(atBound.size(), bound);
    RawClient within;
    ASSERT_TRUE(within.send(atBound));
    EXPECT_EQ(within.reply(), 200);

    // One byte over already draws 431; the larger heads are refused while the client may still be
    // writing.
    for (const stl::SizeT size : {bound + 1u, bound + 4096u, bound + 8192u, 3u * bound}) {
        const std::string head = headOfSize(size);
        ASSERT_EQ(head.size(), size);
        RawClient over;
        std::string body;
        // The rest of a long head may meet a closed connection.
        (void)over.send(head);
        // The reply is read even if the send failed partway, since the service answers before it
        // closes.
        EXPECT_EQ(over.reply(&body), 431) << size;
        EXPECT_EQ(body, notFound) << size;
        EXPECT_TRUE(over.closedWithin(std::chrono::seconds(5))) << size;
    }

    // So is one header line longer than the library takes, in a head well
    // within its bound; one at the library's bound is served.
    const stl::SizeT lineBound = vesk::http::CONNECTION_BOUNDS.headerLineBytesMax;
    const struct {
        stl::SizeT line;
        int status;
    } lines[] = {{lineBound, 200}, {lineBound + 1u, 431}};
    for (const auto& c : lines) {
        // "X-Pad: " is 7 bytes and the CRLF 2, so line - 9 letters make the whole line exactly
        // line bytes.
        const std::string pad = "X-Pad: " + std::string(c.line - 9u, 'a') + "\r\n";
        ASSERT_EQ(pad.size(), c.line);
        RawClient client;
        std::string body;
        ASSERT_TRUE(client.send(requestHead("/device/status/get", pad + "Content-Length: 0\r\n")));
        EXPECT_EQ(client.reply(&body), c.status) << c.line;
        if (c.status == 431) {
            EXPECT_EQ(body, notFound);
            EXPECT_EQ(client.header("Connection"), "close");
            EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
        }
    }
}

TEST_F(HttpServer, NothingIsServedBehindARefusedHeadAndABodyThatNoRouteReadsIsPassedOver)
{
    startListening();
    // A whole request as the body of one whose head is refused (a header
    // line over the library's 8 KiB), from a page that names another host.
    const std::string card = R"({"args":{"expire_at":0,"rfid":["CAFE00"]}})";
    const std::string inner = request("/rfid/card/add", card);
    RawClient smuggler;
    // The outer head is refused for its long line. Its Content-Length covers exactly the inner
    // request, which would add a card if it ran.
    ASSERT_TRUE(smuggler.send("POST /device/status/get HTTP/1.1\r\nHost: evil.example:25430\r\nX-Pad: " +
                              std::string(9000, 'a') + "\r\nContent-Length: " + std::to_string(inner.size()) +
                              "\r\n\r\n" + inner));
    EXPECT_EQ(smuggler.reply(), 431);
    // No Keep-Alive header: the connection is not offered for reuse.
    EXPECT_EQ(smuggler.header("Connection"), "close");
    EXPECT_EQ(smuggler.header("Keep-Alive"), "");
    EXPECT_TRUE(smuggler.closedWithin(std::chrono::seconds(5)));
    const httplib::Result cards = post("/rfid/card/list", "");
    ASSERT_TRUE(cards);
    // Had the inner request run as a request of its own, the card would now be listed.
    EXPECT_EQ(cards->body.find("CAFE00"), std::string::npos) << cards->body;

    // A body on a method no route takes is read with its request, not as
    // requests of its own; and one beside a host that is refused.
    RawClient other;
    // GET has no route, but its two body bytes are read with it, so the next request is parsed
    // from its own start.
    ASSERT_TRUE(other.send("GET /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(other.reply(), 404);
    ASSERT_TRUE(other.send("POST /device/status/get HTTP/1.1\r\nHost: rebound.example\r\nContent-Length: " +
                           std::to_string(inner.size()) + "\r\n\r\n" + inner));
    // A refused host also consumes its body, so the inner request never runs.
    EXPECT_EQ(other.reply(), 404);
    ASSERT_TRUE(other.send(request("/device/status/get")));
    EXPECT_EQ(other.reply(), 200);
    // A 200 here, with the connection still offered for reuse, shows that neither body was taken
    // as a request.
    EXPECT_EQ(other.header("Keep-Alive"), "timeout=5, max=5");
    const httplib::Result still = post("/rfid/card/list", "");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->body.find("CAFE00"), std::string::npos) << still->body;
}

TEST_F(HttpServer, LengthsThatCannotBeTrustedAreRefusedAtOnceAndARequestWithoutOneHasNoBody)
{
    // Time stands still: an answer that waited for a deadline never comes.
    rigs::ManualClock clock;
    startListening();
    const std::string over = std::to_string(vesk::http::HTTP_REQUEST_BODY_MAX + 1u);
    // Each case gives the head sent, the status of the only reply, and whether the service then
    // closes the connection.
    const struct {
        const char* what;
        std::string head;
        int status;
        bool closes;
    } cases[] = {
        {"two lengths that differ", requestHead("/device/status/get", "Content-Length: 1\r\nContent-Length: 2\r\n"),
         400, true},
        {"a negative length", requestHead("/device/status/get", "Content-Length: -1\r\n"), 400, true},
        {"a length beyond any number", requestHead("/device/status/get", "Content-Length: 99999999999999999999999\r\n"),
         400, true},
        {"chunks beside a length", requestHead("/device/status/get", "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n"),
         400, true},
        {"a length over the bound, nothing of it sent", requestHead("/device/status/get", "Content-Length: " + over +
         "\r\n"), 413, true},
        {"the same, waiting to be asked for it", requestHead("/device/status/get", "Content-Length: " + over +
         "\r\nExpect: 100-continue\r\n"), 413, true},
        {"a chunk over the bound, nothing of it sent",
         requestHead("/device/status/get", "Transfer-Encoding: chunked\r\n") + "100001\r\n", 413, true},
        {"a compressed body", requestHead("/device/status/get", "Content-Encoding: gzip\r\nContent-Length: 1\r\n"),
         415, true},
        {"no length and no chunks", requestHead("/device/status/get", ""), 200, false},
        {"the same, of an older version", "POST /device/status/get HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200, true},
    };
    for (const auto& c : cases) {
        RawClient client;
        ASSERT_TRUE(client.send(c.head));
        // The first answer is the final one: no "100 Continue" before it.
        EXPECT_EQ(client.reply(), c.status) << c.what;
        // For a connection kept open, a bound of 0 polls once without waiting and must find
        // nothing; a closing one must close within 5 s.
        EXPECT_EQ(client.closedWithin(std::chrono::seconds(c.closes ? 5 : 0)), c.closes) << c.what;
    }
    // A route that reads its body finds it empty.
    RawClient empty;
    std::string body;
    // No length and no chunks on a route that reads its body: the body is empty, which the route
    // refuses with status 9 inside a 200.
    ASSERT_TRUE(empty.send(requestHead("/public/device/config/set", "")));
    EXPECT_EQ(empty.reply(&body), 200);
    EXPECT_EQ(json::parse(body)["status"], 9);
}

TEST_F(HttpServer, ABodyOverTheBoundIsRefusedHoweverItIsFramed)
{
    using vesk::http::HTTP_REQUEST_BODY_MAX;
    startListening();
    const std::string notFound = "{\n    \"status\": 9\n}";
    const std::string set =
        R"({"args": {"charging_strategy": 2, "charging_current_user": 13, "auto_authorize": true}})";
    // Exactly the bound, and one byte over it, for the same set.
    const std::string padded = set + std::string(HTTP_REQUEST_BODY_MAX - set.size(), ' ');
    const std::string over = set + std::string(HTTP_REQUEST_BODY_MAX + 1u - set.size(), ' ');
    // Made before connecting: a connection idle for long is closed.
    const std::string chunkedOver = requestHead("/public/device/config/set", "Transfer-Encoding: chunked\r\n") +
                                    chunked(over);
    const std::string chunkedPadded =
        requestHead("/public/device/config/set", "Transfer-Encoding: chunked\r\n") + chunked(padded);
    // Its text ends in a blank line, so that it stands as a head of its own.
    const std::string unframedThenBody = requestHead("/public/device/config/set", "") + set + "\r\n\r\n";

    std::string body;
    RawClient refused;
    ASSERT_TRUE(refused.send(chunkedOver));
    EXPECT_EQ(refused.reply(&body), 413);
    EXPECT_EQ(body, notFound);
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_TRUE(refused.closedWithin(std::chrono::seconds(5)));
    // The refused body changed nothing: the current is still 10, as before any set in this test.
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 10u);
    RawClient taken;
    ASSERT_TRUE(taken.send(chunkedPadded));
    EXPECT_EQ(taken.reply(&body), 200);
    EXPECT_EQ(json::parse(body)["status"], 1);
    // Chunks that add up to exactly the bound are joined and applied: the current becomes 13.
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 13u);

    // Neither a length nor chunks: the request has no body, and what
    // follows it is no part of it.
    RawClient unframed;
    ASSERT_TRUE(unframed.send(unframedThenBody));
    EXPECT_EQ(unframed.reply(&body), 200);
    // The first reply is for the head alone, with an empty body.
    EXPECT_EQ(json::parse(body)["status"], 9);
    // The JSON text and its blank line are then read as a second head, which is no valid request:
    // 400, and the connection closes.
    EXPECT_EQ(unframed.reply(&body), 400);
    EXPECT_TRUE(unframed.closedWithin(std::chrono::seconds(5)));
    // The set never ran: the current is still 13, from the chunked request.
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 13u);

    // A body that no route takes is passed over, and the connection goes on.
    RawClient noRoute;
    ASSERT_TRUE(noRoute.send(requestHead("/no/route", "Transfer-Encoding: chunked\r\n") + chunked(set)));
    EXPECT_EQ(noRoute.reply(&body), 404);
    EXPECT_EQ(body, notFound);
    // After the 404 the same connection takes another request.
    ASSERT_TRUE(noRoute.send(request("/device/status/get")));
    EXPECT_EQ(noRoute.reply(), 200);
}

} // namespace
