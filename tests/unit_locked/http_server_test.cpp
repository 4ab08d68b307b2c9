#include "http/vesk_http_service.h"

#include "http/vesk_http_connection_rules.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/net_test.h"
#include "rigs/temp_dir.h"
#include "rigs/test_capture.h"
#include "vesk/vesk_device_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using vesk::http::VESKHTTPService;

// Keeps its connection, so that the client and not the server closes it
// first: the lingering end of a connection then holds a port of the client's
// and never the service's port, which a later test binds for itself.
httplib::Client loopbackClient()
{
    httplib::Client client("127.0.0.1", 25430);
    client.set_keep_alive(true);
    // A body of megabytes is logged whole; under a sanitizer that takes time.
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    return client;
}

// A connection to the service that sends and reads bytes as they are.
class RawClient {
public:
    RawClient()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(25430);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }

    bool send(const std::string& bytes)
    {
        stl::SizeT sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<stl::SizeT>(n);
        }
        return true;
    }

    void endSending() { ::shutdown(m_fd, SHUT_WR); }

    // The HTTP status of the next reply, with its body; 0 when the
    // connection ends first.
    int reply(std::string* body = nullptr)
    {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c = 0;
            if (!readSome(&c, 1)) {
                return 0;
            }
            head += c;
        }
        const std::string::size_type length = head.find("Content-Length: ");
        std::string content(length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 16, nullptr, 10),
                            '\0');
        if (!content.empty() && !readSome(&content[0], content.size())) {
            return 0;
        }
        if (body != nullptr) {
            *body = content;
        }
        m_lastHead = head;
        return std::atoi(head.c_str() + 9);
    }

    // A header's value in the last reply read; empty when it had none.
    std::string header(const std::string& name) const
    {
        const std::string::size_type at = m_lastHead.find("\r\n" + name + ": ");
        if (at == std::string::npos) {
            return "";
        }
        const std::string::size_type from = at + name.size() + 4;
        return m_lastHead.substr(from, m_lastHead.find("\r\n", from) - from);
    }

    // True once something has come from the service, or the end, looked
    // for during at most `bound` of real time; nothing is read.
    bool answeredWithin(std::chrono::milliseconds bound)
    {
        pollfd one{m_fd, POLLIN, 0};
        return ::poll(&one, 1, static_cast<int>(bound.count())) > 0;
    }

    // Whether the service has acknowledged all that was sent.
    bool acknowledged() const
    {
        int unacknowledged = 0;
        return ::ioctl(m_fd, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }

    // The port of this end.
    int port() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        return ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : -1;
    }

    // True once the service has closed the connection, looked for during
    // at most `bound` of real time.
    bool closedWithin(std::chrono::milliseconds bound)
    {
        pollfd one{m_fd, POLLIN, 0};
        if (::poll(&one, 1, static_cast<int>(bound.count())) <= 0) {
            return false;
        }
        char c = 0;
        return ::recv(m_fd, &c, 1, MSG_DONTWAIT) <= 0;
    }

private:
    bool readSome(char* into, stl::SizeT size)
    {
        stl::SizeT got = 0;
        while (got < size) {
            pollfd one{m_fd, POLLIN, 0};
            if (::poll(&one, 1, 60000) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(m_fd, into + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<stl::SizeT>(n);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_lastHead;
};

std::string requestHead(const std::string& path, const std::string& framing)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n";
}

std::string request(const std::string& path, const std::string& body = "")
{
    return requestHead(path, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// The body in chunks of 64 KiB and the last chunk.
std::string chunked(const std::string& body)
{
    std::string framed;
    for (stl::SizeT at = 0; at < body.size(); at += 65536u) {
        const std::string piece = body.substr(at, 65536u);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed += size + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

// This process's sockets bound to the service's port.
std::vector<int> socketsOnServicePort()
{
    std::vector<int> found;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != 25430) {
            continue;
        }
        found.push_back(fd);
    }
    ::closedir(fds);
    return found;
}

// The service's ends of this process's connections to it.
std::vector<int> serviceSideSockets()
{
    std::vector<int> found;
    for (const int fd : socketsOnServicePort()) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
            found.push_back(fd);
        }
    }
    return found;
}

// The service's listening socket; -1 when there is none.
int serviceListeningSocket()
{
    for (const int fd : socketsOnServicePort()) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0) {
            return fd;
        }
    }
    return -1;
}

