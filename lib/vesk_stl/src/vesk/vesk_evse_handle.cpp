/*
 * Wraps one charging point on an RS485 bus. setBus builds the device from the stored initial
 * configuration, routes its events through a heap block that holds the manager's callback and
 * argument, and attaches the device to the bus. The other calls forward to that device. Taking a
 * device off the bus takes two steps: asking for a detach, then polling until the bus lets it go.
 * The move assignment, the destructor and reset all go through dropDevice, so this happens before
 * the device is destroyed. setInitialConfig must come before setBus, because the device takes the
 * configuration when it is built.
 */
#include "vesk/vesk_evse_handle.h"

#include "drivers/board/rs485.h"
#include "log/log.h"
#include "stl/atomic.h"
#include "stl/thread.h"
#include "vesk/vesk_evse_device.h"

namespace vesk {

namespace {

constexpr STimeT POLLING_PERIOD_MS = 1000;
// Sleep between detach checks, so detach() returns about this long after the bus lets the device
// go at most.
constexpr STimeT DETACH_CHECK_MS = 50;

} // namespace

// The bus worker reads these while the manager may set them.
struct EVSE::Relay {
    // Both start null; evseEventCallback drops events until eventCb is set.
    stl::Atomic<EventCb> eventCb{static_cast<EventCb>(nullptr)};
    stl::Atomic<void*> arg{static_cast<void*>(nullptr)};
};

EVSE::EVSE() : m_relay(new Relay())
{
}

// The Relay block moves by pointer, so the address the device holds as its argument stays valid
// after the move.
EVSE::EVSE(EVSE&& other) noexcept
    : m_relay(stl::move(other.m_relay))
    , m_device(stl::move(other.m_device))
    , m_initialConfigInternal(stl::move(other.m_initialConfigInternal))
{
}

EVSE& EVSE::operator=(EVSE&& other) noexcept
{
    if (this != &other) {
        // The current device leaves the bus before it is replaced; otherwise the bus could still
        // poll a destroyed device.
        dropDevice();
        m_relay = stl::move(other.m_relay);
        m_device = stl::move(other.m_device);
        m_initialConfigInternal = stl::move(other.m_initialConfigInternal);
    }
    return *this;
}

EVSE::~EVSE()
{
    dropDevice();
}

void EVSE::dropDevice()
{
    // A device the bus still visits must not be destroyed under it.
    if (m_device && !m_device->detachedSet()) {
        detach();
    }
    m_device.reset();
}

EVSE::Relay& EVSE::relay()
{
    // A handle that was moved from gets a block of its own again.
    if (!m_relay) {
        m_relay = new Relay();
    }
    return *m_relay;
}

EVSE::EVSEDevice& EVSE::device() const
{
    // Every forwarding call asserts a device, so they are valid only between setBus and reset.
    STL_ASSERT(m_device);
    return *m_device;
}

void EVSE::setBus(stl::driver::board::RS485& bus)
{
    // A second call is ignored, so the first bus and configuration stay.
    if (m_device) {
        return;
    }
    m_device = new EVSEDevice(bus, stl::time::Millis(POLLING_PERIOD_MS), m_initialConfigInternal);
    // The device gets the Relay block rather than this handle, so a callback or argument set later
    // still reaches it.
    m_device->setArg(&relay());
    m_device->setEventCb(&EVSE::evseEventCallback);
    bus.attachSlave(m_device.get());
}

void EVSE::setInitialConfig(const EVSEInternalConfig& configInternal)
{
    m_initialConfigInternal = configInternal;
}

void EVSE::setArg(void* arg)
{
    STL_ASSERT(arg != nullptr);
    relay().arg.store(arg);
}

void EVSE::setEventCb(EventCb eventCb)
{
    STL_ASSERT(eventCb != nullptr);
    relay().eventCb.store(eventCb);
}

bool EVSE::detach()
{
    if (!m_device) {
        return false;
    }
    requestDetach();
    // Returns at once if the device was already detached, because detachDone is also true once the
    // device is gone.
    while (!detachDone()) {
        stl::thread::sleepFor(DETACH_CHECK_MS);
    }
    return true;
}

void EVSE::requestDetach()
{
    if (m_device) {
        m_device->detach();
    }
}

bool EVSE::detachDone() const
{
    return !m_device || m_device->detachedSet();
}

void EVSE::reset()
{
    if (m_device) {
        // Hardware is released before the device is detached and destroyed.
        m_device->deinitHardware();
    }
    dropDevice();
}

void EVSE::evseEventCallback(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                             EVSEInternalConfig configInternal, EVSEStatus status, EVSEMeasurement measurement,
                             void* arg)
{
    STL_ASSERT(arg != nullptr);
    const Relay* relay = static_cast<const Relay*>(arg);
    const EventCb eventCb = relay->eventCb.load();
    // Events that arrive before setEventCb are dropped.
    if (eventCb == nullptr) {
        return;
    }
    // The user argument is read at each event, so a later setArg applies from the next event on.
    eventCb(event, stl::move(info), stl::move(infoInternal), stl::move(configInternal), stl::move(status),
            measurement, relay->arg.load());
}

// --- Forwarding -----------------------------------------------------------------

stl::ErrorE EVSE::evseInternalSet(const EVSEInternalSet& set)
{
    return device().evseInternalSet(set);
}

EVSEGet EVSE::evseGet() const
{
    return device().evseGet();
}

EVSEGet EVSE::evseGetUpdate() const
{
    return device().evseGetUpdate();
}

EVSEInternalGet EVSE::evseInternalGet() const
{
    return device().evseInternalGet();
}

EVSEInternalGet EVSE::evseInternalGetUpdate() const
{
    return device().evseInternalGetUpdate();
}

void EVSE::autoAuthorize(bool enabled)
{
    device().autoAuthorize(enabled);
}

void EVSE::timerEnabled(bool enabled)
{
    device().timerEnabled(enabled);
}

void EVSE::timerAuthorize(bool active, stl::UInt32T internalId)
{
    device().timerAuthorize(active, internalId);
}

void EVSE::rfidEnabled(bool enabled)
{
    device().rfidEnabled(enabled);
}

void EVSE::setCardLedger(CardEnergyLedger* ledger)
{
    device().setCardLedger(ledger);
}

void EVSE::setChargingReport(ChargingPeriodRecorder* recorder)
{
    device().setChargingReport(recorder);
}

stl::UInt32T EVSE::setChargingCurrent(stl::UInt32T current)
{
    return device().setChargingCurrent(current);
}

stl::UInt32T EVSE::setPhaseCount(stl::UInt32T phaseCount)
{
    return device().setPhaseCount(phaseCount);
}

bool EVSE::readyToCharge() const
{
    return device().readyToCharge();
}

stl::ErrorE EVSE::authorize(const RFIDCardData* card)
{
    LOG_AT(Info) << "[evse] Manager authorizing EVSE" << stl::endl;
    return device().authorize(card);
}

stl::ErrorE EVSE::authorize(stl::String token, hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    LOG_AT(Info) << "[evse] Manager authorizing EVSE" << stl::endl;
    return device().authorize(stl::move(token), authorizedBy);
}

stl::ErrorE EVSE::deauthorize(const RFIDCardData* card)
{
    return device().deauthorize(card);
}

stl::ErrorE EVSE::deauthorize(const stl::String& token)
{
    return device().deauthorize(token);
}

} // namespace vesk
