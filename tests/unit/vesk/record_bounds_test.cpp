/*
 * Tests the byte limits in vesk::bounds and how each loader applies them. fits and requireFits are
 * tried for each text kind at its limit and one byte over it, and weekdaysFit is tried for the
 * number of entries in a weekday list. Each load row then writes a file with one entry beyond a
 * bound and loads it with a fresh manager. That entry is left out, the rest is put in force, and
 * exactly one Warning line names the file. The row also checks the file afterwards: either it is
 * rewritten with the original kept as ".invalid", or it is left byte for byte.
 */
#include "vesk/vesk_record_bounds.h"

#include "drivers/board/rs485.h"
#include "rigs/energymeter_bench.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_cloud_stream_client.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using stl::ErrorE;
namespace bounds = vesk::bounds;
using bounds::TextE;

std::string text(const stl::String& value)
{
    // The size is passed along so that the full byte length is kept, not only the part up to a
    // first zero byte.
    return std::string(value.c_str(), value.size());
}

stl::String repeated(char c, std::size_t count)
{
    const std::string text(count, c);
    return stl::String(text.data(), text.size());
}

TEST(RecordBounds, TextsAndWeekdaysWithinAndBeyond)
{
    struct Row {
        TextE text;
        stl::String value;
        bool fits;
    };
    // Each kind is tried at its limit and one byte over, for example CardUid at 64 and 65. CardUid
    // also refuses an empty value, a tab and bytes above ASCII, while CardName accepts an empty
    // value.
    const std::vector<Row> rows = {
        {TextE::CardUid, repeated('A', 64), true},
        {TextE::CardUid, repeated('A', 65), false},
        {TextE::CardUid, stl::String(), false},
        {TextE::CardUid, stl::String("AD\tBEEF"), false},
        {TextE::CardUid, stl::String("AD\xC3\xA9"), false},
        {TextE::CardName, repeated('n', 255), true},
        {TextE::CardName, repeated('n', 256), false},
        {TextE::CardName, stl::String(), true},
        {TextE::Token, repeated('t', 64), true},
        {TextE::Token, repeated('t', 65), false},
        {TextE::Address, stl::String("255.255.255.255"), true},
        {TextE::Address, stl::String("shelly-3em-garage.lan"), true},
        {TextE::Address, repeated('h', 253), true},
        {TextE::Address, repeated('h', 254), false},
        {TextE::ReaderSerialPath, repeated('p', 128), true},
        {TextE::ReaderSerialPath, repeated('p', 129), false},
        {TextE::SerialNumber, repeated('s', 64), true},
        {TextE::SerialNumber, repeated('s', 65), false},
        {TextE::LogDirectory, repeated('l', 1024), true},
        {TextE::LogDirectory, repeated('l', 1025), false},
    };
    for (const Row& row : rows) {
        const std::string name = bounds::bound(row.text).name;
        EXPECT_EQ(bounds::fits(row.text, row.value), row.fits) << name << " of " << row.value.size() << " bytes";
        if (row.fits) {
            EXPECT_NO_THROW(bounds::requireFits(row.text, row.value)) << name;
        } else {
            // A value that does not fit makes requireFits throw std::invalid_argument. A value
            // that fits returns quietly.
            EXPECT_THROW(bounds::requireFits(row.text, row.value), std::invalid_argument) << name;
        }
    }

    struct Days {
        std::vector<stl::UInt32T> days;
        bool fits;
    };
    // Only the count is bounded: out-of-range values such as 7 and 4294967295 fit, and so do
    // repeats. Eight entries is the first count that fails.
    const std::vector<Days> weekdays = {
        {{}, true},
        {{0, 1, 2, 3, 4, 5, 6}, true},
        {{6, 0}, true},
        {{7}, true},
        {{4294967295u}, true},
        {{1, 1}, true},
        {{0, 0, 0, 0, 0, 0, 0}, true},
        {{0, 1, 2, 3, 4, 5, 6, 0}, false},
    };
    for (const Days& row : weekdays) {
        EXPECT_EQ(bounds::weekdaysFit(row.days), row.fits) << json(row.days).dump();
    }
    // requireWeekdayCount takes the count alone: 7 passes and 8 throws.
    EXPECT_NO_THROW(bounds::requireWeekdayCount(7));
    EXPECT_THROW(bounds::requireWeekdayCount(8), std::invalid_argument);
}

// ---- The files at load -------------------------------------------------------------

