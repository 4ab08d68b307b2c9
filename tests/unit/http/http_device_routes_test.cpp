/*
 * Tests the HTTP service's device, pairing and routing answers by calling answer on its single
 * shared instance directly, with no socket involved. Each test first hands the service a
 * DeviceManager that has loaded its configuration in a temporary directory. The post and reply
 * helpers send POST requests. The tests then compare the JSON bodies, the device.conf file the
 * manager writes, and the captured log lines that carry the service's source-file prefix. A manual
 * clock drives the runtime the status route reports. Status codes inside the body, such as 1, 3
 * and 9, are what most checks compare, since malformed bodies still get HTTP 200.
 */
#include "http/vesk_http_service.h"

#include "drivers/board/rs485.h"
#include "log/log.h"
#include "rigs/log_lines.h"
#include "rigs/malformed_requests.h"
#include "rigs/manual_clock.h"
#include "rigs/test_capture.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vesk::http::HTTPAnswer;
using vesk::http::VESKHTTPService;
namespace em = stl::driver::energymeter;

// A station that has loaded its files in a working directory of its own and
// was never started (a start opens the serial port), answered in-process:
// the requests take the server's own hooks and routes without a socket.
class HttpDeviceRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loading comes before the manager is handed to the service, so every route answers from
        // loaded values. The ASSERT stops the test before any request if loading fails.
        ASSERT_EQ(m_device.configLoad(), stl::ErrorE::Ok);
        // The service is one instance for the whole process, so each test binds its own freshly
        // loaded manager here before sending any request.
        VESKHTTPService::instance()->useDeviceManager(m_device);
    }

    // Passes no host, so answer uses its default host, which every 200 check made through this
    // helper shows the routes accept.
    HTTPAnswer post(const std::string& path, const std::string& body = "")
    {
        return VESKHTTPService::instance()->answer("POST", path, body);
    }

    // The reply of a route that answers 200, as JSON.
    json reply(const std::string& path, const std::string& body = "")
    {
        const HTTPAnswer answer = post(path, body);
        // The failure is non-fatal and names the path. The body is still parsed below, so a
        // non-JSON body makes json::parse throw and fail the test.
        EXPECT_EQ(answer.httpStatus, 200) << path;
        return json::parse(answer.body);
    }

    // What the station shows of every value these routes change.
    std::string state()
    {
        // Concatenates both config replies and the raw saved file, so a change in memory or on
        // disk alters the string; the malformed-body test compares it before and after.
        return reply("/public/device/config/get").dump() + reply("/private/device/config/get").dump() +
               m_dir.read("device.conf");
    }

    // Declared before m_device because members are built in declaration order. The manager is
    // therefore built with this clock already in place, and the status test's runtime counts from
    // that moment.
    rigs::ManualClock m_clock;
    rigs::TempDir m_dir{true};
    // Never opened.
    stl::driver::board::RS485 m_idleBus;
    // Tests call take before their requests to drop earlier output, and again afterwards to get
    // just the lines those requests wrote.
    rigs::TestCapture m_log;
    // This version is what the device information route reports as fw_version "1.0.0".
    vesk::DeviceManager m_device{stl::Version(1, 0, 0)};
};

// The get route ignores its body. The answer is indented by four spaces, and its keys come out in
// alphabetical order, data before status and inside data as well, as nlohmann's default object
// type keeps them sorted.
TEST_F(HttpDeviceRoutes, AGetRouteAnswersDataBeforeStatusIndentedByFourSpaces)
{
    const HTTPAnswer answer = post("/public/device/config/get", "not json, and not read");
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(answer.body, "{\n"
                           "    \"data\": {\n"
                           "        \"auto_authorize\": false,\n"
                           "        \"charging_current_user\": 10,\n"
                           "        \"charging_strategy\": 1\n"
                           "    },\n"
                           "    \"status\": 1\n"
                           "}");
}