// Whether the service has had all that `client` sent (its socket holds none
// it has not acknowledged) and left no more than `unreadAtMost` of it unread.
bool serviceHas(const RawClient& client, stl::SizeT unreadAtMost)
{
    if (!client.acknowledged()) {
        return false;
    }
    for (const int fd : serviceSideSockets()) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        int unread = 0;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            ntohs(peer.sin_port) == client.port()) {
            return ::ioctl(fd, FIONREAD, &unread) == 0 && static_cast<stl::SizeT>(unread) <= unreadAtMost;
        }
    }
    return false;
}

// TCP_NODELAY of the service's ends of connections.
std::vector<int> serviceSideNoDelay()
{
    std::vector<int> found;
    for (const int fd : serviceSideSockets()) {
        int noDelay = 0;
        socklen_t noDelayLength = sizeof noDelay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength);
        found.push_back(noDelay);
    }
    return found;
}

// The service on its real port, 127.0.0.1:25430, with a station that has
// loaded its files in a working directory of its own (never started: that
// would open the serial port).
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_device.configLoad(), stl::ErrorE::Ok); }

    void TearDown() override
    {
        if (VESKHTTPService::instance()->running()) {
            VESKHTTPService::instance()->stop();
        }
    }

    void startListening()
    {
        ASSERT_TRUE(VESKHTTPService::instance()->start(m_device));
        ASSERT_TRUE(rigs::eventually([] {
            httplib::Client client = loopbackClient();
            return static_cast<bool>(client.Post("/device/status/get", "", "application/json"));
        })) << "the server never listened";
    }

    static httplib::Result post(const std::string& path, const std::string& body,
                                const httplib::Headers& headers = {})
    {
        httplib::Client client = loopbackClient();
        return client.Post(path.c_str(), headers, body, "application/json");
    }

    rigs::TestCapture m_log;
    rigs::TempDir m_dir{true};
    vesk::DeviceManager m_device{stl::Version(1, 0, 0)};
};

void expectCors(const httplib::Response& response)
{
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

    const std::string notFound = "{\n    \"status\": 9\n}";
    httplib::Client client = loopbackClient();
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
    const httplib::Result big = post("/public/device/config/set", std::string(HTTP_REQUEST_BODY_MAX + 1u, ' '));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "{\n    \"status\": 9\n}");

    // Within the limit the route reads it, and refuses it for what it is.
    const std::string set = R"({"args": {"charging_strategy": 3, "charging_current_user": 11, "auto_authorize": true}})";
    const std::string padded = set + std::string(HTTP_REQUEST_BODY_MAX - set.size(), ' ');
    const httplib::Result taken = post("/public/device/config/set", padded);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200);
    EXPECT_EQ(json::parse(taken->body)["status"], 1);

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
    m_log.take();
    VESKHTTPService::instance()->stop();
    EXPECT_FALSE(VESKHTTPService::instance()->running());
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
        const auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        std::thread stopper([stopped] {
            VESKHTTPService::instance()->stop();
            stopped->set_value();
        });
        const bool inTime = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        // A listen that outlived its stop is ended from outside, so that the
        // stopper returns and the run ends with its failure.
        for (int attempt = 0; !inTime && attempt < 300 &&
                              done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
             ++attempt) {
            const int listening = serviceListeningSocket();
            if (listening >= 0) {
                ::shutdown(listening, SHUT_RDWR);
            }
        }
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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25430);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_TRUE(VESKHTTPService::instance()->start(m_device));
    const bool ended = rigs::eventually([] { return !VESKHTTPService::instance()->running(); });
    VESKHTTPService::instance()->stop();
    ::close(holder);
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
    for (int client = 0; client < 8; ++client) {
        written.insert(json({{"auto_authorize", client % 2 == 0}, {"charging_current_user", 6 + client},
                             {"charging_strategy", 1 + client % 3}})
                           .dump());
    }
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

