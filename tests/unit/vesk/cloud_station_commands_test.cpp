/*
 * Drives the furnished station's DeviceManager through a CloudStreamClient connected to the cloud
 * server rig. Commands are sent as frames, and the tests check reply codes, JSON or binary bodies,
 * log output and the configuration files on disk. SetUp builds the PKI layout, server, manual
 * clock, stdout capture, station, cloud station and client in that order, then waits for identify
 * and Idle; TearDown stops the client before undoing the rest. command() and runTable() are the
 * common path: one frame out, its reply awaited, and for tables a final probe showing that the
 * link never reconnected. CloudFileCommands adds helpers for the log directory.
 */
#include "vesk/vesk_cloud_stream_client.h"

#include "log/log.h"
#include "rigs/cloud_server.h"
#include "rigs/furnished_station.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/test_pki.h"
#include "rigs/wait_until.h"
#include "stl/error.h"
#include "vesk/vesk_cloud_station.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rigs::CloudFrame;
using stl::ErrorE;
using State = vesk::CloudStreamClient::StateE;
namespace fs = std::filesystem;
namespace wire = rigs::cloud_wire;

// Used both for the PKI layout and as the id written to config.json.
constexpr const char* kSerial = "VESK0077";

// The refusal shape: a text together with a numeric error_code. error() below builds the shape
// without a code, which missing parameters, unknown commands and file errors use.
json failure(const std::string& text, int code)
{
    return json({{"error", text}, {"error_code", code}});
}

json error(const std::string& text)
{
    return json({{"error", text}});
}

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The station's own device manager behind a running cloud client, against
// the cloud server rig. The working directory is the layout's "work"; the
// log directory is its sibling "logs" ("../logs", the default).
class CloudStationCommands : public rigs::SharedPkiTest {
protected:
    void SetUp() override
    {
        // dev.log changes the process-wide log level, so the level is saved here and restored in
        // TearDown.
        m_savedLevel = logging::log.maxLevel();
        m_layout = std::make_unique<rigs::PkiLayout>(*s_pki, kSerial, true);
        m_server = std::make_unique<rigs::CloudServer>(*s_pki);
        // Before the client and the station: their countdowns and uptime
        // stand still, so no update or keep-alive crosses a command.
        m_clock = std::make_unique<rigs::ManualClock>();
        m_capture = std::make_unique<rigs::StdoutCapture>();
        ASSERT_EQ(m_station.furnish(), ErrorE::Ok);
        // The serial number names the client certificate.
        std::ofstream("config.json") << json({{"id", kSerial}}).dump();
        // infoLoad() reads the config.json written just above, so the serial must be on disk
        // first.
        ASSERT_EQ(device().infoLoad(), ErrorE::Ok);
        m_cloudStation = std::make_unique<vesk::DeviceCloudStation>(m_station.manager());
        // Log commands look in this directory; AnEmptyOrMissingLogDirectory removes it again.
        fs::create_directory(logDir());

        std::ofstream("cloud_stream_config.json") << json({{"ip", "127.0.0.1"}, {"port", m_server->port()}}).dump();
        m_client = std::make_unique<vesk::CloudStreamClient>("cloud_stream_config.json");
        ASSERT_EQ(m_client->configLoad(), ErrorE::Ok);
        ASSERT_TRUE(m_client->start(*m_cloudStation));
        // Every test starts on an identified, idle link, so replies are never mixed with the
        // identify exchange.
        ASSERT_TRUE(m_server->waitForMessage("identify", 1, 5s));
        ASSERT_TRUE(rigs::waitUntil([&] { return m_client->state() == State::Idle; }));
    }

