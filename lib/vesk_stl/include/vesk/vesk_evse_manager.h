#ifndef VESK_VESK_EVSE_MANAGER_H
#define VESK_VESK_EVSE_MANAGER_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/timer.h"
#include "stl/types.h"
#include "vesk/vesk_current_limitter.h"
#include "vesk/vesk_device_structs.h"
#include "vesk/vesk_energymeter_observer.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_handle.h"
#include "vesk/vesk_evse_observer.h"
#include "vesk/vesk_evse_records.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk/vesk_rfid_observer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace stl {
namespace driver {
namespace board {
class RS485;
} // namespace board
} // namespace driver
} // namespace stl

namespace vesk {

class RFIDManager;
class ChargingPeriodRecorder;
class EnergymeterManager;

// A weekly window in which charging points with timer authorization may
// charge.
struct AuthTimer {
    // Every field at its default with its flag down: a new timer's enable
    // is true without that being a change.
    AuthTimer();

    // Sent as "internal_id".
    stl::Parameter<stl::UInt32T> id;
    stl::Parameter<stl::timer::TimeInterval> interval;
    stl::Parameter<bool> enable{true};
};

// The station's charging points: one handle per controller board on the
// RS485 bus, configured from "./evse.conf" together with the authorization
// timers. A worker switches timer authorization at the windows' edges and
// runs the current limiter every 100 ms; cards, tokens, timers and the
// automatic flag authorize charging; charging-point events reach the
// observers.
//
// Locks. m_lock guards the configuration, the timers, the limiter and the
// list of charging points; the order is m_setLock, m_lock, a charging
// point's lock, the energy meter manager's meter-list lock, the RFID
// manager's card lock. m_lock is never held while the bus is waited for
// (points taken off it or attached to it), so the snapshots, the worker and
// the limiter never wait for a board; m_setLock, which no reader takes,
// keeps the operations that change the list or the timers and save the file
// one at a time across those waits.
// Two paths never take m_lock because their callers hold locks that m_lock
// holders wait for:
//  - card events arrive under the RFID manager's card lock (on the RS485
//    worker for a bus reader). The card handler works on shared handles
//    copied under m_listLock, a lock held only to copy or change the list's
//    pointers.
//  - meter reports and the grid-monitor flag are left in a mailbox under
//    m_mailboxLock; the next worker pass consumes them.
class EVSEManager : public RFIDObserver,
                    public EnergymeterObserver,
                    public stl::Runnable<stl::WorkerFunctionT<EVSEManager>, EVSEManager*>,
                    public CurrentLimitter {
public:
    using EVSEHandleT = std::shared_ptr<EVSE>;
    using ContainerT = std::vector<EVSEHandleT>;
    using AuthTimerListT = std::vector<AuthTimer>;
    using EVSEObserverContainerT = std::vector<EVSEObserver*>;
    using DayOfWeekListT = std::vector<stl::UInt32T>;

    static constexpr stl::UInt64T EVSE_MAX_COUNT = 8;
    static constexpr stl::SizeT TIMER_MAX_COUNT = bounds::TIMER_COUNT_MAX;
    static constexpr STimeT WORKER_PERIOD_MS = 100;
    // How often a detach is checked for.
    static constexpr STimeT DETACH_POLL_MS = 50;

    // Writes the ring file's SYSTEM_UP record; starts no thread.
    EVSEManager(std::filesystem::path configPath, RFIDManager& rfidManager, EnergymeterManager& emManager);
    // The owner unregisters the manager first. A worker still running is
    // stopped before anything it reads goes.
    ~EVSEManager() override;
    EVSEManager(const EVSEManager&) = delete;
    EVSEManager& operator=(const EVSEManager&) = delete;

    // ---- Configuration -------------------------------------------------------
    // A missing file is loaded from its backup when that loads, otherwise
    // generated from the current state first (in force also when it cannot
    // be written). A timer beyond a bound (more weekdays than a week has, or
    // past the 32nd) is left out alone (bounds::leaveOut). ReadError,
    // InvalidConfig (the Exception line), or the apply's result; a save that
    // fails then is logged and what was loaded stays in force.
    stl::ErrorE configLoad();
    // Ok, or WriteError after the Error line.
    stl::ErrorE configSave();
    stl::ErrorE configGen();

    // Before the first evseInternalSet; an apply without a bus is refused
    // with InvalidState.
    void setBus(stl::driver::board::RS485& bus);
    // Where the charging points record their charging periods, given to
    // each point as it is made; before the first evseInternalSet. Null
    // records none. Must outlive the points.
    void setChargingReport(ChargingPeriodRecorder* recorder);

    // The worker; start is false when it is already running.
    bool start();
    void stop();

    // ---- Snapshots, one entry per charging point in list order ---------------
    EVSEGetList evseGet() const;
    EVSEGetList evseGetUpdate() const;
    EVSEInternalGetList evseInternalGet() const;
    EVSEInternalGetList evseInternalGetUpdate() const;
    // Both plain snapshots under one hold of m_lock: entry n of each list
    // describes the same charging point, and the lists are of one length
    // even while a configuration changes the number of points.
    void evseGetPaired(EVSEGetList& get, EVSEInternalGetList& internal) const;

    // Makes the list the whole set of charging points by position (surplus
    // points detached and destroyed, new ones attached), each entry's
    // internalId its position and pulsesPerKwh taken from the meters. The
    // file is written first: a list that cannot be saved changes nothing
    // (WriteError). A point attached while a timer window is open is
    // authorized by it at once, as the points were at the window's edge.
    stl::ErrorE evseInternalSet(const EVSEInternalSetList& list);
    // evseInternalSet with the points' configurations as they stand,
    // changed by `patch`, under one hold of m_lock. The patch must not call
    // into this manager.
    stl::ErrorE evseInternalPatch(const std::function<void(EVSEInternalSetList&)>& patch);

    stl::UInt64T maxCount() const;

    // ---- Observers -----------------------------------------------------------
    // Registration happens before the bus and the worker run (no observer
    // twice: assertion).
    bool observerRegistered(EVSEObserver& observer) const;
    void registerObserver(EVSEObserver& observer);
    void unregisterObserver(EVSEObserver& observer);

    // Detaches the point at the index from the bus, waiting for the bus
    // worker (without m_lock), and destroys its device. Nothing past the
    // list.
    void reset(stl::SizeT index);

    // ---- Authorization -------------------------------------------------------
    // The one ready point with the token. InvalidArgument for an empty
    // token, DeviceNotReadyForOperation when none or several are ready,
    // otherwise the point's answer.
    stl::ErrorE tryAuthorize(stl::String token, hardware::evse::EVSEAuthorizedByE authorizedBy);
    // Ok at the first point whose session token it is, else
    // DeviceNotReadyForOperation.
    stl::ErrorE deauthorize(const stl::String& token);
    // The points ready to charge, in list order.
    std::vector<EVSEHandleT> getReadyEVSE() const;
    void setAutoAuthorize(bool enabled);
    void handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet reader, const RFIDCardData* card) override;

