#ifndef DRIVERS_ENERGYMETER_EASTRON_SDM630_H
#define DRIVERS_ENERGYMETER_EASTRON_SDM630_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/pulse/base.h"
#include "drivers/energymeter/rs485/base.h"

namespace stl {
namespace driver {
namespace energymeter {

// The Eastron SDM630: on the RS485 bus or with its pulses counted by a charging
// point's board, metering the supply or one charging point.
class EastronSDM630Base : public EnergymeterDeviceBase {
public:
    EastronSDM630Base(UsageE usage, ConnectionTypeE connectionType);

    // What the model supports, for the catalogue of supported meters.
    static const ConnectionTypeListT& connectionTypeList();
    static const UsageListT& usageList();
};

using EastronSDM630_PulseEVSE = EnergymeterPulseEVSE<EastronSDM630Base>;
using EastronSDM630_RS485 = EnergymeterRS485<EastronSDM630Base>;

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
