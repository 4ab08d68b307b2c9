/*
 * Tests the charging-point config, information and status routes and the measurement route through
 * a rigs::HttpStation. The station supplies the service, a device manager, a file directory and a
 * bench with a simulated board. Tests configure points by posting lists to
 * /private/evse/config/set, set board states on the bench, and call advanceUntil until the manager
 * shows the board's data. They then compare the answers, evse.conf and the log lines each reply
 * carries. The last test posts sets and gets from two threads at once to check that every get
 * answer describes a whole list.
 */
#include "rigs/http_station.h"
#include "rigs/stdout_capture.h"

#include "http/vesk_http_service.h"
#include "log/log.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

// The charging points' routes and the measurement route, answered in-process
// by a station whose points sit on a simulated bus.
namespace {

using nlohmann::json;
namespace board = rigs::board;

// One configuration entry as an installer app sends it.
json entry(unsigned id, unsigned priority = 0)
{
    // Only id and priority vary between calls, so a test changes one key on a copy and sees that
    // key alone differ.
    return json{{"id", id},
                {"charging_mode_default", 3},
                {"charging_mode", 2},
                {"charging_current_max_custom", 20},
                {"charging_current_default", 10},
                {"led_zone_index", 1},
                {"priority", priority},
                {"outlet_type", 1}};
}

class HttpEvseRoutes : public testing::Test {
protected:
    json configGet() { return station.post("/private/evse/config/get").body; }

    // The configured points' board ids, in list order.
    std::vector<unsigned> pointIds()
    {
        std::vector<unsigned> ids;
        // get<unsigned> throws if an id is not an unsigned number, so a malformed item also fails
        // the test.
        const json items = configGet()["data"]["evse"];
        for (const json& item : items) {
            ids.push_back(item["id"].get<unsigned>());
        }
        return ids;
    }

    void configure(const json& evse)
    {
        // postArgs wraps the given object under "args", the same shape the raw bodies in the
        // refused-set test spell out by hand.
        const rigs::HttpReply reply = station.postArgs("/private/evse/config/set", json{{"evse", evse}});
        ASSERT_EQ(reply.status(), 1u) << reply.logText();
    }

    void setBreakers(unsigned charger, unsigned main)
    {
        vesk::DeviceInternalSet set;
        // Copies the current device information so that only the breakers and the phase count
        // change. The phase count is fixed at 3.
        set.info = station.device.deviceGet().info;
        set.configInternal.chargerCBCurrentMax = charger;
        set.configInternal.mainCBCurrentMax = main;
        set.configInternal.inputPhaseCount = 3u;
        ASSERT_EQ(station.device.deviceInternalSet(set), stl::ErrorE::Ok);
    }

    rigs::HttpStation station;
};

TEST_F(HttpEvseRoutes, WithoutChargingPointsEveryGetAnswersEmptyListsWhateverTheBody)
{
    // All three gets ignore their body and answer the same empty list, byte for byte.
    for (const char* path : {"/public/evse/status/get", "/private/evse/info/get", "/private/evse/config/get"}) {
        for (const char* body : {"", "not json", "{\"args\": 5}"}) {
            const rigs::HttpReply reply = station.post(path, body);
            EXPECT_EQ(reply.httpStatus, 200) << path;
            EXPECT_EQ(reply.text, "{\n    \"data\": {\n        \"evse\": []\n    },\n    \"status\": 1\n}") << path;
        }
    }
    const rigs::HttpReply measurement = station.post("/device/measurement/get", "garbage");
    EXPECT_EQ(measurement.body, json::parse(R"({"data": {"energymeter": [], "evse": []}, "status": 1})"));
    // With no points, the measurement route writes no per-point log line.
    EXPECT_FALSE(measurement.logged("HTTP service: Sending EVSE"));
    // There is no public path to the information.
    EXPECT_EQ(station.post("/public/evse/info/get").httpStatus, 404);
}

TEST_F(HttpEvseRoutes, ASetReplacesTheListByPositionConvertsNumbersAndIsStored)
{
    json first = entry(1, 2);
    first["charging_mode"] = 3.7;
    first["led_zone_index"] = true;
    first["token"] = "ignored";
    first["something"] = "else";
    json second = entry(7);
    second["charging_current_default"] = -1;
    // The values of first and second exercise conversion: 3.7 becomes 3, true becomes 1, and -1
    // becomes 4294967295 as an unsigned 32-bit value. The keys token and something are dropped.
    configure(json::array({first, second}));

    const json items = configGet()["data"]["evse"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], json::parse(R"({"id": 1, "charging_mode_default": 3, "charging_mode": 3,
        "charging_current_max_custom": 20, "charging_current_default": 10, "led_zone_index": 1,
        "priority": 2, "outlet_type": 1, "token": ""})"));
    EXPECT_EQ(items[1]["id"], 7);
    EXPECT_EQ(items[1]["charging_current_default"], 4294967295u);