    // ---- Current limiter -----------------------------------------------------
    void setChargingStrategy(device::ChargingStrategyE strategy);
    // A phase count other than 1 or 3 counts as 1, with a Warning. Every
    // point charges on that many phases; the file is saved when that changed
    // a point's charging mode, and again at every call after a save of the
    // modes failed, until one succeeds (or any other save of the file does).
    // WriteError when that save failed: the modes are in force until a
    // restart all the same.
    stl::ErrorE setCircuitBreakers(stl::UInt32T mainCB, stl::UInt32T chargerCB, stl::UInt32T phaseCount);
    void setUserCurrentLimit(stl::UInt32T limit);
    // Only enabled grid monitors steer the limiter; neither blocks on m_lock.
    void handleEnergymeterStatusUpdateEvent(const EnergymeterGet& meter) override;
    void handleEnergymeterENetMonitorEvent(bool present) override;
    // The split, with m_lock held.
    void updateDeviceCurrentLimits() override;
    // Pure; see vesk::calcChargingCurrent.
    static stl::UInt32T calcChargingCurrent(stl::SizeT evseCount, stl::UInt32T availableCurrent,
                                            stl::SizeT& count);

    // ---- Timers --------------------------------------------------------------
    // Each change of the timers is saved before it takes effect: one that
    // cannot be saved changes nothing and answers WriteError.
    //
    // The smallest free id; MaximumItemCountReached with TIMER_MAX_COUNT
    // timers. `internalId` stays 4294967295 unless the timer was added.
    stl::ErrorE addTimer(const stl::time::Mins& start, const stl::time::Mins& stop, DayOfWeekListT dayOfWeek,
                         stl::UInt32T& internalId);
    // Ok, NotFound or WriteError.
    stl::ErrorE editTimer(stl::UInt32T internalId, const stl::time::Mins& start, const stl::time::Mins& stop,
                          DayOfWeekListT dayOfWeek, bool enable);
    stl::ErrorE removeTimer(stl::UInt32T internalId);
    bool getTimer(stl::UInt32T internalId, AuthTimer& output) const;
    AuthTimerListT timerGet() const;
    // The copy, then the stored flags cleared.
    AuthTimerListT timerGetUpdate() const;