TEST_F(HttpDeviceRoutes, TheUserConfigurationIsSetWholeSavedAndReadBack)
{
    // The extra top-level key "other" is ignored. The current 16.7 is stored and read back as 16,
    // cut to a whole number.
    EXPECT_EQ(reply("/public/device/config/set",
                    R"({"args": {"charging_strategy": 2, "charging_current_user": 16.7, "auto_authorize": true},
                        "other": 1})"),
              json::parse(R"({"status": 1})"));
    EXPECT_EQ(reply("/public/device/config/get")["data"],
              json::parse(R"({"auto_authorize": true, "charging_current_user": 16, "charging_strategy": 2})"));
    // The saved file is checked with the key names the manager writes, which need not match the
    // route's names.
    const json conf = json::parse(m_dir.read("device.conf"));
    EXPECT_EQ(conf["charging_stratgy"], 2);
    EXPECT_EQ(conf["charging_current_user"], 16);
    EXPECT_EQ(conf["auto_authorize"], true);

    // Any strategy number is kept as given.
    EXPECT_EQ(reply("/public/device/config/set",
                    R"({"args": {"charging_strategy": 5, "charging_current_user": 6, "auto_authorize": false}})")["status"],
              1);
    // Strategy 5 reads back unchanged, so the route puts no bound on the strategy number.
    EXPECT_EQ(reply("/public/device/config/get")["data"]["charging_strategy"], 5);
}

TEST_F(HttpDeviceRoutes, TheInstallerConfigurationKeepsTheDeviceInformationAndNamesTheNewModel)
{
    const stl::String serial = m_device.deviceGet().info.serialNumber.get();
    EXPECT_EQ(reply("/private/device/config/set",
                    R"({"args": {"charger_circuit_breaker_current_max": 16, "main_circuit_breaker_current_max": 25,
                                 "input_phase_count": 3, "hw_type": 2}})"),
              json::parse(R"({"status": 1})"));
    EXPECT_EQ(reply("/private/device/config/get")["data"],
              json::parse(R"({"charger_circuit_breaker_current_max": 16, "hw_type": 2, "input_phase_count": 3,
                              "main_circuit_breaker_current_max": 25})"));
    // The same type number 2 shows up as this hw_config value in the device information and as the
    // hardware name in the saved file.
    EXPECT_EQ(reply("/device/info/get")["data"]["hw_config"], "QLL");
    EXPECT_EQ(m_device.deviceGet().info.serialNumber.get(), serial);
    EXPECT_EQ(json::parse(m_dir.read("device.conf"))["hardware"], "Quill");
}

TEST_F(HttpDeviceRoutes, EveryParsedRouteAnswersNineToAMalformedBodyAndChangesNothing)
{
    // A single snapshot of both replies and the file, compared at the end after every refused
    // request.
    const std::string before = state();
    for (const char* path : {"/public/device/config/set", "/private/device/config/set",
                             "/public/device/charging/tryauth", "/public/device/charging/deauth"}) {
        for (const char* body : rigs::malformedRequestBodies()) {
            // A malformed body still gets HTTP 200, checked inside reply; the refusal shows only
            // as status 9 in the body.
            EXPECT_EQ(reply(path, body), json::parse(R"({"status": 9})")) << path << " " << body;
        }
    }
    // One key short, or one of the wrong kind, and nothing read before it is kept.
    for (const char* body : {
             R"({"args": {"charging_strategy": 2, "charging_current_user": 16}})",
             R"({"args": {"charging_strategy": 2, "charging_current_user": 16, "auto_authorize": 1}})",
         }) {
        EXPECT_EQ(reply("/public/device/config/set", body)["status"], 9) << body;
    }
    // A hardware type without a name cannot be saved, so it is not taken.
    for (const char* hwType : {"7", "-1"}) {
        // hwType is pasted into the raw JSON text, so "-1" arrives as a negative number and "7" as
        // a positive one; both are refused with 9.
        EXPECT_EQ(reply("/private/device/config/set",
                        std::string(R"({"args": {"charger_circuit_breaker_current_max": 40,
                                    "main_circuit_breaker_current_max": 63, "input_phase_count": 1, "hw_type": )") +
                            hwType + "}}")["status"],
                  9)
            << hwType;
    }
    // Equal strings mean no refused request changed either config reply or the saved device.conf.
    EXPECT_EQ(state(), before);
}