TEST_F(HttpServer, AtTheBoundAConnectionThatHasNotCompletedARequestMakesRoomBeforeAnIdleOne)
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
    // The idle one, served and waiting longest; a silent one as old.
    open(2);
    ASSERT_TRUE(held[0]->send(request("/device/status/get")));
    ASSERT_EQ(held[0]->reply(), 200);
    clock.advance(std::chrono::milliseconds(1));
    // One whose head is arriving, a little younger; the rest younger still.
    open(1);
    ASSERT_TRUE(held[2]->send("POST /device/status/get HTTP/1.1\r\n"));
    // Read while the clock still shows when it arrived.
    ASSERT_TRUE(rigs::eventually([&held] { return serviceHas(*held[2], 0u); }));
    clock.advance(std::chrono::milliseconds(1));
    open(bound - 3u);
    // Long enough for the silent one to count as silent, within every
    // other bound.
    clock.advance(std::chrono::milliseconds(vesk::http::CONNECTION_BOUNDS.silentMs));

    // Each newcomer is served in the place of the oldest connection that has
    // not completed a request: the silent one, then the one whose head is
    // arriving; the idle one, older than both, stays.
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (const stl::SizeT gone : {1u, 2u}) {
        newcomers.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(newcomers.back()->send(request("/device/status/get")));
        EXPECT_EQ(newcomers.back()->reply(), 200);
        EXPECT_TRUE(held[gone]->closedWithin(std::chrono::seconds(2))) << gone;
    }
    EXPECT_FALSE(held[0]->closedWithin(std::chrono::milliseconds(0)));
    for (stl::SizeT i = 3; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->closedWithin(std::chrono::milliseconds(0))) << i;
    }
    ASSERT_TRUE(held[0]->send(request("/device/status/get")));
    EXPECT_EQ(held[0]->reply(), 200);
}