    void TearDown() override
    {
        // The client's worker goes first, so nothing touches the station, the reboot hooks or the
        // log level while they are reset.
        m_client->stop();
        m_client.reset();
        // The restart test replaces the reboot hooks for the whole process; they are reset so that
        // later tests get the defaults.
        stl::system::resetRebootHooks();
        logging::log.setMaxLevel(m_savedLevel);
        m_cloudStation.reset();
        const std::string log = m_capture->text();
        m_capture.reset();
        // The captured output is shown only when the test failed.
        if (HasFailure()) {
            std::cerr << log;
        }
        m_clock.reset();
        m_server.reset();
        m_layout.reset();
    }

    std::string logDir() const { return m_layout->base() + "/logs"; }
    vesk::DeviceManager& device() { return m_station.manager(); }

    // Sends a command and waits for the station's reply.
    CloudFrame command(const json& body)
    {
        // The frame count is taken before sending, so the reply is searched for only among frames
        // that arrive after the command.
        const std::size_t index = m_server->frameCount();
        m_server->sendRaw(wire::jsonFrame(body));
        const auto reply = m_server->waitForReply(index, 5s);
        EXPECT_TRUE(reply.has_value()) << body.dump();
        // A missing reply yields an empty CloudFrame, so the checks that follow fail instead of
        // crashing.
        return reply.value_or(CloudFrame{});
    }

    // The link answered and stayed where it was.
    void expectStillIdle()
    {
        // rfid.card.add.stat changes nothing and answers code 1; together with a single identify
        // it shows the link answered without reconnecting.
        EXPECT_EQ(command({{"cmd", "rfid.card.add.stat"}}).code, 1u);
        EXPECT_EQ(m_server->count("identify"), 1);
        EXPECT_EQ(m_client->state(), State::Idle);
    }

    struct Case {
        const char* name;
        json command;
        std::uint32_t code;
        json reply;
    };

    // Each case is traced by name, and every reply must pass its checksum and be a JSON frame.
    // After the whole table, expectStillIdle() shows that no case dropped the link.
    void runTable(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CloudFrame reply = command(c.command);
            EXPECT_TRUE(reply.crcOk);
            EXPECT_EQ(reply.kind, wire::KIND_JSON);
            EXPECT_EQ(reply.code, c.code);
            EXPECT_EQ(reply.json, c.reply);
        }
        expectStillIdle();
    }

    // The level of the shared logger, restored in TearDown.
    logging::LvlE m_savedLevel = logging::LvlE::Info;
    std::unique_ptr<rigs::PkiLayout> m_layout;
    std::unique_ptr<rigs::CloudServer> m_server;
    std::unique_ptr<rigs::ManualClock> m_clock;
    std::unique_ptr<rigs::StdoutCapture> m_capture;
    rigs::FurnishedStation m_station;
    std::unique_ptr<vesk::DeviceCloudStation> m_cloudStation;
    std::unique_ptr<vesk::CloudStreamClient> m_client;
};

// ---- configuration, data, pairing, log level ----

