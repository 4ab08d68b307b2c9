#ifndef VESK_VESK_ENERGYMETER_MANAGER_H
#define VESK_VESK_ENERGYMETER_MANAGER_H

#include "drivers/board/rs485.h"
#include "drivers/energymeter/energymeter_device_base.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/parameter.h"
#include "stl/types.h"
#include "vesk/vesk_energymeter_observer.h"
#include "vesk/vesk_energymeter_structs.h"
#include "vesk/vesk_record_bounds.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <vector>

namespace vesk {

// The port network meters are reached on: 80. Tests point it elsewhere; the
// setting is process-wide and read whenever a network driver is built.
stl::UInt16T networkMeterPort();
void setNetworkMeterPort(stl::UInt16T port);
void resetNetworkMeterPort();

// One configured meter: its records and its driver. A driver reports to the
// meter through a link of its own, so that a driver taken out of the meter
// (see RetiredDevice) can never touch the meter again, even while it still
// runs; the records are guarded by the meter's own lock against the
// driver's worker. A meter never moves.
class Energymeter {
public:
    using EnergymeterStatusUpdateCb = void (*)(EnergymeterGet meter, void* arg);
    using DeviceT = stl::UniquePtr<stl::driver::energymeter::EnergymeterDeviceBase>;

    struct Link;

    // A driver taken out of its meter, still to be taken out of service.
    // Retiring it asks the bus to let go of an RS485 driver and waits until
    // it has, stops a network driver's worker, and destroys the driver: its
    // owner does that holding no lock that a meter observer or the bus worker
    // may wait for. Destroying it retires it.
    class RetiredDevice {
    public:
        RetiredDevice();
        ~RetiredDevice();
        RetiredDevice(RetiredDevice&& other);
        RetiredDevice& operator=(RetiredDevice&& other);
        RetiredDevice(const RetiredDevice&) = delete;
        RetiredDevice& operator=(const RetiredDevice&) = delete;

        void retire();
        explicit operator bool() const { return static_cast<bool>(m_device); }

    private:
        friend class Energymeter;

        DeviceT m_device;
        stl::UniquePtr<Link> m_link;
    };

    // A driver built for a configuration and brought into service, not yet
    // any meter's: it reports nowhere and stands off the bus until a meter
    // takes it. Destroying it retires the driver; a caller holding locks
    // abandons it instead and retires that once it holds none.
    class Prepared {
    public:
        Prepared();
        ~Prepared();
        Prepared(Prepared&& other);
        Prepared& operator=(Prepared&&) = delete;
        Prepared(const Prepared&) = delete;
        Prepared& operator=(const Prepared&) = delete;

        // A driver serves the configuration: built, and its worker (if it
        // has one) running.
        bool serves() const { return static_cast<bool>(m_device); }
        const EnergymeterConfig& config() const { return m_config; }
        RetiredDevice abandon();

    private:
        friend class Energymeter;

        EnergymeterConfig m_config;
        DeviceT m_device;
        stl::UniquePtr<Link> m_link;
        stl::ErrorE m_result = stl::ErrorE::UnsupportedDevice;
    };

    Energymeter();
    // Takes the driver out of service first.
    ~Energymeter();
    Energymeter(const Energymeter&) = delete;
    Energymeter& operator=(const Energymeter&) = delete;

    // Copies of the three records with their flags; getUpdate then lowers
    // the flags of the meter's own.
    EnergymeterGet get() const;
    EnergymeterGet getUpdate();

