/*
 * Keeps the charging points of one RS485 bus as a list of shared EVSE handles and applies their
 * private configuration. It saves that configuration to the file before any point changes, then
 * adds, replaces or retires points by position. m_setLock orders every change of the list. m_lock
 * guards the list together with the bus, timers and current limiter. m_listLock guards only copies
 * of the list, so RFID events, which may arrive on the bus worker, read handles without m_lock.
 * Energy meter events go into a mailbox that the worker drains under m_lock on each pass, before
 * it follows timer windows and updates the limiter.
 */
#include "vesk/vesk_evse_manager.h"

#include "vesk_evse_manager_internal.h"

#include "drivers/board/rs485.h"
#include "log/log.h"
#include "stl/utility.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_report_writer.h"
#include "vesk/vesk_rfid_manager.h"

#include <algorithm>

namespace vesk {

using stl::ErrorE;
using namespace hardware::evse;
using evsemanager::number;

namespace {

// Mails kept at most between two passes; reports coalesce, so only a storm
// of grid-monitor flags could pass it, and the oldest goes first.
constexpr stl::SizeT kMailboxMax = 16;

// A vehicle counts as present when Connected, WantsToCharge or Charging; any other state reads as
// no vehicle in the current split.
bool hasVehicle(const EVSEStatus& status)
{
    const EVSEVehicleStateE vehicle = status.vehicleState.get();
    return vehicle == EVSEVehicleStateE::Connected || vehicle == EVSEVehicleStateE::WantsToCharge
           || vehicle == EVSEVehicleStateE::Charging;
}

} // namespace

EVSEManager::EVSEManager(std::filesystem::path configPath, RFIDManager& rfidManager, EnergymeterManager& emManager)
    : RFIDObserver("EVSEManager"),
      EnergymeterObserver("EVSEManager"),
      stl::Runnable<stl::WorkerFunctionT<EVSEManager>, EVSEManager*>("EVSEManager"),
      m_configPath(stl::move(configPath)),
      m_rfidManager(rfidManager),
      m_emManager(emManager)
{
    // A failed start record is only logged; construction goes on.
    const ErrorE written = ReportWriter::writeDeviceStart();
    if (written != ErrorE::Ok) {
        LOG_AT(Error) << "SYSTEM UP record not written " << number(written) << stl::endl;
    }
}

EVSEManager::~EVSEManager()
{
    // The worker reads the list and the timers: it never outlives them.
    stop();
}

void EVSEManager::setBus(stl::driver::board::RS485& bus)
{
    stl::LockGuard lock(m_lock);
    // apply refuses to run while this is still unset.
    m_bus = &bus;
}

void EVSEManager::setChargingReport(ChargingPeriodRecorder* recorder)
{
    stl::LockGuard lock(m_lock);
    m_chargingReport = recorder;
}

bool EVSEManager::start()
{
    // Gives false both when the worker already runs and when it fails to start.
    if (active()) {
        return false;
    }
    return Runnable::start(&EVSEManager::worker, this) == ErrorE::Ok;
}

void EVSEManager::stop()
{
    Runnable::stop();
}

// ---- Snapshots -----------------------------------------------------------------

namespace {

// One snapshot per point in list order; a handle without a device (only
// between a reset and the next apply) gives a fresh record.
template <class Record, class Take>
std::vector<Record> collect(const EVSEManager::ContainerT& container, Take take)
{
    std::vector<Record> list;
    list.reserve(container.size());
    for (const EVSEManager::EVSEHandleT& handle : container) {
        list.push_back(handle->hasDevice() ? take(*handle) : Record());
    }
    return list;
}

} // namespace

EVSEGetList EVSEManager::evseGet() const
{
    stl::LockGuard lock(m_lock);
    return collect<EVSEGet>(m_container, [](const EVSE& point) { return point.evseGet(); });
}

EVSEGetList EVSEManager::evseGetUpdate() const
{
    stl::LockGuard lock(m_lock);
    return collect<EVSEGet>(m_container, [](const EVSE& point) { return point.evseGetUpdate(); });
}

EVSEInternalGetList EVSEManager::evseInternalGet() const
{
    stl::LockGuard lock(m_lock);
    return collect<EVSEInternalGet>(m_container, [](const EVSE& point) { return point.evseInternalGet(); });
}

void EVSEManager::evseGetPaired(EVSEGetList& get, EVSEInternalGetList& internal) const
{
    stl::LockGuard lock(m_lock);
    // Both lists come from one hold of m_lock, so their entries pair by index with the same
    // points.
    get = collect<EVSEGet>(m_container, [](const EVSE& point) { return point.evseGet(); });
    internal = collect<EVSEInternalGet>(m_container, [](const EVSE& point) { return point.evseInternalGet(); });
}

EVSEInternalGetList EVSEManager::evseInternalGetUpdate() const
{
    stl::LockGuard lock(m_lock);
    return collect<EVSEInternalGet>(m_container, [](const EVSE& point) { return point.evseInternalGetUpdate(); });
}

// ---- Applying a configuration ------------------------------------------------------

ErrorE EVSEManager::evseInternalSet(const EVSEInternalSetList& list)
{
    // Asked before any lock of ours: its answer needs none.
    const bool rfidEnabled = m_rfidManager.authorizationEnabled();
    LOG_AT(Info) << "Setting EVSE private config .. " << stl::endl;
    // Serializes with patching, reset and circuit breaker changes, all of which change points
    // under this lock.
    stl::LockGuard setLock(m_setLock);
    return apply(list, rfidEnabled, ApplyE::Set);
}

ErrorE EVSEManager::evseInternalPatch(const std::function<void(EVSEInternalSetList&)>& patch)
{
    const bool rfidEnabled = m_rfidManager.authorizationEnabled();
    LOG_AT(Info) << "Setting EVSE private config .. " << stl::endl;
    // Every change of the points holds m_setLock: the list read here is the
    // one the patch changes when it is applied.
    stl::LockGuard setLock(m_setLock);
    EVSEInternalSetList list;
    {
        stl::LockGuard lock(m_lock);
        for (const EVSEInternalGet& point :
             collect<EVSEInternalGet>(m_container, [](const EVSE& point) { return point.evseInternalGet(); })) {
            // Only each point's configuration is carried; a point without a device contributes a
            // default configuration.
            list.push_back(EVSEInternalSet{point.configInternal});
        }
    }
    // The patch runs holding m_setLock but not m_lock, and may grow or shrink the list, which
    // apply turns into added or retired points.
    patch(list);
    return apply(list, rfidEnabled, ApplyE::Set);
}

ErrorE EVSEManager::apply(const EVSEInternalSetList& list, bool rfidEnabled, ApplyE mode)
{
    // A copy, because ids, pulse rates and session times are rewritten before saving.
    EVSEInternalSetList entries = list;
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        if (mode == ApplyE::Set) {
            LOG_AT(Info) << "Setting EVSE private config .. LOCK " << stl::endl;
        }
        if (m_bus == nullptr) {
            LOG_AT(Error) << "EVSE config cannot be applied without a bus" << stl::endl;
            return ErrorE::InvalidState;
        }

        const EnergymeterGetList meters = m_emManager.get();
        LOG_AT(Debug) << "[EVSE] set imp " << static_cast<stl::UInt64T>(meters.size()) << stl::endl;
        for (stl::SizeT i = 0; i < entries.size(); ++i) {
            EVSEInternalConfig& config = entries[i].configInternal;
            // The id follows the position: the third entry gets internalId 2, whatever the caller
            // sent.
            config.internalId = static_cast<stl::UInt32T>(i);
            // Zero unless a meter matches below, so a point whose monitor meter is gone loses its
            // old rate.
            config.pulsesPerKwh = stl::UInt32T(0);
            // A point that stays keeps its own session times (see
            // EVSEDevice::evseInternalSet): the file says the same.
            if (i < m_container.size() && m_container[i]->hasDevice()) {
                const EVSEInternalConfig current = m_container[i]->evseInternalGet().configInternal;
                config.lastSessionStart = current.lastSessionStart;
                config.lastSessionEnd = current.lastSessionEnd;
            }
            LOG_AT(Debug) << "[EVSE] set imp searching.. " << stl::endl;
            for (const EnergymeterGet& meter : meters) {
                const auto usage = meter.config.usage.get();
                const auto connection = meter.config.communication.get();
                LOG_AT(Debug) << "[EVSE] set imp searching.. " << number(usage) << " x " << number(connection)
                              << " x " << meter.config.evseIid.get() << " x " << config.id.get() << stl::endl;
                // A meter matches when it monitors an EVSE, is connected through the EVSE and
                // names this point's id; if several match, the last in the meter list wins.
                if (usage == stl::driver::energymeter::UsageE::EVSEMonitor
                    && connection == stl::driver::energymeter::ConnectionTypeE::EVSE
                    && meter.config.evseIid.get() == config.id.get()) {
                    config.pulsesPerKwh = meter.config.pulsesPerKwh.get();
                    LOG_AT(Debug) << "[EVSE] set imp searching done .. [EVSE] set imp searching.. "
                                  << number(usage) << " x " << number(connection) << " x "
                                  << meter.config.evseIid.get() << " x " << config.id.get() << stl::endl;
                }
            }
        }
        // Copied so the file can be written after m_lock is released.
        timers = m_authTimerList;
    }