TEST_F(CloudStationCommands, RepliesOfTheStationCommands)
{
    const json invalid41 = {{"error_code", 41}};
    // Missing keys answer 48 and name the path of what is missing; values of the wrong type answer
    // 45 with error_code 41; unknown commands answer 50.
    runTable({
        {"cfg.set without args", {{"cmd", "dev.cfg.set"}}, 48, error("Missing parameter dev.cfg.set/args")},
        {"cfg.set args not an object", {{"cmd", "dev.cfg.set"}, {"args", json::array()}}, 45,
         failure("Invalid parameter dev.cfg.set", 41)},
        {"cfg.set empty", {{"cmd", "dev.cfg.set"}, {"args", json::object()}}, 1, nullptr},
        {"pair without args", {{"cmd", "dev.pair"}}, 48, error("Missing parameter dev.pair/args")},
        {"pair without code", {{"cmd", "dev.pair"}, {"args", json::object()}}, 48,
         error("Missing parameter dev.pair/args.pair_code")},
        {"pair code a number", {{"cmd", "dev.pair"}, {"args", {{"pair_code", 123456}}}}, 45,
         failure("Invalid parameter dev.pair", 41)},
        {"pair without a window", {{"cmd", "dev.pair"}, {"args", {{"pair_code", "ABCDEF"}}}}, 45,
         failure("Pairing failed", 4)},
        {"log without args", {{"cmd", "dev.log"}}, 48, error("Missing parameter dev.log/args")},
        {"log without level", {{"cmd", "dev.log"}, {"args", {{"level", 1}}}}, 48,
         error("Missing parameter dev.log/args.log_level_max")},
        {"log level a text", {{"cmd", "dev.log"}, {"args", {{"log_level_max", "1"}}}}, 45,
         failure("Invalid parameter dev.log", 41)},
        {"unknown", {{"cmd", "dev.foo"}}, 50, error("Unknown command")},
        {"unknown, holding what a terminal acts on",
         {{"cmd", "dev.\x1b[2J\r\n[Error] x\u0085"}, {"args", {{"name", "\u202e\x7f"}}}}, 50,
         error("Unknown command")},
    });
    // The capture holds the client's log lines for every command in the table above.
    const std::string log = m_capture->text();
    EXPECT_NE(log.find("Unknown command string \"dev.foo\""), std::string::npos);
    // The server's texts are logged whole on their line, escaped.
    const std::string processing =
        R"(Processing command: {"args":{"name":"\xE2\x80\xAE\x7F"},"cmd":"dev.\u001b[2J\r\n[Error] x\xC2\x85"})";
    EXPECT_NE(log.find(processing), std::string::npos) << log;
    // In the unknown-command line every control byte is escaped as \xHH, including CR and LF, so
    // the text stays on one line.
    EXPECT_NE(log.find(R"(Unknown command string "dev.\x1B[2J\x0D\x0A[Error] x\xC2\x85")"), std::string::npos) << log;
}

TEST_F(CloudStationCommands, AConfigurationIsAppliedWholeOrRefusedWhole)
{
    // "enable": "yes" is a text where the timer expects another type. The whole document must be
    // refused, leaving device.conf byte for byte as it was and the current unchanged.
    const std::string before = fileText("device.conf");
    CloudFrame reply = command({{"cmd", "dev.cfg.set"},
                                {"args", {{"config", {{"charging_current_user", 16}}},
                                          {"timer", {{{"internal_id", 1}, {"enable", "yes"}}}}}}});
    EXPECT_EQ(reply.code, 45u);
    EXPECT_EQ(reply.json, failure("Invalid parameter dev.cfg.set", 41));
    EXPECT_EQ(fileText("device.conf"), before);
    EXPECT_NE(device().deviceGet().config.chargingCurrentUser.get(), 16u);

    // A timer added over the link, then moved by a document: both in evse.conf.
    reply = command({{"cmd", "dev.chrg.tmr.add"},
                     {"args", {{"start_time", 300}, {"stop_time", 420}, {"day_of_week", {5, 6}}}}});
    ASSERT_EQ(reply.code, 1u);
    // The reply carries the id given to the new timer; the cfg.set below addresses it by that id.
    const int added = reply.json.at("data").at("internal_id").get<int>();
    EXPECT_EQ(added, 2);
    reply = command({{"cmd", "dev.cfg.set"},
                     {"args", {{"config", {{"charging_current_user", 16}}},
                               {"timer", {{{"internal_id", added}, {"start_time", 360}}}}}}});
    EXPECT_EQ(reply.code, 1u);
    EXPECT_EQ(reply.json, nullptr);
    EXPECT_EQ(device().deviceGet().config.chargingCurrentUser.get(), 16u);
    EXPECT_EQ(json::parse(fileText("device.conf"))["charging_current_user"], 16);
    const json timers = json::parse(fileText("evse.conf")).at("auth_timer");
    const auto it = std::find_if(timers.begin(), timers.end(),
                                 [&](const json& t) { return t.at("internal_id") == added; });
    ASSERT_NE(it, timers.end()) << timers.dump();
    // Only checks that 360 appears somewhere in the stored timer, without relying on how start
    // times are laid out in evse.conf.
    EXPECT_NE(it->dump().find("360"), std::string::npos) << it->dump();
    expectStillIdle();
}

TEST_F(CloudStationCommands, ACommandBeyondTheStationsBoundsIsRefusedWholeAndChangesNothing)
{
    // The four configuration files concatenated, to show that a refused command saved nothing.
    const auto files = [] {
        std::string texts;
        for (const char* name : {"device.conf", "evse.conf", "rfid.conf", "energymeter.conf"}) {
            texts += fileText(name);
        }
        return texts;
    };
    const std::string before = files();
    const std::size_t timers = device().evseManager().timerGet().size();
    // Weekday lists of any length, cycling 0..6. As text each value plus its comma takes 2 bytes,
    // so 100000 values make the body of about 200 kB and 30000 make about 60 kB.
    const auto days = [](int count) {
        json list = json::array();
        for (int i = 0; i < count; ++i) {
            list.push_back(i % 7);
        }
        return list;
    };
    const auto timerAdd = [](const json& days) {
        return json{{"cmd", "dev.chrg.tmr.add"},
                    {"args", {{"start_time", 60}, {"stop_time", 120}, {"day_of_week", days}}}};
    };
    const auto cfgSet = [](const json& args) { return json{{"cmd", "dev.cfg.set"}, {"args", args}}; };
    const json timerRefused = failure("Invalid parameter dev.chrg.tmr.add", 41);
    const json cfgRefused = failure("Invalid parameter dev.cfg.set", 41);
    // Each limit is tried one past its bound: 65 token bytes, 8 weekdays, 256 name bytes, 254
    // address bytes. The oversized bodies are refused before the command is known, so their text
    // names no command.
    runTable({
        {"token", {{"cmd", "dev.chrg.auth"}, {"args", {{"token", std::string(65, 't')}}}}, 45,
         failure("Invalid parameter dev.chrg.auth", 41)},
        {"eight weekdays", timerAdd({0, 1, 2, 3, 4, 5, 6, 0}), 45, timerRefused},
        // Beyond what the link parses at all: which command it was is not known.
        {"a body of 200 kB", timerAdd(days(100000)), 45, failure("Invalid parameter", 41)},
        {"30000 values in 60 kB", timerAdd(days(30000)), 45, failure("Invalid parameter", 41)},
        {"card name", cfgSet({{"config", {{"charging_current_user", 6}}},
                              {"rfid_card", {{{"internal_id", 1}, {"name", std::string(256, 'n')}}}}}),
         45, cfgRefused},
        {"eight weekdays in a document", cfgSet({{"timer", {{{"internal_id", 0}, {"day_of_week", {0, 1, 2, 3, 4, 5, 6, 8}}}}}}), 45,
         cfgRefused},
        {"meter address",
         cfgSet({{"energymeter", {{{"internal_id", 0}, {"config", {{"ip", std::string(254, 'h')}}}}}}}), 45,
         cfgRefused},
    });
    // The "card name" case also carried charging_current_user 6; the refusal of the whole document
    // must keep that out as well.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(device().evseManager().timerGet().size(), timers);
    EXPECT_NE(device().deviceGet().config.chargingCurrentUser.get(), 6u);

    // At the bounds everything is taken.
    runTable({
        {"a week", timerAdd({6, 5, 4, 3, 2, 1, 0}), 1, json{{"data", {{"internal_id", 2}}}}},
        {"token", {{"cmd", "dev.chrg.auth"}, {"args", {{"token", std::string(64, 't')}}}}, 45,
         failure("Failed to authorize", 32)},
        {"card name", cfgSet({{"rfid_card", {{{"internal_id", 1}, {"name", std::string(64, 'n')}}}}}), 1, nullptr},
        // Weekdays are stored as given: a day that is no weekday never
        // matches, one given twice matches once.
        {"a day that is no weekday", timerAdd({7}), 1, json{{"data", {{"internal_id", 3}}}}},
        {"a day twice", timerAdd({0, 0}), 1, json{{"data", {{"internal_id", 4}}}}},
        {"such days in a document",
         cfgSet({{"timer", {{{"internal_id", 0}, {"day_of_week", {7, 0, 0, 4294967295u}}}}}}), 1, nullptr},
        {"a host name of 253 bytes",
         cfgSet({{"energymeter", {{{"internal_id", 0}, {"config", {{"ip", std::string(253, 'h')}}}}}}}), 1, nullptr},
    });
    EXPECT_EQ(device().rfidManager().list()[1].name.get(), stl::String(std::string(64, 'n').c_str()));
    // Stored weekdays by timer id, to check that the lists were kept unsorted and unfiltered.
    std::map<stl::UInt32T, std::vector<stl::UInt32T>> stored;
    for (const vesk::AuthTimer& timer : device().evseManager().timerGet()) {
        stored[timer.id.get()] = timer.interval.get().dayOfWeek();
    }
    EXPECT_EQ(stored[3], (std::vector<stl::UInt32T>{7}));
    EXPECT_EQ(stored[4], (std::vector<stl::UInt32T>{0, 0}));
    EXPECT_EQ(stored[0], (std::vector<stl::UInt32T>{7, 0, 0, 4294967295u}));
    EXPECT_EQ(device().energyMeterManager().get()[0].config.ip.get(), stl::String(std::string(253, 'h').c_str()));
}

TEST_F(CloudStationCommands, TheFullDocumentTravelsAsTheTextOfItsCompactForm)
{
    // A read-out shows the hardware code that the previous one rebuilt: one
    // first, so that the reply and the comparison below show the same.
    (void)device().getDataJSON();
    // Its data is a JSON string holding the document, not a nested object.
    const CloudFrame reply = command({{"cmd", "dev.data.get.full"}});
    EXPECT_EQ(reply.code, 1u);
    ASSERT_TRUE(reply.json.is_object());
    EXPECT_EQ(reply.json.size(), 1u);
    ASSERT_TRUE(reply.json.at("data").is_string());
    const std::string text = reply.json.at("data").get<std::string>();
    // Must match what the station produces itself, text for text.
    EXPECT_EQ(text, device().getDataJSON().get<std::string>());
    const json document = json::parse(text);
    // Re-dumping the parsed text without indentation gives it back unchanged, which shows it was
    // sent compact.
    EXPECT_EQ(document.dump(), text); // compact
    EXPECT_EQ(document.at("evse").size(), 2u);
}

TEST_F(CloudStationCommands, PairingOpenedLocallyIsCheckedOverTheLinkWithoutLoggingTheCode)
{
    // Opens a pairing window locally; the six-character code is then tried over the link.
    device().pairingStart();
    const std::string code = device().pairingCode().c_str();
    ASSERT_EQ(code.size(), 6u);
    std::string other = code;
    // Changes the first character to 'A', or to 'B' if it already is 'A', so the result always
    // differs from the code.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    // Wrong or short codes give error_code 3 and leave the window open. The right code pairs,
    // after which the same code gives 4, as when no window is open.
    runTable({
        {"five characters", {{"cmd", "dev.pair"}, {"args", {{"pair_code", code.substr(0, 5)}}}}, 45,
         failure("Pairing failed", 3)},
        {"another code", {{"cmd", "dev.pair"}, {"args", {{"pair_code", other}}}}, 45, failure("Pairing failed", 3)},
        {"the code", {{"cmd", "dev.pair"}, {"args", {{"pair_code", code}}}}, 1, nullptr},
        // A code pairs once; the window closes with it.
        {"the code again", {{"cmd", "dev.pair"}, {"args", {{"pair_code", code}}}}, 45, failure("Pairing failed", 4)},
    });
    // Started again: a new code; stopped: nothing pairs.
    device().pairingStart();
    const std::string next = device().pairingCode().c_str();
    // The fresh code is never used before the window closes, so it fails with 4 like any code
    // without a window.
    device().pairingStop();
    EXPECT_EQ(command({{"cmd", "dev.pair"}, {"args", {{"pair_code", next}}}}).json, failure("Pairing failed", 4));

    // None of the codes may appear in the log. The command line shows the pairing code masked as
    // six asterisks.
    const std::string log = m_capture->text();
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find(code.substr(0, 5)), std::string::npos);
    EXPECT_EQ(log.find(next), std::string::npos);
    EXPECT_NE(log.find("\"pair_code\":\"******\""), std::string::npos) << log;
}

TEST_F(CloudStationCommands, TheLogLevelSwitchesLinesOnAndOffForEveryone)
{
    // Level 0 maps to Debug for every logger user, not just the cloud client.
    EXPECT_EQ(command({{"cmd", "dev.log"}, {"args", {{"log_level_max", 0}}}}).json, nullptr);
    EXPECT_EQ(logging::log.maxLevel(), logging::LvlE::Debug);
    // take() empties the capture, so only the line that follows is checked.
    m_capture->take();
    LOG_AT(Debug) << "debug line" << stl::endl;
    const std::string debug = rigs::lineEndingWith(rigs::plainLogLines(m_capture->take()), "debug line");
    EXPECT_NE(debug.find("[Debug] "), std::string::npos) << debug;

    // At 3 the client's Info line for a command is dropped, while the Warning about an unknown
    // command still comes through.
    EXPECT_EQ(command({{"cmd", "dev.log"}, {"args", {{"log_level_max", 3}}}}).json, nullptr);
    m_capture->take();
    // The client's own Info line for the next command is gone, Warnings stay.
    EXPECT_EQ(command({{"cmd", "dev.foo"}}).code, 50u);
    const std::string quiet = m_capture->take();
    EXPECT_EQ(quiet.find("Processing command: "), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("Unknown command string"), std::string::npos) << quiet;

    // Saved with the device configuration the next time it is saved.
    ASSERT_EQ(command({{"cmd", "dev.cfg.set"}, {"args", json::object()}}).code, 1u);
    EXPECT_EQ(json::parse(fileText("device.conf"))["log_level_max"], 3);
}

// ---- restart ----

std::atomic<int> g_restarts{0};

// Counts its calls and returns -1, so the reboot is reported as failed and the link stays up.
int fakeRestart(int)
{
    ++g_restarts;
    return -1;
}

TEST_F(CloudStationCommands, RestartIsRefusedWithoutItsProgramAndRepliedBeforeItRuns)
{
    // A script without an execute bit, to be refused as the reboot program.
    const std::string notExecutable = m_layout->base() + "/reboot";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ::chmod(notExecutable.c_str(), 0644);
    g_restarts = 0;

    // A program that does not exist gives error_code 2, one that is not executable gives 6. In
    // both cases the hook is never called.
    stl::system::setRebootHooks({"/nonexistent/sbin/reboot", &fakeRestart});
    runTable({{"no program", {{"cmd", "dev.reboot"}}, 45, failure("Failed to reboot", 2)}});
    stl::system::setRebootHooks({notExecutable.c_str(), &fakeRestart});
    runTable({{"not executable", {{"cmd", "dev.reboot"}}, 45, failure("Failed to reboot", 6)}});
    EXPECT_EQ(g_restarts.load(), 0);

    // The restart itself refused: the reply has gone out, the failure is
    // logged, the link goes on.
    ::chmod(notExecutable.c_str(), 0755);
    runTable({{"restart refused", {{"cmd", "dev.reboot"}}, 1, nullptr}});
    EXPECT_EQ(g_restarts.load(), 1);
    const auto lines = rigs::plainLogLines(m_capture->text());
    EXPECT_NE(rigs::lineEndingWith(lines, "Reboot failed: UnknownError"), "");
}

// ---- files ----

class CloudFileCommands : public CloudStationCommands {
protected:
    // Path of a file inside the layout's log directory.
    std::string log(const std::string& name) const { return logDir() + "/" + name; }

    void writeLog(const std::string& name, const std::string& content) const
    {
        std::ofstream(log(name), std::ios::binary) << content;
    }

    // Byte i is (i * 31 + 7) & 0xff, e.g. 7, 38, 69 for i = 0, 1, 2. Because 31 is odd, each run
    // of 256 bytes holds every byte value once, zero included. A body cut short, shifted or
    // altered therefore shows up.
    static std::string pattern(std::size_t size)
    {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>((i * 31 + 7) & 0xff);
        }
        return content;
    }

    CloudFrame logGet(const std::string& name)
    {
        return command({{"cmd", "dev.log.get"}, {"args", {{"log_filename", name}}}});
    }
};

