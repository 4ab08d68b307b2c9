/*
 * Describes the Eastron SDM630 to the common meter base as a three-phase device. Its supported
 * connection types and usages are function-local statics, built once and returned by reference on
 * every call.
 */
#include "drivers/energymeter/eastron_sdm630.h"

namespace stl {
namespace driver {
namespace energymeter {

EastronSDM630Base::EastronSDM630Base(UsageE usage, ConnectionTypeE connectionType)
    : EnergymeterDeviceBase(ManufacturerE::Eastron, ModelE::SDM630, usage, PhaseE::Phase3, connectionType)
{
}

const ConnectionTypeListT& EastronSDM630Base::connectionTypeList()
{
    static const ConnectionTypeListT list = {ConnectionTypeE::RS485, ConnectionTypeE::EVSE};
    return list;
}

const UsageListT& EastronSDM630Base::usageList()
{
    static const UsageListT list = {UsageE::ElectricalNetworkMonitor, UsageE::EVSEMonitor};
    return list;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
