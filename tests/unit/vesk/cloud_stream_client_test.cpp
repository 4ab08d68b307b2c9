#include "vesk/vesk_cloud_stream_client.h"

#include "parsers/json.h"
#include "rigs/cloud_server.h"
#include "rigs/cloud_station.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/test_pki.h"
#include "rigs/thread_state.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <time.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rigs::CloudFrame;
using rigs::CloudServer;
using stl::ErrorE;
using vesk::CloudStreamClient;
using State = CloudStreamClient::StateE;
using Bytes = std::vector<std::uint8_t>;
namespace wire = rigs::cloud_wire;

constexpr const char* kSerial = "VESK0042";
constexpr const char* kConfig = "cloud_stream_config.json";

// The client's own log lines ending in `message`.
int clientLines(const std::string& log, const std::string& message)
{
    int n = 0;
    for (const std::string& line : rigs::plainLogLines(log)) {
        const auto text = rigs::afterPrefix(line, "vesk_cloud_stream_client.cpp");
        n += text && text->size() >= message.size()
                && text->compare(text->size() - message.size(), message.size(), message) == 0
            ? 1
            : 0;
    }
    return n;
}

// ---- configuration ----

TEST(CloudClientConfig, LoadTable)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> backup;
        ErrorE result;
        std::string ip;
        stl::UInt16T port;
        std::string logDir;
    };
    const Case cases[] = {
        {"missing: defaults written", std::nullopt, std::nullopt, ErrorE::Ok, "127.0.0.1", 25446, "../logs"},
        {"port only", R"({"port": 4000})", std::nullopt, ErrorE::Ok, "127.0.0.1", 4000, "../logs"},
        {"all keys", R"({"ip": "10.1.2.3", "port": 1, "log_dir": "/var/log"})", std::nullopt, ErrorE::Ok,
         "10.1.2.3", 1, "/var/log"},
        {"ip a number", R"({"ip": 5})", std::nullopt, ErrorE::InvalidConfig, "127.0.0.1", 25446, "../logs"},
        {"port a text, ip taken", R"({"ip": "10.0.0.9", "port": "x"})", std::nullopt, ErrorE::InvalidConfig,
         "10.0.0.9", 25446, "../logs"},
        {"port a whole fraction", R"({"port": 4000.0})", std::nullopt, ErrorE::Ok, "127.0.0.1", 4000, "../logs"},
        {"port beyond 16 bits", R"({"port": 65536})", std::nullopt, ErrorE::InvalidConfig, "127.0.0.1", 25446,
         "../logs"},
        // What does not load gives way to the backup, then to the defaults.
        {"not JSON", "{", std::nullopt, ErrorE::Ok, "127.0.0.1", 25446, "../logs"},
        {"not JSON, backup good", "{", R"({"port": 7})", ErrorE::Ok, "127.0.0.1", 7, "../logs"},
        {"missing, backup good", std::nullopt, R"({"ip": "10.9.9.9"})", ErrorE::Ok, "10.9.9.9", 25446, "../logs"},
        {"null", "null", std::nullopt, ErrorE::Ok, "127.0.0.1", 25446, "../logs"},
        {"a list, backup good", "[]", R"({"port": 8})", ErrorE::Ok, "127.0.0.1", 8, "../logs"},
        {"a list, backup a text", "[1]", R"("x")", ErrorE::Ok, "127.0.0.1", 25446, "../logs"},
        {"missing, backup a list", std::nullopt, "[]", ErrorE::Ok, "127.0.0.1", 25446, "../logs"},
    };
    const nlohmann::json defaults = {{"ip", "127.0.0.1"}, {"port", 25446}, {"log_dir", "../logs"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rigs::TempDir dir(true);
        if (c.file) {
            dir.write(kConfig, *c.file);
        }
        if (c.backup) {
            dir.write(std::string(kConfig) + ".backup", *c.backup);
        }
        CloudStreamClient client(kConfig);
        ErrorE result = ErrorE::UnknownError;
        const std::string log = rigs::captureStdout([&] { result = client.configLoad(); });
        EXPECT_EQ(result, c.result) << log;
        EXPECT_EQ(std::string(client.config().m_ip.c_str()), c.ip);
        EXPECT_EQ(client.config().m_port, c.port);
        EXPECT_EQ(std::string(client.config().m_logDir.c_str()), c.logDir);
        if (!c.file && !c.backup) {
            EXPECT_NE(log.find("Config \"cloud_stream_config.json\" does not exist. Creating default config."),
                      std::string::npos)
                << log;
            EXPECT_EQ(nlohmann::json::parse(dir.read(kConfig)),
                      nlohmann::json({{"ip", "127.0.0.1"}, {"port", 25446}, {"log_dir", "../logs"}}));
        }
        if (c.result == ErrorE::InvalidConfig) {
            EXPECT_NE(log.find("Config \"cloud_stream_config.json\" is not valid. Exception occured: "),
                      std::string::npos)
                << log;
        }
        // Defaults that stand in for a copy that did not load are written,
        // the file that did not load kept beside them; a file that loads, or
        // that its loader refuses, stays as it was.
        const bool replaced =
            c.result == ErrorE::Ok && c.ip == "127.0.0.1" && c.port == 25446 && (c.file || c.backup);
        if (replaced) {
            EXPECT_EQ(nlohmann::json::parse(dir.read(kConfig)), defaults) << log;
            if (c.file) {
                EXPECT_EQ(dir.read(std::string(kConfig) + ".invalid"), *c.file);
            }
        } else if (c.file) {
            EXPECT_EQ(dir.read(kConfig), *c.file);
        }
    }
}