    const json stored = station.file("evse.conf")["evse"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["charging_mode"], 3);
    EXPECT_EQ(stored[0]["led_zone_index"], 1);
    // The file stores a running internal id, which is 1 for the second item.
    EXPECT_EQ(stored[1]["internal_id"], 1);

    // The fields without a key take their defaults on every set.
    const vesk::EVSEInternalGetList internals = station.device.evseManager().evseInternalGet();
    // enable, grid type, EV communication and last session start have no key in an entry, so each
    // set gives them these values.
    for (const vesk::EVSEInternalGet& point : internals) {
        EXPECT_EQ(point.configInternal.gridType.get(), vesk::hardware::evse::GridTNS);
        EXPECT_EQ(point.configInternal.evCommunication.get(), vesk::hardware::evse::NoChange);
        EXPECT_TRUE(point.configInternal.enable.get());
        EXPECT_EQ(point.configInternal.lastSessionStart.get(), 0);
    }
}

TEST_F(HttpEvseRoutes, ShrinkingWithoutARunningBusCompletesAndAnEmptyListRemovesEveryPoint)
{
    configure(json::array({entry(1), entry(2), entry(3)}));
    // The bus worker does not run: the third point leaves at once.
    configure(json::array({entry(2, 5), entry(1)}));
    // The new list order is kept as sent, 2 then 1, with the new priority on point 2.
    EXPECT_EQ(pointIds(), (std::vector<unsigned>{2, 1}));
    EXPECT_EQ(configGet()["data"]["evse"][0]["priority"], 5);

    configure(json::array());
    EXPECT_TRUE(pointIds().empty());
    // An empty list removes every point and is saved as an empty array.
    EXPECT_EQ(station.file("evse.conf")["evse"], json::array());
}

TEST_F(HttpEvseRoutes, ARefusedSetChangesNothing)
{
    configure(json::array({entry(1), entry(2)}));
    const std::string stored = station.dir.read("evse.conf");

    // Each variant breaks one key of a valid entry: a missing key, a text id, a null mode, or a
    // priority far too large for an unsigned value.
    json noPriority = entry(3);
    noPriority.erase("priority");
    json textId = entry(3);
    textId["id"] = "2";
    json nullMode = entry(3);
    nullMode["charging_mode"] = nullptr;
    json hugeFraction = entry(3);
    hugeFraction["priority"] = 1e30;
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "{\"args\": 5}",
        // Without its list a set would empty the station: refused.
        "{}",
        "{\"args\": null}",
        "{\"args\": {}}",
        "{\"args\": {\"evse\": null}}",
        "{\"args\": {\"evse\": {}}}",
        "{\"args\": {\"evse\": \"x\"}}",
        "{\"args\": {\"evse\": {\"id\": 1}}}",
        json{{"args", {{"evse", json::array({entry(3), 5})}}}}.dump(),
        json{{"args", {{"evse", json::array({entry(3), noPriority})}}}}.dump(),
        json{{"args", {{"evse", json::array({textId})}}}}.dump(),
        json{{"args", {{"evse", json::array({entry(3), nullMode})}}}}.dump(),
        json{{"args", {{"evse", json::array({hugeFraction})}}}}.dump(),
    };
    // Every refused body gets HTTP 200 with status 9 and an exception in the log. "Setting EVSE
    // private config" is never logged, so the refusal comes before any point is set.
    for (const std::string& body : cases) {
        const rigs::HttpReply reply = station.post("/private/evse/config/set", body);
        EXPECT_EQ(reply.httpStatus, 200) << body;
        EXPECT_EQ(reply.body, json::parse(R"({"status": 9})")) << body;
        EXPECT_TRUE(reply.logged("Exception caught on line ")) << body;
        EXPECT_FALSE(reply.logged("Setting EVSE private config")) << body;
    }
    EXPECT_EQ(pointIds(), (std::vector<unsigned>{1, 2}));
    // The saved file stays byte-identical to its content after the last good set.
    EXPECT_EQ(station.dir.read("evse.conf"), stored);
}