TEST_F(CloudFileCommands, LogFilesGoOutWhole)
{
    const std::string content = pattern(2500);
    writeLog("service.log", content);
    writeLog("empty.log", "");

    // All four names reach the same file: only the part after the last '/' or '\' is looked up in
    // the log directory.
    for (const char* name : {"service.log", "../logs/service.log", "x\\y/service.log", "a/b\\service.log"}) {
        SCOPED_TRACE(name);
        const CloudFrame frame = logGet(name);
        EXPECT_TRUE(frame.crcOk);
        EXPECT_EQ(frame.kind, wire::KIND_BINARY);
        EXPECT_EQ(frame.code, 1u);
        EXPECT_EQ(frame.size, 2500u);
        EXPECT_EQ(frame.body, content);
    }
    // An empty file still goes out as a binary frame with size 0.
    const CloudFrame empty = logGet("empty.log");
    EXPECT_EQ(empty.kind, wire::KIND_BINARY);
    EXPECT_EQ(empty.size, 0u);
    expectStillIdle();
}

TEST_F(CloudFileCommands, NothingButARegularFileInsideTheDirectoryIsSent)
{
    // A regular file inside the directory, reachable only through the symbolic link below.
    writeLog("elsewhere-target", "secret");
    fs::create_directory(log("archive"));
    fs::create_symlink(log("elsewhere-target"), log("link.log"));
    // A link from the log directory to device.conf in the working directory.
    fs::create_symlink(m_layout->workDir() + "/device.conf", log("device-link"));
    ASSERT_EQ(::mkfifo(log("pipe.log").c_str(), 0644), 0);
    // Files outside the log directory that the names below point at.
    std::ofstream(m_layout->base() + "/outside.log") << "outside";

    const json notOpen = error("File not open");
    // Every name that is not a regular file directly inside the directory answers code 2, "File
    // not open": parents, dot entries, directories, symbolic links and FIFOs. dev.fwfile.get
    // refuses a parent path the same way.
    runTable({
        {"missing", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "missing.log"}}}}, 2, notOpen},
        {"parent path", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "../outside.log"}}}}, 2, notOpen},
        {"backslashes", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "..\\..\\outside.log"}}}}, 2, notOpen},
        {"empty", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", ""}}}}, 2, notOpen},
        {"ends in a separator", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "archive/"}}}}, 2, notOpen},
        {"dot", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "."}}}}, 2, notOpen},
        {"dot dot", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "a/.."}}}}, 2, notOpen},
        {"subdirectory", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "archive"}}}}, 2, notOpen},
        {"symbolic link", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "link.log"}}}}, 2, notOpen},
        {"link out of the directory", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "device-link"}}}}, 2,
         notOpen},
        {"FIFO without a writer", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "pipe.log"}}}}, 2, notOpen},
        {"without args", {{"cmd", "dev.log.get"}}, 48, error("Missing parameter dev.log.get/args")},
        {"without name", {{"cmd", "dev.log.get"}, {"args", json::object()}}, 48,
         error("Missing parameter dev.log.get/args.log_filename")},
        {"name a number", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", 7}}}}, 45,
         failure("Invalid parameter dev.log.get", 41)},
        {"fw without args", {{"cmd", "dev.fwfile.get"}}, 48, error("Missing parameter dev.fwfile.get/args")},
        {"fw without name", {{"cmd", "dev.fwfile.get"}, {"args", json::object()}}, 48,
         error("Missing parameter dev.fwfile.get/args.fw_filename")},
        {"fw parent", {{"cmd", "dev.fwfile.get"}, {"args", {{"fw_filename", "../outside.log"}}}}, 2, notOpen},
    });
}

