#include "vesk/vesk_record_bounds.h"

#include "drivers/board/rs485.h"
#include "rigs/energymeter_bench.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_cloud_stream_client.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
            EXPECT_THROW(bounds::requireFits(row.text, row.value), std::invalid_argument) << name;
        }
    }

    struct Days {
        std::vector<stl::UInt32T> days;
        bool fits;
    };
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
    EXPECT_NO_THROW(bounds::requireWeekdayCount(7));
    EXPECT_THROW(bounds::requireWeekdayCount(8), std::invalid_argument);
}

// ---- The files at load -------------------------------------------------------------

json timerObject(std::uint32_t id, const json& days)
{
    return {{"start_time", 480}, {"stop_time", 1020}, {"day_of_week", days}, {"enable", true}, {"internal_id", id}};
}

json evseFile(const json& timers)
{
    return {{"auth_timer", timers}, {"evse", json::array()}, {"evse_max_count", 8}};
}

json timers(std::size_t count)
{
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(timerObject(static_cast<std::uint32_t>(i), {0, 1}));
    }
    return list;
}

json meterFile(const std::string& ip)
{
    vesk::EnergymeterConfig config = rigs::meterConfig(3, 3, 1, 2);
    config.ip = stl::String(ip.c_str());
    return json::parse(rigs::meterFile({rigs::meterFileItem(config)}));
}

// Loads the file with a manager of its own: the load's result, and whether
// anything of the file was kept.
struct Loaded {
    ErrorE result = ErrorE::UnknownError;
    bool kept = false;
};

Loaded loadEvse()
{
    stl::driver::board::RS485 bus;
    rigs::EvseManagerBench bench(bus);
    Loaded loaded;
    rigs::captureStdout([&] { loaded.result = bench.manager.configLoad(); });
    loaded.kept = !bench.manager.timerGet().empty();
    return loaded;
}

Loaded loadMeters()
{
    stl::driver::board::RS485 bus;
    vesk::EnergymeterManager manager("./energymeter.conf");
    manager.setBus(bus);
    Loaded loaded;
    rigs::captureStdout([&] { loaded.result = manager.configLoad(); });
    loaded.kept = !manager.get().empty();
    return loaded;
}

Loaded loadInfo()
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    Loaded loaded;
    rigs::captureStdout([&] { loaded.result = manager.infoLoad(); });
    loaded.kept = !manager.deviceGet().info.serialNumber.get().empty();
    return loaded;
}

Loaded loadCloud()
{
    vesk::CloudStreamClient client("cloud_stream_config.json");
    Loaded loaded;
    rigs::captureStdout([&] { loaded.result = client.configLoad(); });
    loaded.kept = text(client.config().m_ip) != "127.0.0.1" || text(client.config().m_logDir) != "../logs";
    return loaded;
}

TEST(RecordBounds, AFileBeyondABoundDoesNotLoadAndNothingOfItIsKept)
{
    struct Row {
        const char* what;
        const char* file;
        json within;
        json beyond;
        std::function<Loaded()> load;
    };
    const std::vector<Row> rows = {
        {"weekday list", "evse.conf", evseFile(json::array({timerObject(0, json::array({7, 0, 0, 1, 2, 3, 4}))})),
         evseFile(json::array({timerObject(0, json::array({0, 1, 2, 3, 4, 5, 6, 6}))})), loadEvse},
        {"timer count", "evse.conf", evseFile(timers(32)), evseFile(timers(33)), loadEvse},
        {"meter address", "energymeter.conf", meterFile("255.255.255.255"), meterFile(std::string(254, 'h')),
         loadMeters},
        {"serial number", "config.json", json{{"id", std::string(64, 's')}}, json{{"id", std::string(65, 's')}},
         loadInfo},
        {"cloud address", "cloud_stream_config.json", json{{"ip", "10.100.200.250"}},
         json{{"ip", std::string(254, 'h')}}, loadCloud},
        {"log directory", "cloud_stream_config.json", json{{"log_dir", std::string(1024, 'l')}},
         json{{"log_dir", std::string(1025, 'l')}}, loadCloud},
    };
    for (const Row& row : rows) {
        {
            rigs::TempDir dir(true);
            dir.write(row.file, row.within.dump());
            const Loaded loaded = row.load();
            EXPECT_EQ(loaded.result, ErrorE::Ok) << row.what << " within its bound";
            EXPECT_TRUE(loaded.kept) << row.what << " within its bound";
        }
        {
            rigs::TempDir dir(true);
            dir.write(row.file, row.beyond.dump());
            const Loaded loaded = row.load();
            EXPECT_EQ(loaded.result, ErrorE::InvalidConfig) << row.what << " beyond its bound";
            EXPECT_FALSE(loaded.kept) << row.what << " beyond its bound";
        }
    }
}

} // namespace