    // Builds the meter's driver anew for the request and brings it into
    // service (the old one out of service and gone, a new bus driver on the
    // bus): Ok, UnsupportedDevice when no driver serves the request, or the
    // driver's failure to start (UnknownError when a network driver's
    // worker cannot be started). A meter left without a driver keeps its
    // configuration and information. Whenever the meter is not the same
    // one as before (maker, model, connection, address), its status starts
    // over: Offline, all zeros.
    stl::ErrorE set(const EnergymeterSet& request);
    // The same in two steps for a caller holding locks: the old driver is
    // handed to `retired` and a new bus driver is left off the bus; the
    // caller retires the one and then calls attach(), both once it holds no
    // lock.
    stl::ErrorE set(const EnergymeterSet& request, RetiredDevice& retired);
    // The first step of set() on its own, for no meter yet: logs the
    // request, builds the driver and brings it into service.
    static Prepared prepare(const EnergymeterSet& request, stl::driver::board::RS485& bus);
    // The second: the prepared driver, if it serves, in place of the old
    // one, which goes to `retired`; the preparation's result.
    stl::ErrorE take(Prepared& prepared, RetiredDevice& retired);
    // Puts a bus driver that is off the bus on it; nothing for any other.
    void attach();

    // The bus must be set before the first set (assertion); the argument and
    // the receiver must not be null (assertion).
    void setBus(stl::driver::board::RS485& bus);
    void setArg(void* arg);
    void setStatusUpdateCb(EnergymeterStatusUpdateCb cb);

    // A meter's id is its position in the manager's list.
    void setPosition(stl::UInt32T position);

    // Takes the driver out of service and destroys it; nothing without one.
    void reset();
    // Takes a bus driver off the bus, waiting until the bus has let go of
    // it; nothing for any other driver.
    void detach();
    // Takes the driver out of the meter: from now on its reports are dropped.
    RetiredDevice takeDevice();

    // The driver for the configuration, not yet on the bus; none (with an
    // Error line) when no driver serves it.
    static DeviceT createDevice(const EnergymeterConfig& config, stl::driver::board::RS485& bus);
    static DeviceT createEastronDevice(const EnergymeterConfig& config, stl::driver::board::RS485& bus);
    static DeviceT createCarloGavazziDevice(const EnergymeterConfig& config, stl::driver::board::RS485& bus);
    static DeviceT createShellyDevice(const EnergymeterConfig& config, stl::driver::board::RS485& bus);
    static DeviceT createCalvorinDevice(const EnergymeterConfig& config, stl::driver::board::RS485& bus);

    // The receiver of every driver, with the driver's link as `arg`.
    static void statusUpdateCb(stl::driver::energymeter::Measurement measurement,
                               stl::driver::energymeter::ConnectionStatusE connectionStatus, void* arg);

private:
    // Guards the records and the receiver against the driver's worker.
    mutable stl::Mutex m_recordLock;
    EnergymeterConfig m_config;
    EnergymeterInfo m_info;
    stl::driver::energymeter::EnergymeterStatus m_status;
    DeviceT m_device;
    stl::UniquePtr<Link> m_link;
    stl::driver::board::RS485* m_bus = nullptr;
    EnergymeterStatusUpdateCb m_statusCb = nullptr;
    void* m_arg = nullptr;
};

// Owns the station's energy meters, configured from "./energymeter.conf":
// passes every poll result of a meter to the observers, tells them after
// every change of the configuration whether an enabled grid monitor is
// configured, offers the charging strategies the meters allow, and answers
// snapshot requests.
//
// Locks: the configuration lock serialises the changes of the meter list
// (set, loading, generating, destruction) from start to end; the meter-list
// lock guards the list while it is read or changed; the observer lock guards
// the observer list while it is walked. A change takes the drivers out of
// their meters under the meter-list lock and retires them, puts new bus
// drivers on the bus and notifies the observers only after releasing it, so
// no thread waits for a worker or the bus while holding the list. Meters
// report on their own workers without the list lock. Order: configuration
// lock, meter-list lock, a meter's link, a meter's records; the observer
// lock, then whatever the observers take.
class EnergymeterManager {
public:
    using ContainerT = std::deque<Energymeter>;
    using EnergymeterObserverContainerT = std::vector<EnergymeterObserver*>;
    using ChargingStrategyListT = std::vector<stl::UInt32T>;

