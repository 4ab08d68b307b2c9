/*
 * Exercises the charging-point manager on a bench whose RS485 bus has no running worker. It covers
 * loading and saving the point configuration file with its backup, applying point lists, adding,
 * editing and removing timers, timer windows evaluated by `workerPass`, phase counts that rewrite
 * the charging modes, grid-monitor reports steering the current limiter, authorization with no
 * ready point, and observer registration. The tests reach the file as "./evse.conf", the same file
 * that `dir` writes and reads by its bare name. Saves are made to fail by putting a directory
 * where the file belongs. Raised events are read back through the bench's recording observer.
 */
#include "vesk/vesk_evse_manager.h"

#include "log/log.h"
#include "parsers/json.h"
#include "rigs/energymeter_bench.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The manager on a bus whose worker does not run: configuration, timers and
// the operations that need no board to answer. (Points are attached to the
// bus, and a detach completes at once.)
namespace {

using stl::ErrorE;
using vesk::EVSEEventE;
using Mins = stl::time::Mins;

// Captured log text without its colour sequences, one line after another.
std::string plain(const std::string& captured)
{
    // Adds a newline after every line, so a search can match a whole line, including its end.
    std::string text;
    for (const std::string& line : rigs::plainLogLines(captured)) {
        text += line + "\n";
    }
    return text;
}

nlohmann::json readJson(const std::string& path)
{
    nlohmann::json json;
    // Uses `EXPECT` rather than `ASSERT`, so a failed load still returns an empty JSON value and
    // the test goes on.
    EXPECT_EQ(stl::parser::JSON_load(path, json), stl::parser::JSONError::Ok) << path;
    return json;
}

std::string evseItem(std::uint32_t id, const std::string& omit = "", std::uint32_t priority = 0)
{
    nlohmann::json item = {{"charging_current_default", 16},    {"charging_current_max_custom", 32},
                           {"charging_mode", 3},                {"charging_mode_default", 3},
                           {"id", id},                          {"led_zone_index", 1},
                           {"outlet_type", 1},                  {"priority", priority},
                           {"internal_id", 5}};
    item.erase(omit);
    return item.dump();
}

std::string timerItem(std::uint32_t id, bool enable = true, const std::string& omit = "")
{
    nlohmann::json item = {{"start_time", 480}, {"stop_time", 1020}, {"day_of_week", {0, 1, 2}},
                           {"enable", enable},  {"internal_id", id}};
    item.erase(omit);
    return item.dump();
}

// Joins the items with commas under the file's three top-level keys, with a maximum point count of
// 8.
std::string conf(const std::vector<std::string>& evses, const std::vector<std::string>& timers)
{
    auto join = [](const std::vector<std::string>& items) {
        std::string text;
        for (const std::string& item : items) {
            text += (text.empty() ? "" : ",") + item;
        }
        return text;
    };
    return "{\"auth_timer\":[" + join(timers) + "],\"evse\":[" + join(evses) + "],\"evse_max_count\":8}";
}

class EvseManagerTest : public testing::Test {
protected:
    void TearDown() override { logging::log.setMaxLevel(logging::LvlE::Info); }

    std::vector<EVSEEventE> events() const { return bench.observer.recorder.kinds(); }
    void clearEvents() { bench.observer.recorder.clear(); }

    rigs::TempDir dir{true};
    stl::driver::board::RS485 bus;
    // Members are built in declaration order, so `bus` exists before the bench takes it, and
    // `manager` refers into the bench.
    rigs::EvseManagerBench bench{bus};
    vesk::EVSEManager& manager = bench.manager;
};

TEST_F(EvseManagerTest, AMissingFileIsWrittenWithDefaultsAndLoadsEmpty)
{
    // A missing file is no error: defaults are written and an empty list is loaded.
    EXPECT_EQ(manager.configLoad(), ErrorE::Ok);
    const nlohmann::json json = readJson("./evse.conf");
    EXPECT_EQ(json, nlohmann::json::parse(R"({"auth_timer":[],"evse":[],"evse_max_count":8})"));
    EXPECT_TRUE(manager.evseGet().empty());
    EXPECT_EQ(manager.maxCount(), 8u);
    // Written once the manager exists: its start in the ring file.
    const std::vector<rigs::RingRecord> ring = rigs::ringRecords();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.front().kind, "SYSTEM_UP");
}