TEST(CloudClientConfig, FileNames)
{
    const std::pair<std::string, std::string> cases[] = {
        {"../logs/a.txt", "a.txt"}, {"a\\b/c", "c"}, {"a/b\\d", "d"}, {"logs/", ""}, {"name", "name"}, {"", ""},
    };
    for (const auto& [text, name] : cases) {
        EXPECT_EQ(CloudStreamClient::getFilename(text), name) << text;
    }
}

// ---- the link against the cloud server rig ----

// Process CPU time: a wait that spins shows up here.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class CloudClient : public rigs::SharedPkiTest {
protected:
    void SetUp() override
    {
        m_layout = std::make_unique<rigs::PkiLayout>(*s_pki, kSerial, true);
        m_server = std::make_unique<CloudServer>(*s_pki);
        // Before the client: its countdowns start at its construction.
        m_clock = std::make_unique<rigs::ManualClock>();
        m_capture = std::make_unique<rigs::StdoutCapture>();
        m_station = std::make_unique<rigs::FakeCloudStation>(kSerial);
    }

    void TearDown() override
    {
        if (m_client) {
            m_client->stop();
            m_client.reset();
        }
        m_station.reset();
        const std::string log = m_capture->text();
        m_capture.reset();
        if (HasFailure()) {
            std::cerr << log;
        }
        m_clock.reset();
        m_server.reset();
        m_layout.reset();
    }

    void startClient(const std::string& ip = "127.0.0.1", int port = -1)
    {
        std::ofstream(kConfig) << nlohmann::json({{"ip", ip}, {"port", port < 0 ? m_server->port() : port}}).dump();
        m_client = std::make_unique<CloudStreamClient>(kConfig);
        ASSERT_EQ(m_client->configLoad(), ErrorE::Ok);
        bool started = false;
        m_worker = rigs::threadStartedBy([&] { started = m_client->start(*m_station); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(m_client->running());
        ASSERT_NE(m_worker, -1);
    }

    // The worker asleep in a poll: for its socket, or in a pause. A worker
    // asleep there has started the countdown its wait is measured on.
    bool workerWaits() const { return rigs::asleepInPoll(m_worker); }

    // The worker has read all the server sent and waits for more.
    void waitUntilReadAndWaiting()
    {
        ASSERT_TRUE(m_server->tls().waitForPeerRead(5s));
        ASSERT_TRUE(rigs::waitUntil([&] { return workerWaits(); }));
    }

    // Started, identified and idle.
    void startIdle()
    {
        startClient();
        ASSERT_TRUE(m_server->waitForMessage("identify", 1, 5s));
        ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    }

    // The clock moved on by `step`, then the n-th message `cmd` waited for
    // and its answer taken in (the worker back in Idle, or failed).
    std::optional<CloudFrame> after(std::chrono::milliseconds step, const std::string& cmd, int n)
    {
        m_clock->advance(step);
        auto frame = m_server->waitForMessage(cmd, n, 5s);
        settle();
        return frame;
    }

    // The worker has taken in the last answer: the server has sent it and the
    // station has read it.
    void settle() { EXPECT_TRUE(m_server->waitUntilTakenIn(5s)); }

    // After a step that failed the worker paces itself at 5 s, also between
    // the Idle steps that follow: the clock moves on 5 s at a time until the
    // n-th message `cmd` arrives.
    std::optional<CloudFrame> paced(const std::string& cmd, int n)
    {
        for (int i = 0; i < 4; ++i) {
            m_clock->advance(5s);
            if (auto frame = m_server->waitForMessage(cmd, n, 500ms)) {
                settle();
                return frame;
            }
        }
        return std::nullopt;
    }

    // No further frame arrives for a while (in real time; the clock stands).
    void expectQuiet()
    {
        const std::size_t before = m_server->frameCount();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(m_server->frameCount(), before);
    }

    // Sends a command and waits for the station's reply.
    CloudFrame command(const nlohmann::json& body)
    {
        return commandBytes(wire::jsonFrame(body));
    }

    CloudFrame commandBytes(const Bytes& bytes)
    {
        const std::size_t index = m_server->frameCount();
        m_server->sendRaw(bytes);
        const auto reply = m_server->waitForReply(index, 5s);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(CloudFrame{});
    }

    std::unique_ptr<rigs::PkiLayout> m_layout;
    std::unique_ptr<CloudServer> m_server;
    std::unique_ptr<rigs::ManualClock> m_clock;
    std::unique_ptr<rigs::StdoutCapture> m_capture;
    std::unique_ptr<rigs::FakeCloudStation> m_station;
    std::unique_ptr<CloudStreamClient> m_client;
    long m_worker = -1;
};

TEST_F(CloudClient, IdentifiesWithItsCertificateAndSerial)
{
    startClient();
    const auto identify = m_server->waitForMessage("identify", 1, 5s);
    ASSERT_TRUE(identify);
    EXPECT_TRUE(identify->crcOk);
    EXPECT_EQ(identify->code, 1u);
    EXPECT_EQ(identify->body, "{\n\"cmd\": \"identify\",\n\"data\": {\n\"sn\": \"VESK0042\"\n}\n}");
    EXPECT_EQ(m_server->tls().clientCommonName(), kSerial);
    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    const std::string log = m_capture->text();
    EXPECT_NE(log.find("Got SN: VESK0042"), std::string::npos);
    EXPECT_NE(log.find("Connecting to: 127.0.0.1:" + std::to_string(m_server->port())), std::string::npos);
    EXPECT_NE(log.find("Received empty response"), std::string::npos);
}

TEST_F(CloudClient, CadenceOfKeepAlivesAndUpdates)
{
    m_station->setDocument({{"device", {{"sn", kSerial}, {"runtime", 1}}}});
    startIdle();
    expectQuiet();

    // Keep-alive 5 s after identify; the first update 10 s after start.
    ASSERT_TRUE(after(5s, "keep_alive", 1));
    EXPECT_EQ(m_server->count("update"), 0);
    const auto full = after(5s, "update", 1);
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->json.at("data").is_string());
    EXPECT_EQ(full->json.at("data").get<std::string>(), R"({"device":{"runtime":1,"sn":"VESK0042"}})");
    // The update restarted the keep-alive countdown that ran out with it.
    expectQuiet();
    EXPECT_EQ(m_server->count("keep_alive"), 1);

    m_station->queueDelta({{"device", {{"runtime", 11}}}});
    ASSERT_TRUE(after(5s, "keep_alive", 2));
    const auto delta = after(5s, "update", 2);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->json.at("data"), nlohmann::json({{"device", {{"runtime", 11}}}}));

    // Nothing changed: no update. The keep-alive is due 5 s later, and
    // after the step that sent nothing the worker paces itself at 5 s.
    m_clock->advance(10s);
    expectQuiet();
    EXPECT_EQ(m_server->count("update"), 2);
    m_clock->advance(5s);
    expectQuiet();
    EXPECT_TRUE(after(5s, "keep_alive", 3));
    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
}