TEST_F(HttpEvseRoutes, AFailedSaveAnswersThreeWithTheCodeAndChangesNothing)
{
    configure(json::array({entry(1)}));
    // A directory in place of the file: nothing can be written there.
    std::filesystem::remove(station.dir.file("evse.conf"));
    std::filesystem::create_directory(station.dir.file("evse.conf"));
    const rigs::HttpReply reply = station.postArgs("/private/evse/config/set", json{{"evse", {entry(4)}}});
    EXPECT_EQ(reply.body, json::parse(R"({"status": 3})"));
    // line returns an empty string when no log line matches, so NE "" means some line contains "]
    // 3".
    EXPECT_NE(reply.line("] 3"), "");
    EXPECT_EQ(pointIds(), (std::vector<unsigned>{1}));
}

TEST_F(HttpEvseRoutes, InformationBoundsTheBoardsRangeByBothBreakers)
{
    configure(json::array({entry(1)}));
    // Waits until the board has reported its own maximum of 32 A, the bound the cases below rely
    // on.
    ASSERT_TRUE(station.advanceUntil([&] {
        const auto points = station.device.evseManager().evseGet();
        return !points.empty() && points[0].info.chargingCurrentMax.get() == 32u;
    }));

    const struct {
        unsigned charger, main, max, min;
    } cases[] = {{16, 25, 16, 6}, {40, 25, 25, 6}, {63, 63, 32, 6}, {4, 25, 4, 4}};
    for (const auto& c : cases) {
        setBreakers(c.charger, c.main);
        const rigs::HttpReply reply = station.post("/private/evse/info/get");
        ASSERT_EQ(reply.status(), 1u);
        const json& item = reply.body["data"]["evse"][0];
        EXPECT_EQ(item["charging_current_max"], c.max) << c.charger << "/" << c.main;
        EXPECT_EQ(item["charging_current_min"], c.min) << c.charger << "/" << c.main;
    }
    const json item = station.post("/private/evse/info/get").body["data"]["evse"][0];
    // A board with basic current measurement, in the order the point lists them.
    EXPECT_EQ(item["features"], json::parse(R"(["current_measurement", "energy_measurement",
        "line_frequency_measurement", "socket_state", "temperature_measurement", "voltage_measurement"])"));
    EXPECT_TRUE(item["charging_mode_list"].is_array());
    for (const json& mode : item["charging_mode_list"]) {
        EXPECT_TRUE(mode.is_number_unsigned());
    }
}

