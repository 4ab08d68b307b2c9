/*
 * Converts the device configuration between JSON documents and the device records. `read` fills a
 * `Loaded` from a document, starting from the caller's device info. `document` writes the same
 * keys back, and `defaults` gives a starting document without the log level. `serialNumber` reads
 * the info file's `"id"` and rejects a value outside the load bounds.
 */
#include "vesk/vesk_device_conf.h"

#include "parsers/json_number.h"
#include "stl/string.h"
#include "vesk/vesk_record_bounds.h"

#include <nlohmann/json.hpp>

namespace vesk {
namespace deviceconf {

namespace {

using nlohmann::json;

stl::String hardwareName(hardware::VESKHardwareTypeE type)
{
    // A type past the lookup table's end yields the Unknown entry, so an out-of-range value still
    // gets a name.
    if (static_cast<stl::SizeT>(type) >= hardware::hwTypeLUTCount) {
        return hardware::hwTypeLUT[hardware::Unknown];
    }
    return hardware::hardwareTypeToString(type);
}

std::string plain(const stl::String& text)
{
    // Built from data and size, so the length is the stl::String's own and no terminator is relied
    // on.
    return std::string(text.data(), text.size());
}

} // namespace

Loaded read(const json& document, const DeviceInfo& info)
{
    using stl::parser::JSON_wholeNumber;
    Loaded loaded;
    // Only the hardware type is replaced below; every other info field keeps the caller's value.
    loaded.internalSet.info = info;
    // at() throws on a missing key, and get() throws on a wrong type; the caller catches both.
    const std::string hardwareText = document.at("hardware").get<std::string>();
    loaded.internalSet.info.hardware =
        hardware::stringToHardwareType(stl::String(hardwareText.data(), hardwareText.size()));
    DeviceInternalConfig& internal = loaded.internalSet.configInternal;
    internal.inputPhaseCount = JSON_wholeNumber<stl::UInt32T>(document.at("input_phase_count"));
    internal.mainCBCurrentMax = JSON_wholeNumber<stl::UInt32T>(document.at("main_circuit_breaker_current_max"));
    internal.chargerCBCurrentMax = JSON_wholeNumber<stl::UInt32T>(document.at("charger_circuit_breaker_current_max"));
    DeviceConfig& config = loaded.set.config;
    config.autoAuthorize = document.at("auto_authorize").get<bool>();
    config.chargingCurrentUser = JSON_wholeNumber<stl::UInt32T>(document.at("charging_current_user"));
    // The key spelling must match document() and defaults(), or the files they write fail to load.
    config.chargingStrategy = stl::parser::JSON_enumNumber<device::ChargingStrategyE>(document.at("charging_stratgy"));
    // The level is optional: hasLogLevel tells the caller whether to apply it.
    if (document.contains("log_level_max")) {
        loaded.logLevel = JSON_wholeNumber<stl::UInt64T>(document.at("log_level_max"));
        loaded.hasLogLevel = true;
    }
    return loaded;
}

json document(const DeviceConfig& config, const DeviceInternalConfig& internal, hardware::VESKHardwareTypeE hardware,
              stl::UInt64T logLevel)
{
    return json{{"hardware", plain(hardwareName(hardware))},
                {"input_phase_count", internal.inputPhaseCount.get()},
                {"main_circuit_breaker_current_max", internal.mainCBCurrentMax.get()},
                {"charger_circuit_breaker_current_max", internal.chargerCBCurrentMax.get()},
                {"auto_authorize", config.autoAuthorize.get()},
                {"charging_current_user", config.chargingCurrentUser.get()},
                {"charging_stratgy", static_cast<stl::UInt32T>(config.chargingStrategy.get())},
                {"log_level_max", logLevel}};
}

std::optional<stl::String> serialNumber(const json& info)
{
    const std::string id = info.at("id").get<std::string>();
    stl::String serial(id.data(), id.size());
    // A serial outside the bounds gives nullopt and is not shortened.
    if (!bounds::fitsAtLoad(bounds::TextE::SerialNumber, serial)) {
        return std::nullopt;
    }
    return serial;
}

json defaults()
{
    return json{{"hardware", plain(hardware::hardwareTypeToString(hardware::Quorra))},
                {"input_phase_count", 3},
                {"main_circuit_breaker_current_max", 10},
                {"charger_circuit_breaker_current_max", 10},
                {"auto_authorize", false},
                {"charging_current_user", 10},
                {"charging_stratgy", 1}};
}

} // namespace deviceconf
} // namespace vesk