TEST_F(HttpServer, NewcomersAtTheBoundAreServedWhileTheHeldConnectionsKeepSending)
{
    // Time stands still: the heads arriving are never late. The choice of a
    // connection to give way looks at connections whose bytes the poller
    // is reading at that moment.
    rigs::ManualClock clock;
    startListening();
    ASSERT_TRUE(rigs::eventually([] { return serviceSideNoDelay().empty(); }));
    std::vector<std::unique_ptr<RawClient>> held;
    for (stl::SizeT i = 0; i < vesk::http::CONNECTION_BOUNDS.openMax; ++i) {
        held.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(held.back()->connected());
    }
    std::atomic<bool> sending{true};
    // Heads begin on more and more of them, and go on arriving.
    std::thread heads([&held, &sending] {
        for (stl::SizeT begun = 0; sending.load(); begun = std::min<stl::SizeT>(begun + 1u, held.size())) {
            if (begun < held.size()) {
                (void)held[begun]->send("POST /device/status/get HTTP/1.1\r\nX-Slow: ");
            }
            for (stl::SizeT i = 0; i < begun; i += 8u) {
                // One given up for a newcomer refuses the rest.
                (void)held[i]->send("a");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 0; i < 64; ++i) {
        newcomers.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(newcomers.back()->send(request("/device/status/get")));
        EXPECT_EQ(newcomers.back()->reply(), 200) << i;
    }
    sending = false;
    heads.join();
}

// A head of `size` bytes in lines that the library takes (8 KiB at most).
std::string headOfSize(stl::SizeT size)
{
    std::string head = "POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    const std::string end = "\r\n";
    for (int line = 0; head.size() + end.size() < size; ++line) {
        const std::string name = "X-Pad-" + std::to_string(line) + ": ";
        const stl::SizeT room = size - head.size() - end.size();
        const stl::SizeT value = std::min<stl::SizeT>(4000u, room - std::min<stl::SizeT>(room, name.size() + 2u));
        head += name + std::string(value, 'a') + "\r\n";
    }
    return head + end;
}

TEST_F(HttpServer, AHeadOverItsBoundIsAnsweredBeforeTheCloseAndTheBoundIsExact)
{
    startListening();
    const stl::SizeT bound = vesk::http::CONNECTION_BOUNDS.headBytesMax;
    const std::string notFound = "{\n    \"status\": 9\n}";
    const std::string atBound = headOfSize(bound);
    ASSERT_EQ(atBound.size(), bound);
    RawClient within;
    ASSERT_TRUE(within.send(atBound));
    EXPECT_EQ(within.reply(), 200);

    for (const stl::SizeT size : {bound + 1u, bound + 4096u, bound + 8192u, 3u * bound}) {
        const std::string head = headOfSize(size);
        ASSERT_EQ(head.size(), size);
        RawClient over;
        std::string body;
        // The rest of a long head may meet a closed connection.
        (void)over.send(head);
        EXPECT_EQ(over.reply(&body), 431) << size;
        EXPECT_EQ(body, notFound) << size;
        EXPECT_TRUE(over.closedWithin(std::chrono::seconds(5))) << size;
    }
}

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
// sendingBytes of its body; `paced` of them send as much again each time
// they are asked to keep pace, so that they keep their room while others
// wait for it.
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
            EXPECT_TRUE(m_holders[i]->send(piece()));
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

TEST_F(HttpServer, ABodyArrivingIsGivenTheRoomOfAHolderThatFallsBehindAndAWholeBodyGoesFirst)
{
    rigs::ManualClock clock;
    startListening();
    ASSERT_TRUE(rigs::eventually([] { return serviceSideNoDelay().empty(); }));
    // Behind the trickler and the body sent as far as its socket takes it,
    // a body of 40,000 bytes sent whole asks for room last.
    WaitingForRoom waiting;
    RoomHolders& holders = waiting.holders;
    RawClient whole;
    const std::string wholeHead = requestHead("/device/status/get", "Content-Length: 40000\r\n");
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
    EXPECT_EQ(whole.reply(), 200);
    ASSERT_TRUE(waiting.sendTheRest());
    EXPECT_EQ(waiting.sending.reply(), 200);
    EXPECT_FALSE(waiting.trickling.answeredWithin(std::chrono::milliseconds(0)));
    for (stl::SizeT i = 0; i < 7u; ++i) {
        EXPECT_FALSE(holders[i].answeredWithin(std::chrono::milliseconds(0))) << i;
    }
}

TEST_F(HttpServer, NothingIsServedBehindARefusedHeadAndABodyThatNoRouteReadsIsPassedOver)
{
    startListening();
    // A whole request as the body of one whose head the library refuses (a
    // header line over its 8 KiB), from a page that names another host.
    const std::string card = R"({"args":{"expire_at":0,"rfid":["CAFE00"]}})";
    const std::string inner = request("/rfid/card/add", card);
    RawClient smuggler;
    ASSERT_TRUE(smuggler.send("POST /device/status/get HTTP/1.1\r\nHost: evil.example:25430\r\nX-Pad: " +
                              std::string(9000, 'a') + "\r\nContent-Length: " + std::to_string(inner.size()) +
                              "\r\n\r\n" + inner));
    EXPECT_EQ(smuggler.reply(), 400);
    EXPECT_EQ(smuggler.header("Connection"), "close");
    EXPECT_EQ(smuggler.header("Keep-Alive"), "");
    EXPECT_TRUE(smuggler.closedWithin(std::chrono::seconds(5)));
    const httplib::Result cards = post("/rfid/card/list", "");
    ASSERT_TRUE(cards);
    EXPECT_EQ(cards->body.find("CAFE00"), std::string::npos) << cards->body;

    // A body on a method no route takes is read with its request, not as
    // requests of its own; and one beside a host that is refused.
    RawClient other;
    ASSERT_TRUE(other.send("GET /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(other.reply(), 404);
    ASSERT_TRUE(other.send("POST /device/status/get HTTP/1.1\r\nHost: rebound.example\r\nContent-Length: " +
                           std::to_string(inner.size()) + "\r\n\r\n" + inner));
    EXPECT_EQ(other.reply(), 404);
    ASSERT_TRUE(other.send(request("/device/status/get")));
    EXPECT_EQ(other.reply(), 200);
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
        EXPECT_EQ(client.closedWithin(std::chrono::seconds(c.closes ? 5 : 0)), c.closes) << c.what;
    }
    // A route that reads its body finds it empty.
    RawClient empty;
    std::string body;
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
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 10u);
    RawClient taken;
    ASSERT_TRUE(taken.send(chunkedPadded));
    EXPECT_EQ(taken.reply(&body), 200);
    EXPECT_EQ(json::parse(body)["status"], 1);
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 13u);

    // Neither a length nor chunks: the request has no body, and what
    // follows it is no part of it.
    RawClient unframed;
    ASSERT_TRUE(unframed.send(unframedThenBody));
    EXPECT_EQ(unframed.reply(&body), 200);
    EXPECT_EQ(json::parse(body)["status"], 9);
    EXPECT_EQ(unframed.reply(&body), 400);
    EXPECT_TRUE(unframed.closedWithin(std::chrono::seconds(5)));
    EXPECT_EQ(m_device.deviceGet().config.chargingCurrentUser.get(), 13u);

    // A body that no route takes is passed over, and the connection goes on.
    RawClient noRoute;
    ASSERT_TRUE(noRoute.send(requestHead("/no/route", "Transfer-Encoding: chunked\r\n") + chunked(set)));
    EXPECT_EQ(noRoute.reply(&body), 404);
    EXPECT_EQ(body, notFound);
    ASSERT_TRUE(noRoute.send(request("/device/status/get")));
    EXPECT_EQ(noRoute.reply(), 200);
}

} // namespace