// The three bodies fail in three different ways: an empty body, no args key, and a null token.
// Exactly one log line of each expected kind must appear.
TEST_F(HttpDeviceRoutes, TheExceptionPathsLogWhatWentWrong)
{
    m_log.take();
    post("/public/device/config/set", "");
    post("/private/device/config/set", R"({"no_args": 1})");
    post("/public/device/charging/tryauth", R"({"args": {"token": null}})");
    const std::vector<std::string> lines = rigs::plainLogLines(m_log.take());
    int parseErrors = 0;
    int unknown = 0;
    int typeErrors = 0;
    for (const std::string& line : lines) {
        // afterPrefix yields nothing for lines from other sources, and those lines are skipped.
        const auto body = rigs::afterPrefix(line, "vesk_http_service.cpp");
        if (!body) {
            continue;
        }
        // Each bool adds 0 or 1. find returning 0 means the line starts with the text, not merely
        // contains it.
        parseErrors += body->find("[Exception] Exception caught on line ") == 0 &&
                       body->find("parse_error") != std::string::npos;
        typeErrors += body->find("[Exception] Exception caught on line ") == 0 &&
                      body->find("type_error") != std::string::npos;
        unknown += body->find("[Exception] HTTP service error [") == 0 &&
                   body->find("] Unknown exception") != std::string::npos;
    }
    EXPECT_EQ(parseErrors, 1);
    EXPECT_EQ(unknown, 1);
    EXPECT_EQ(typeErrors, 1);
}

TEST_F(HttpDeviceRoutes, AFailedSaveAnswersThreeAndChangesNothing)
{
    const json before = reply("/public/device/config/get")["data"];
    ASSERT_NE(before, json::parse(R"({"auto_authorize": false, "charging_current_user": 20, "charging_strategy": 3})"));
    // A directory where the file belongs: no save can put it in place.
    std::filesystem::remove(m_dir.file("device.conf"));
    std::filesystem::create_directory(m_dir.file("device.conf"));
    m_log.take();
    EXPECT_EQ(reply("/public/device/config/set",
                    R"({"args": {"charging_strategy": 3, "charging_current_user": 20, "auto_authorize": false}})"),
              json::parse(R"({"status": 3})"));
    bool warned = false;
    for (const std::string& line : rigs::plainLogLines(m_log.take())) {
        const auto body = rigs::afterPrefix(line, "vesk_http_service.cpp");
        // The warning line must end in '3', the same code the answer carries in its body.
        warned = warned || (body && body->find("[Warning] HTTP service error [") == 0 && body->back() == '3');
    }
    EXPECT_TRUE(warned);
    // The in-memory configuration keeps its old values when the save fails.
    EXPECT_EQ(reply("/public/device/config/get")["data"], before);
}

TEST_F(HttpDeviceRoutes, DeviceInformationSumsTheChargingPointsAndOffersStrategiesByGridMonitor)
{
    // Before any meter is set, no charging point is configured, so the summed current bounds are 0
    // and only strategy 3 is offered. The malformed body is ignored.
    EXPECT_EQ(reply("/device/info/get", "[not json"),
              json::parse(R"({"data": {"charging_current_max": 0, "charging_current_min": 0,
                  "charging_strategy_list": [3], "fw_version": "1.0.0", "hw_config": "QRA",
                  "rfid_card_max_count": 100, "timer_max_count": 32}, "status": 1})"));

    // Pulse-counted meters: no network and no bus traffic; the manager
    // only needs a bus to hand to bus meters.
    m_device.energyMeterManager().setBus(m_idleBus);
    // Builds the same Eastron SDM630 meter on the EVSE connection each time, varying only usage
    // and enable.
    const auto meter = [](em::UsageE usage, bool enable) {
        vesk::EnergymeterSet set;
        set.config.manufacturer = em::ManufacturerE::Eastron;
        set.config.model = em::ModelE::SDM630;
        set.config.communication = em::ConnectionTypeE::EVSE;
        set.config.usage = usage;
        set.config.enable = enable;
        return set;
    };
    // Of these four meter lists, only the one with an enabled network monitor alongside the EVSE
    // meter offers [3, 2, 1]. A disabled network monitor, an EVSE meter alone, or no meter at all
    // leaves [3].
    const struct {
        vesk::EnergymeterSetList meters;
        json strategies;
    } cases[] = {
        {{meter(em::UsageE::EVSEMonitor, true)}, json::parse("[3]")},
        {{meter(em::UsageE::ElectricalNetworkMonitor, false)}, json::parse("[3]")},
        {{meter(em::UsageE::EVSEMonitor, true), meter(em::UsageE::ElectricalNetworkMonitor, true)},
         json::parse("[3, 2, 1]")},
        {{}, json::parse("[3]")},
    };
    for (const auto& c : cases) {
        // Each set replaces the whole meter list: the empty case after the three-strategy case
        // drops back to [3].
        ASSERT_EQ(m_device.energyMeterManager().set(c.meters), stl::ErrorE::Ok);
        EXPECT_EQ(reply("/device/info/get")["data"]["charging_strategy_list"], c.strategies) << c.strategies;
    }
}