TEST_F(EvseManagerTest, LoadsPointsAndTimersAndRefusesInvalidFiles)
{
    // The second point has priority 4; timer 0 is enabled and timer 3 is disabled.
    dir.write("evse.conf", conf({evseItem(1), evseItem(2, "", 4)}, {timerItem(0), timerItem(3, false)}));
    ASSERT_EQ(manager.configLoad(), ErrorE::Ok);
    const vesk::EVSEInternalGetList points = manager.evseInternalGet();
    ASSERT_EQ(points.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const vesk::EVSEInternalConfig& config = points[i].configInternal;
        EXPECT_EQ(config.id.get(), i + 1);
        EXPECT_EQ(config.internalId.get(), i) << "the position, whatever the file said";
        EXPECT_EQ(config.lastSessionStart.get(), 0);
        EXPECT_EQ(config.chargingCurrentMaxCustom.get(), 32u);
    }
    EXPECT_EQ(points[1].configInternal.priority.get(), 4u);
    const vesk::EVSEManager::AuthTimerListT timers = manager.timerGet();
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[1].id.get(), 3u);
    EXPECT_FALSE(timers[1].enable.get());
    // Timer 0 keeps its window of minutes 480 to 1020 on days 0, 1 and 2.
    EXPECT_EQ(timers[0].interval.get(), stl::timer::TimeInterval(Mins(480), Mins(1020), {0, 1, 2}));

    struct Bad {
        const char* name;
        std::string text;
    };
    // Each text fails as a whole: one bad field, a wrong type or a non-object root.
    const std::vector<Bad> bad = {
        {"point without priority", conf({evseItem(1), evseItem(2, "priority")}, {})},
        {"timer without enable", conf({evseItem(1)}, {timerItem(0, true, "enable")})},
        {"fractional id", conf({R"({"charging_current_default":16,"charging_current_max_custom":32,"charging_mode":3,)"
                                R"("charging_mode_default":3,"id":1.5,"led_zone_index":1,"outlet_type":1,"priority":0,)"
                                R"("internal_id":0})"},
                               {})},
        {"evse not an array", R"({"auth_timer":[],"evse":{},"evse_max_count":8})"},
        {"root not an object", R"([1,2,3])"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        dir.write("evse.conf", b.text);
        ErrorE result = ErrorE::Ok;
        const std::string captured = rigs::captureStdout([&] { result = manager.configLoad(); });
        EXPECT_EQ(result, ErrorE::InvalidConfig);
        EXPECT_NE(plain(captured).find("[Exception] Config \"./evse.conf\" is not valid. Exception occured: "),
                  std::string::npos);
        // The two points loaded above are still there, so a refused file applies nothing.
        EXPECT_EQ(manager.evseGet().size(), 2u) << "nothing applied";
    }
}

TEST_F(EvseManagerTest, AMissingFileComesBackFromItsBackupAndAnUnreadableOneIsAReadError)
{
    // Only the backup exists, and the load falls back to it.
    dir.write("evse.conf.backup", conf({evseItem(7)}, {timerItem(0)}));
    ASSERT_EQ(manager.configLoad(), ErrorE::Ok);
    ASSERT_EQ(manager.evseInternalGet().size(), 1u);
    EXPECT_EQ(manager.evseInternalGet()[0].configInternal.id.get(), 7u);
    EXPECT_EQ(manager.timerGet().size(), 1u);
    EXPECT_EQ(readJson("./evse.conf")["evse"].size(), 1u) << "the apply saved the settings again";

    dir.write("evse.conf", "{ not json");
    dir.write("evse.conf.backup", "neither");
    // When neither the file nor its backup parses, the load reports `ReadError` and keeps the
    // configuration it had.
    EXPECT_EQ(manager.configLoad(), ErrorE::ReadError);
    EXPECT_EQ(manager.evseGet().size(), 1u);
}

TEST_F(EvseManagerTest, ApplyingRenumbersTakesMeterPulsesAndSavesWhatItApplied)
{
    // A pulse meter counted by board 2, one of another usage for board 1.
    vesk::EnergymeterConfig pulses = rigs::meterConfig(2, 4, 4, 1);
    // Point 2 takes its pulses per kWh from the meter tied to it. Point 1 gets 0 even though a
    // meter names it, because that meter has another usage value; the 77 in the request is
    // dropped.
    pulses.evseIid = 2u;
    pulses.pulsesPerKwh = 1000u;
    vesk::EnergymeterConfig grid = rigs::meterConfig(2, 4, 4, 2);
    grid.evseIid = 1u;
    grid.pulsesPerKwh = 500u;
    ASSERT_EQ(bench.meters.set({vesk::EnergymeterSet{grid}, vesk::EnergymeterSet{pulses}}), ErrorE::Ok);

    vesk::EVSEInternalSetList list = rigs::evseEntries({1, 2, 3});
    list[0].configInternal.pulsesPerKwh = 77u; // whatever the request says
    list[2].configInternal.internalId = 9u;
    list[1].configInternal.lastSessionStart = stl::Int64T(1700000000000);
    ASSERT_EQ(manager.evseInternalSet(list), ErrorE::Ok);

    const vesk::EVSEInternalGetList points = manager.evseInternalGet();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].configInternal.pulsesPerKwh.get(), 0u);
    EXPECT_EQ(points[1].configInternal.pulsesPerKwh.get(), 1000u);
    EXPECT_EQ(points[2].configInternal.pulsesPerKwh.get(), 0u);
    // The requested internal id 9 is replaced by the position, 2.
    EXPECT_EQ(points[2].configInternal.internalId.get(), 2u);

    const nlohmann::json saved = readJson("./evse.conf");
    ASSERT_EQ(saved["evse"].size(), 3u);
    EXPECT_EQ(saved["evse"][1]["last_session_start"], 1700000000000);
    EXPECT_EQ(saved["evse"][2]["internal_id"], 2);
    EXPECT_EQ(saved["evse"][0].size(), 11u);
    // Pulses per kWh are never written to the file; each apply takes them from the meters.
    EXPECT_FALSE(saved["evse"][0].contains("pulses_per_kwh"));

    // A second manager reads back the same configuration.
    rigs::EvseManagerBench again{bus};
    // A second bench on the same bus reads the file the first one saved.
    ASSERT_EQ(again.manager.configLoad(), ErrorE::Ok);
    const vesk::EVSEInternalGetList loaded = again.manager.evseInternalGet();
    ASSERT_EQ(loaded.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded[i].configInternal.id.get(), points[i].configInternal.id.get());
        EXPECT_EQ(loaded[i].configInternal.lastSessionStart.get(), points[i].configInternal.lastSessionStart.get());
        EXPECT_EQ(loaded[i].configInternal.chargingMode.get(), points[i].configInternal.chargingMode.get());
    }
}

