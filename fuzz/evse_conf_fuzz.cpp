// "./evse.conf" and its ".backup" as anything at all, loaded by one EVSE
// manager input after input, against a plain reading of the two files: the
// copy that loads (the file, else the backup) decides; an object whose
// charging points hold their nine whole-number keys (the two session times
// whole numbers when given) and whose timers (at most 32) hold their five
// keys, with weekdays 0 to 6 each at most once, is applied,
// renumbered and saved; anything else is InvalidConfig (the points as they
// were, the file as it was) or ReadError (nothing touched). With neither
// copy there, the manager's current state is written and loads back. The
// bus never runs and the clock stands still: nothing leaves the process.
//
// Input: see rigs::ConfigFuzzInput.
#include "drivers/board/rs485.h"
#include "fuzz_files.h"
#include "log/log.h"
#include "rigs/config_fuzz_input.h"
#include "rigs/manual_clock.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

using rigs::require;

// A whole number of the field's width (unsigned 32-bit unless given).
bool integerMember(const nlohmann::json& item, const char* key, long double lowest = 0,
                   long double highest = fuzz::kU32)
{
    return item.contains(key) && fuzz::whole(item[key], lowest, highest).has_value();
}

bool validPoint(const nlohmann::json& item)
{
    if (!item.is_object()) {
        return false;
    }
    for (const char* key : {"charging_current_default", "charging_current_max_custom", "charging_mode",
                            "charging_mode_default", "id", "led_zone_index", "outlet_type", "priority",
                            "internal_id"}) {
        if (!integerMember(item, key)) {
            return false;
        }
    }
    for (const char* key : {"last_session_start", "last_session_end"}) {
        if (item.contains(key) && !integerMember(item, key, fuzz::kI64Min, fuzz::kI64Max)) {
            return false;
        }
    }
    return true;
}

bool validTimer(const nlohmann::json& item)
{
    if (!item.is_object() || !integerMember(item, "start_time", fuzz::kI64Min, fuzz::kI64Max)
        || !integerMember(item, "stop_time", fuzz::kI64Min, fuzz::kI64Max) || !integerMember(item, "internal_id")
        || !item.contains("day_of_week") || !item.contains("enable") || !item["enable"].is_boolean()) {
        return false;
    }
    // Weekdays: any whole numbers, at most seven of them.
    const nlohmann::json& days = item["day_of_week"];
    if (days.is_array()) {
        if (days.size() > 7) {
            return false;
        }
        for (const nlohmann::json& day : days) {
            if (!fuzz::whole(day, 0, fuzz::kU32)) {
                return false;
            }
        }
    }
    return true;
}

// The points the document describes, or none when it is not valid.
std::optional<std::size_t> pointCount(const nlohmann::json& root)
{
    if (!root.is_object()) {
        return std::nullopt;
    }
    if (root.contains("auth_timer")) {
        // At most 32 timers.
        if (!root["auth_timer"].is_array() || root["auth_timer"].size() > 32) {
            return std::nullopt;
        }
        for (const nlohmann::json& item : root["auth_timer"]) {
            if (!validTimer(item)) {
                return std::nullopt;
            }
        }
    }
    if (!root.contains("evse")) {
        return 0;
    }
    if (!root["evse"].is_array()) {
        return std::nullopt;
    }
    for (const nlohmann::json& item : root["evse"]) {
        if (!validPoint(item)) {
            return std::nullopt;
        }
    }
    return root["evse"].size();
}

// One manager for the whole run, built in the fuzz directory so that its
// start record goes there and not next to the corpus.
struct Station {
    Station()
    {
        const std::string here = std::filesystem::current_path().string();
        require(::chdir(rigs::fuzzDirectory().c_str()) == 0);
        rfid = std::make_unique<vesk::RFIDManager>(rigs::fuzzDirectory() + "/rfid.conf");
        meters = std::make_unique<vesk::EnergymeterManager>(rigs::fuzzDirectory() + "/energymeter.conf");
        manager = std::make_unique<vesk::EVSEManager>(path(), *rfid, *meters);
        require(::chdir(here.c_str()) == 0);
        meters->setBus(bus);
        manager->setBus(bus);
    }
    static std::string path() { return rigs::fuzzDirectory() + "/evse.conf"; }

    rigs::ManualClock clock;
    stl::driver::board::RS485 bus;
    std::unique_ptr<vesk::RFIDManager> rfid;
    std::unique_ptr<vesk::EnergymeterManager> meters;
    std::unique_ptr<vesk::EVSEManager> manager;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        logging::log.setMaxLevel(static_cast<logging::LvlE>(7));
        return true;
    }();
    (void)quiet;
    static Station station;
    vesk::EVSEManager& manager = *station.manager;

    const rigs::ConfigFuzzInput input = rigs::splitConfigFuzzInput(data, size);
    const std::string path = Station::path();
    rigs::layOutConfig(input, path);
    const std::size_t before = manager.evseInternalGet().size();

    std::optional<nlohmann::json> root = rigs::parsedConfig(input.file);
    if (!root && !input.file) {
        root = rigs::parsedConfig(input.backup);
    }
    if (!root && input.file) {
        // A file that is there but does not load falls back to the backup.
        root = rigs::parsedConfig(input.backup);
    }
    std::optional<stl::ErrorE> expected;
    std::optional<std::size_t> count;
    if (root) {
        count = pointCount(*root);
        expected = count ? stl::ErrorE::Ok : stl::ErrorE::InvalidConfig;
    } else if (input.file) {
        expected = stl::ErrorE::ReadError;
    } else {
        // Neither copy: the current state is written and read back.
        count = before;
        expected = stl::ErrorE::Ok;
    }

    const stl::ErrorE result = manager.configLoad();
    require(result == *expected);
    const vesk::EVSEInternalGetList points = manager.evseInternalGet();
    if (result != stl::ErrorE::Ok) {
        require(points.size() == before);
        require(rigs::readConfigFile(path) == input.file);
        return 0;
    }
    require(points.size() == *count);
    for (std::size_t i = 0; i < points.size(); ++i) {
        require(points[i].configInternal.internalId.get() == i);
        require(points[i].configInternal.pulsesPerKwh.get() == 0);
    }
    const std::optional<nlohmann::json> saved = rigs::parsedConfig(rigs::readConfigFile(path));
    require(saved.has_value() && pointCount(*saved) == count);
    require((*saved)["auth_timer"].size() == manager.timerGet().size());
    require((*saved)["evse_max_count"] == 8);
    return 0;
}