TEST_F(HttpDeviceRoutes, TheStatusCountsWholeSecondsSinceTheStationWasBuilt)
{
    // 2500 ms reads as runtime 2, cut to whole seconds. The further 3000 ms makes 5500 ms, which
    // reads as 5.
    m_clock.advance(std::chrono::milliseconds(2500));
    // The status field is the manager's device status, cast to the unsigned type the route sends.
    const auto state = static_cast<stl::UInt32T>(m_device.deviceGet().status.deviceStatus.get());
    EXPECT_EQ(reply("/device/status/get"),
              json({{"data", {{"runtime", 2}, {"status", state}}}, {"status", 1}}));
    m_clock.advance(std::chrono::milliseconds(3000));
    EXPECT_EQ(reply("/device/status/get")["data"]["runtime"], 5);
}

TEST_F(HttpDeviceRoutes, TokensReachTheChargingPointsOnlyAsTexts)
{
    const struct {
        const char* path;
        const char* body;
        int status;
    } cases[] = {
        // No charging point is configured.
        {"/public/device/charging/tryauth", R"({"args": {"token": "sess-1", "authorized_by": 2}})", 32},
        {"/public/device/charging/tryauth", R"({"args": {"token": ""}})", 7},
        {"/public/device/charging/deauth", R"({"args": {"token": "sess-1"}})", 32},
        {"/public/device/charging/deauth", R"({"args": {"token": ""}})", 32},
    };
    for (const auto& c : cases) {
        m_log.take();
        // Compares the exact text, so the indentation and the lone status key are checked too.
        EXPECT_EQ(post(c.path, c.body).body, "{\n    \"status\": " + std::to_string(c.status) + "\n}")
            << c.path << " " << c.body;
        // Every answer of the charging points is logged, success included.
        bool logged = false;
        for (const std::string& line : rigs::plainLogLines(m_log.take())) {
            const auto body = rigs::afterPrefix(line, "vesk_http_service.cpp");
            // Takes the text after the last space of the warning line, which must be the same code
            // the answer carries.
            logged = logged || (body && body->find("[Warning] HTTP service error [") == 0 &&
                                body->size() > 2 &&
                                body->substr(body->rfind(' ') + 1) == std::to_string(c.status));
        }
        EXPECT_TRUE(logged) << c.path << " " << c.body;
    }
}

TEST_F(HttpDeviceRoutes, PairingShowsTheCodeToTheAppButNeverToTheLog)
{
    // Before any start, the code is six spaces and the status is 4.
    EXPECT_EQ(reply("/public/pairing/status", "ignored"),
              json::parse(R"({"data": {"pairing_code": "      ", "status": 4}, "status": 1})"));

    m_log.take();
    const json started = reply("/public/pairing/start");
    const std::string code = started["data"]["pairing_code"];
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    EXPECT_EQ(started["status"], 1);
    // While pairing is running, the status reads 6 and the code matches the one start returned.
    EXPECT_EQ(reply("/public/pairing/status")["data"], json({{"pairing_code", code}, {"status", 6}}));
    // The shown code is the manager's live code, so pairing with it succeeds.
    EXPECT_EQ(m_device.tryPair(stl::String(code.c_str())), vesk::network::protocol::VESKPairResponseE::PairingSuccessful);

    const json again = reply("/public/pairing/start");
    // A second start answers with whatever code the manager now holds, read straight from it.
    EXPECT_EQ(again["data"]["pairing_code"], std::string(m_device.pairingCode().c_str()));

    EXPECT_EQ(reply("/public/pairing/stop"), json::parse(R"({"status": 1})"));
    // Stop sets the status back to 4 but keeps the last code on show; pairing with that code is
    // then no longer possible.
    EXPECT_EQ(reply("/public/pairing/status")["data"],
              json({{"pairing_code", again["data"]["pairing_code"]}, {"status", 4}}));
    EXPECT_EQ(m_device.tryPair(m_device.pairingCode()), vesk::network::protocol::VESKPairResponseE::PairingNotPossible);

    const std::string log = m_log.take();
    // Neither code may appear anywhere in the captured log. The logged answer shows six asterisks
    // in their place.
    EXPECT_EQ(log.find(code), std::string::npos) << log;
    EXPECT_EQ(log.find(again["data"]["pairing_code"].get<std::string>()), std::string::npos) << log;
    EXPECT_NE(log.find("\"pairing_code\": \"******\""), std::string::npos);
}

