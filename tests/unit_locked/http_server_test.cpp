#include "http/vesk_http_service.h"

#include "rigs/log_lines.h"
#include "rigs/net_test.h"
#include "rigs/temp_dir.h"
#include "rigs/test_capture.h"
#include "vesk/vesk_device_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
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
    };
    for (const httplib::Result& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404);
        EXPECT_EQ(result->body, notFound);
        expectCors(*result);
    }
}

TEST_F(HttpServer, RefusesABodyOverEightMebibytesAndTakesOneJustBelow)
{
    startListening();
    const httplib::Result big = post("/public/device/config/set", std::string(9u * 1024u * 1024u, ' '));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "{\n    \"status\": 9\n}");

    // Within the limit the route reads it, and refuses it for what it is.
    const std::string padded = R"({"args": {"charging_strategy": 3, "charging_current_user": 11, "auto_authorize": true}})" +
                               std::string(8u * 1024u * 1024u - 4096u, ' ');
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

} // namespace