TEST_F(EvseManagerTest, AConfigurationLeavesAPointsSessionTimesAlone)
{
    vesk::EVSEInternalSetList list = rigs::evseEntries({1});
    list[0].configInternal.lastSessionStart = stl::Int64T(1700000000000);
    list[0].configInternal.lastSessionEnd = stl::Int64T(1700000100000);
    ASSERT_EQ(manager.evseInternalSet(list), ErrorE::Ok);

    // Whether built afresh (as the local API does) or read before the point's
    // last session began, a configuration carries session times of its own.
    for (const stl::Int64T stale : {stl::Int64T(0), stl::Int64T(1600000000000)}) {
        vesk::EVSEInternalSetList again = rigs::evseEntries({1});
        again[0].configInternal.priority = 4u;
        again[0].configInternal.lastSessionStart = stale;
        again[0].configInternal.lastSessionEnd = stale;
        ASSERT_EQ(manager.evseInternalSet(again), ErrorE::Ok);
        const vesk::EVSEInternalConfig config = manager.evseInternalGet()[0].configInternal;
        EXPECT_EQ(config.priority.get(), 4u);
        EXPECT_EQ(config.lastSessionStart.get(), 1700000000000);
        EXPECT_EQ(config.lastSessionEnd.get(), 1700000100000);
        EXPECT_EQ(readJson("./evse.conf")["evse"][0]["last_session_start"], 1700000000000);
    }
}

TEST_F(EvseManagerTest, ShrinkingKeepsTheFirstPointsAndRaisesOneTimerEventPerPoint)
{
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2, 3})), ErrorE::Ok);
    // With no timer defined, the first apply raises `TimerDisabled` once for each of the three
    // points.
    EXPECT_EQ(events(), std::vector<EVSEEventE>(3, EVSEEventE::TimerDisabled));

    // An open timer window marks the points' status; a kept point keeps it.
    std::uint32_t id = 0;
    // Minutes 0 to 1439 on all seven days cover any time, so the next pass finds the window open.
    ASSERT_EQ(manager.addTimer(Mins(0), Mins(1439), {0, 1, 2, 3, 4, 5, 6}, id), ErrorE::Ok);
    manager.workerPass(stl::time::DateTime::fromLocal(2024, 3, 6, 12, 0));
    for (const vesk::EVSEGet& point : manager.evseGet()) {
        EXPECT_EQ(point.status.timerId.get(), id);
    }

    clearEvents();
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1})), ErrorE::Ok);
    // The single kept point gets one `TimerEnabled`, since a timer now exists.
    EXPECT_EQ(events(), std::vector<EVSEEventE>(1, EVSEEventE::TimerEnabled));
    ASSERT_EQ(manager.evseGet().size(), 1u);
    const nlohmann::json saved = readJson("./evse.conf");
    ASSERT_EQ(saved["evse"].size(), 1u);
    EXPECT_EQ(saved["evse"][0]["internal_id"], 0);

    // Point 1 keeps its status; the added point 4 starts with no timer id.
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 4})), ErrorE::Ok);
    const vesk::EVSEGetList now = manager.evseGet();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].status.timerId.get(), id) << "the first point is the same device";
    EXPECT_EQ(now[1].status.timerId.get(), 0u) << "the new one starts afresh";

    // An empty list is accepted and removes every point.
    ASSERT_EQ(manager.evseInternalSet({}), ErrorE::Ok);
    EXPECT_TRUE(manager.evseGet().empty());
}

TEST_F(EvseManagerTest, AnApplyWithoutABusIsRefused)
{
    rigs::TempDir other{true};
    vesk::RFIDManager rfid{"./rfid.conf"};
    vesk::EnergymeterManager meters{"./energymeter.conf"};
    // This manager is built without a bus, so applying points is refused and nothing is kept.
    vesk::EVSEManager lone{"./evse.conf", rfid, meters};
    EXPECT_EQ(lone.evseInternalSet(rigs::evseEntries({1})), ErrorE::InvalidState);
    EXPECT_TRUE(lone.evseGet().empty());
}

