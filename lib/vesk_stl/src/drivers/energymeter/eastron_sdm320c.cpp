/*
 * Describes the Eastron SDM320C to the common meter base, fixing its manufacturer, model and three
 * phases. Its supported connection types and usages are function-local statics, built once and
 * shared by reference.
 */
#include "drivers/energymeter/eastron_sdm320c.h"

namespace stl {
namespace driver {
namespace energymeter {

EastronSDM320CBase::EastronSDM320CBase(UsageE usage, ConnectionTypeE connectionType)
    : EnergymeterDeviceBase(ManufacturerE::Eastron, ModelE::SDM320C, usage, PhaseE::Phase3, connectionType)
{
}

const ConnectionTypeListT& EastronSDM320CBase::connectionTypeList()
{
    static const ConnectionTypeListT list = {ConnectionTypeE::RS485, ConnectionTypeE::EVSE};
    return list;
}

const UsageListT& EastronSDM320CBase::usageList()
{
    static const UsageListT list = {UsageE::ElectricalNetworkMonitor, UsageE::EVSEMonitor};
    return list;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