    explicit EnergymeterManager(std::filesystem::path configPath);
    // Takes every meter out of service.
    virtual ~EnergymeterManager();
    EnergymeterManager(const EnergymeterManager&) = delete;
    EnergymeterManager& operator=(const EnergymeterManager&) = delete;

    // Before the first load (assertion in every change of the list).
    void setBus(stl::driver::board::RS485& bus);

    // A missing file (whose backup does not load either) is written with an
    // empty list first; when that fails (logged) the empty list is in force.
    // A meter beyond a bound (its address, or past the 16th) is left out
    // alone (bounds::leaveOut). Ok, ReadError or InvalidConfig (nothing
    // applied); a save of a loaded list that fails is logged, and the list
    // stays in force.
    stl::ErrorE configLoad();
    stl::ErrorE configSave();
    stl::ErrorE configGen();

    EnergymeterGetList get() const;
    EnergymeterGetList getUpdate();
    // Empty until the first set; its flag, once raised, stays raised here.
    stl::Parameter<ChargingStrategyListT> chargingStrategyList() const;

    static constexpr stl::SizeT METER_COUNT_MAX = bounds::METER_COUNT_MAX;

    // Makes the list the whole meter configuration, each meter's driver
    // built anew, and saves it: the save's result (Ok or WriteError), never
    // a single meter's. A failed save changes nothing, and so does a list
    // longer than METER_COUNT_MAX (MaximumItemCountReached).
    stl::ErrorE set(const EnergymeterSetList& list);
    // set with the meters' configurations as they stand, changed by `patch`,
    // under one hold of the locks: nothing set in between is lost. The patch
    // must not call into this manager.
    stl::ErrorE setPatched(const std::function<void(EnergymeterSetList&)>& patch);

    bool observerRegistered(EnergymeterObserver& observer) const;
    // An observer is registered once (assertion).
    void registerObserver(EnergymeterObserver& observer);
    void unregisterObserver(EnergymeterObserver& observer);

    // Takes the bus driver of the meter at `index` off the bus (waiting).
    void reset(stl::SizeT index);

    void notifyObserversAboutStatusUpdate(EnergymeterGet meter);
    void notifyObserversAboutENetMonitor(bool present);

    static void energymeterStatusUpdateCb(EnergymeterGet meter, void* arg);

private:
    // What a change leaves to be done once the meter-list lock is released.
    struct Aftermath {
        std::vector<Energymeter::RetiredDevice> retired;
        std::vector<Energymeter*> toAttach;
        // One grid-monitor notification per list applied.
        std::vector<bool> gridMonitor;
    };

    // One change of the meter list: `body` runs under the configuration and
    // meter-list locks, what it leaves after releasing the latter.
    stl::ErrorE change(const std::function<stl::ErrorE(Aftermath&)>& body);
    // Whether a list whose file cannot be written is applied all the same
    // (loading) or not at all (a set).
    enum class CommitE { Always, WhenSaved };
    stl::ErrorE setInternal(const EnergymeterSetList& list, Aftermath& aftermath, CommitE commit);
    // A set's whole change: the list's bound, setInternal, and the offered
    // strategies following a list that was saved.
    stl::ErrorE setListInternal(const EnergymeterSetList& list, Aftermath& aftermath);
    stl::ErrorE configLoadInternal(Aftermath& aftermath);
    stl::ErrorE configSaveInternal();
    stl::ErrorE saveConfigs(const std::vector<EnergymeterConfig>& configs) const;
    stl::ErrorE configGenInternal(Aftermath& aftermath);
    void finish(Aftermath& aftermath);

    // Serialises changes of the meter list; never taken by a worker.
    stl::Mutex m_configLock;
    mutable stl::Mutex m_containerLock;
    mutable stl::Mutex m_lock;
    std::filesystem::path m_configPath;
    ContainerT m_container;
    EnergymeterObserverContainerT m_observerContainer;
    stl::driver::board::RS485* m_rs485Bus = nullptr;
    stl::Parameter<ChargingStrategyListT> m_chargingStrategyList;
};

} // namespace vesk

#endif
