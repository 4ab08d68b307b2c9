#include "vesk/vesk_device_structs.h"

namespace vesk {

namespace {

template <class Record>
void lowerFlags(Record& record)
{
    forEachField(record, [](const auto& field) { field.updated(); });
}

template <class Record>
void raiseFlags(Record& record)
{
    forEachField(record, [](auto& field) { (void)field.change(); });
}

} // namespace

// Every field starts flagged, as if its default had just been set: the first
// delta after start-up carries each of them, also a value (the version, a
// loaded setting) that equals what a type holds of its own.
DeviceInfo::DeviceInfo()
    : version(stl::Version(1, 0, 0)), hardware(hardware::Quorra), timerMaxCount(32u)
{
    raiseFlags(*this);
}

DeviceConfig::DeviceConfig() : chargingStrategy(device::ChargingStrategyE::Normal), chargingCurrentUser(16u)
{
    raiseFlags(*this);
}

DeviceInternalConfig::DeviceInternalConfig() : mainCBCurrentMax(32u), chargerCBCurrentMax(32u), inputPhaseCount(1u)
{
    raiseFlags(*this);
}

DeviceStatus::DeviceStatus() : deviceStatus(device::StateE::Init), runtime(stl::time::Sec(0))
{
    raiseFlags(*this);
}

void clearFlags(DeviceInfo& info)
{
    lowerFlags(info);
}

void clearFlags(DeviceConfig& config)
{
    lowerFlags(config);
}

void clearFlags(DeviceInternalConfig& config)
{
    lowerFlags(config);
}

void clearFlags(DeviceStatus& status)
{
    lowerFlags(status);
}

} // namespace vesk
