/*
 * Describes the Carlo Gavazzi EM340 to the common meter base as a three-phase device. The
 * connection types and usages it supports are function-local statics, built once on the first call
 * and returned by reference.
 */
#include "drivers/energymeter/cg_em340.h"

namespace stl {
namespace driver {
namespace energymeter {

CarloGavazziEM340Base::CarloGavazziEM340Base(UsageE usage, ConnectionTypeE connectionType)
    : EnergymeterDeviceBase(ManufacturerE::CarloGavazzi, ModelE::EM340, usage, PhaseE::Phase3, connectionType)
{
}

const ConnectionTypeListT& CarloGavazziEM340Base::connectionTypeList()
{
    static const ConnectionTypeListT list = {ConnectionTypeE::RS485, ConnectionTypeE::EVSE};
    return list;
}

const UsageListT& CarloGavazziEM340Base::usageList()
{
    static const UsageListT list = {UsageE::ElectricalNetworkMonitor, UsageE::EVSEMonitor};
    return list;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
