#ifndef DRIVERS_ENERGYMETER_EASTRON_SDM320C_H
#define DRIVERS_ENERGYMETER_EASTRON_SDM320C_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/pulse/base.h"
#include "drivers/energymeter/rs485/base.h"

namespace stl {
namespace driver {
namespace energymeter {

// The Eastron SDM320C: on the RS485 bus or with its pulses counted by a charging
// point's board, metering the supply or one charging point.
class EastronSDM320CBase : public EnergymeterDeviceBase {
public:
    EastronSDM320CBase(UsageE usage, ConnectionTypeE connectionType);

    // What the model supports, for the catalogue of supported meters.
    static const ConnectionTypeListT& connectionTypeList();
    static const UsageListT& usageList();
};

using EastronSDM320C_PulseEVSE = EnergymeterPulseEVSE<EastronSDM320CBase>;
using EastronSDM320C_RS485 = EnergymeterRS485<EastronSDM320CBase>;

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