    if (mode == ApplyE::Set) {
        // The file first, without m_lock: a list that cannot be saved
        // changes nothing.
        std::vector<EVSEInternalConfig> points;
        for (const EVSEInternalSet& entry : entries) {
            points.push_back(entry.configInternal);
        }
        // A failed save returns before the list or any device is touched.
        const ErrorE saved = configWrite(points, timers);
        if (saved != ErrorE::Ok) {
            return saved;
        }
    }

    ContainerT surplus;
    std::vector<bool> fresh(entries.size(), false);
    {
        stl::LockGuard lock(m_lock);
        // Surplus points leave the list here, so that nobody copies them any
        // more, and the bus below; a card event still holding one only finds
        // a point off the bus, which goes with the event's copy.
        if (entries.size() < m_container.size()) {
            stl::LockGuard listLock(m_listLock);
            // With 3 points and 2 entries, the point at index 2 moves into surplus and the list
            // keeps indices 0 and 1.
            surplus.assign(m_container.begin() + static_cast<std::ptrdiff_t>(entries.size()), m_container.end());
            m_container.resize(entries.size());
        }
        for (stl::SizeT i = 0; i < entries.size(); ++i) {
            // A position is fresh when it lies past the list's end or holds a handle without a
            // device (left by reset); each fresh position gets a new handle below.
            fresh[i] = i >= m_container.size() || !m_container[i]->hasDevice();
        }
    }