json timerObject(std::uint32_t id, const json& days)
{
    // Only the id and the day list vary between timers. The other fields are the same in every
    // timer.
    return {{"start_time", 480}, {"stop_time", 1020}, {"day_of_week", days}, {"enable", true}, {"internal_id", id}};
}

json evseFile(const json& timers)
{
    // The timers go under "auth_timer", with no EVSE entries.
    return {{"auth_timer", timers}, {"evse", json::array()}, {"evse_max_count", 8}};
}

// ---- At load: an entry beyond a bound is left out alone --------------------

json meterFile(const std::vector<std::string>& ips)
{
    std::vector<std::string> items;
    for (const std::string& ip : ips) {
        // Network meters: a host name is looked up by nothing, so nothing is
        // sent anywhere.
        vesk::EnergymeterConfig config = rigs::meterConfig(3, 3, 1, 2);
        // Each entry differs only in its address, so the left-out meter can be recognized by it.
        config.ip = stl::String(ip.data(), ip.size());
        items.push_back(rigs::meterFileItem(config));
    }
    return json::parse(rigs::meterFile(items));
}

std::vector<std::string> names(const char* prefix, std::size_t count)
{
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) {
        // For example, names("meter-", 17) gives "meter-0.lan" through "meter-16.lan".
        list.push_back(prefix + std::to_string(i) + ".lan");
    }
    return list;
}

// What a manager of its own put in force from the file: the load's result
// and the values that show what was taken.
struct InForce {
    // The result starts as UnknownError, so a load that never sets it fails the Ok check.
    ErrorE result = ErrorE::UnknownError;
    json values;
};

InForce timersInForce()
{
    stl::driver::board::RS485 bus;
    rigs::EvseManagerBench bench(bus);
    InForce loaded;
    loaded.result = bench.manager.configLoad();
    loaded.values = json::array();
    for (const vesk::AuthTimer& timer : bench.manager.timerGet()) {
        // Each kept timer is listed as [id, weekdays], to compare with the row's expected list.
        loaded.values.push_back({timer.id.get(), timer.interval.get().dayOfWeek()});
    }
    return loaded;
}

InForce metersInForce()
{
    stl::driver::board::RS485 bus;
    vesk::EnergymeterManager manager("./energymeter.conf");
    manager.setBus(bus);
    InForce loaded;
    loaded.result = manager.configLoad();
    loaded.values = json::array();
    for (const vesk::EnergymeterGet& meter : manager.get()) {
        // Only the addresses are listed, because they tell the meters apart.
        loaded.values.push_back(text(meter.config.ip.get()));
    }
    return loaded;
}

InForce serialInForce()
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    InForce loaded;
    loaded.result = manager.infoLoad();
    // Here the values are just the serial number's text. It is empty when the id was left out.
    loaded.values = text(manager.deviceGet().info.serialNumber.get());
    return loaded;
}

InForce cloudInForce()
{
    vesk::CloudStreamClient client("cloud_stream_config.json");
    InForce loaded;
    loaded.result = client.configLoad();
    const vesk::CloudStreamClientConfig& config = client.config();
    loaded.values = {{"ip", text(config.m_ip)}, {"port", config.m_port}, {"log_dir", text(config.m_logDir)}};
    return loaded;
}

