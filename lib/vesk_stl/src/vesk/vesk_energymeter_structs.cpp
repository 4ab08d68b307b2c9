/*
 * Gives an energy meter configuration its defaults, and resets the change flags of the
 * configuration, info, status and combined get records by calling updated() on each of their
 * fields.
 */
#include "vesk/vesk_energymeter_structs.h"

namespace vesk {

using namespace stl::driver::energymeter;

EnergymeterConfig::EnergymeterConfig()
    : usage(UsageE::ElectricalNetworkMonitor), communication(ConnectionTypeE::Network), ip(stl::String(DEFAULT_IP)),
      pulsesPerKwh(1000u), enable(true)
{
    clearFlags(*this);
}

void clearFlags(EnergymeterConfig& config)
{
    // forEachField visits every configuration field, so a field added to the configuration is
    // covered here. Info and status name their fields one by one below, so a new field there must
    // be added by hand.
    forEachField(config, [](const char*, const auto& field) { field.updated(); });
}

void clearFlags(EnergymeterInfo& info)
{
    info.manufacturer.updated();
    info.model.updated();
}

void clearFlags(EnergymeterStatus& status)
{
    status.connectionStatus.updated();
    status.lastMeasurement.updated();
}

void clearFlags(EnergymeterGet& get)
{
    // The combined record is reset by resetting its three parts in turn.
    clearFlags(get.config);
    clearFlags(get.info);
    clearFlags(get.status);
}

} // namespace vesk