    // The bus, without m_lock: one pass takes every surplus point off it,
    // and attaching waits for the pass under way.
    retire(surplus);
    // Only fresh positions are filled; the others stay empty and are never moved into the list.
    ContainerT added(entries.size());
    for (stl::SizeT i = 0; i < entries.size(); ++i) {
        if (fresh[i]) {
            // A handle is complete before it is shared: configured, wired
            // and on the bus.
            added[i] = std::make_shared<EVSE>();
            added[i]->setInitialConfig(entries[i].configInternal);
            added[i]->setArg(this);
            added[i]->setEventCb(&EVSEManager::handleEVSEEventCb);
            // m_bus was checked non-null in the first locked step.
            added[i]->setBus(*m_bus);
            added[i]->setCardLedger(&m_rfidManager);
            added[i]->setChargingReport(m_chargingReport);
        }
    }

    // m_lock is held from here to the end, so points are configured before any snapshot or worker
    // pass sees them.
    stl::LockGuard lock(m_lock);
    {
        stl::LockGuard listLock(m_listLock);
        for (stl::SizeT i = 0; i < entries.size(); ++i) {
            if (!fresh[i]) {
                continue;
            }
            if (i < m_container.size()) {
                // This drops the deviceless handle that reset left, which has nothing on the bus.
                m_container[i] = stl::move(added[i]);
            } else {
                m_container.push_back(stl::move(added[i]));
            }
        }
    }
    const bool timerEnabled = authTimerEnabledInternal();
    for (stl::SizeT i = 0; i < entries.size(); ++i) {
        EVSE& point = *m_container[i];
        // Every point, kept or new, gets its entry and the manager's current RFID, timer and
        // auto-authorize settings.
        point.evseInternalSet(entries[i]);
        point.rfidEnabled(rfidEnabled);
        point.timerEnabled(timerEnabled);
        point.autoAuthorize(m_autoAuthorize);
        // A point that joins inside an open window is authorized by it as
        // the others were at its edge.
        if (fresh[i] && m_timerActive) {
            point.timerAuthorize(true, m_activeTimerId);
        }
        // Sent once per entry, so observers hear it as many times as there are points, and not at
        // all for an empty list.
        notifyObservers(timerEnabled ? EVSEEventE::TimerEnabled : EVSEEventE::TimerDisabled, EVSEInfo(),
                        EVSEInternalInfo(), EVSEInternalConfig(), EVSEStatus(), EVSEMeasurement());
    }
    // Loading saves what it applied afterwards (configLoadInternal).
    return ErrorE::Ok;
}