TEST(RecordBounds, AtLoadAnEntryBeyondABoundIsLeftOutAloneWithAWarningAndKeptInACopy)
{
    // Timer 1 names eight days and is left out. Timers 0 and 2 are kept even though they hold 7
    // and 4294967295, because only the count is bounded.
    json timerList = json::array({timerObject(0, {7, 0, 0, 1, 2, 3, 4}), timerObject(1, {0, 1, 2, 3, 4, 5, 6, 6}),
                                  timerObject(2, {4294967295u})});
    json timersInFile = json::array();
    json timersTaken = json::array();
    // There are 34 timers with ids 0 to 33, and only the first 32 are kept. The warning counts
    // from one, so it names timers 33 to 34.
    for (std::uint32_t i = 0; i < 34; ++i) {
        timersInFile.push_back(timerObject(i, {i % 7}));
        if (i < 32) {
            timersTaken.push_back({i, {i % 7}});
        }
    }
    std::vector<std::string> meters = names("meter-", 17);
    // Only the first 16 of the 17 meters are kept. The warning names the 17th, again counting from
    // one.
    std::vector<std::string> metersTaken(meters.begin(), meters.begin() + 16);
    struct Row {
        const char* what;
        const char* file;
        json document;
        std::function<InForce()> load;
        json inForce;
        // The Warning's words after the file's name.
        std::string warning;
        // Whether the load writes the file back (the file as it was then
        // stays as its ".invalid"), or leaves it as it is.
        bool rewritten;
    };
    // In the cloud rows, the dropped key takes its default. A key that was never in the file (port
    // in the last row) shows its default too. Loads whose file keeps single values leave the file
    // alone; list loads rewrite it.
    const std::vector<Row> rows = {
        {"weekday list", "evse.conf", evseFile(timerList), timersInForce,
         json::array({{0, {7, 0, 0, 1, 2, 3, 4}}, {2, {4294967295u}}}),
         "timer 2 left out, a timer names at most 7 weekdays", true},
        {"timer count", "evse.conf", evseFile(timersInFile), timersInForce, timersTaken,
         "timers 33 to 34 left out, the station keeps at most 32 timers", true},
        {"meter address", "energymeter.conf",
         meterFile({std::string(254, 'h'), "shelly-3em-garage.lan", std::string(253, 'h')}), metersInForce,
         json::array({"shelly-3em-garage.lan", std::string(253, 'h')}),
         "meter 1 left out, an address is at most 253 bytes long", true},
        {"meter count", "energymeter.conf", meterFile(meters), metersInForce, metersTaken,
         "meter 17 left out, the station keeps at most 16 meters", true},
        {"serial number", "config.json", json{{"id", std::string(65, 's')}}, serialInForce, "",
         "\"id\" left out, a serial number is at most 64 bytes long", false},
        {"cloud address", "cloud_stream_config.json",
         json{{"ip", std::string(254, 'h')}, {"port", 4000}, {"log_dir", "/var/log/station"}}, cloudInForce,
         json{{"ip", "127.0.0.1"}, {"port", 4000}, {"log_dir", "/var/log/station"}},
         "\"ip\" left out, an address is at most 253 bytes long", false},
        {"log directory", "cloud_stream_config.json",
         json{{"ip", "cloud.example.invalid"}, {"log_dir", std::string(1025, 'l')}}, cloudInForce,
         json{{"ip", "cloud.example.invalid"}, {"port", 25446}, {"log_dir", "../logs"}},
         "\"log_dir\" left out, a log directory is at most 1024 bytes long", false},
    };
    for (const Row& row : rows) {
        // Each row gets a fresh temporary directory, so a ".invalid" copy from one row cannot
        // satisfy the next.
        rigs::TempDir dir(true);
        // The dumped text is kept so that it can be compared with both the kept copy and the file
        // after the load.
        const std::string original = row.document.dump();
        dir.write(row.file, original);
        InForce loaded;
        const std::vector<std::string> lines =
            rigs::plainLogLines(rigs::captureStdout([&] { loaded = row.load(); }));
        EXPECT_EQ(loaded.result, ErrorE::Ok) << row.what;
        EXPECT_EQ(loaded.values, row.inForce) << row.what;

        std::vector<std::string> warnings;
        for (const std::string& line : lines) {
            // Exactly one "left out" line is expected per row, even when two timers are dropped: a
            // single line names the range.
            if (line.find("left out") != std::string::npos) {
                warnings.push_back(line);
            }
        }
        ASSERT_EQ(warnings.size(), 1u) << row.what;
        EXPECT_NE(warnings[0].find("[Warning] Config \""), std::string::npos) << warnings[0];
        const std::string tail = std::string(row.file) + "\": " + row.warning;
        // The min keeps substr in range when the line is shorter than the tail, so a short line
        // fails the comparison instead of throwing.
        EXPECT_EQ(warnings[0].substr(warnings[0].size() - std::min(tail.size(), warnings[0].size())), tail)
            << row.what;

        const std::string kept = std::string(row.file) + ".invalid";
        if (row.rewritten) {
            ASSERT_TRUE(dir.exists(kept)) << row.what;
            EXPECT_EQ(dir.read(kept), original) << row.what;
            // The rewritten file must differ from the original, since it no longer holds the
            // dropped entry.
            EXPECT_NE(dir.read(row.file), original) << row.what;
        } else {
            // Loads that do not rewrite must leave the file unchanged and make no ".invalid" copy.
            EXPECT_EQ(dir.read(row.file), original) << row.what;
            EXPECT_FALSE(dir.exists(kept)) << row.what;
        }
    }
}

} // namespace
