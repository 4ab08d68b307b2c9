/*
 * Drives a set of LED strip devices from a worker thread that renders one frame every
 * FRAME_PERIOD_MS, and turns EVSE, RFID reader and energymeter events into per-zone effects. The
 * event handlers and the worker share the zone list in m_config, the LED buffer m_ledList and the
 * authorization flags, and each of them changes these only under m_lock. A frame sets the
 * brightness, lets every zone in m_drawOrder draw into the shared buffer, then hands consecutive
 * slices of that buffer to the devices in container order. stop() ends the worker, which blanks
 * the strips, before the devices are dropped.
 */
#include "vesk/vesk_led_strip_manager.h"

#include "log/log.h"
#include "stl/math.h"

#include <atomic>

#include <pthread.h>
#include <sched.h>

namespace vesk {

namespace {

// Default priority hook: asks for the highest SCHED_FIFO priority for the calling thread and
// returns pthread_setschedparam's result, which is 0 on success and an error number otherwise.
int requestRealtimePriority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Atomic so that setPriorityRequest can swap the hook from another thread; the worker loads it
// once when it begins, so a change only affects workers started afterwards.
std::atomic<LEDStripManager::PriorityRequestT> g_priorityRequest{&requestRealtimePriority};

} // namespace

void LEDStripManager::setPriorityRequest(PriorityRequestT request)
{
    // A null request puts the default back, so the worker never calls through a null hook.
    g_priorityRequest.store(request != nullptr ? request : &requestRealtimePriority);
}

LEDStripManager::LEDStripManager(std::filesystem::path configPath)
    : LEDStripManager(stl::move(configPath), sk9822Drivers())
{
}

// m_drivers is held as a reference: the factory passed in must outlive the manager.
LEDStripManager::LEDStripManager(std::filesystem::path configPath, LEDStripDriverFactory& drivers)
    : EVSEObserver(stl::String("LEDStripManager")), RFIDObserver(stl::String("LEDStripManager")),
      EnergymeterObserver(stl::String("LEDStripManager")), Runnable(stl::String("LEDStripManager")),
      m_lock(stl::String("LEDStripManager")), m_configPath(stl::move(configPath)), m_drivers(drivers)
{
}

LEDStripManager::~LEDStripManager()
{
    // Stopping here ends the worker before any member it uses is destroyed.
    stop();
}

bool LEDStripManager::start()
{
    // A second start while the worker runs returns false instead of making another thread.
    if (active()) {
        return false;
    }
    return Runnable::start(&LEDStripManager::worker, this) == stl::ErrorE::Ok;
}

void LEDStripManager::stop()
{
    // Every exception is swallowed because stop() also runs from the destructor, where one
    // escaping would end the program.
    try {
        // Not under the lock: the worker takes it for its last, dark frame.
        RunnableBase::stop();
        // Devices are dropped only after the worker has ended, so its final dark frame still
        // reached them.
        stl::LockGuard<> lock(m_lock);
        m_container.clear();
    } catch (...) {
    }
}

void LEDStripManager::worker(const stl::RunnableBase::Params* params, LEDStripManager* owner)
{
    STL_ASSERT(owner != nullptr);
    // A refusal is only logged; the thread goes on at whatever priority it already has.
    const int refused = g_priorityRequest.load()();
    if (refused != 0) {
        LOG_AT(Warning) << "Could not set LED Strip thread priority " << refused << stl::endl;
    }
    LOG_AT(Info) << "LED Strip started" << stl::endl;
    while (!params->m_stop.load()) {
        owner->renderFrame(stl::time::DateTime());
        // The whole period after every frame, however long the frame took:
        // at real-time priority this thread would otherwise take the lock
        // back at once and hold out every route, event and core waiting for
        // it. Counted on the uptime clock, in sleeps of at most one period,
        // so that the stop flag stays answered.
        const stl::time::Millis frameEnd = stl::time::getUpTime();
        for (;;) {
            // The wait is measured from the end of the frame, so a slow frame does not shorten it.
            // For example, if 15 ms of a 20 ms period have passed, the thread sleeps 5 ms and then
            // checks again.
            const STimeT remaining = FRAME_PERIOD_MS - (stl::time::getUpTime() - frameEnd).value();
            if (remaining <= 0 || params->m_stop.load()) {
                break;
            }
            stl::thread::sleepFor(remaining);
        }
    }
    {
        // The buffer is zeroed and pushed out without drawing any zone, so this black frame is
        // what the strips keep once the worker is gone.
        stl::LockGuard<> lock(owner->m_lock);
        owner->clear();
        owner->apply();
    }
    LOG_AT(Warning) << "LED Strip stopped" << stl::endl;
}

void LEDStripManager::renderFrame(const stl::time::DateTime& localNow)
{
    // The whole frame is held under one lock, so no event can change a zone between drawing and
    // output.
    stl::LockGuard<> lock(m_lock);
    updateBrightness(localNow);
    preprocess();
    apply();
}

void LEDStripManager::updateBrightness(const stl::time::DateTime& localNow)
{
    // Starts from brightnessMax. With auto brightness on and Sun::daytime false for CzechRepublic,
    // the level is capped at BRIGHTNESS_NIGHT.
    stl::UInt32T level = m_config.brightnessMax.get();
    if (m_config.brightnessAuto.get() && !stl::time::Sun::daytime(stl::CzechRepublic, localNow)) {
        level = stl::math::min(level, BRIGHTNESS_NIGHT);
    }
    // BRIGHTNESS_NIGHT is also the floor, so at night with auto on the result is exactly
    // BRIGHTNESS_NIGHT. Otherwise it is brightnessMax, raised to BRIGHTNESS_NIGHT if it is lower.
    const stl::UInt32T percent = stl::math::max(level, BRIGHTNESS_NIGHT);
    for (LEDStripDevice& device : m_container) {
        device.brightness(percent);
    }
}

void LEDStripManager::preprocess()
{
    std::vector<LEDZone>& zoneList = zones();
    // Zones draw in m_drawOrder order into one buffer, so a later zone overwrites the LEDs it
    // shares with an earlier one. A zone that is absent from m_drawOrder never draws. Indices are
    // used unchecked and must be below the zone count.
    for (stl::SizeT index : m_drawOrder) {
        // A zone that does not fit the frame draws nothing.
        (void)zoneList[index].update(m_ledList.data(), m_ledList.size());
    }
}

void LEDStripManager::apply()
{
    // Each device gets the next run of ledCount LEDs: the first gets [0, c0), the second [c0,
    // c0+c1), and so on.
    stl::UInt64T offset = 0;
    for (LEDStripDevice& device : m_container) {
        const stl::UInt64T count = device.get().ledCount.get();
        // The first slice that would run past the buffer ends the loop, so that device and all
        // after it keep their old state. For example, with 100 LEDs and counts 60 and 50, the
        // second device and every later one are skipped.
        if (offset + count > m_ledList.size()) {
            break;
        }
        // A strip that refuses its slice stays as it is for this frame.
        (void)device.apply(m_ledList.data() + offset, count, device.get().inverse.get());
        offset += count;
    }
}

void LEDStripManager::clear()
{
    // Only the buffer is blanked; the zones' effect objects keep their state.
    for (stl::color::RGBA& led : m_ledList) {
        led = stl::color::RGBA();
    }
}

// Every shown caller holds m_lock. All access to the zone effects goes through here rather than
// through change() directly.
std::vector<LEDZone>& LEDStripManager::zones()
{
    // The effects' state is no change of the configuration: its flag stays.
    const bool flagged = m_config.ledZoneList.updated();
    std::vector<LEDZone>& list = m_config.ledZoneList.change();
    if (!flagged) {
        m_config.ledZoneList.updated();
    }
    return list;
}

void LEDStripManager::setPersistentEffect(stl::SizeT zoneIndex, PersistentEffectE effect)
{
    // An index past the zones is logged and ignored.
    const stl::UInt32T number = static_cast<stl::UInt32T>(effect);
    LOG_AT(Info) << "Setting persistent effect " << number << " for " << zoneIndex << stl::endl;
    std::vector<LEDZone>& zoneList = zones();
    if (zoneIndex >= zoneList.size()) {
        LOG_AT(Error) << "Cannot set persistent effect " << number << " for " << zoneIndex
                      << " Led zone count: " << static_cast<stl::SizeT>(zoneList.size()) << stl::endl;
        return;
    }
    LEDZone& zone = zoneList[static_cast<std::size_t>(zoneIndex)];
    // Setting the effect a zone already has does nothing, so a running animation is not restarted
    // from its beginning.
    if (zone.persistentEffect() != effect) {
        zone.setPersistentEffect(effect);
    }
}

// Same rules as setPersistentEffect; a running temporary effect is drawn over the persistent one.
void LEDStripManager::setTemporaryEffect(stl::SizeT zoneIndex, TemporaryEffectE effect)
{
    const stl::UInt32T number = static_cast<stl::UInt32T>(effect);
    LOG_AT(Info) << "Setting temporary effect " << number << " for " << zoneIndex << stl::endl;
    std::vector<LEDZone>& zoneList = zones();
    if (zoneIndex >= zoneList.size()) {
        LOG_AT(Error) << "Cannot set temporary effect " << number << " for " << zoneIndex
                      << " Led zone count: " << static_cast<stl::SizeT>(zoneList.size()) << stl::endl;
        return;
    }
    LEDZone& zone = zoneList[static_cast<std::size_t>(zoneIndex)];
    if (zone.temporaryEffect() != effect) {
        zone.setTemporaryEffect(effect);
    }
}

// Idle when neither RFID authorization nor the authorization timer is enabled, even if the timer
// is active. Otherwise the result is TimerIdle while the timer is active and AuthorizationRequired
// when it is not.
PersistentEffectE LEDStripManager::waitingEffect() const
{
    if (!m_authorizationEnabled && !m_authorizationTimerEnabled) {
        return PersistentEffectE::Idle;
    }
    return m_authorizationTimerActive ? PersistentEffectE::TimerIdle : PersistentEffectE::AuthorizationRequired;
}

// No bounds check: zoneIndex must be below the zone count, which is why the handlers test inRange
// before calling this.
bool LEDStripManager::zoneShows(stl::SizeT zoneIndex, std::initializer_list<PersistentEffectE> effects)
{
    const PersistentEffectE shown = zones()[static_cast<std::size_t>(zoneIndex)].persistentEffect();
    for (PersistentEffectE effect : effects) {
        if (shown == effect) {
            return true;
        }
    }
    return false;
}

void LEDStripManager::handleEVSEEvent(EVSEEventE event, EVSEInfo, EVSEInternalInfo,
                                      EVSEInternalConfig configInternal, EVSEStatus, EVSEMeasurement)
{
    using P = PersistentEffectE;
    stl::LockGuard<> lock(m_lock);
    const stl::UInt32T number = static_cast<stl::UInt32T>(event);
    LOG_AT(Info) << "Handling EVSE event by LED strip " << number << stl::endl;
    // The zone comes from the EVSE's internal config. The plain setters log and ignore an index
    // out of range, but zoneShows needs inRange first.
    const stl::SizeT zone = configInternal.ledZoneIndex.get();
    const bool inRange = zone < zones().size();
    switch (event) {
    case EVSEEventE::Init:
        setTemporaryEffect(zone, TemporaryEffectE::None);
        setPersistentEffect(zone, P::Init);
        break;
    case EVSEEventE::VehicleDisconnected:
    case EVSEEventE::VehicleConnected:
        setTemporaryEffect(zone, TemporaryEffectE::None);
        setPersistentEffect(zone, waitingEffect());
        break;
    case EVSEEventE::Error:
        setTemporaryEffect(zone, TemporaryEffectE::None);
        setPersistentEffect(zone, P::GeneralError);
        break;
    case EVSEEventE::Charging:
        // Charging leaves the temporary effect alone, so an RFIDAccepted flash from the
        // authorization finishes over it.
        setPersistentEffect(zone, P::Charging);
        break;
    case EVSEEventE::ChargingDone:
        setTemporaryEffect(zone, TemporaryEffectE::None);
        setPersistentEffect(zone, P::ChargingDone);
        break;
    case EVSEEventE::CannotAuthorizeTooMuchDevicesReady:
        setTemporaryEffect(zone, TemporaryEffectE::None);
        setPersistentEffect(zone, P::CannotAuthorizeError);
        break;
    case EVSEEventE::TimerEnabled:
        m_authorizationTimerEnabled = true;
        // Only a zone showing Idle or None asks for authorization; one that is charging or in
        // error keeps its effect.
        if (inRange && zoneShows(zone, {P::Idle, P::None})) {
            setPersistentEffect(zone, P::AuthorizationRequired);
        }
        break;
    case EVSEEventE::TimerDisabled:
        m_authorizationTimerEnabled = false;
        if (inRange) {
            // With RFID authorization still on, the zone keeps asking for authorization. Otherwise
            // its waiting state goes back to Idle.
            if (m_authorizationEnabled) {
                if (zoneShows(zone, {P::TimerIdle, P::Idle, P::None})) {
                    setPersistentEffect(zone, P::AuthorizationRequired);
                }
            } else if (zoneShows(zone, {P::AuthorizationRequired, P::TimerIdle, P::None})) {
                setPersistentEffect(zone, P::Idle);
            }
        }
        break;
    case EVSEEventE::TimerActive:
    case EVSEEventE::TimerInactive: {
        // TimerActive and TimerInactive share the code below; only the flag and the effects they
        // switch between differ.
        const bool active = event == EVSEEventE::TimerActive;
        m_authorizationTimerActive = active;
        if (!inRange) {
            LOG_AT(Warning) << "LED zone index out of range " << zone << "/"
                            << static_cast<stl::SizeT>(zones().size()) << stl::endl;
        } else if (active && zoneShows(zone, {P::AuthorizationRequired, P::Idle, P::None})) {
            setPersistentEffect(zone, P::TimerIdle);
        } else if (!active && zoneShows(zone, {P::Idle, P::TimerIdle, P::None})) {
            setPersistentEffect(zone, P::AuthorizationRequired);
        }
        break;
    }
    // Authorization results only flash a temporary effect; the persistent one underneath stays.
    case EVSEEventE::Authorized:
        setTemporaryEffect(zone, TemporaryEffectE::RFIDAccepted);
        break;
    case EVSEEventE::NotAuthorized:
        setTemporaryEffect(zone, TemporaryEffectE::RFIDRejected);
        break;
    case EVSEEventE::None:
    case EVSEEventE::Warning:
    default:
        break;
    }
    LOG_AT(Info) << "LED strip effect updated by EVSE event " << number << stl::endl;
}

// Clears to None only when the zone shows this particular offline effect, so coming back online
// does not wipe, for example, Charging or the other device's offline effect.
void LEDStripManager::clearOfflineEffect(stl::SizeT zoneIndex, PersistentEffectE offline)
{
    // An index past the zones still takes the logged refusal.
    if (zoneIndex >= zones().size() || zoneShows(zoneIndex, {offline})) {
        setPersistentEffect(zoneIndex, PersistentEffectE::None);
    }
}

// Across every zone showing `from`, the active effect is switched to `to` without passing through
// setPersistentEffect, so an animation already running is not reset. `to` must have an effect
// object: None would give a null pointer here.
void LEDStripManager::switchInPlace(PersistentEffectE from, PersistentEffectE to)
{
    for (LEDZone& zone : zones()) {
        if (zone.m_activePrimaryEffect != from) {
            continue;
        }
        zone.m_activePrimaryEffect = to;
        // On purpose more than overwriting the active effect: an effect
        // object that does not run would be ended by the zone's next frame
        // and leave the zone dark, so it starts and the new state shows at
        // once. A running one goes on from where it is.
        stl::driver::led::LEDStripEffectBase* object = zone.effectObject(to);
        if (!object->running()) {
            object->reset();
            object->start();
        }
    }
}

void LEDStripManager::handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet reader, const RFIDCardData*)
{
    stl::LockGuard<> lock(m_lock);
    // The zone comes from the reader's own config.
    const stl::SizeT zone = reader.config.ledZoneIndex.get();
    switch (event) {
    case RFIDReaderEventE::Added:
        setTemporaryEffect(zone, TemporaryEffectE::RFIDAccepted);
        break;
    case RFIDReaderEventE::AddRejected:
        setTemporaryEffect(zone, TemporaryEffectE::RFIDRejected);
        break;
    case RFIDReaderEventE::Enabled:
        m_authorizationEnabled = true;
        // Every zone waiting at Idle now asks for authorization.
        switchInPlace(PersistentEffectE::Idle, PersistentEffectE::AuthorizationRequired);
        break;
    case RFIDReaderEventE::Disabled:
        m_authorizationEnabled = false;
        // While the authorization timer is enabled, the zones keep asking for authorization even
        // with the reader disabled.
        if (!m_authorizationTimerEnabled) {
            switchInPlace(PersistentEffectE::AuthorizationRequired, PersistentEffectE::Idle);
        }
        break;
    case RFIDReaderEventE::StatusUpdate:
        // Any connection status other than Offline or Online hits the assert.
        switch (reader.status.connectionStatus.get()) {
        case stl::driver::rfid::RFIDConnectionStatusE::Offline:
            // Offline replaces whatever persistent effect the zone had.
            setPersistentEffect(zone, PersistentEffectE::RFIDReaderOffline);
            break;
        case stl::driver::rfid::RFIDConnectionStatusE::Online:
            clearOfflineEffect(zone, PersistentEffectE::RFIDReaderOffline);
            break;
        default:
            STL_ASSERT(false);
        }
        break;
    default:
        break;
    }
    LOG_AT(Info) << "LED strip effect updated by RFID Card event " << static_cast<stl::UInt32T>(event) << stl::endl;
}

void LEDStripManager::handleEnergymeterStatusUpdateEvent(const EnergymeterGet& meter)
{
    STL_ASSERT(energymeterManager() != nullptr);
    stl::LockGuard<> lock(m_lock);
    const stl::SizeT zone = meter.config.ledZoneIndex.get();
    const stl::driver::energymeter::ConnectionStatusE status = meter.status.connectionStatus.get();
    // A disabled meter clears its offline effect even when it reports Offline.
    if (meter.config.enable.get() && status == stl::driver::energymeter::ConnectionStatusE::Offline) {
        setPersistentEffect(zone, PersistentEffectE::EnergymeterOffline);
    } else {
        clearOfflineEffect(zone, PersistentEffectE::EnergymeterOffline);
    }
    LOG_AT(Info) << "LED strip effect updated by Energymanager status event " << static_cast<stl::Int32T>(status)
                 << stl::endl;
}

// ENet monitor events change no zone.
void LEDStripManager::handleEnergymeterENetMonitorEvent(bool)
{
}

} // namespace vesk
