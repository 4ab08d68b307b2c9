#ifndef VESK_VESK_EVSE_EVENT_H
#define VESK_VESK_EVSE_EVENT_H

#include "stl/types.h"

namespace vesk {

// Scoped: the card events of this namespace also have a `None`.
enum class EVSEEventE : stl::UInt32T {
    None = 0,
    Init = 1,
    VehicleDisconnected = 2,
    Error = 3,
    VehicleConnected = 4,
    Charging = 5,
    ChargingDone = 6,
    Warning = 7,
    CannotAuthorizeTooMuchDevicesReady = 8,
    TimerEnabled = 9,
    TimerDisabled = 10,
    TimerActive = 11,
    TimerInactive = 12,
    Authorized = 13,
    NotAuthorized = 14
};

} // namespace vesk

#endif