TEST_F(CloudClient, DailyCleanupComesFirstWhenEverythingIsDue)
{
    startIdle();
    m_clock->advance(24h);
    ASSERT_TRUE(m_server->waitForMessage("update", 1, 5s));
    EXPECT_EQ(m_station->cleanups(), 1);
    expectQuiet();
    EXPECT_EQ(m_server->count("keep_alive"), 0);
}

TEST_F(CloudClient, HistoryIsMarkedOnlyAfterTheServerAcceptedIt)
{
    startIdle();
    ASSERT_TRUE(after(10s, "update", 1));

    m_station->addHistory(3);
    m_station->queueDelta({{"device", {{"runtime", 20}}}});
    m_server->script("update", CloudServer::Reply::json({{"error", "busy"}, {"error_code", 9}}, 45));
    const auto refused = after(10s, "update", 2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->json.at("data").at("history").size(), 3u);
    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    EXPECT_TRUE(m_station->sentCounts().empty());

    // The refused delta's changes are gone from the snapshots: a full
    // document follows, and the history goes out again after it.
    m_clock->advance(5s);
    const auto full = paced("update", 3);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->json.at("data").is_string());
    const auto again = after(10s, "update", 4);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->json.at("data").at("history"), refused->json.at("data").at("history"));
    ASSERT_TRUE(rigs::waitUntil([&] { return !m_station->sentCounts().empty(); }));
    EXPECT_EQ(m_station->sentCounts(), std::vector<stl::UInt64T>{3});
}

