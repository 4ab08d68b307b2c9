#ifndef VESK_VESK_DEVICE_CONF_H
#define VESK_VESK_DEVICE_CONF_H

#include "stl/types.h"
#include "vesk/vesk_device_structs.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>

// The device configuration file "./device.conf" as values: what it holds
// and what it becomes. Reading and writing the file is the device manager's.
namespace vesk {
namespace deviceconf {

// What a loaded file gives: the sets to apply, and the logger's threshold
// when the file names one.
struct Loaded {
    DeviceSet set;
    DeviceInternalSet internalSet;
    bool hasLogLevel = false;
    stl::UInt64T logLevel = 0;
};

// The file's values over the record defaults; the internal set's
// information starts from `info` (so the serial number stays). Throws the
// JSON library's or std::domain_error when a key is missing or has the
// wrong type; "log_level_max" alone is optional.
Loaded read(const nlohmann::json& document, const DeviceInfo& info);

// The file as a save writes it. A hardware type without a name is written
// "Unknown", which loads back as Unknown.
nlohmann::json document(const DeviceConfig& config, const DeviceInternalConfig& internal,
                        hardware::VESKHardwareTypeE hardware, stl::UInt64T logLevel);

// The serial number of the device information file "config.json": its
// "id", whole. Throws the JSON library's error when "id" is missing or no
// text; none (the text is left out) when it is beyond its bound.
std::optional<stl::String> serialNumber(const nlohmann::json& info);

// The file written when there is none: its values, not the records'
// defaults, are the ones in force after the first start.
nlohmann::json defaults();

} // namespace deviceconf
} // namespace vesk

#endif
