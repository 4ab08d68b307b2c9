#ifndef VESK_VESK_EVSE_HANDLE_H
#define VESK_VESK_EVSE_HANDLE_H

#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_records.h"

namespace vesk {

// The EVSE manager's handle of one charging point, which owns the point's
// device on the RS485 bus (vesk/vesk_evse_device.h). The handle's own
// operations (binding to the bus, relaying events, forwarding to the device)
// arrive together with the device's poll cycle; for now it is the scope of
// the device and of the event callback they share.
class EVSE {
public:
    class EVSEDevice;

    // Receives a charging point's events with copies of its records and the
    // argument given with the callback.
    using EventCb = void (*)(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                             EVSEInternalConfig configInternal, EVSEStatus status, EVSEMeasurement measurement,
                             void* arg);
};

} // namespace vesk

#endif