TEST_F(EvseManagerTest, TimerIdsAreTheSmallestFreeAndEveryChangeIsSaved)
{
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    std::uint32_t id = 99;
    // Ids are handed out as 0, 1, 2, 3; the freed ids 2 and then 0 are the first to be taken
    // again.
    for (std::uint32_t expected : {0u, 1u, 2u, 3u}) {
        ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, id), ErrorE::Ok);
        EXPECT_EQ(id, expected);
    }
    ASSERT_EQ(manager.removeTimer(2), ErrorE::Ok);
    ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, id), ErrorE::Ok);
    EXPECT_EQ(id, 2u) << "a removed id is taken again";
    ASSERT_EQ(manager.removeTimer(0), ErrorE::Ok);
    ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, id), ErrorE::Ok);
    EXPECT_EQ(id, 0u);

    // Edits and removals reach the file too.
    ASSERT_EQ(manager.editTimer(3, Mins(600), Mins(700), {5, 6}, false), ErrorE::Ok);
    ASSERT_EQ(manager.removeTimer(1), ErrorE::Ok);
    const nlohmann::json saved = readJson("./evse.conf");
    ASSERT_EQ(saved["auth_timer"].size(), 3u);
    bool found = false;
    for (const nlohmann::json& timer : saved["auth_timer"]) {
        EXPECT_NE(timer["internal_id"], 1);
        if (timer["internal_id"] == 3) {
            found = true;
            EXPECT_EQ(timer["start_time"], 600);
            EXPECT_EQ(timer["stop_time"], 700);
            EXPECT_EQ(timer["day_of_week"], nlohmann::json::parse("[5,6]"));
            EXPECT_EQ(timer["enable"], false);
        }
    }
    EXPECT_TRUE(found);

    // Edit and remove report `NotFound` for an unknown id, and `getTimer` returns false.
    EXPECT_EQ(manager.editTimer(42, Mins(1), Mins(2), {}, true), ErrorE::NotFound);
    EXPECT_EQ(manager.removeTimer(42), ErrorE::NotFound);
    vesk::AuthTimer timer;
    EXPECT_FALSE(manager.getTimer(42, timer));
    ASSERT_TRUE(manager.getTimer(3, timer));
    EXPECT_EQ(timer.interval.get().dayOfWeek(), (std::vector<stl::UInt32T>{5, 6}));
}

TEST_F(EvseManagerTest, ChangesThatCannotBeSavedChangeNothing)
{
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(manager.addTimer(Mins(480), Mins(540), {2}, first), ErrorE::Ok);
    ASSERT_EQ(manager.addTimer(Mins(600), Mins(660), {3}, second), ErrorE::Ok);
    // A directory where the file belongs: no save can put it in place.
    std::filesystem::remove("./evse.conf");
    std::filesystem::create_directory("./evse.conf");

    // Every timer as it stands, and the points' ids and priorities.
    const auto timers = [&] {
        std::vector<std::string> text;
        for (const vesk::AuthTimer& timer : manager.timerGet()) {
            const stl::timer::TimeInterval& window = timer.interval.get();
            text.push_back(std::to_string(timer.id.get()) + " " + std::to_string(timer.enable.get()) + " "
                           + std::to_string(stl::time::Mins(window.startTime()).value()) + "-"
                           + std::to_string(stl::time::Mins(window.stopTime()).value()) + " "
                           + std::to_string(window.dayOfWeek().size()));
        }
        return text;
    };
    const auto points = [&] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> text;
        for (const vesk::EVSEInternalGet& point : manager.evseInternalGet()) {
            text.emplace_back(point.configInternal.id.get(), point.configInternal.priority.get());
        }
        return text;
    };
    const std::vector<std::string> timersBefore = timers();
    const auto pointsBefore = points();

    const struct {
        const char* name;
        std::function<ErrorE()> change;
    } cases[] = {
        {"add a timer",
         [&] {
             std::uint32_t id = 7;
             const ErrorE result = manager.addTimer(Mins(60), Mins(120), {1}, id);
             // On refusal the out id is set to the largest 32-bit value rather than left at 7.
             EXPECT_EQ(id, 4294967295u) << "no id for a timer that was not added";
             return result;
         }},
        {"edit a timer", [&] { return manager.editTimer(second, Mins(0), Mins(1439), {0, 1}, false); }},
        {"remove a timer", [&] { return manager.removeTimer(first); }},
        {"remove the other timer too", [&] { return manager.removeTimer(second); }},
        {"fewer points", [&] { return manager.evseInternalSet(rigs::evseEntries({1})); }},
        {"more points", [&] { return manager.evseInternalSet(rigs::evseEntries({1, 2, 3})); }},
        {"other points", [&] { return manager.evseInternalSet({rigs::evseEntry(1, 4), rigs::evseEntry(2, 5)}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearEvents();
        // Each change must answer `WriteError`, leave timers and points as they were and tell no
        // observer.
        rigs::captureStdout([&] { EXPECT_EQ(c.change(), ErrorE::WriteError); });
        EXPECT_EQ(timers(), timersBefore);
        EXPECT_EQ(points(), pointsBefore);
        EXPECT_TRUE(events().empty()) << "nobody was told of a change";
    }
}

TEST_F(EvseManagerTest, TheThirtyThirdTimerIsRefused)
{
    std::uint32_t id = 0;
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, id), ErrorE::Ok);
    }
    // The limit is 32 timers; the refused 33rd leaves both memory and file at 32.
    EXPECT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, id), ErrorE::MaximumItemCountReached);
    EXPECT_EQ(manager.timerGet().size(), 32u);
    EXPECT_EQ(readJson("./evse.conf")["auth_timer"].size(), 32u);
}

