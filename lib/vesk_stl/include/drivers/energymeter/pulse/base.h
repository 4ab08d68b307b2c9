#ifndef DRIVERS_ENERGYMETER_PULSE_BASE_H
#define DRIVERS_ENERGYMETER_PULSE_BASE_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "stl/error.h"

namespace stl {
namespace driver {
namespace energymeter {

// A meter whose pulse output a charging point's controller board counts:
// nothing runs here and nothing is ever reported. The EVSE manager hands the
// board the meter's pulses per kWh.
template <class ModelBase>
class EnergymeterPulseEVSE : public ModelBase {
public:
    explicit EnergymeterPulseEVSE(UsageE usage) : ModelBase(usage, ConnectionTypeE::EVSE)
    {
        this->m_connectionStatus = ConnectionStatusE::Online;
    }

    ErrorE configureHardwareCustom() override { return ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