TEST_F(HttpDeviceRoutes, PathsWithoutARouteAndForeignHostsAnswerNotFound)
{
    // An unknown route answers the same status 9 body as a malformed request, but with HTTP 404.
    const std::string notFound = "{\n    \"status\": 9\n}";
    const struct {
        const char* method;
        const char* path;
        const char* host;
    } cases[] = {
        {"POST", "/device/info/gets", ""},
        {"POST", "/Device/Info/Get", ""},
        {"POST", "/device/info/get/", ""},
        {"POST", "/public/device/info/get", ""},
        {"POST", "/private/device/status/get", ""},
        {"GET", "/device/info/get", ""},
        {"OPTIONS", "/device/info/get", ""},
        {"POST", "/device/info/get", "evil.example"},
        {"POST", "/device/info/get", "evil.example:25430"},
        {"POST", "/device/info/get", "127.0.0.2:25430"},
        {"POST", "/device/info/get", "localhost.evil.example"},
        {"POST", "/device/info/get", "LOCALHOST:25431"},
    };
    for (const auto& c : cases) {
        const HTTPAnswer answer = VESKHTTPService::instance()->answer(c.method, c.path, "", c.host);
        EXPECT_EQ(answer.httpStatus, 404) << c.method << " " << c.path << " " << c.host;
        EXPECT_EQ(answer.body, notFound) << c.method << " " << c.path << " " << c.host;
    }
    for (const char* host : {"127.0.0.1", "127.0.0.1:25430", "localhost", "localhost:25430", "LOCALHOST",
                             "LocalHost:25430"}) {
        EXPECT_EQ(VESKHTTPService::instance()->answer("POST", "/device/status/get", "", host).httpStatus, 200)
            << host;
    }
}

TEST_F(HttpDeviceRoutes, ARequestIsLoggedAsReceivedHandledAndAnswered)
{
    m_log.take();
    // The CRLF in the body splits the logged body across two lines.
    post("/public/pairing/stop", "line one\r\nline two");
    const std::vector<std::string> lines = rigs::plainLogLines(m_log.take());
    std::vector<std::string> bodies;
    for (const std::string& line : lines) {
        const auto body = rigs::afterPrefix(line, "vesk_http_service.cpp");
        // Lines without the service's prefix, such as the second body line, get a leading '|' so
        // the comparison shows where they fall.
        bodies.push_back(body ? *body : "|" + line);
    }
    // Each logged block is framed by two separator lines of 54 '#'.
    const std::string hashes(54, '#');
    // Three blocks in order: received with path and body, processed with path only, and sending
    // with path and answer body.
    const std::vector<std::string> expected{
        "[Info] HTTP service received following request: ",
        hashes,
        "Path: /public/pairing/stop",
        "Body: line one",
        "|line two",
        hashes,
        "[Success] HTTP service processed following request: ",
        hashes,
        "Path: /public/pairing/stop",
        hashes,
        "[Info] HTTP service sending following response: ",
        hashes,
        "Path: /public/pairing/stop",
        "Body: {\n    \"status\": 1\n}",
        hashes,
    };
    EXPECT_EQ(bodies, expected);
}

} // namespace
