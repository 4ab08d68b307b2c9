#ifndef DRIVERS_ENERGYMETER_RS485_BASE_H
#define DRIVERS_ENERGYMETER_RS485_BASE_H

#include "drivers/board/rs485.h"
#include "drivers/energymeter/energymeter_device_base.h"
#include "stl/error.h"
#include "stl/time.h"
#include "stl/types.h"

namespace stl {
namespace driver {
namespace energymeter {

// The bus part of an RS485 meter.
class EnergymeterRS485Base : public board::RS485SlaveBase {
public:
    EnergymeterRS485Base(board::RS485& bus, const time::Millis& pollingPeriod);
    ~EnergymeterRS485Base() override;

    // The owner's protocol before destroying the device: asks the bus to let
    // go of it and waits, looking every 50 ms, until the bus has. Completes
    // at once when the device is not on the bus or no worker serves it.
    void leaveBus();
};

// An RS485 meter as the station knows it today: a slave on the bus that the
// worker brings up and polls, both with Ok, and that exchanges nothing with
// the meter and never reports.
template <class ModelBase>
class EnergymeterRS485 : public ModelBase, public EnergymeterRS485Base {
public:
    using BusID = UInt8T;

    EnergymeterRS485(board::RS485& bus, BusID busId, const time::Millis& pollingPeriod, UsageE usage)
        : ModelBase(usage, ConnectionTypeE::RS485), EnergymeterRS485Base(bus, pollingPeriod), m_busId(busId)
    {
    }
    // An owner detaches the device first; should one forget, the bus must
    // still never call into a destroyed device.
    ~EnergymeterRS485() override { leaveBus(); }

    ErrorE configureHardwareCustom() override { return ErrorE::Ok; }
    void deinitHardwareCustom() override {}
    ErrorE configureHardware() override { return ErrorE::Ok; }
    void deinitHardware() override {}
    ErrorE poll() override { return ErrorE::Ok; }

    BusID busId() const { return m_busId; }

private:
    BusID m_busId;
};

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