    // ---- Worker --------------------------------------------------------------
    // One pass as the worker makes it, at the given local time: pending
    // meter reports, timer edges, then the limiter pass.
    void workerPass(const stl::time::DateTime& localNow);
    static void worker(const stl::RunnableBase::Params* params, EVSEManager* owner);

    // The receiver of every charging point's events; `arg` is the manager.
    static void handleEVSEEventCb(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                                  EVSEInternalConfig configInternal, EVSEStatus status, EVSEMeasurement measurement,
                                  void* arg);
    void notifyObservers(EVSEEventE event, const EVSEInfo& info, const EVSEInternalInfo& infoInternal,
                         const EVSEInternalConfig& configInternal, const EVSEStatus& status,
                         const EVSEMeasurement& measurement);

private:
    // With m_lock held.
    stl::ErrorE configSaveInternal();
    // The file with these points and timers; no lock of its own, m_setLock
    // held. Every caller writes the points' modes as they are, or are about
    // to be: one that succeeds leaves no mode unsaved.
    stl::ErrorE configWrite(const std::vector<EVSEInternalConfig>& points, const AuthTimerListT& timers);
    // With m_setLock held, not m_lock: the file with these timers and the
    // points as they are.
    stl::ErrorE saveTimers(const AuthTimerListT& timers);
    std::vector<EVSEInternalConfig> pointConfigs() const;
    bool authTimerEnabledInternal() const;
    // Tells every point whether a timer is enabled and raises TimerEnabled
    // or TimerDisabled.
    void notifyTimerState(bool enabled);
    void consumeMailbox();
    // With m_setLock held, not m_lock.
    stl::ErrorE configLoadInternal(bool rfidEnabled);
    // A set saves before it applies; a load only applies what the file
    // holds, and configLoadInternal saves it then.
    enum class ApplyE { Set, Load };
    stl::ErrorE apply(const EVSEInternalSetList& list, bool rfidEnabled, ApplyE mode);
    // Asks the bus to let go of every point's device, waits for it once
    // (one pass for all) and destroys the devices nobody else holds.
    static void retire(ContainerT& points);
    // A copy of the list's handles, under m_listLock.
    ContainerT handles() const;

    // Taken before m_lock by every operation that changes the list or the
    // timers, or saves.
    mutable stl::Mutex m_setLock;
    mutable stl::Mutex m_lock;
    std::filesystem::path m_configPath;
    // The pointers change only under both m_lock and m_listLock.
    ContainerT m_container;
    mutable stl::Mutex m_listLock;
    // Mutable for the update snapshot, which clears the flags.
    mutable AuthTimerListT m_authTimerList;
    stl::UInt64T m_evseMaxCount = EVSE_MAX_COUNT;
    stl::driver::board::RS485* m_bus = nullptr;
    ChargingPeriodRecorder* m_chargingReport = nullptr;
    EVSEObserverContainerT m_evseObserverContainer;
    RFIDManager& m_rfidManager;
    EnergymeterManager& m_emManager;
    bool m_timerActive = false;
    // The timer the points were told of when the window opened.
    stl::UInt32T m_activeTimerId = 0;
    bool m_autoAuthorize = false;
    // A phase count changed the points' modes and no save has written them
    // since. Under m_setLock.
    bool m_modesUnsaved = false;

    // A meter report or grid-monitor flag waiting for the next pass, in
    // arrival order; a report replaces the report before it unless a flag
    // came in between.
    struct Mail {
        bool presence = false;
        // presence: the flag; report: the meter is online.
        bool value = false;
        stl::driver::energymeter::Measurement measurement;
    };
    mutable stl::Mutex m_mailboxLock;
    std::vector<Mail> m_mailbox;
};

} // namespace vesk

#endif