TEST_F(HttpEvseRoutes, StatusAndMeasurementsShowWhatTheBoardReports)
{
    board::ControlStep step = rigs::boardState(board::vehicleState::WantsToCharge, board::chargingState::NotCharging,
                                               4200);
    step.voltageV = {230.25, 230.0, 229.75};
    step.currentA = {16.1, 0.0, 0.0};
    // The board state is set for point 1 before that point is configured, so its first readings
    // already carry these values.
    station.bench.sim.setControlState(1, step);
    configure(json::array({entry(1)}));
    ASSERT_TRUE(station.advanceUntil([&] {
        const auto points = station.device.evseManager().evseGet();
        return !points.empty() && points[0].measurement.get().voltage[0] > 230.0f
               && points[0].status.vehicleState.get() == vesk::hardware::evse::EVSEVehicleStateE::WantsToCharge;
    }));
    // Stopping the bus freezes the readings, so the answers below cannot change between checks.
    station.bench.stopBus();

    const json status = station.post("/public/evse/status/get").body["data"]["evse"];
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["vehicle_state"], 3);
    EXPECT_EQ(status[0]["connection_status"], 2);
    EXPECT_EQ(status[0]["charging_state"], 1);
    EXPECT_EQ(status[0]["token"], "");
    EXPECT_TRUE(status[0]["warning_list"].is_array());
    EXPECT_TRUE(status[0]["error_list"].is_array());

    // A meter that never delivered a reading is listed with zeros.
    vesk::EnergymeterSet meter;
    meter.config.manufacturer = stl::driver::energymeter::ManufacturerE::Eastron;
    meter.config.model = stl::driver::energymeter::ModelE::SDM630;
    meter.config.usage = stl::driver::energymeter::UsageE::EVSEMonitor;
    meter.config.communication = stl::driver::energymeter::ConnectionTypeE::EVSE;
    meter.config.enable = false;
    // captureStdout keeps the manager's console output out of the test's own.
    rigs::captureStdout([&] { station.device.energyMeterManager().set({meter}); });

    const rigs::HttpReply reply = station.post("/device/measurement/get");
    ASSERT_EQ(reply.status(), 1u);
    const json& point = reply.body["data"]["evse"][0];
    EXPECT_EQ(point["id"], 1);
    EXPECT_EQ(point["voltage"], json::parse("[230.25, 230.0, 229.75]"));
    // Single precision as it is: 16.1 does not survive the trip exactly.
    EXPECT_EQ(reply.text.find("16.100000381469727") != std::string::npos, true) << reply.text;
    EXPECT_EQ(point["token"], "");
    // Twelve keys in all; the loop checks eight of them by name.
    EXPECT_EQ(point.size(), 12u);
    for (const char* key : {"ambient_temperature", "charger_temperature", "external_current", "line_frequency",
                            "overall_energy", "session_energy", "last_session_start", "last_session_end"}) {
        EXPECT_TRUE(point.contains(key)) << key;
    }
    // The disabled meter, which never delivered a reading, is listed with id 0 and every value
    // zero.
    EXPECT_EQ(reply.body["data"]["energymeter"], json::parse(R"([{"active_power": 0.0, "current": [0.0, 0.0, 0.0],
        "id": 0, "line_frequency": [0.0, 0.0, 0.0], "power_factor": [0.0, 0.0, 0.0], "total_active_power": 0.0,
        "voltage": [0.0, 0.0, 0.0]}])"));
    // The log writes the three phases at six decimals, joined by 'x'.
    EXPECT_NE(reply.line("HTTP service: Sending EVSE 1 measured voltage: { 230.250000x230.000000x229.750000 }"), "");
    EXPECT_NE(reply.line("HTTP service: Sending EVSE 1 measured current: { 16.100000x0.000000x0.000000 }"), "");
}

TEST_F(HttpEvseRoutes, GetsPairEachPointsTwoSnapshotsWhileSetsChangeTheirNumber)
{
    // Quiet: both threads answer at once, and the log is not what is looked at.
    const logging::LvlE level = logging::log.maxLevel();
    logging::log.setMaxLevel(static_cast<logging::LvlE>(7));
    vesk::http::VESKHTTPService& service = *vesk::http::VESKHTTPService::instance();
    const std::string one = json{{"args", {{"evse", {entry(1)}}}}}.dump();
    const std::string three = json{{"args", {{"evse", {entry(1), entry(2), entry(3)}}}}}.dump();

    std::atomic<bool> done{false};
    std::atomic<int> failedSets{0};
    std::thread setter([&] {
        for (int i = 0; i < 60; ++i) {
            // The setter alternates lists, starting with three points on even i and one point on
            // odd i, sixty sets in all.
            if (service.answer("POST", "/private/evse/config/set", i % 2 == 0 ? three : one).body
                != "{\n    \"status\": 1\n}") {
                ++failedSets;
            }
        }
        done = true;
    });
    std::vector<std::string> bad;
    while (!done) {
        for (const char* path : {"/private/evse/info/get", "/private/evse/config/get", "/device/measurement/get"}) {
            const json reply = json::parse(service.answer("POST", path, "").body);
            const json& points = reply["data"]["evse"];
            // None before the first set; never a list of another length.
            bool whole = reply["status"] == 1 && (points.size() <= 1 || points.size() == 3);
            for (const json& point : points) {
                // Each point must keep at least four keys and, if it has an id, a numeric one.
                whole = whole && point.size() >= 4 && (!point.contains("id") || point["id"].is_number());
            }
            // Keeps at most five bad answers so the failure message stays short.
            if (!whole && bad.size() < 5) {
                bad.push_back(reply.dump());
            }
        }
    }
    setter.join();
    logging::log.setMaxLevel(level);
    EXPECT_EQ(failedSets, 0);
    // gtest builds the message after << only when the check fails, so front() runs only when bad
    // has an entry.
    EXPECT_TRUE(bad.empty()) << bad.front();
}

} // namespace