stl::UInt64T EVSEManager::maxCount() const
{
    return m_evseMaxCount;
}

void EVSEManager::reset(stl::SizeT index)
{
    // Holds m_setLock so an apply cannot interleave and count this position as kept.
    stl::LockGuard setLock(m_setLock);
    ContainerT old;
    {
        stl::LockGuard lock(m_lock);
        // An index past the list is ignored.
        if (index >= m_container.size()) {
            return;
        }
        stl::LockGuard listLock(m_listLock);
        old.push_back(stl::move(m_container[index]));
        // A deviceless handle keeps the position, so later indices and the per-position currents
        // do not shift; snapshots report a fresh record for it until the next apply.
        m_container[index] = std::make_shared<EVSE>();
    }
    // The old device leaves the bus without m_lock held.
    retire(old);
}

void EVSEManager::retire(ContainerT& points)
{
    // Every detach is requested first so one bus pass can release them all; each is then waited
    // for.
    for (const EVSEHandleT& handle : points) {
        handle->requestDetach();
    }
    for (const EVSEHandleT& handle : points) {
        while (!handle->detachDone()) {
            stl::thread::sleepFor(DETACH_POLL_MS);
        }
    }
    for (EVSEHandleT& handle : points) {
        // Only the sole owner deinitializes the hardware; a copy held by a card event keeps the
        // point, already off the bus, until that copy goes.
        if (handle.use_count() == 1) {
            handle->reset();
        }
        handle.reset();
    }
    points.clear();
}

EVSEManager::ContainerT EVSEManager::handles() const
{
    stl::LockGuard listLock(m_listLock);
    // Returns a copy; its handles stay alive while the copy exists, even if apply or reset removes
    // them from the list.
    return m_container;
}

// ---- Observers -----------------------------------------------------------------

bool EVSEManager::observerRegistered(EVSEObserver& observer) const
{
    return std::find(m_evseObserverContainer.begin(), m_evseObserverContainer.end(), &observer)
           != m_evseObserverContainer.end();
}

void EVSEManager::registerObserver(EVSEObserver& observer)
{
    LOG_AT(Info) << "Registering EVSE observer .. " << stl::endl;
    // A duplicate registration fails the assertion, since that observer would otherwise be
    // notified twice.
    STL_ASSERT(!observerRegistered(observer));
    // The observer learns its manager at registration.
    observer.m_managerPtr = this;
    m_evseObserverContainer.push_back(&observer);
}

void EVSEManager::unregisterObserver(EVSEObserver& observer)
{
    const auto it = std::find(m_evseObserverContainer.begin(), m_evseObserverContainer.end(), &observer);
    if (it != m_evseObserverContainer.end()) {
        // An observer that is not registered is ignored.
        m_evseObserverContainer.erase(it);
    }
}