TEST_F(EvseManagerTest, TimerChangesTellThePointsAndTheObservers)
{
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    clearEvents();
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, first), ErrorE::Ok);
    ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, second), ErrorE::Ok);
    // Each added enabled timer raised one `TimerEnabled`.
    EXPECT_EQ(events(), (std::vector<EVSEEventE>{EVSEEventE::TimerEnabled, EVSEEventE::TimerEnabled}));

    clearEvents();
    ASSERT_EQ(manager.removeTimer(first), ErrorE::Ok);
    EXPECT_TRUE(events().empty()) << "one timer is left";
    ASSERT_EQ(manager.editTimer(second, Mins(60), Mins(120), {1}, false), ErrorE::Ok);
    // Disabling the only remaining timer raises `TimerDisabled`.
    EXPECT_EQ(events(), std::vector<EVSEEventE>{EVSEEventE::TimerDisabled});
    ASSERT_EQ(manager.editTimer(second, Mins(60), Mins(120), {1}, true), ErrorE::Ok);
    clearEvents();
    ASSERT_EQ(manager.removeTimer(second), ErrorE::Ok);
    EXPECT_EQ(events(), std::vector<EVSEEventE>{EVSEEventE::TimerDisabled});
    EXPECT_EQ(manager.editTimer(second, Mins(60), Mins(120), {1}, true), ErrorE::NotFound);
    // The unknown id raised nothing, so only the removal's event is recorded.
    EXPECT_EQ(events().size(), 1u) << "nothing for an unknown timer";
    // Events for timer changes carry fresh records.
    const rigs::EvseEvent last = bench.observer.recorder.events().back();
    EXPECT_EQ(last.configInternal.id.get(), 0u);
    EXPECT_EQ(last.status.vehicleState.get(), vesk::hardware::evse::EVSEVehicleStateE::NotConnected);
}

TEST_F(EvseManagerTest, TimerUpdateSnapshotsClearTheFlags)
{
    std::uint32_t id = 0;
    ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, id), ErrorE::Ok);
    ASSERT_EQ(manager.addTimer(Mins(60), Mins(120), {1}, id), ErrorE::Ok);
    vesk::EVSEManager::AuthTimerListT first = manager.timerGet();
    ASSERT_EQ(first.size(), 2u);
    // A field set to its default value does not count as updated.
    EXPECT_FALSE(first[0].id.updated()) << "id 0 is the default";
    EXPECT_FALSE(first[0].enable.updated()) << "true is the default";
    EXPECT_TRUE(first[0].interval.updated());
    EXPECT_TRUE(first[1].id.updated());

    // The first snapshot still shows the flags and clears them, so the second shows none, for
    // either timer.
    vesk::EVSEManager::AuthTimerListT update = manager.timerGetUpdate();
    EXPECT_TRUE(update[1].id.updated());
    EXPECT_TRUE(update[1].interval.updated());
    update = manager.timerGetUpdate();
    EXPECT_FALSE(update[1].id.updated());
    EXPECT_FALSE(update[1].interval.updated());
    EXPECT_FALSE(update[0].interval.updated());
}

TEST_F(EvseManagerTest, TimerWindowsSwitchAtTheirEdgesOnly)
{
    logging::log.setMaxLevel(logging::LvlE::Debug);
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    std::uint32_t early = 0;
    std::uint32_t late = 0;
    // Wednesday (2): 8:00-9:00 and 8:30-10:00.
    ASSERT_EQ(manager.addTimer(Mins(480), Mins(540), {2}, early), ErrorE::Ok);
    ASSERT_EQ(manager.addTimer(Mins(510), Mins(600), {2}, late), ErrorE::Ok);
    clearEvents();
    auto at = [](int hour, int minute) { return stl::time::DateTime::fromLocal(2024, 3, 6, hour, minute); };

    manager.workerPass(at(7, 59));
    EXPECT_TRUE(events().empty());
    // At 8:00 the early window opens and each of the two points gets `TimerActive`, logged at
    // Info.
    const std::string enabled = rigs::captureStdout([&] { manager.workerPass(at(8, 0)); });
    EXPECT_EQ(events(), (std::vector<EVSEEventE>{EVSEEventE::TimerActive, EVSEEventE::TimerActive}));
    EXPECT_NE(rigs::lineEndingWith(rigs::plainLogLines(enabled), "ENABLED").find("[Info] TIMER authorization ENABLED"),
              std::string::npos);
    for (const vesk::EVSEGet& point : manager.evseGet()) {
        EXPECT_EQ(point.status.timerId.get(), early);
    }
    // The later timer taking over changes nothing at the points.
    clearEvents();
    // At 8:45 both windows are open and at 9:30 only the late one is, yet the points keep the
    // early id and get no event while some window stays open.
    manager.workerPass(at(8, 45));
    manager.workerPass(at(9, 30));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(manager.evseGet()[0].status.timerId.get(), early);

    // The late window stops at minute 600, which is 10:00, so the stop minute itself is already
    // outside: both points get `TimerInactive` and their timer id returns to 0.
    manager.workerPass(at(10, 0));
    EXPECT_EQ(events(), (std::vector<EVSEEventE>{EVSEEventE::TimerInactive, EVSEEventE::TimerInactive}));
    for (const vesk::EVSEGet& point : manager.evseGet()) {
        EXPECT_EQ(point.status.timerId.get(), 0u);
    }
    // A disabled timer never counts.
    ASSERT_EQ(manager.editTimer(early, Mins(480), Mins(540), {2}, false), ErrorE::Ok);
    ASSERT_EQ(manager.editTimer(late, Mins(510), Mins(600), {2}, false), ErrorE::Ok);
    clearEvents();
    // 8:40 lies inside both windows, but disabled timers raise nothing.
    manager.workerPass(at(8, 40));
    EXPECT_TRUE(events().empty());
}

