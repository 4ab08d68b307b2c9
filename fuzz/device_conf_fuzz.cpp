// "./device.conf" as values: a document either reads whole or is refused,
// as a plain reading of its keys says; what it reads, saved and read again,
// gives the same values.
#include "vesk/vesk_device_conf.h"

#include "fuzz_files.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using nlohmann::json;

// A count as the file format takes it: a whole number of the field's width.
std::optional<std::uint64_t> number(const json& value, long double highest = fuzz::kU32)
{
    return fuzz::whole(value, 0, highest);
}

bool valid(const json& doc)
{
    if (!doc.is_object()) {
        return false;
    }
    for (const char* key : {"input_phase_count", "main_circuit_breaker_current_max",
                            "charger_circuit_breaker_current_max", "charging_current_user", "charging_stratgy"}) {
        if (!doc.contains(key) || !number(doc[key])) {
            return false;
        }
    }
    if (!doc.contains("hardware") || !doc["hardware"].is_string() || !doc.contains("auto_authorize") ||
        !doc["auto_authorize"].is_boolean()) {
        return false;
    }
    return !doc.contains("log_level_max") || number(doc["log_level_max"], fuzz::kU64).has_value();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const json doc = json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) {
        return 0;
    }
    vesk::DeviceInfo info;
    info.serialNumber = stl::String("SERIAL");
    std::optional<vesk::deviceconf::Loaded> loaded;
    try {
        loaded = vesk::deviceconf::read(doc, info);
    } catch (const std::exception&) {
    }
    FUZZ_CHECK(loaded.has_value() == valid(doc));
    if (!loaded) {
        return 0;
    }
    const auto& config = loaded->set.config;
    const auto& internal = loaded->internalSet.configInternal;
    FUZZ_CHECK(config.chargingCurrentUser.get() == static_cast<std::uint32_t>(*number(doc["charging_current_user"])));
    FUZZ_CHECK(internal.mainCBCurrentMax.get() ==
               static_cast<std::uint32_t>(*number(doc["main_circuit_breaker_current_max"])));
    FUZZ_CHECK(config.autoAuthorize.get() == doc["auto_authorize"].get<bool>());
    FUZZ_CHECK(loaded->hasLogLevel == doc.contains("log_level_max"));
    FUZZ_CHECK(std::string(loaded->internalSet.info.serialNumber.get().c_str()) == "SERIAL");

    // Saved as a save writes it and read back: the same values, whatever
    // the hardware type.
    const json saved = vesk::deviceconf::document(config, internal, loaded->internalSet.info.hardware.get(), 1);
    const json reparsed = json::parse(saved.dump());
    const vesk::deviceconf::Loaded again = vesk::deviceconf::read(reparsed, info);
    FUZZ_CHECK(again.set.config.chargingStrategy.get() == config.chargingStrategy.get());
    FUZZ_CHECK(again.set.config.chargingCurrentUser.get() == config.chargingCurrentUser.get());
    FUZZ_CHECK(again.internalSet.configInternal.inputPhaseCount.get() == internal.inputPhaseCount.get());
    FUZZ_CHECK(again.internalSet.configInternal.chargerCBCurrentMax.get() == internal.chargerCBCurrentMax.get());
    FUZZ_CHECK(again.internalSet.info.hardware.get() == loaded->internalSet.info.hardware.get());
    return 0;
}
