#ifndef VESK_VESK_ENERGYMETER_STRUCTS_H
#define VESK_VESK_ENERGYMETER_STRUCTS_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/types.h"

#include <type_traits>
#include <vector>

// The energy meter manager's records of one meter. They travel by value; a
// copy or assignment takes every value with its changed flag, without
// comparing. A newly made record holds its defaults with every flag down.
namespace vesk {

// The stored configuration of one meter, one entry of "./energymeter.conf".
struct EnergymeterConfig {
    // A network meter's address until one is configured.
    static constexpr const char* DEFAULT_IP = "192.168.1.100";

    EnergymeterConfig();

    stl::Parameter<stl::driver::energymeter::ManufacturerE> manufacturer;
    stl::Parameter<stl::driver::energymeter::ModelE> model;
    stl::Parameter<stl::driver::energymeter::UsageE> usage;
    stl::Parameter<stl::driver::energymeter::ConnectionTypeE> communication;
    // The LED zone that shows this meter offline.
    stl::Parameter<stl::UInt32T> ledZoneIndex;
    // Dotted-quad IPv4 address of a network meter.
    stl::Parameter<stl::String> ip;
    // Bus address of an RS485 meter; only its low 8 bits reach the driver.
    stl::Parameter<stl::UInt32T> rs485Iid;
    // The charging point whose board counts a pulse meter's pulses.
    stl::Parameter<stl::UInt32T> evseIid;
    stl::Parameter<stl::UInt32T> pulsesPerKwh;
    // The meter's position in the manager's list; the manager sets it.
    stl::Parameter<stl::UInt32T> internalId;
    stl::Parameter<bool> enable;
    // Kept, saved and reported only.
    stl::Parameter<bool> userAdded;
};

// The one list of the configuration's fields, each with its key in
// "./energymeter.conf", in declaration order. `visit(key, field)` is called
// once per field; `Config` is EnergymeterConfig, const or not.
template <class Config, class Visitor,
          std::enable_if_t<std::is_same<std::remove_const_t<Config>, EnergymeterConfig>::value, int> = 0>
void forEachField(Config& config, Visitor&& visit)
{
    visit("manufacturer", config.manufacturer);
    visit("model", config.model);
    visit("usage", config.usage);
    visit("communication", config.communication);
    visit("led_zone_index", config.ledZoneIndex);
    visit("ip", config.ip);
    visit("rs485_id", config.rs485Iid);
    visit("evse_id", config.evseIid);
    visit("pulses_per_kwh", config.pulsesPerKwh);
    visit("internal_id", config.internalId);
    visit("enable", config.enable);
    visit("user_added", config.userAdded);
}

// What the meter's driver says it is; it can differ from the configuration
// (a Calvorin VESK meter is served by the Shelly 3EM driver).
struct EnergymeterInfo {
    stl::Parameter<stl::driver::energymeter::ManufacturerE> manufacturer;
    stl::Parameter<stl::driver::energymeter::ModelE> model;
};

// The snapshot of one meter.
struct EnergymeterGet {
    EnergymeterConfig config;
    EnergymeterInfo info;
    stl::driver::energymeter::EnergymeterStatus status;
};

// One meter's configuration to apply.
struct EnergymeterSet {
    EnergymeterConfig config;
};

// One entry per meter, in the manager's order.
using EnergymeterGetList = std::vector<EnergymeterGet>;
using EnergymeterSetList = std::vector<EnergymeterSet>;

// Lower every changed flag of a record.
void clearFlags(EnergymeterConfig& config);
void clearFlags(EnergymeterInfo& info);
void clearFlags(stl::driver::energymeter::EnergymeterStatus& status);
void clearFlags(EnergymeterGet& get);

} // namespace vesk

#endif