TEST_F(EvseManagerTest, PhaseCountsOtherThanOneOrThreeCountAsOne)
{
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    manager.setCircuitBreakers(32, 32, 3);
    EXPECT_EQ(manager.phaseCount(), 3u);
    for (const vesk::EVSEInternalGet& point : manager.evseInternalGet()) {
        EXPECT_EQ(point.configInternal.chargingMode.get(), vesk::hardware::evse::EVSEChargingModeE::Mode3F);
    }
    // A count of 2 is taken as 1; the warning is logged and every point switches to the
    // single-phase mode.
    const std::string warned = rigs::captureStdout([&] { manager.setCircuitBreakers(32, 32, 2); });
    EXPECT_EQ(manager.phaseCount(), 1u);
    for (const vesk::EVSEInternalGet& point : manager.evseInternalGet()) {
        EXPECT_EQ(point.configInternal.chargingMode.get(), vesk::hardware::evse::EVSEChargingModeE::Mode1F);
    }
    EXPECT_NE(plain(warned).find("[Warning] Phase count 2 is not 1 or 3, using 1"), std::string::npos);
}

TEST_F(EvseManagerTest, APhaseCountThatChangesTheChargingModesIsSavedAndOneThatDoesNotWritesNothing)
{
    // At start the device configuration comes before the file is loaded:
    // with no points there is nothing to save, and no file is made.
    manager.setCircuitBreakers(32, 32, 1);
    EXPECT_FALSE(std::filesystem::exists("./evse.conf"));

    dir.write("evse.conf", conf({evseItem(1), evseItem(2)}, {timerItem(0)}));
    ASSERT_EQ(manager.configLoad(), ErrorE::Ok);
    manager.setCircuitBreakers(32, 32, 1);
    const nlohmann::json saved = readJson("./evse.conf");
    ASSERT_EQ(saved["evse"].size(), 2u);
    for (const nlohmann::json& point : saved["evse"]) {
        // The single-phase mode is saved as 2, while `charging_mode_default` keeps the 3 from the
        // file.
        EXPECT_EQ(point["charging_mode"], 2);
        EXPECT_EQ(point["charging_mode_default"], 3);
    }
    EXPECT_EQ(saved["auth_timer"].size(), 1u);

    // A second manager loads the modes in force.
    rigs::EvseManagerBench again{bus};
    ASSERT_EQ(again.manager.configLoad(), ErrorE::Ok);
    for (const vesk::EVSEInternalGet& point : again.manager.evseInternalGet()) {
        EXPECT_EQ(point.configInternal.chargingMode.get(), vesk::hardware::evse::EVSEChargingModeE::Mode1F);
    }

    std::filesystem::remove("./evse.conf");
    // The phase count leaves every mode as it was, so nothing is written and the call answers
    // `Ok`.
    EXPECT_EQ(manager.setCircuitBreakers(25, 16, 1), ErrorE::Ok);
    EXPECT_FALSE(std::filesystem::exists("./evse.conf")) << "no mode changed";

    // A save that fails is told, and the modes are in force all the same.
    std::filesystem::create_directory("./evse.conf");
    // The save fails and is reported, but the points already run in the three-phase mode.
    rigs::captureStdout([&] { EXPECT_EQ(manager.setCircuitBreakers(25, 16, 3), ErrorE::WriteError); });
    for (const vesk::EVSEInternalGet& point : manager.evseInternalGet()) {
        EXPECT_EQ(point.configInternal.chargingMode.get(), vesk::hardware::evse::EVSEChargingModeE::Mode3F);
    }
}