void EVSEManager::handleEVSEEventCb(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                                    EVSEInternalConfig configInternal, EVSEStatus status,
                                    EVSEMeasurement measurement, void* arg)
{
    STL_ASSERT(arg != nullptr);
    // arg is the manager that apply sets on each new handle.
    static_cast<EVSEManager*>(arg)->notifyObservers(event, info, infoInternal, configInternal, status, measurement);
}

void EVSEManager::notifyObservers(EVSEEventE event, const EVSEInfo& info, const EVSEInternalInfo& infoInternal,
                                  const EVSEInternalConfig& configInternal, const EVSEStatus& status,
                                  const EVSEMeasurement& measurement)
{
    LOG_AT(Debug) << "EVSEManager::notifyObservers EVSE event: " << number(event) << stl::endl;
    // Observers run synchronously on the caller's thread in registration order, under whatever
    // locks the caller holds.
    for (EVSEObserver* observer : m_evseObserverContainer) {
        observer->handleEVSEEvent(event, info, infoInternal, configInternal, status, measurement);
    }
    LOG_AT(Debug) << "EVSEManager::notifyObservers EVSE event: " << number(event) << " DONE" << stl::endl;
}

// ---- Authorization -----------------------------------------------------------------

std::vector<EVSEManager::EVSEHandleT> EVSEManager::getReadyEVSE() const
{
    std::vector<EVSEHandleT> ready;
    // Uses handles(), not m_lock, so it can run where m_lock must not be taken.
    for (const EVSEHandleT& handle : handles()) {
        if (handle->hasDevice() && handle->readyToCharge()) {
            ready.push_back(handle);
        }
    }
    return ready;
}

ErrorE EVSEManager::tryAuthorize(stl::String token, EVSEAuthorizedByE authorizedBy)
{
    stl::LockGuard lock(m_lock);
    // An empty token is refused before any point is asked.
    if (token.empty()) {
        return ErrorE::InvalidArgument;
    }
    EVSE* chosen = nullptr;
    for (const EVSEHandleT& handle : m_container) {
        if (!handle->hasDevice() || !handle->readyToCharge()) {
            LOG_AT(Info) << "[evse] EVSE NOT ready to charge" << stl::endl;
            continue;
        }
        LOG_AT(Info) << "[evse] EVSE ready to charge" << stl::endl;
        // Authorizing needs exactly one ready point: a second one notifies observers and fails
        // without authorizing either.
        if (chosen != nullptr) {
            LOG_AT(Warning) << "[evse] GOT multiple EVSEs ready to charge" << stl::endl;
            notifyObservers(EVSEEventE::CannotAuthorizeTooMuchDevicesReady, EVSEInfo(), EVSEInternalInfo(),
                            EVSEInternalConfig(), EVSEStatus(), EVSEMeasurement());
            return ErrorE::DeviceNotReadyForOperation;
        }
        LOG_AT(Info) << "[evse] GOT EVSE ready to charge" << stl::endl;
        chosen = handle.get();
    }
    // No ready point fails with the same error.
    if (chosen == nullptr) {
        return ErrorE::DeviceNotReadyForOperation;
    }
    LOG_AT(Info) << "[evse] Trying to authorize EVSE " << stl::endl;
    return chosen->authorize(stl::move(token), authorizedBy);
}

ErrorE EVSEManager::deauthorize(const stl::String& token)
{
    stl::LockGuard lock(m_lock);
    for (const EVSEHandleT& handle : m_container) {
        // The first point that accepts the token ends the search; later points are not asked.
        if (handle->hasDevice() && handle->deauthorize(token) == ErrorE::Ok) {
            return ErrorE::Ok;
        }
    }
    return ErrorE::DeviceNotReadyForOperation;
}

