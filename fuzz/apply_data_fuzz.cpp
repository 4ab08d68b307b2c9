// A configuration document from the cloud applied to a station with two
// charging points, two timers, a card reader, three cards and two meters on
// a bus that never starts. Whatever the document, the station takes all of
// it or none: a refused document leaves every record and every file as they
// were; an accepted one leaves the device and LED values that it gives, read
// here independently of the reader.
#include "fuzz_support.h"

#include "log/log.h"
#include "rigs/furnished_station.h"
#include "rigs/manual_clock.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_led_strip_manager.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

constexpr unsigned long long ROOM = 16ull * 1024 * 1024;

// Something an earlier document took away: start again from the full set.
bool worn(vesk::DeviceManager& dm)
{
    return dm.evseManager().timerGet().size() < 2 || dm.rfidManager().list().size() < 3 ||
           dm.rfidManager().get().size() != 1 || dm.energyMeterManager().get().size() != 2;
}

std::map<std::string, std::string> files()
{
    std::map<std::string, std::string> texts;
    for (const char* name : {"device.conf", "evse.conf", "ledstrip.conf", "rfid.conf", "energymeter.conf"}) {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        texts[name] = text.str();
    }
    return texts;
}

// The reading of a number that the document format promises: booleans as 0
// and 1, integers and truncated floats by their low 32 bits; nothing for any
// other value.
std::optional<std::uint32_t> number32(const json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? 1u : 0u;
    }
    if (value.is_number_integer()) {
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d > -9.2e18 && d < 9.2e18) {
            return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
        }
    }
    return std::nullopt;
}

void checkNumber(const json& section, const char* key, std::uint32_t stored)
{
    if (section.contains(key)) {
        const std::optional<std::uint32_t> given = number32(section[key]);
        FUZZ_CHECK(given.has_value());
        FUZZ_CHECK(*given == stored);
    }
}

void checkApplied(const json& document, vesk::DeviceManager& dm)
{
    if (document.contains("config")) {
        const json& config = document["config"];
        const vesk::DeviceGet device = dm.deviceGet();
        const vesk::DeviceInternalConfig internal = dm.deviceInternalGet().configInternal;
        checkNumber(config, "main_circuit_breaker_current_max", internal.mainCBCurrentMax.get());
        checkNumber(config, "charger_circuit_breaker_current_max", internal.chargerCBCurrentMax.get());
        checkNumber(config, "input_phase_count", internal.inputPhaseCount.get());
        checkNumber(config, "charging_strategy", static_cast<std::uint32_t>(device.config.chargingStrategy.get()));
        checkNumber(config, "charging_current_user", device.config.chargingCurrentUser.get());
        if (config.contains("auto_authorize")) {
            FUZZ_CHECK((number32(config["auto_authorize"]).value() != 0) == device.config.autoAuthorize.get());
        }
    }
    if (document.contains("led")) {
        const json& led = document["led"];
        const vesk::LEDStripCommonConfig config = dm.ledStripManager().get().config;
        if (led.contains("brightness_max")) {
            // The strip manager bounds it to 100 percent.
            FUZZ_CHECK(std::min<std::uint32_t>(number32(led["brightness_max"]).value(), 100) ==
                       config.brightnessMax.get());
        }
        if (led.contains("brightness_auto")) {
            FUZZ_CHECK(led["brightness_auto"].get<bool>() == config.brightnessAuto.get());
        }
        const std::pair<const char*, stl::color::RGB> colours[] = {{"led_color_idle", config.colorIdle.get()},
                                                                   {"led_color_charging", config.colorCharging.get()},
                                                                   {"led_color_charging_done",
                                                                    config.colorChargingDone.get()}};
        for (const auto& [key, stored] : colours) {
            if (led.contains(key) && led[key].size() == 3) {
                FUZZ_CHECK(static_cast<std::uint8_t>(number32(led[key][0]).value()) == stored.red());
                FUZZ_CHECK(static_cast<std::uint8_t>(number32(led[key][1]).value()) == stored.green());
                FUZZ_CHECK(static_cast<std::uint8_t>(number32(led[key][2]).value()) == stored.blue());
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static rigs::ManualClock* clock = [] {
        fuzz::quietStdout();
        return new rigs::ManualClock();
    }();
    (void)clock;
    fuzz::WorkDirectory work(ROOM);
    static rigs::FurnishedStation* station = nullptr;
    if (station == nullptr || worn(station->manager())) {
        if (station == nullptr) {
            station = new rigs::FurnishedStation();
        }
        FUZZ_CHECK(station->furnish() == stl::ErrorE::Ok);
    }
    vesk::DeviceManager& dm = station->manager();

    const json document = json::parse(fuzz::text(data, size), nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }

    const auto filesBefore = files();
    // The clock stands still, so the whole document, runtime included, only
    // changes with the records.
    // The document shows the hardware code as it stood before the previous
    // read-out rebuilt it, so the first read-out only brings it up to date.
    (void)dm.getDataJSON();
    const std::string before = dm.getDataJSON().get<std::string>();
    const stl::ErrorE result = dm.applyDataJSON(document);
    FUZZ_CHECK(result == stl::ErrorE::Ok || result == stl::ErrorE::InvalidDataType);
    if (result == stl::ErrorE::InvalidDataType) {
        FUZZ_CHECK(dm.getDataJSON().get<std::string>() == before);
        FUZZ_CHECK(files() == filesBefore);
        return 0;
    }
    FUZZ_CHECK(document.is_object());
    checkApplied(document, dm);
    return 0;
}
