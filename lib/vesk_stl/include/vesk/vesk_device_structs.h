#ifndef VESK_VESK_DEVICE_STRUCTS_H
#define VESK_VESK_DEVICE_STRUCTS_H

#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "stl/version.h"
#include "vesk/vesk_evse_types.h"

#include <type_traits>

// The station's own records, held by the device manager. They travel by
// value; a copy or assignment takes every value with its changed flag,
// without comparing. A newly made record holds its defaults with every flag
// raised. Currents are in amperes.
namespace vesk {
namespace device {

// How the current limiter shares the supply; the numbers are stored in
// "./device.conf" and sent to the cloud.
enum class ChargingStrategyE : stl::UInt32T { Normal = 1, Eko = 2, Boost = 3 };

// Only Init (the default) and Ready are ever held.
enum class StateE : stl::UInt32T { Init = 1, Ready = 2, Busy = 3, Error = 4 };

} // namespace device

// The station's identity and limits.
struct DeviceInfo {
    DeviceInfo();

    // 1.0.0 until told otherwise.
    stl::Parameter<stl::Version> version;
    stl::Parameter<hardware::VESKHardwareTypeE> hardware;
    // From "config.json".
    stl::Parameter<stl::String> serialNumber;
    stl::Parameter<stl::String> hwConfig;
    stl::Parameter<stl::UInt32T> timerMaxCount;
    stl::Parameter<stl::UInt32T> chargingCurrentMax;
    stl::Parameter<stl::UInt32T> chargingCurrentMin;
};

// The user's configuration.
struct DeviceConfig {
    DeviceConfig();

    stl::Parameter<device::ChargingStrategyE> chargingStrategy;
    stl::Parameter<stl::UInt32T> chargingCurrentUser;
    stl::Parameter<bool> autoAuthorize;
};

// The installer's configuration.
struct DeviceInternalConfig {
    DeviceInternalConfig();

    // Rated current of the building's main circuit breaker.
    stl::Parameter<stl::UInt32T> mainCBCurrentMax;
    // Rated current of the station's own circuit breaker.
    stl::Parameter<stl::UInt32T> chargerCBCurrentMax;
    // Supply phases.
    stl::Parameter<stl::UInt32T> inputPhaseCount;
};

struct DeviceStatus {
    DeviceStatus();

    stl::Parameter<device::StateE> deviceStatus;
    // Time since the device manager was built.
    stl::Parameter<stl::time::Sec> runtime;
};

struct DeviceGet {
    DeviceConfig config;
    DeviceStatus status;
    DeviceInfo info;
};

struct DeviceSet {
    DeviceConfig config;
};

struct DeviceInternalGet {
    DeviceInternalConfig configInternal;
};

struct DeviceInternalSet {
    DeviceInternalConfig configInternal;
    DeviceInfo info;
};

// The one list of each record's fields, in declaration order: `visit(field)`
// once per field. `Record` is the record's type, const or not.
template <class Record, class Visitor,
          std::enable_if_t<std::is_same<std::remove_const_t<Record>, DeviceInfo>::value, int> = 0>
void forEachField(Record& info, Visitor&& visit)
{
    visit(info.version);
    visit(info.hardware);
    visit(info.serialNumber);
    visit(info.hwConfig);
    visit(info.timerMaxCount);
    visit(info.chargingCurrentMax);
    visit(info.chargingCurrentMin);
}

template <class Record, class Visitor,
          std::enable_if_t<std::is_same<std::remove_const_t<Record>, DeviceConfig>::value, int> = 0>
void forEachField(Record& config, Visitor&& visit)
{
    visit(config.chargingStrategy);
    visit(config.chargingCurrentUser);
    visit(config.autoAuthorize);
}

template <class Record, class Visitor,
          std::enable_if_t<std::is_same<std::remove_const_t<Record>, DeviceInternalConfig>::value, int> = 0>
void forEachField(Record& config, Visitor&& visit)
{
    visit(config.mainCBCurrentMax);
    visit(config.chargerCBCurrentMax);
    visit(config.inputPhaseCount);
}

template <class Record, class Visitor,
          std::enable_if_t<std::is_same<std::remove_const_t<Record>, DeviceStatus>::value, int> = 0>
void forEachField(Record& status, Visitor&& visit)
{
    visit(status.deviceStatus);
    visit(status.runtime);
}

// Lower every changed flag of a record.
void clearFlags(DeviceInfo& info);
void clearFlags(DeviceConfig& config);
void clearFlags(DeviceInternalConfig& config);
void clearFlags(DeviceStatus& status);

} // namespace vesk

#endif