void EVSEManager::setAutoAuthorize(bool enabled)
{
    stl::LockGuard lock(m_lock);
    // Stored for points that apply adds later, as well as passed to the current ones.
    m_autoAuthorize = enabled;
    for (const EVSEHandleT& handle : m_container) {
        if (handle->hasDevice()) {
            handle->autoAuthorize(enabled);
        }
    }
}

// Runs under the RFID manager's card lock, possibly on the bus worker that
// an m_lock holder waits for: it works on shared handles, never on m_lock.
void EVSEManager::handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet /*reader*/, const RFIDCardData* card)
{
    switch (event) {
    case RFIDReaderEventE::Deleted: {
        if (card == nullptr) {
            return;
        }
        // Each point lets go only if that card authorized its session.
        for (const EVSEHandleT& handle : handles()) {
            if (handle->hasDevice()) {
                handle->deauthorize(card);
            }
        }
        return;
    }
    case RFIDReaderEventE::Accepted: {
        if (card == nullptr) {
            return;
        }
        const ContainerT points = handles();
        std::vector<EVSEHandleT> ready;
        for (const EVSEHandleT& handle : points) {
            if (handle->hasDevice() && handle->readyToCharge()) {
                ready.push_back(handle);
            }
        }
        // With exactly one ready point the card authorizes it; observers get Authorized with the
        // snapshot taken before authorizing.
        if (ready.size() == 1) {
            EVSE& point = *ready.front();
            EVSEGet get = point.evseGet();
            EVSEInternalGet internal = point.evseInternalGet();
            const stl::UInt32T id = internal.configInternal.id.get();
            LOG_AT(Info) << "[evse] Trying to authorize EVSE " << id << stl::endl;
            point.authorize(card);
            LOG_AT(Info) << "[evse] EVSE " << id << " authorized" << stl::endl;
            notifyObservers(EVSEEventE::Authorized, get.info, internal.infoInternal, internal.configInternal,
                            get.status, get.measurement.get());
            return;
        }
        // When no point is ready, every point with a device is told NotAuthorized; when several
        // are, only the ready ones are.
        const std::vector<EVSEHandleT>& told = ready.empty() ? points : ready;
        if (ready.empty()) {
            LOG_AT(Info) << "[evse] Cannot authorize, no EVSE ready" << stl::endl;
        } else {
            LOG_AT(Info) << "[evse] Cannot authorize, multiple EVSEs ready" << stl::endl;
        }
        for (const EVSEHandleT& handle : told) {
            if (!handle->hasDevice()) {
                continue;
            }
            EVSEGet get = handle->evseGet();
            EVSEInternalGet internal = handle->evseInternalGet();
            notifyObservers(EVSEEventE::NotAuthorized, get.info, internal.infoInternal, internal.configInternal,
                            get.status, get.measurement.get());
        }
        return;
    }
    case RFIDReaderEventE::Enabled:
    case RFIDReaderEventE::Disabled: {
        const bool enabled = event == RFIDReaderEventE::Enabled;
        if (enabled) {
            LOG_AT(Warning) << "RFID readers enabled, auto-authorization disable? " << 740 << stl::endl;
        } else {
            LOG_AT(Warning) << "RFID readers disabled, auto-authorization enabled " << 748 << stl::endl;
        }
        // Each point with a device follows the readers' state.
        for (const EVSEHandleT& handle : handles()) {
            if (handle->hasDevice()) {
                handle->rfidEnabled(enabled);
            }
        }
        return;
    }
    default:
        return;
    }
}

// ---- Current limiter -----------------------------------------------------------

void EVSEManager::setChargingStrategy(device::ChargingStrategyE strategy)
{
    stl::LockGuard lock(m_lock);
    // Taken under m_lock because the worker updates the limiter under the same lock.
    setStrategy(strategy);
}

