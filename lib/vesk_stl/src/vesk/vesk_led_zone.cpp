/*
 * Holds one zone's slice of the shared LED buffer, with one effect object per effect. A persistent
 * effect repeats, and a temporary one plays once and is drawn over the persistent one while it
 * runs. Setting an effect resets and starts its object. Each frame, update() draws the temporary
 * effect if it is running, or else the persistent one, and sets whichever has ended back to None.
 */
#include "vesk/vesk_led_zone.h"

#include "log/log.h"

namespace vesk {

LEDZone::LEDZone(stl::UInt32T ledOffset, stl::UInt32T ledCount, stl::UInt32T zIndex)
    : m_ledOffset(ledOffset), m_ledCount(ledCount), m_zIndex(zIndex)
{
    // Duration in seconds and whether an effect repeats. Only the two RFID effects do not repeat,
    // so they end by themselves and update() falls back to the persistent effect.
    struct Cycle {
        stl::driver::led::LEDStripEffectBase& effect;
        float seconds;
        bool repeat;
    };
    const Cycle cycles[] = {
        {m_effectVehicleConnected, 1.0f, true},     {m_effectCharging, 2.5f, true},
        {m_effectChargingDone, 2.0f, true},         {m_effectCannotAuthorizeError, 1.0f, true},
        {m_effectInit, 3.5f, true},                 {m_effectIdle, 1.0f, true},
        {m_effectRFIDRejected, 0.6f, false},        {m_effectRFIDAccepted, 0.4f, false},
        {m_effectGeneralError, 2.0f, true},         {m_effectEnergymeterOffline, 1.0f, true},
        {m_effectRFIDReaderOffline, 1.0f, true},    {m_effectTimerIdle, 2.5f, true},
    };
    for (const Cycle& cycle : cycles) {
        cycle.effect.effectDurationMax(cycle.seconds);
        cycle.effect.repeat(cycle.repeat);
    }
}

// AuthorizationRequired is drawn by the m_effectVehicleConnected object. VehicleConnected has no
// object of its own: it asserts and returns null, as None does without asserting.
stl::driver::led::LEDStripEffectBase* LEDZone::effectObject(PersistentEffectE effect)
{
    switch (effect) {
    case PersistentEffectE::None:
        return nullptr;
    case PersistentEffectE::Init:
        return &m_effectInit;
    case PersistentEffectE::Idle:
        return &m_effectIdle;
    case PersistentEffectE::CannotAuthorizeError:
        return &m_effectCannotAuthorizeError;
    case PersistentEffectE::Charging:
        return &m_effectCharging;
    case PersistentEffectE::ChargingDone:
        return &m_effectChargingDone;
    case PersistentEffectE::AuthorizationRequired:
        return &m_effectVehicleConnected;
    case PersistentEffectE::GeneralError:
        return &m_effectGeneralError;
    case PersistentEffectE::EnergymeterOffline:
        return &m_effectEnergymeterOffline;
    case PersistentEffectE::RFIDReaderOffline:
        return &m_effectRFIDReaderOffline;
    case PersistentEffectE::TimerIdle:
        return &m_effectTimerIdle;
    case PersistentEffectE::VehicleConnected:
    case PersistentEffectE::_Count:
        break;
    }
    STL_ASSERT(false);
    return nullptr;
}

stl::driver::led::LEDStripEffectBase* LEDZone::effectObject(TemporaryEffectE effect)
{
    switch (effect) {
    case TemporaryEffectE::None:
        return nullptr;
    case TemporaryEffectE::RFIDAccepted:
        return &m_effectRFIDAccepted;
    case TemporaryEffectE::RFIDRejected:
        return &m_effectRFIDRejected;
    case TemporaryEffectE::_Count:
        break;
    }
    STL_ASSERT(false);
    return nullptr;
}

// Setting None records None and starts nothing, so update() draws nothing from the persistent
// effect.
void LEDZone::setPersistentEffect(PersistentEffectE effect)
{
    stl::driver::led::LEDStripEffectBase* object = effectObject(effect);
    m_activePrimaryEffect = effect;
    if (object != nullptr) {
        object->reset();
        object->start();
    }
}

void LEDZone::setTemporaryEffect(TemporaryEffectE effect)
{
    stl::driver::led::LEDStripEffectBase* object = effectObject(effect);
    m_activeSecondaryEffect = effect;
    if (object != nullptr) {
        object->reset();
        object->start();
    }
}

stl::ErrorE LEDZone::draw(stl::driver::led::LEDStripEffectBase& effect, stl::color::RGBA* ledList)
{
    // Draws m_ledCount LEDs starting at m_ledOffset; update() has already checked that this range
    // lies inside the buffer.
    effect.update(ledList + m_ledOffset, m_ledCount);
    return stl::ErrorE::Ok;
}

stl::ErrorE LEDZone::update(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    // Both parts are 32 bits wide: their sum in 64 bits cannot wrap.
    if (ledCount < static_cast<stl::UInt64T>(m_ledOffset) + m_ledCount) {
        return stl::ErrorE::Overflow;
    }
    // The temporary effect wins while it runs. Once it has ended it is cleared, and this same
    // frame falls through to the persistent effect.
    if (m_activeSecondaryEffect != TemporaryEffectE::None) {
        stl::driver::led::LEDStripEffectBase* temporary = effectObject(m_activeSecondaryEffect);
        if (temporary->running()) {
            return draw(*temporary, ledList);
        }
        LOG_AT(Debug) << "Effect " << static_cast<stl::UInt32T>(m_activeSecondaryEffect) << " ended" << stl::endl;
        m_activeSecondaryEffect = TemporaryEffectE::None;
    }
    // With no persistent effect the zone's slice keeps whatever the buffer already holds.
    if (m_activePrimaryEffect == PersistentEffectE::None) {
        return stl::ErrorE::Ok;
    }
    stl::driver::led::LEDStripEffectBase* persistent = effectObject(m_activePrimaryEffect);
    if (persistent->running()) {
        return draw(*persistent, ledList);
    }
    LOG_AT(Debug) << "Effect " << static_cast<stl::UInt32T>(m_activePrimaryEffect) << " ended" << stl::endl;
    // An ended persistent effect leaves the zone at None until an effect is set again.
    m_activePrimaryEffect = PersistentEffectE::None;
    return stl::ErrorE::Ok;
}

// Sets the snake direction of the ten effect objects listed. The RFIDReaderOffline and TimerIdle
// objects are not among them and keep their direction.
void directZone(LEDZone& zone, bool reversed)
{
    stl::driver::led::LEDStripEffectBase* const directed[] = {
        &zone.m_effectCannotAuthorizeError, &zone.m_effectCharging,  &zone.m_effectChargingDone,
        &zone.m_effectEnergymeterOffline,   &zone.m_effectGeneralError, &zone.m_effectIdle,
        &zone.m_effectInit,                 &zone.m_effectRFIDAccepted, &zone.m_effectRFIDRejected,
        &zone.m_effectVehicleConnected,
    };
    for (stl::driver::led::LEDStripEffectBase* effect : directed) {
        effect->snakeDirectionInvert(reversed);
    }
}

} // namespace vesk
