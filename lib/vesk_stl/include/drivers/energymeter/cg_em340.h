#ifndef DRIVERS_ENERGYMETER_CG_EM340_H
#define DRIVERS_ENERGYMETER_CG_EM340_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/pulse/base.h"
#include "drivers/energymeter/rs485/base.h"

namespace stl {
namespace driver {
namespace energymeter {

// The Carlo Gavazzi EM340: on the RS485 bus or with its pulses counted by a charging
// point's board, metering the supply or one charging point.
class CarloGavazziEM340Base : public EnergymeterDeviceBase {
public:
    CarloGavazziEM340Base(UsageE usage, ConnectionTypeE connectionType);

    // What the model supports, for the catalogue of supported meters.
    static const ConnectionTypeListT& connectionTypeList();
    static const UsageListT& usageList();
};

using CarloGavazziEM340_PulseEVSE = EnergymeterPulseEVSE<CarloGavazziEM340Base>;
using CarloGavazziEM340_RS485 = EnergymeterRS485<CarloGavazziEM340Base>;

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