ErrorE EVSEManager::setCircuitBreakers(stl::UInt32T mainCB, stl::UInt32T chargerCB, stl::UInt32T phaseCount)
{
    // A point's charging mode is its configuration, which the file keeps:
    // one changed here is saved as a configuration set would be, so that a
    // restart, which loads the file after the device configuration has been
    // handed on, brings it back. Modes already on disk write nothing (at
    // start there are no points yet, and the file is still to be loaded);
    // modes whose save failed are saved again by every call until one lands.
    stl::LockGuard setLock(m_setLock);
    bool changed = false;
    bool owed = false;
    std::vector<EVSEInternalConfig> points;
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        if (phaseCount != 1 && phaseCount != 3) {
            LOG_AT(Warning) << "Phase count " << phaseCount << " is not 1 or 3, using 1" << stl::endl;
            // Any other count falls back to 1, so 2 becomes 1.
            phaseCount = 1;
        }
        for (const EVSEHandleT& handle : m_container) {
            if (handle->hasDevice()) {
                const EVSEChargingModeE before = handle->evseInternalGet().configInternal.chargingMode.get();
                handle->setPhaseCount(phaseCount);
                // changed becomes true when setPhaseCount altered any point's charging mode.
                changed = changed || handle->evseInternalGet().configInternal.chargingMode.get() != before;
            }
        }
        setENetParams(mainCB, chargerCB, phaseCount);
        owed = changed || m_modesUnsaved;
        if (owed) {
            // Collected under m_lock and written after it is released.
            points = pointConfigs();
            timers = m_authTimerList;
        }
    }
    if (!owed) {
        return ErrorE::Ok;
    }
    // The modes are in force either way: the caller says what was not saved.
    const ErrorE saved = configWrite(points, timers);
    // Cleared only by a successful write; after a failure, the next call saves again even when
    // nothing changes.
    m_modesUnsaved = saved != ErrorE::Ok;
    return saved;
}

void EVSEManager::setUserCurrentLimit(stl::UInt32T limit)
{
    stl::LockGuard lock(m_lock);
    CurrentLimitter::setUserCurrentLimit(limit);
}

void EVSEManager::handleEnergymeterStatusUpdateEvent(const EnergymeterGet& meter)
{
    // Only enabled grid monitor meters feed the limiter.
    if (!meter.config.enable.get()
        || meter.config.usage.get() != stl::driver::energymeter::UsageE::ElectricalNetworkMonitor) {
        return;
    }
    Mail mail;
    mail.value = meter.status.connectionStatus.get() == stl::driver::energymeter::ConnectionStatusE::Online;
    mail.measurement = meter.status.lastMeasurement.get();
    stl::LockGuard lock(m_mailboxLock);
    // A status mail replaces a newest status mail, so between two presence flags only the latest
    // reading waits: [presence, A] plus B gives [presence, B]. Presence mails are never
    // overwritten.
    if (!m_mailbox.empty() && !m_mailbox.back().presence) {
        m_mailbox.back() = mail;
        return;
    }
    // At 16 mails the oldest is dropped before appending.
    if (m_mailbox.size() >= kMailboxMax) {
        m_mailbox.erase(m_mailbox.begin());
    }
    m_mailbox.push_back(mail);
}

void EVSEManager::handleEnergymeterENetMonitorEvent(bool present)
{
    LOG_AT(Debug) << "[EVSE] setting ENET present " << present << stl::endl;
    Mail mail;
    mail.presence = true;
    mail.value = present;
    {
        stl::LockGuard lock(m_mailboxLock);
        if (m_mailbox.size() >= kMailboxMax) {
            m_mailbox.erase(m_mailbox.begin());
        }
        m_mailbox.push_back(mail);
    }
    LOG_AT(Debug) << "[EVSE] setting current limit after ENET present set DONE" << stl::endl;
}

void EVSEManager::consumeMailbox()
{
    std::vector<Mail> mails;
    {
        stl::LockGuard lock(m_mailboxLock);
        // Swapped out so meter events can post new mails while these are handled.
        mails.swap(m_mailbox);
    }
    for (const Mail& mail : mails) {
        if (mail.presence) {
            // A presence flag passes itself as both arguments; an online status passes true twice
            // and feeds its measurement; an offline status passes true then false.
            setENetMonitor(mail.value, mail.value);
        } else if (mail.value) {
            setENetMonitor(true, true);
            update(mail.measurement);
        } else {
            setENetMonitor(true, false);
        }
    }
}

