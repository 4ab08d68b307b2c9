#ifndef VESK_VESK_LED_ZONE_H
#define VESK_VESK_LED_ZONE_H

#include "drivers/led/color.h"
#include "stl/error.h"
#include "stl/types.h"
#include "vesk/vesk_led_effects.h"

namespace vesk {

// The state a zone shows until told otherwise. VehicleConnected has no
// picture: a waiting vehicle is shown as AuthorizationRequired.
enum class PersistentEffectE : stl::UInt32T {
    None = 0,
    Init = 1,
    Idle = 2,
    CannotAuthorizeError = 3,
    Charging = 4,
    ChargingDone = 5,
    VehicleConnected = 6,
    AuthorizationRequired = 7,
    GeneralError = 8,
    EnergymeterOffline = 9,
    RFIDReaderOffline = 10,
    TimerIdle = 11,
    _Count = 12
};

// Feedback to a presented card, played once over the persistent effect.
enum class TemporaryEffectE : stl::UInt32T { None = 0, RFIDAccepted = 1, RFIDRejected = 2, _Count = 3 };

// A run of consecutive LEDs of the strip drawn as one unit, with one object
// of every effect. Holds no lock: its owner keeps drawing and switching apart.
// Copies take every effect with its whole state, so a copy continues from the
// same point of its cycle.
struct LEDZone {
    LEDZone(stl::UInt32T ledOffset, stl::UInt32T ledCount, stl::UInt32T zIndex);

    stl::UInt32T ledOffset() const { return m_ledOffset; }
    stl::UInt32T ledCount() const { return m_ledCount; }
    stl::UInt32T zIndex() const { return m_zIndex; }
    PersistentEffectE persistentEffect() const { return m_activePrimaryEffect; }
    TemporaryEffectE temporaryEffect() const { return m_activeSecondaryEffect; }

    // Makes the effect the active one and starts it from a first cycle, also
    // when it already was; None draws nothing. VehicleConnected and values
    // past the table have no picture (assertion).
    void setPersistentEffect(PersistentEffectE effect);
    // The same for the temporary effect; a new one replaces a playing one.
    void setTemporaryEffect(TemporaryEffectE effect);

    // Draws the zone's slice of the frame: the playing temporary effect, else
    // the persistent one, else nothing (lower zones show through). Overflow,
    // drawing nothing and keeping every clock, when the frame of ledCount
    // LEDs ends before the zone does.
    stl::ErrorE update(stl::color::RGBA* ledList, stl::SizeT ledCount);

    // The effect object that plays the value; null for None.
    stl::driver::led::LEDStripEffectBase* effectObject(PersistentEffectE effect);
    stl::driver::led::LEDStripEffectBase* effectObject(TemporaryEffectE effect);

    PersistentEffectE m_activePrimaryEffect = PersistentEffectE::None;
    TemporaryEffectE m_activeSecondaryEffect = TemporaryEffectE::None;
    stl::UInt32T m_ledOffset;
    stl::UInt32T m_ledCount;
    stl::UInt32T m_zIndex;
    effects::LEDEffectVehicleConnected m_effectVehicleConnected;
    effects::LEDEffectCharging m_effectCharging;
    effects::LEDEffectChargingDone m_effectChargingDone;
    effects::LEDEffectGeneralError m_effectCannotAuthorizeError;
    effects::LEDEffectInit m_effectInit;
    effects::LEDEffectIdle m_effectIdle;
    effects::LEDEffectRFIDRejected m_effectRFIDRejected;
    effects::LEDEffectRFIDAccepted m_effectRFIDAccepted;
    effects::LEDEffectGeneralError m_effectGeneralError;
    effects::LEDEffectEnergymeterOffline m_effectEnergymeterOffline;
    effects::LEDEffectRFIDOffline m_effectRFIDReaderOffline;
    effects::LEDEffectTimerIdle m_effectTimerIdle;

private:
    stl::ErrorE draw(stl::driver::led::LEDStripEffectBase& effect, stl::color::RGBA* ledList);
};

// Points the zone's snake effects backwards (reversed) or forwards. The
// timer-idle snake and the reader-offline fill keep running forwards
// whatever the zone's direction.
void directZone(LEDZone& zone, bool reversed);

} // namespace vesk

#endif