TEST_F(CloudFileCommands, AFileOfFourGibibytesIsRefusedBeforeAnyHeader)
{
    {
        std::ofstream(log("huge.log")).close();
    }
    std::error_code ec;
    // 4 GiB is one byte more than a 32-bit size can hold. The file is sparse, and the test skips
    // where the filesystem cannot make one.
    fs::resize_file(log("huge.log"), 4ull * 1024 * 1024 * 1024, ec);
    if (ec) {
        GTEST_SKIP() << "no sparse file of 4 GiB here: " << ec.message();
    }
    const std::size_t before = m_server->frameCount();
    runTable({{"4 GiB", {{"cmd", "dev.log.get"}, {"args", {{"log_filename", "huge.log"}}}}, 42,
               error("File too large")}});
    // Only the refusal and the enrolment status of the check came.
    EXPECT_EQ(m_server->frameCount(), before + 2);
}

TEST_F(CloudFileCommands, ListsGivePathsThatFetchTheirFiles)
{
    writeLog("a.log", "first");
    writeLog("b.log", "second");
    fs::create_directory(log("old"));

    // The list holds every entry of the directory, subdirectories too, prefixed with "../logs/".
    CloudFrame reply = command({{"cmd", "dev.log.list"}});
    EXPECT_EQ(reply.code, 1u);
    ASSERT_EQ(reply.json.at("cmd"), "log_list");
    std::vector<std::string> listed = reply.json.at("data").at("log_list").get<std::vector<std::string>>();
    // The listing order is not fixed, so it is sorted; listed[1] is then "../logs/b.log".
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"../logs/a.log", "../logs/b.log", "../logs/old"}));
    EXPECT_EQ(logGet(listed[1]).body, "second");

    reply = command({{"cmd", "dev.fwfile.list"}});
    EXPECT_EQ(reply.code, 1u);
    EXPECT_EQ(reply.json.at("cmd"), "fwfile_list");
    const auto files = reply.json.at("data").at("fwfile_list").get<std::vector<std::string>>();
    EXPECT_NE(std::find(files.begin(), files.end(), "./device.conf"), files.end()) << reply.json.dump();
    // The listed path, "./device.conf", fetches the file as it lies in the working directory.
    const CloudFrame conf = command({{"cmd", "dev.fwfile.get"}, {"args", {{"fw_filename", "./device.conf"}}}});
    EXPECT_EQ(conf.kind, wire::KIND_BINARY);
    EXPECT_EQ(conf.body, fileText("device.conf"));
    expectStillIdle();
}

TEST_F(CloudFileCommands, AnEmptyOrMissingLogDirectory)
{
    // An empty directory gives an empty list, not an error.
    CloudFrame reply = command({{"cmd", "dev.log.list"}});
    EXPECT_EQ(reply.json, json({{"cmd", "log_list"}, {"data", {{"log_list", json::array()}}}}));

    // Without the directory, listing answers 47 with an error text that names it, and fetching
    // answers "File not open"; the link stays up.
    fs::remove(logDir());
    reply = command({{"cmd", "dev.log.list"}});
    EXPECT_EQ(reply.code, 47u);
    ASSERT_TRUE(reply.json.is_object());
    EXPECT_EQ(reply.json.size(), 1u);
    EXPECT_NE(reply.json.at("error").get<std::string>().find("logs"), std::string::npos) << reply.json.dump();
    EXPECT_EQ(logGet("a.log").json, error("File not open"));
    expectStillIdle();
}

} // namespace