void EVSEManager::updateDeviceCurrentLimits()
{
    const float available = availableCurrent();
    std::vector<SplitPoint> points;
    // One entry per position, a default one for a point without a device, so plan.currents lines
    // up with m_container by index.
    points.reserve(m_container.size());
    for (const EVSEHandleT& handle : m_container) {
        SplitPoint point;
        if (handle->hasDevice()) {
            point.vehicle = hasVehicle(handle->evseGet().status);
            point.priority = handle->evseInternalGet().configInternal.priority.get();
        }
        points.push_back(point);
    }
    const SplitPlan plan = planSplit(available, points);
    for (stl::SizeT i = 0; i < m_container.size(); ++i) {
        if (m_container[i]->hasDevice()) {
            // Positions without a device get no current.
            m_container[i]->setChargingCurrent(plan.currents[i]);
        }
    }
    // A plan that resets the limiter marks not charging; otherwise a plan that served points marks
    // charging, and a plan that does neither leaves the state as it was.
    if (plan.reset) {
        CurrentLimitter::reset();
        notCharging();
    } else if (plan.served) {
        charging();
    }
}

stl::UInt32T EVSEManager::calcChargingCurrent(stl::SizeT evseCount, stl::UInt32T availableCurrent, stl::SizeT& count)
{
    // Forwards to the free function, which also fills count.
    return vesk::calcChargingCurrent(evseCount, availableCurrent, count);
}

// ---- Worker ----------------------------------------------------------------------

void EVSEManager::workerPass(const stl::time::DateTime& localNow)
{
    // m_lock covers the whole pass, and mails come first so the limiter works on the latest grid
    // state.
    stl::LockGuard lock(m_lock);
    consumeMailbox();

    bool active = false;
    stl::UInt32T timerId = 0;
    for (const AuthTimer& timer : m_authTimerList) {
        // The window is active if any enabled timer's interval covers the time; with several, the
        // last in the list gives the id.
        if (timer.enable.get() && timer.interval.get().active(localNow)) {
            active = true;
            timerId = timer.id.get();
        }
    }
    // Only edges act: points are authorized when a window opens and released when it closes, not
    // on every pass.
    if (active && !m_timerActive) {
        LOG_AT(Info) << "TIMER authorization " << stl::ClrE::Green << "ENABLED" << stl::ClrE::White << stl::endl;
        m_timerActive = true;
        m_activeTimerId = timerId;
        for (const EVSEHandleT& handle : m_container) {
            if (handle->hasDevice()) {
                handle->timerAuthorize(true, timerId);
            }
            // Sent inside the point loop, so once per point.
            notifyObservers(EVSEEventE::TimerActive, EVSEInfo(), EVSEInternalInfo(), EVSEInternalConfig(),
                            EVSEStatus(), EVSEMeasurement());
        }
    } else if (!active && m_timerActive) {
        LOG_AT(Info) << "TIMER authorization " << stl::ClrE::Yellow << "DISABLED" << stl::ClrE::White << stl::endl;
        m_timerActive = false;
        m_activeTimerId = 0;
        for (const EVSEHandleT& handle : m_container) {
            if (handle->hasDevice()) {
                handle->timerAuthorize(false, 0);
            }
            notifyObservers(EVSEEventE::TimerInactive, EVSEInfo(), EVSEInternalInfo(), EVSEInternalConfig(),
                            EVSEStatus(), EVSEMeasurement());
        }
    }

    update();
}

void EVSEManager::worker(const stl::RunnableBase::Params* params, EVSEManager* owner)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(owner != nullptr);
    // The stop flag is checked once per period, so stopping can wait up to one sleep.
    while (!params->m_stop.load()) {
        owner->workerPass(stl::time::DateTime());
        stl::thread::sleepFor(WORKER_PERIOD_MS);
    }
    LOG_AT(Warning) << "LED Strip stopped" << stl::endl;
}

} // namespace vesk
