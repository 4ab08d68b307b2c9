#include "vesk/vesk_device_structs.h"

namespace vesk {

namespace {

template <class Record>
void lowerFlags(Record& record)
{
    forEachField(record, [](const auto& field) { field.updated(); });
}

} // namespace

DeviceInfo::DeviceInfo()
    : version(stl::Version(1, 0, 0)), hardware(hardware::Quorra), timerMaxCount(32u)
{
    clearFlags(*this);
}

DeviceConfig::DeviceConfig() : chargingStrategy(device::ChargingStrategyE::Normal), chargingCurrentUser(16u)
{
    clearFlags(*this);
}

DeviceInternalConfig::DeviceInternalConfig() : mainCBCurrentMax(32u), chargerCBCurrentMax(32u), inputPhaseCount(1u)
{
    clearFlags(*this);
}

DeviceStatus::DeviceStatus() : deviceStatus(device::StateE::Init), runtime(stl::time::Sec(0))
{
    clearFlags(*this);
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