TEST_F(CloudClient, ReconnectsWithIdentifyAndAFullDocumentAfterTheServerCloses)
{
    startIdle();
    ASSERT_TRUE(after(10s, "update", 1));
    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    m_station->queueDelta({{"x", 1}});
    m_server->close();
    const auto identify = m_server->waitForMessage("identify", 2, 5s);
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->connection, 2);
    // The clock moves on only once identify's answer is taken in: moved on
    // while the worker still waits for it, it would end that wait instead.
    settle();
    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    const auto update = after(10s, "update", 2);
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->json.at("data").is_string());
    EXPECT_EQ(m_station->fullDocuments(), 2);
}

TEST_F(CloudClient, MalformedFramesInIdleLeadToANewConnection)
{
    startIdle();
    const std::array<std::uint8_t, 7> none{};
    const auto withBody = [](const std::array<std::uint8_t, 20>& h, const std::string& body) {
        Bytes b(h.begin(), h.end());
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    const Bytes command = wire::jsonFrame({{"cmd", "rfid.card.add.stat"}});
    struct Case {
        const char* name;
        Bytes bytes;
        bool cutOff;
    };
    const Case cases[] = {
        {"bad checksum", withBody(wire::header(2, 1, 1, none, 1u), "{}"), false},
        {"binary frame", wire::frame("\x01\x02", 1, wire::KIND_BINARY), false},
        {"error code", wire::frame(R"({"error": "no"})", 9), false},
        {"body not JSON", wire::frame("{{"), false},
        {"too deep", wire::frame(std::string(100, '[') + std::string(100, ']')), false},
        {"huge announced", withBody(wire::header(0xFFFFFFF0u, 1, 1), ""), false},
        {"header cut off", Bytes(command.begin(), command.begin() + 10), true},
    };
    int identifies = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->sendRaw(c.bytes);
        if (c.cutOff) {
            // The worker waits for the rest of the header: asleep, not spinning.
            waitUntilReadAndWaiting();
            const double cpuBefore = cpuSeconds();
            std::this_thread::sleep_for(300ms);
            EXPECT_LT(cpuSeconds() - cpuBefore, 0.15);
            EXPECT_EQ(m_server->count("identify"), identifies);
            m_clock->advance(10s);
        }
        const auto identify = m_server->waitForMessage("identify", ++identifies, 5s);
        ASSERT_TRUE(identify);
        EXPECT_EQ(identify->connection, identifies);
        ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    }

    // The clock passed the first update's time while the header above was cut
    // off: the update goes out first and is answered, or the split command
    // below could arrive while the worker waits for that answer.
    ASSERT_TRUE(m_server->waitForMessage("update", 1, 5s));
    settle();
    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));

    // A header split over two seconds is only slow, not broken.
    m_server->sendRaw(Bytes(command.begin(), command.begin() + 10));
    waitUntilReadAndWaiting();
    m_clock->advance(2s);
    // The rest comes once the worker has looked at the clock moved on.
    const std::uint64_t looked = m_clock->reads();
    ASSERT_TRUE(rigs::waitUntil([&] { return m_clock->reads() > looked && workerWaits(); }));
    const CloudFrame reply = commandBytes(Bytes(command.begin() + 10, command.end()));
    EXPECT_EQ(reply.code, 1u);
    EXPECT_EQ(m_server->count("identify"), identifies);
}

TEST_F(CloudClient, FailedAnswersToItsOwnMessagesAreRetriedOnTheSameConnection)
{
    m_server->script("identify", CloudServer::Reply::json({{"error", "who"}}, 45));
    startClient();
    ASSERT_TRUE(m_server->waitForMessage("identify", 1, 5s));
    settle();
    // The failed step pauses 5 s before identify goes out again.
    expectQuiet();
    EXPECT_EQ(m_client->state(), State::Identify);
    const auto again = after(5s, "identify", 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->connection, 1);

    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    // The first update (due 10 s after start) comes before the keep-alive.
    ASSERT_TRUE(after(5s, "update", 1));
    m_server->script("keep_alive", CloudServer::Reply::bytes(wire::frame("nope")));
    ASSERT_TRUE(after(5s, "keep_alive", 1));
    const auto keepAlive = paced("keep_alive", 2);
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(keepAlive->connection, 1);
}