// Modes a phase count put in force whose save failed are owed to the disk:
// every later call saves them again, and so does any other save of the file
// that lands, after which a call that changes no mode writes nothing.
TEST_F(EvseManagerTest, ModesWhoseSaveFailedAreSavedByTheNextSaveThatLands)
{
    struct Case {
        const char* what;
        // The save under test; it must write the owed modes whenever the file can be written.
        std::function<ErrorE(vesk::EVSEManager&)> save;
        bool lands; // false: the file still cannot be written at that save
    };
    const auto samePhases = [](vesk::EVSEManager& m) { return m.setCircuitBreakers(25, 16, 1); };
    const auto timer = [](vesk::EVSEManager& m) {
        stl::UInt32T id = 0;
        return m.addTimer(Mins(480), Mins(540), {1}, id);
    };
    const Case cases[] = {
        {"the same phase count again", samePhases, true},
        {"the points set as they stand",
         [](vesk::EVSEManager& m) { return m.evseInternalPatch([](vesk::EVSEInternalSetList&) {}); }, true},
        {"a timer added", timer, true},
        {"a save of the file", [](vesk::EVSEManager& m) { return m.configSave(); }, true},
        {"the same phase count, the file still in the way", samePhases, false},
        {"a timer, the file still in the way", timer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `remove_all` clears the directory that the previous case may have left.
        std::filesystem::remove_all("./evse.conf");
        // A fresh manager per case keeps one case's owed modes from reaching the next.
        rigs::EvseManagerBench row{bus};
        ASSERT_EQ(row.manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
        std::filesystem::remove("./evse.conf");
        std::filesystem::create_directory("./evse.conf");
        ErrorE answered = ErrorE::Ok;
        // The modes change to single phase but cannot be saved, so they are now owed to the disk.
        rigs::captureStdout([&] { answered = row.manager.setCircuitBreakers(25, 16, 1); });
        EXPECT_EQ(answered, ErrorE::WriteError);
        if (c.lands) {
            std::filesystem::remove("./evse.conf");
        }
        rigs::captureStdout([&] { answered = c.save(row.manager); });
        EXPECT_EQ(answered, c.lands ? ErrorE::Ok : ErrorE::WriteError);
        if (!c.lands) {
            std::filesystem::remove("./evse.conf");
            // The failed save left the modes owed, so the same phase count writes them once the
            // file can be placed.
            EXPECT_EQ(row.manager.setCircuitBreakers(25, 16, 1), ErrorE::Ok) << "still owed, saved now";
        }
        const bool written = std::filesystem::is_regular_file("./evse.conf");
        EXPECT_TRUE(written) << "answered Ok, the modes not on disk";
        if (written) {
            const nlohmann::json saved = nlohmann::json::parse(dir.read("evse.conf"));
            EXPECT_EQ(saved["evse"].size(), 2u);
            for (const nlohmann::json& point : saved["evse"]) {
                EXPECT_EQ(point["charging_mode"], 2);
            }
        }

        std::filesystem::remove("./evse.conf");
        // With nothing owed, the same phase count changes no mode and writes nothing.
        EXPECT_EQ(row.manager.setCircuitBreakers(25, 16, 1), ErrorE::Ok);
        EXPECT_FALSE(std::filesystem::exists("./evse.conf")) << "nothing owed any more";
    }
}

// With no vehicle the split resets the limiter at the end of every pass, so
// what a pass made available shows in its state dump.
float dumpedAvailable(const std::string& captured)
{
    const std::string key = "AvailableCurrent: ";
    const std::size_t at = captured.rfind(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no state dump in: " << captured;
        return -1.0f;
    }
    return std::stof(captured.substr(at + key.size()));
}

TEST_F(EvseManagerTest, OnlyEnabledGridMonitorsSteerTheLimiter)
{
    logging::log.setMaxLevel(logging::LvlE::Debug);
    manager.setCircuitBreakers(25, 32, 1);
    manager.setChargingStrategy(vesk::device::ChargingStrategyE::Normal);
    manager.setUserCurrentLimit(32);
    const auto now = stl::time::DateTime::fromLocal(2024, 3, 6, 12, 0);
    auto pass = [&] { return rigs::captureStdout([&] { manager.workerPass(now); }); };
    // With no monitor, Normal behaves as Boost and makes the whole 25 A main breaker available.
    EXPECT_FLOAT_EQ(dumpedAvailable(pass()), 25.0f) << "no monitor: as Boost";

    auto report = [](int usage, bool enable, bool online) {
        // Builds a meter report with the given usage, enable flag and connection status, drawing
        // 12 A at power factor 1 on the first line.
        vesk::EnergymeterGet meter;
        meter.config = rigs::meterConfig(3, 3, 1, usage);
        meter.config.enable = enable;
        meter.status.connectionStatus = online ? stl::driver::energymeter::ConnectionStatusE::Online
                                               : stl::driver::energymeter::ConnectionStatusE::Offline;
        stl::driver::energymeter::Measurement m;
        m.lineMeasurement[0].current = 12.0f;
        m.lineMeasurement[0].powerFactor = 1.0f;
        meter.status.lastMeasurement = m;
        return meter;
    };
    // A meter of a charging point, and a disabled grid monitor: ignored.
    manager.handleEnergymeterStatusUpdateEvent(report(1, true, true));
    manager.handleEnergymeterStatusUpdateEvent(report(2, false, true));
    manager.workerPass(now);
    EXPECT_FALSE(manager.hasENetMonitor());

    // The grid monitor's report waits for the next pass.
    manager.handleEnergymeterStatusUpdateEvent(report(2, true, true));
    EXPECT_FALSE(manager.hasENetMonitor());
    const std::string online = pass();
    EXPECT_TRUE(manager.eNetMonitorOnline());
    EXPECT_FLOAT_EQ(dumpedAvailable(online), 8.0f) << "25 A main, 12 A drawn: 8 A above the buffer";

    // The monitor leaving resets the limiter, which goes back to Boost behaviour: 25 A.
    manager.handleEnergymeterENetMonitorEvent(false);
    const std::string gone = pass();
    EXPECT_FALSE(manager.hasENetMonitor());
    EXPECT_FLOAT_EQ(dumpedAvailable(gone), 25.0f);

    // Offline reports: present and offline, as the flag says.
    manager.handleEnergymeterStatusUpdateEvent(report(2, true, false));
    // An enabled grid report marks the monitor present even while it is offline.
    manager.workerPass(now);
    EXPECT_TRUE(manager.hasENetMonitor());
    EXPECT_FALSE(manager.eNetMonitorOnline());
}

TEST_F(EvseManagerTest, BelowTheLeastShareThePassLeavesTheLimiterAsItIs)
{
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    rigs::captureStdout([&] {
        manager.setCircuitBreakers(25, 32, 1);
        manager.setChargingStrategy(vesk::device::ChargingStrategyE::Normal);
        // A user limit of 4 A caps what the limiter makes available below the least share.
        manager.setUserCurrentLimit(4);
        manager.workerPass(stl::time::DateTime::fromLocal(2024, 3, 6, 12, 0));
    });
    // No vehicle at either point, 4 A: every point gets 0 and nothing resets.
    EXPECT_FLOAT_EQ(manager.availableCurrent(), 4.0f);
    EXPECT_FALSE(manager.resetPerformed());
    for (const vesk::EVSEGet& point : manager.evseGet()) {
        EXPECT_EQ(point.status.chargingCurrent.get(), 0u);
    }
}

TEST_F(EvseManagerTest, AuthorizationWithoutReadyPoints)
{
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    clearEvents();
    // An empty token is refused as an argument before readiness is looked at; any non-empty token
    // fails because no point is ready.
    EXPECT_EQ(manager.tryAuthorize(stl::String(), vesk::hardware::evse::EVSEAuthorizedByE::Remote),
              ErrorE::InvalidArgument);
    EXPECT_EQ(manager.tryAuthorize(stl::String("tok"), vesk::hardware::evse::EVSEAuthorizedByE::Remote),
              ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(manager.deauthorize(stl::String()), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(manager.deauthorize(stl::String("tok")), ErrorE::DeviceNotReadyForOperation);
    EXPECT_TRUE(manager.getReadyEVSE().empty());

    // An accepted card with no point ready: NotAuthorized for every point,
    // with each point's own records.
    const vesk::RFIDCardData card = rigs::card(4, "CAFE");
    // An accepted card raises `NotAuthorized` once per point, in point order, each carrying that
    // point's own configuration.
    manager.handleRFIDReaderEvent(vesk::RFIDReaderEventE::Accepted, vesk::RFIDGet(), &card);
    const std::vector<rigs::EvseEvent> told = bench.observer.recorder.events();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].event, EVSEEventE::NotAuthorized);
    EXPECT_EQ(told[0].configInternal.id.get(), 1u);
    EXPECT_EQ(told[1].configInternal.id.get(), 2u);

    // Other card events change nothing and raise nothing.
    clearEvents();
    for (auto event : {vesk::RFIDReaderEventE::Rejected, vesk::RFIDReaderEventE::Added,
                       vesk::RFIDReaderEventE::AddRejected, vesk::RFIDReaderEventE::Removed,
                       vesk::RFIDReaderEventE::StatusUpdate}) {
        // These events carry no card, and none of them changes anything.
        manager.handleRFIDReaderEvent(event, vesk::RFIDGet(), nullptr);
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(EvseManagerTest, ObserversRegisterOnceAndUnregisterQuietly)
{
    rigs::EvseObserverRecorder other;
    EXPECT_FALSE(manager.observerRegistered(other));
    // Unregistering an observer that was never registered is silent.
    manager.unregisterObserver(other);
    manager.registerObserver(other);
    EXPECT_TRUE(manager.observerRegistered(other));
    EXPECT_EQ(other.parent(), &manager);
    manager.unregisterObserver(other);
    EXPECT_FALSE(manager.observerRegistered(other));
    // Unregistering leaves the observer's parent pointer as registration set it.
    EXPECT_EQ(other.parent(), &manager) << "left as it was";
    // The broken contract ends the process as every assertion does.
    EXPECT_EXIT(
        {
            manager.registerObserver(other);
            manager.registerObserver(other);
        },
        testing::ExitedWithCode(255), "");
}

} // namespace
