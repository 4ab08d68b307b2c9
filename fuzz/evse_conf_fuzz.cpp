// "./evse.conf" and its ".backup" as anything at all, loaded by one EVSE
// manager input after input, against a plain reading of the two files: the
// copy that loads (the file, else the backup) decides; an object whose
// charging points hold their nine whole-number keys (the two session times
// whole numbers when given) and whose timers hold their five keys, weekdays
// any whole numbers, is applied, renumbered and saved; a timer naming more
// than 7 weekdays and each past the 32nd kept are left out alone, and the
// file as it was is then kept in one copy beside it; anything else is
// InvalidConfig (the points as they were, the file as it was) or ReadError
// (nothing touched). With neither
// copy there, the manager's current state is written and loads back. The
// bus never runs and the clock stands still: nothing leaves the process.
//
// Input: see rigs::ConfigFuzzInput.
#include "drivers/board/rs485.h"
#include "fuzz_files.h"
#include "log/log.h"
#include "parsers/json.h"
#include "rigs/config_fuzz_input.h"
#include "rigs/manual_clock.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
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
    // Weekdays: any whole numbers (a longer list is left out before this).
    const nlohmann::json& days = item["day_of_week"];
    if (days.is_array()) {
        for (const nlohmann::json& day : days) {
            if (!fuzz::whole(day, 0, fuzz::kU32)) {
                return false;
            }
        }
    }
    return true;
}

// What a load takes of the document.
struct Reading {
    std::size_t points = 0;
    // Timers in force afterwards; none when the file names no list (the
    // timers in force stay).
    std::optional<std::size_t> timers;
    bool leftOut = false;
};

bool tooManyWeekdays(const nlohmann::json& item)
{
    return item.is_object() && item.contains("day_of_week") && item["day_of_week"].is_array() &&
           item["day_of_week"].size() > 7;
}

// What the document gives, or none when it is not valid.
std::optional<Reading> pointCount(const nlohmann::json& root)
{
    if (!root.is_object()) {
        return std::nullopt;
    }
    Reading reading;
    if (root.contains("auth_timer")) {
        if (!root["auth_timer"].is_array()) {
            return std::nullopt;
        }
        reading.timers = 0;
        for (const nlohmann::json& item : root["auth_timer"]) {
            // At most 32 kept; the rest is left out unread.
            if (*reading.timers == 32) {
                reading.leftOut = true;
                break;
            }
            if (tooManyWeekdays(item)) {
                reading.leftOut = true;
                continue;
            }
            if (!validTimer(item)) {
                return std::nullopt;
            }
            ++*reading.timers;
        }
    }
    if (!root.contains("evse")) {
        return reading;
    }
    if (!root["evse"].is_array()) {
        return std::nullopt;
    }
    for (const nlohmann::json& item : root["evse"]) {
        if (!validPoint(item)) {
            return std::nullopt;
        }
    }
    reading.points = root["evse"].size();
    return reading;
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
    // No copy of an earlier input: the one a load keeps is then the first.
    const std::string kept = path + ".invalid";
    for (const std::filesystem::path& copy : stl::parser::JSON_invalidCopies(path)) {
        std::filesystem::remove(copy);
    }
    const std::size_t before = manager.evseInternalGet().size();
    const std::size_t timersBefore = manager.timerGet().size();

    std::optional<nlohmann::json> root = rigs::parsedConfig(input.file);
    const bool fromFile = root.has_value();
    if (!root) {
        // A file that is missing, or there but does not load, falls back to
        // the backup.
        root = rigs::parsedConfig(input.backup);
    }
    std::optional<stl::ErrorE> expected;
    std::optional<Reading> count;
    if (root) {
        count = pointCount(*root);
        expected = count ? stl::ErrorE::Ok : stl::ErrorE::InvalidConfig;
    } else if (input.file) {
        expected = stl::ErrorE::ReadError;
    } else {
        // Neither copy: the current state is written and read back.
        count = Reading{before, timersBefore, false};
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
    require(points.size() == count->points);
    for (std::size_t i = 0; i < points.size(); ++i) {
        require(points[i].configInternal.internalId.get() == i);
        require(points[i].configInternal.pulsesPerKwh.get() == 0);
    }
    require(manager.timerGet().size() == count->timers.value_or(timersBefore));
    const std::optional<nlohmann::json> saved = rigs::parsedConfig(rigs::readConfigFile(path));
    require(saved.has_value());
    const std::optional<Reading> savedCount = pointCount(*saved);
    require(savedCount && savedCount->points == count->points && !savedCount->leftOut);
    require((*saved)["auth_timer"].size() == manager.timerGet().size());
    require((*saved)["evse_max_count"] == 8);
    // Nothing of a file is lost: one that loaded with a timer left out is
    // kept whole beside it, in one copy; one that loaded whole is not.
    if (fromFile) {
        require((rigs::readConfigFile(kept) == input.file) == count->leftOut);
        require(stl::parser::JSON_invalidCopies(path).size() == (count->leftOut ? 1u : 0u));
    }
    return 0;
}