TEST_F(CloudClient, AnUnansweredMessageEndsTheConnection)
{
    m_server->script("identify", CloudServer::Reply::silent());
    startClient();
    ASSERT_TRUE(m_server->waitForMessage("identify", 1, 5s));
    // Waiting for the answer, on a countdown that has started.
    ASSERT_TRUE(rigs::waitUntil([&] { return workerWaits(); }));
    m_clock->advance(10s);
    const auto again = paced("identify", 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->connection, 2);
}

TEST_F(CloudClient, AReplyWithABadChecksumEndsTheConnectionInEveryState)
{
    // The header's checksum fails, so its size cannot be trusted: a command
    // frame in the body must never be read as a frame of its own.
    const Bytes hidden = wire::jsonFrame({{"cmd", "rfid.card.add.stat"}});
    Bytes bad;
    const auto head = wire::header(static_cast<std::uint32_t>(hidden.size()), 1, 1, {}, 1u);
    bad.insert(bad.end(), head.begin(), head.end());
    bad.insert(bad.end(), hidden.begin(), hidden.end());

    struct Case {
        const char* name;
        const char* message;
        // Messages of that kind answered well before the bad reply.
        int answered;
        // Brings the station through the message that gets the bad reply.
        std::function<void()> reach;
    };
    const Case cases[] = {
        {"identify", "identify", 0, [] {}},
        {"keep-alive", "keep_alive", 0, [&] { ASSERT_TRUE(after(5s, "keep_alive", 1)); }},
        {"full update", "update", 0,
         [&] {
             ASSERT_TRUE(after(5s, "keep_alive", 1));
             ASSERT_TRUE(after(5s, "update", 1));
         }},
        {"delta update", "update", 1,
         [&] {
             ASSERT_TRUE(after(5s, "keep_alive", 1));
             ASSERT_TRUE(after(5s, "update", 1));
             m_station->queueDelta({{"device", {{"runtime", 3}}}});
             ASSERT_TRUE(after(10s, "update", 2));
         }},
    };
    // One case at a time, each on a server and a client of its own; a case
    // that fails stops only itself.
    const auto run = [&](const Case& c) {
        if (m_client) {
            m_client->stop();
            m_client.reset();
        }
        m_server = std::make_unique<CloudServer>(*s_pki);
        m_station = std::make_unique<rigs::FakeCloudStation>(kSerial);
        for (int i = 0; i < c.answered; ++i) {
            m_server->script(c.message, CloudServer::Reply::json(nullptr));
        }
        m_server->script(c.message, CloudServer::Reply::bytes(bad));
        if (std::string(c.message) == "identify") {
            startClient();
            ASSERT_TRUE(m_server->waitForMessage("identify", 1, 5s));
        } else {
            startIdle();
        }
        c.reach();
        const int updates = m_server->count("update");

        const auto identify = paced("identify", 2);
        ASSERT_TRUE(identify);
        EXPECT_EQ(identify->connection, 2);
        for (const CloudFrame& frame : m_server->frames()) {
            EXPECT_FALSE(frame.connection == 1 && frame.cmd().empty()) << "a reply went out: " << frame.body;
        }
        ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
        // A new connection starts over with the full document.
        const auto update = paced("update", updates + 1);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->connection, 2);
        EXPECT_TRUE(update->json.at("data").is_string());
        EXPECT_GE(clientLines(m_capture->text(), "InvalidChecksum"), 1);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

TEST_F(CloudClient, CommandRepliesKeepTheLinkUp)
{
    startIdle();
    struct Case {
        const char* name;
        nlohmann::json command;
        std::uint32_t code;
        nlohmann::json reply;
    };
    const Case cases[] = {
        {"no cmd", {{"args", nlohmann::json::object()}}, 48, {{"error", "Missing parameter Missing cmd"}}},
        {"not an object", nlohmann::json::array({"cmd"}), 48, {{"error", "Missing parameter Missing cmd"}}},
        {"letter case", {{"cmd", "RFID.card.add.stat"}}, 50, {{"error", "Unknown command"}}},
        {"dev.log is not dev.log.get", {{"cmd", "dev.log.ge"}}, 50, {{"error", "Unknown command"}}},
        {"cmd a number", {{"cmd", 5}}, 45, {{"error", "Invalid parameter 5"}, {"error_code", 41}}},
        {"enrolment status", {{"cmd", "rfid.card.add.stat"}}, 1,
         {{"rfid_add_in_progress", false}, {"rfid_add_status", 25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudFrame reply = command(c.command);
        EXPECT_TRUE(reply.crcOk);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.json, c.reply);
    }
    EXPECT_EQ(m_server->count("identify"), 1);
    EXPECT_EQ(m_client->state(), State::Idle);
    EXPECT_NE(m_capture->text().find("Unknown command string \"RFID.card.add.stat\""), std::string::npos);
}

TEST_F(CloudClient, CardEnrolmentOverTheLink)
{
    startIdle();
    vesk::RFIDManager& rfid = m_station->rfidManager();
    EXPECT_EQ(command({{"cmd", "rfid.card.add.start"}}).json, nullptr);
    EXPECT_TRUE(rfid.addProcessInProgres());
    EXPECT_EQ(command({{"cmd", "rfid.card.add.stat"}}).json,
              nlohmann::json({{"rfid_add_in_progress", true}, {"rfid_add_status", 24}}));
    EXPECT_EQ(command({{"cmd", "rfid.card.add.cncl"}}).json, nullptr);
    EXPECT_FALSE(rfid.addProcessInProgres());
    EXPECT_EQ(command({{"cmd", "rfid.card.add.cncl"}}).json, nullptr);
    EXPECT_EQ(command({{"cmd", "rfid.card.add.stat"}}).json,
              nlohmann::json({{"rfid_add_in_progress", false}, {"rfid_add_status", 25}}));

    // A full card store refuses the window.
    vesk::RFIDCardList cards(rfid.maxCount());
    for (std::size_t i = 0; i < cards.size(); ++i) {
        cards[i].uid = stl::String(("CARD" + std::to_string(i)).c_str());
    }
    ASSERT_EQ(rfid.add(cards), ErrorE::Ok);
    const CloudFrame refused = command({{"cmd", "rfid.card.add.start"}});
    EXPECT_EQ(refused.code, 45u);
    EXPECT_EQ(refused.json, nlohmann::json({{"error", "Failed to start RFID add process"}, {"error_code", 13}}));
    EXPECT_FALSE(rfid.addProcessInProgres());
}

TEST_F(CloudClient, ChargingCommandRepliesTable)
{
    startIdle();
    const auto missing = [](const std::string& text) { return nlohmann::json({{"error", "Missing parameter " + text}}); };
    const auto failed = [](const std::string& text, int code) {
        return nlohmann::json({{"error", text}, {"error_code", code}});
    };
    const nlohmann::json invalid41 = {{"error_code", 41}};
    struct Case {
        const char* name;
        nlohmann::json command;
        std::uint32_t code;
        nlohmann::json reply;
        std::string logged;
    };
    const Case cases[] = {
        {"auth without args", {{"cmd", "dev.chrg.auth"}}, 48, missing("dev.chrg.auth/args"),
         "Charging auth commaand does not contain args"},
        {"auth without token", {{"cmd", "dev.chrg.auth"}, {"args", {{"authorized_by", 6}}}}, 48,
         missing("dev.chrg.auth/args.token"), "Charging auth command does not contain token"},
        {"auth, empty token", {{"cmd", "dev.chrg.auth"}, {"args", {{"token", ""}}}}, 45,
         failed("Failed to authorize", 7), ""},
        {"auth, nothing ready", {{"cmd", "dev.chrg.auth"}, {"args", {{"token", "t-1"}}}}, 45,
         failed("Failed to authorize", 32), ""},
        {"auth, token a number", {{"cmd", "dev.chrg.auth"}, {"args", {{"token", 12}}}}, 45,
         failed("Invalid parameter dev.chrg.auth", 41), ""},
        {"auth, authorized_by a text", {{"cmd", "dev.chrg.auth"}, {"args", {{"token", "t"}, {"authorized_by", "6"}}}},
         45, failed("Invalid parameter dev.chrg.auth", 41), ""},
        {"auth, args an array", {{"cmd", "dev.chrg.auth"}, {"args", {1, 2}}}, 45,
         failed("Invalid parameter dev.chrg.auth", 41), ""},
        {"deauth without args", {{"cmd", "dev.chrg.deauth"}}, 48, missing("dev.chrg.deauth/args"),
         "Chrging deauth command does not contain args"},
        {"deauth without token", {{"cmd", "dev.chrg.deauth"}, {"args", nlohmann::json::object()}}, 48,
         missing("dev.chrg.deauth/args.token"), "Chrging deauth command does not contain token"},
        {"deauth, unknown token", {{"cmd", "dev.chrg.deauth"}, {"args", {{"token", "nobody"}}}}, 45,
         failed("Failed to deauthorize", 32), ""},
        {"timer add without args", {{"cmd", "dev.chrg.tmr.add"}}, 48, missing("dev.chrg.tmr.add/args"),
         "Timer add command does not contain args"},
        {"timer add, start only", {{"cmd", "dev.chrg.tmr.add"}, {"args", {{"start_time", 60}}}}, 48,
         missing("dev.chrg.tmr.add/args.stop_time"), "Timer add command does not contain stop_time"},
        {"timer add, no weekdays", {{"cmd", "dev.chrg.tmr.add"}, {"args", {{"start_time", 60}, {"stop_time", 90}}}},
         48, missing("dev.chrg.tmr.add/args.day_of_week"), "Timer add command does not contain day_of_week"},
        {"timer add, weekdays a number",
         {{"cmd", "dev.chrg.tmr.add"}, {"args", {{"start_time", 1}, {"stop_time", 2}, {"day_of_week", 3}}}}, 45,
         failed("Invalid parameter dev.chrg.tmr.add", 41), ""},
        {"timer add, start a text",
         {{"cmd", "dev.chrg.tmr.add"}, {"args", {{"start_time", "1"}, {"stop_time", 2}, {"day_of_week", {0}}}}}, 45,
         failed("Invalid parameter dev.chrg.tmr.add", 41), ""},
        {"timer add, a float too big for any integer",
         {{"cmd", "dev.chrg.tmr.add"}, {"args", {{"start_time", 1e300}, {"stop_time", 2}, {"day_of_week", {0}}}}}, 45,
         failed("Invalid parameter dev.chrg.tmr.add", 41), ""},
        {"timer remove without args", {{"cmd", "dev.chrg.tmr.rem"}}, 48, missing("dev.chrg.tmr.rem/args"),
         "Timer remove command does not contain args"},
        {"timer remove without id", {{"cmd", "dev.chrg.tmr.rem"}, {"args", nlohmann::json::object()}}, 48,
         missing("dev.chrg.tmr.rem/args.internal_id"), "Timer remove command does not contain internal_id"},
        {"timer remove, unknown id", {{"cmd", "dev.chrg.tmr.rem"}, {"args", {{"internal_id", 7}}}}, 45,
         failed("Failed to remove timer", 35), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudFrame reply = command(c.command);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.json, c.reply);
        if (!c.logged.empty()) {
            EXPECT_EQ(clientLines(m_capture->text(), c.logged), 1);
        }
    }
    // Nothing of it added a timer, and every answer kept the link up.
    EXPECT_TRUE(m_station->evseManager().timerGet().empty());
    EXPECT_EQ(m_server->count("identify"), 1);
}

TEST_F(CloudClient, TimersOverTheLinkReachEvseConf)
{
    startIdle();
    vesk::EVSEManager& evse = m_station->evseManager();
    const auto add = [&](nlohmann::json days, int start = 480, int stop = 600) {
        return command(
            {{"cmd", "dev.chrg.tmr.add"}, {"args", {{"start_time", start}, {"stop_time", stop}, {"day_of_week", days}}}});
    };
    const auto savedTimers = [] {
        return nlohmann::json::parse(std::ifstream("evse.conf")).at("auth_timer");
    };

    const CloudFrame first = add({0, 4});
    EXPECT_EQ(first.code, 1u);
    EXPECT_EQ(first.json, nlohmann::json({{"data", {{"internal_id", 0}}}}));
    vesk::AuthTimer timer;
    ASSERT_TRUE(evse.getTimer(0, timer));
    EXPECT_EQ(timer.interval.get().startTime(), stl::time::Mins(480));
    EXPECT_EQ(timer.interval.get().stopTime(), stl::time::Mins(600));
    EXPECT_EQ(timer.interval.get().dayOfWeek(), (std::vector<stl::UInt32T>{0, 4}));
    EXPECT_EQ(savedTimers().size(), 1u);

    // An empty week and a window that ends before it starts are accepted.
    EXPECT_EQ(add(nlohmann::json::array()).json, nlohmann::json({{"data", {{"internal_id", 1}}}}));
    EXPECT_EQ(add(nullptr, 600, 480).json, nlohmann::json({{"data", {{"internal_id", 2}}}}));
    EXPECT_EQ(savedTimers().size(), 3u);

    // Removal frees the id for the next timer, and is saved.
    EXPECT_EQ(command({{"cmd", "dev.chrg.tmr.rem"}, {"args", {{"internal_id", 0}}}}).json, nullptr);
    EXPECT_FALSE(evse.getTimer(0, timer));
    EXPECT_EQ(savedTimers().size(), 2u);
    EXPECT_EQ(add({6}).json, nlohmann::json({{"data", {{"internal_id", 0}}}}));

    // The station's limit.
    while (evse.timerGet().size() < vesk::EVSEManager::TIMER_MAX_COUNT) {
        ASSERT_EQ(add({1}).code, 1u);
    }
    const CloudFrame refused = add({1});
    EXPECT_EQ(refused.code, 45u);
    EXPECT_EQ(refused.json, nlohmann::json({{"error", "Failed to add timer"}, {"error_code", 13}}));
    EXPECT_EQ(evse.timerGet().size(), vesk::EVSEManager::TIMER_MAX_COUNT);
}

TEST_F(CloudClient, TimerWhoseSaveFailsDoesNotStay)
{
    startIdle();
    // A directory where the file belongs: every save fails.
    std::filesystem::create_directory("evse.conf");
    const CloudFrame reply = command(
        {{"cmd", "dev.chrg.tmr.add"}, {"args", {{"start_time", 1}, {"stop_time", 2}, {"day_of_week", {0}}}}});
    EXPECT_EQ(reply.code, 45u);
    EXPECT_EQ(reply.json, nlohmann::json({{"error", "Failed to add timer"}, {"error_code", 3}}));
    EXPECT_TRUE(m_station->evseManager().timerGet().empty());
}

TEST_F(CloudClient, AnAddressThatIsNoIPv4AddressStopsTheLink)
{
    startClient("cloud.invalid");
    ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Error; }));
    m_clock->advance(30s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(clientLines(m_capture->text(), "Failed to parse IP address: cloud.invalid"), 1);
    EXPECT_EQ(m_server->tls().connections(), 0);
}

TEST_F(CloudClient, RefusedConnectionIsRetriedEveryFiveSeconds)
{
    rigs::RefusedPort refused;
    startClient("127.0.0.1", refused.port());
    ASSERT_TRUE(rigs::waitUntil([&] { return clientLines(m_capture->text(), "Connection refused") == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(clientLines(m_capture->text(), "Connection refused"), 1);
    m_clock->advance(5s);
    ASSERT_TRUE(rigs::waitUntil([&] { return clientLines(m_capture->text(), "Connection refused") == 2; }));
    EXPECT_EQ(clientLines(m_capture->text(), "Got SN: VESK0042"), 2);
}

TEST_F(CloudClient, StopReturnsPromptlyWhateverTheWorkerWaitsFor)
{
    // A server that never completes the handshake, on a clock that never
    // lets the handshake time out.
    rigs::TlsServer::Options silent;
    silent.mode = rigs::TlsServer::Mode::Silent;
    rigs::TlsServer mute(*s_pki, silent);
    startClient("127.0.0.1", mute.port());
    ASSERT_TRUE(mute.waitForConnections(1, 5s));
    // In the handshake's wait for the server.
    ASSERT_TRUE(rigs::waitUntil([&] { return workerWaits(); }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_client->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(m_client->running());

    // Waiting for a reply.
    m_server->script("identify", CloudServer::Reply::silent());
    startClient();
    ASSERT_TRUE(m_server->waitForMessage("identify", 1, 5s));
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_client->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
}

TEST_F(CloudClient, StopEndsAPauseAtOnceOnTheSystemClock)
{
    // On the system's clock a pause is one wait for the whole of it: only
    // stop() can end it early.
    m_clock.reset();
    rigs::RefusedPort refused;
    startClient("127.0.0.1", refused.port());
    ASSERT_TRUE(rigs::waitUntil([&] { return clientLines(m_capture->text(), "Connection refused") == 1; }));
    // Into the 5 s pause after the refused connection.
    ASSERT_TRUE(rigs::waitUntil([&] { return workerWaits(); }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_client->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(clientLines(m_capture->text(), "Connection refused"), 1);
}

TEST_F(CloudClient, ACommandEndsThePauseItArrivesIn)
{
    startIdle();
    ASSERT_TRUE(after(5s, "keep_alive", 1));
    ASSERT_TRUE(after(5s, "update", 1));
    // An update with nothing to send is a step that failed: the worker
    // paces itself at 5 s, and the clock stands still from here on.
    const int updateSteps = clientLines(m_capture->text(), "State change: 5 -> 3");
    m_clock->advance(10s);
    ASSERT_TRUE(rigs::waitUntil(
        [&] { return clientLines(m_capture->text(), "State change: 5 -> 3") == updateSteps + 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_server->count("update"), 1);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::size_t index = m_server->frameCount();
        m_server->send({{"cmd", "rfid.card.add.stat"}});
        // Well within the pause it arrived in.
        const auto reply = m_server->waitForReply(index, 2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 1u);
    }
    EXPECT_EQ(m_server->count("identify"), 1);
}

TEST_F(CloudClient, DestroyingARunningClientStopsItsWorker)
{
    startIdle();
    m_client.reset();
    EXPECT_TRUE(m_server->tls().waitForPeerClosed(5s));
}

} // namespace
