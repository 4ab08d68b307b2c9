/*
 * Builds, runs and retires the energymeter drivers and keeps their settings in a JSON file. Each
 * `Energymeter` owns one driver built from its manufacturer, model and connection type. The driver
 * reports through a `Link` whose pointer is cut before the driver is retired, so a worker that is
 * still running cannot reach a meter that has gone. Every change of the meter list goes through
 * `change`: while both locks are held, `setInternal` prepares every driver, saves the file and
 * hands the drivers to the meters. The replaced drivers, the meters to attach to the bus and the
 * grid-monitor notices are collected in an `Aftermath`, which `finish` carries out after the list
 * lock is released. Readings flow from the driver to `statusUpdateCb`, then to the manager's
 * callback, then to the observers.
 */
#include "vesk/vesk_energymeter_manager.h"

#include "drivers/energymeter/cg_em340.h"
#include "drivers/energymeter/eastron_sdm320c.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "drivers/energymeter/shelly_3em.h"
#include "log/log.h"
#include "parsers/json.h"
#include "parsers/json_config.h"
#include "parsers/json_number.h"
#include "stl/atomic.h"
#include "stl/network.h"
#include "vesk/vesk_device_structs.h"
#include "vesk/vesk_evse_trace.h"
#include "vesk/vesk_record_bounds.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <type_traits>

namespace vesk {

using namespace stl::driver::energymeter;
using stl::ErrorE;

namespace {

constexpr const char* kRootKey = "energymeter";
// RS485 drivers are polled at this period and network meters at the one below.
constexpr stl::time::Millis BUS_POLLING_PERIOD(1000);
constexpr stl::time::Millis NETWORK_POLLING_PERIOD(1500);

// Atomic so that the port can be set while another thread builds drivers; only drivers built
// afterwards use a new port.
stl::Atomic<stl::UInt16T> g_networkMeterPort(NETWORK_METER_PORT);

template <class E>
stl::Int32T number(E value)
{
    return static_cast<stl::Int32T>(value);
}

// With a grid monitor present, Boost, Eko and Normal are offered; otherwise only Boost. Both lists
// are built once and shared.
const EnergymeterManager::ChargingStrategyListT& strategiesFor(bool gridMonitor)
{
    static const EnergymeterManager::ChargingStrategyListT withGridMonitor = {
        static_cast<stl::UInt32T>(device::ChargingStrategyE::Boost),
        static_cast<stl::UInt32T>(device::ChargingStrategyE::Eko),
        static_cast<stl::UInt32T>(device::ChargingStrategyE::Normal)};
    static const EnergymeterManager::ChargingStrategyListT boostOnly = {
        static_cast<stl::UInt32T>(device::ChargingStrategyE::Boost)};
    return gridMonitor ? withGridMonitor : boostOnly;
}

// An unsigned member of the file, read by the configuration files' one rule
// for whole numbers.
stl::UInt32T readUnsigned(const nlohmann::json& item, const char* key)
{
    // `at` throws when the key is missing; the load catches this and treats the whole file as
    // invalid.
    return stl::parser::JSON_wholeNumber<stl::UInt32T>(item.at(key));
}

EnergymeterSet readMeter(const nlohmann::json& item)
{
    EnergymeterSet request;
    // Each config field is read by its value type. A missing key or a wrong type throws, so one
    // bad meter makes the load fail.
    forEachField(request.config, [&item](const char* key, auto& field) {
        using T = std::decay_t<decltype(field.get())>;
        if constexpr (std::is_same<T, bool>::value) {
            field = item.at(key).template get<bool>();
        } else if constexpr (std::is_same<T, stl::String>::value) {
            const std::string text = item.at(key).template get<std::string>();
            field = stl::String(text.data(), text.size());
        } else if constexpr (std::is_enum<T>::value) {
            field = stl::parser::JSON_enumNumber<T>(item.at(key));
        } else {
            field = readUnsigned(item, key);
        }
    });
    return request;
}

nlohmann::json meterObject(const EnergymeterConfig& config)
{
    nlohmann::json object = nlohmann::json::object();
    forEachField(config, [&object](const char* key, const auto& field) {
        using T = std::decay_t<decltype(field.get())>;
        if constexpr (std::is_same<T, stl::String>::value) {
            // Written by length, so the text is not cut at an embedded zero.
            object[key] = std::string(field.get().c_str(), field.get().length());
        } else if constexpr (std::is_enum<T>::value) {
            // Enums are written as unsigned numbers by way of `Int32T`.
            object[key] = static_cast<stl::UInt32T>(static_cast<stl::Int32T>(field.get()));
        } else {
            object[key] = field.get();
        }
    });
    return object;
}

void unsupportedModel(ModelE model)
{
    LOG_AT(Error) << "Unsupported energymeter model " << number(model) << stl::endl;
}

void unsupportedConnection(ConnectionTypeE connection)
{
    LOG_AT(Error) << "Unsupported energymeter connection type " << number(connection) << stl::endl;
}

template <class Pulse, class Bus>
Energymeter::DeviceT busOrPulse(const EnergymeterConfig& config, stl::driver::board::RS485& bus)
{
    switch (config.communication.get()) {
    case ConnectionTypeE::RS485:
        // Only the low byte of `rs485Iid` is used as the bus address, so 0x105 addresses slave 5.
        return Energymeter::DeviceT(new Bus(bus, static_cast<stl::UInt8T>(config.rs485Iid.get() & 0xFFu),
                                            BUS_POLLING_PERIOD, config.usage.get()));
    case ConnectionTypeE::EVSE:
        // A pulse meter counted through the EVSE does not use the bus.
        return Energymeter::DeviceT(new Pulse(config.usage.get()));
    default:
        unsupportedConnection(config.communication.get());
        return Energymeter::DeviceT();
    }
}

Energymeter::DeviceT networkMeter(const EnergymeterConfig& config)
{
    // Anything but a network connection is refused here, and both the connection and the model are
    // logged.
    if (config.communication.get() != ConnectionTypeE::Network) {
        unsupportedConnection(config.communication.get());
        unsupportedModel(config.model.get());
        return Energymeter::DeviceT();
    }
    // The port is read now, so the driver keeps the port that was in force when it was built.
    const network::NetworkAddress address(config.ip.get().c_str(), networkMeterPort());
    return Energymeter::DeviceT(new Shelly3EM_Network(config.usage.get(), address, NETWORK_POLLING_PERIOD));
}

// Whether two configurations name the same meter, reached the same way: its
// last reading then still holds for the driver built anew.
bool sameDevice(const EnergymeterConfig& a, const EnergymeterConfig& b)
{
    // Usage and `enable` are not compared, so changing only those keeps the last reading and the
    // connection status.
    return a.manufacturer == b.manufacturer && a.model == b.model && a.communication == b.communication &&
           a.ip.get().csCompare(b.ip.get()) == 0 && a.rs485Iid == b.rs485Iid && a.evseIid == b.evseIid;
}

} // namespace

stl::UInt16T networkMeterPort()
{
    return g_networkMeterPort.load();
}

void setNetworkMeterPort(stl::UInt16T port)
{
    g_networkMeterPort.store(port);
}

void resetNetworkMeterPort()
{
    setNetworkMeterPort(NETWORK_METER_PORT);
}

// --- Energymeter ---------------------------------------------------------------

// A driver's way to its meter; the meter is cut off once the driver has
// been taken out.
struct Energymeter::Link {
    // Starts with no meter when built by `prepare`; `take` sets the meter later.
    explicit Link(Energymeter* owner) : meter(owner) {}

    // Guards `meter` against a report arriving while `take` or `takeDevice` changes it.
    stl::Mutex lock;
    Energymeter* meter;
};

Energymeter::RetiredDevice::RetiredDevice() = default;

Energymeter::RetiredDevice::~RetiredDevice()
{
    // A retired device that nobody retires explicitly is still stopped when it goes out of scope.
    retire();
}

Energymeter::RetiredDevice::RetiredDevice(RetiredDevice&& other)
    : m_device(stl::move(other.m_device)), m_link(stl::move(other.m_link))
{
}

Energymeter::RetiredDevice& Energymeter::RetiredDevice::operator=(RetiredDevice&& other)
{
    if (this != &other) {
        // The device held before the move is retired first, so it is never dropped while its
        // worker still runs.
        retire();
        m_device = stl::move(other.m_device);
        m_link = stl::move(other.m_link);
    }
    return *this;
}

void Energymeter::RetiredDevice::retire()
{
    if (m_device) {
        // A bus driver leaves the bus before its hardware is deinitialised.
        if (auto* onBus = dynamic_cast<EnergymeterRS485Base*>(m_device.get())) {
            onBus->leaveBus();
        }
        m_device->deinitHardwareCustom();
        m_device.reset();
    }
    // Only now: a worker still running could otherwise report through it.
    m_link.reset();
}

Energymeter::Energymeter() = default;

Energymeter::~Energymeter()
{
    reset();
}

EnergymeterGet Energymeter::get() const
{
    stl::LockGuard<> guard(m_recordLock);
    // The three records are copied together under one lock, so they always match each other.
    return EnergymeterGet{m_config, m_info, m_status};
}

EnergymeterGet Energymeter::getUpdate()
{
    stl::LockGuard<> guard(m_recordLock);
    // The copy is taken before the flags are cleared, so it carries them; the next call then
    // carries only what changed since.
    EnergymeterGet copy{m_config, m_info, m_status};
    clearFlags(m_config);
    clearFlags(m_info);
    clearFlags(m_status);
    return copy;
}

Energymeter::Prepared::Prepared() = default;

Energymeter::Prepared::~Prepared()
{
    // A prepared driver that no meter took is stopped when the `Prepared` is destroyed.
    abandon().retire();
}

Energymeter::Prepared::Prepared(Prepared&& other)
    : m_config(stl::move(other.m_config)), m_device(stl::move(other.m_device)), m_link(stl::move(other.m_link)),
      m_result(other.m_result)
{
}

Energymeter::RetiredDevice Energymeter::Prepared::abandon()
{
    RetiredDevice retired;
    retired.m_device = stl::move(m_device);
    retired.m_link = stl::move(m_link);
    return retired;
}

Energymeter::Prepared Energymeter::prepare(const EnergymeterSet& request, stl::driver::board::RS485& bus)
{
    LOG_AT(Info) << "Creating energymeter device .. " << "communication type: "
                 << number(request.config.communication.get()) << "Usage: " << number(request.config.usage.get())
                 << stl::endl;
    Prepared prepared;
    prepared.m_config = request.config;
    DeviceT device = createDevice(request.config, bus);
    // An unsupported manufacturer, model or connection gives `UnsupportedDevice` with no driver
    // and no link.
    if (!device) {
        prepared.m_result = ErrorE::UnsupportedDevice;
        return prepared;
    }
    // Its reports go nowhere until a meter takes it.
    stl::UniquePtr<Link> link = stl::makeUnique<Link>(nullptr);
    // The link's address is the driver's callback argument; the link must outlive every report the
    // driver can still make.
    device->setArg(link.get());
    device->setStatusUpdateCb(&Energymeter::statusUpdateCb);
    // Starts the driver's hardware side; on failure the driver is stopped here and only the result
    // is handed on.
    prepared.m_result = device->configureHardwareCustom();
    if (prepared.m_result != ErrorE::Ok) {
        // Not in service (a worker that could not start): nothing to wait for.
        device->deinitHardwareCustom();
        device.reset();
        return prepared;
    }
    prepared.m_device = stl::move(device);
    prepared.m_link = stl::move(link);
    return prepared;
}

ErrorE Energymeter::set(const EnergymeterSet& request)
{
    RetiredDevice retired;
    // Runs the same steps as the manager, for a single meter: the old driver is retired before the
    // new one is attached, so the two never share the bus.
    const ErrorE result = set(request, retired);
    retired.retire();
    attach();
    return result;
}

ErrorE Energymeter::set(const EnergymeterSet& request, RetiredDevice& retired)
{
    // `setBus` must have been called first.
    STL_ASSERT(m_bus != nullptr);
    Prepared prepared = prepare(request, *m_bus);
    return take(prepared, retired);
}

ErrorE Energymeter::take(Prepared& prepared, RetiredDevice& retired)
{
    // The old driver and its link are taken first, and the link is cut, so the old driver's
    // reports stop reaching this meter before anything changes.
    retired = takeDevice();
    const bool serves = static_cast<bool>(prepared.m_device);
    {
        stl::LockGuard<> guard(m_recordLock);
        // What was read from another meter, or by a driver that is gone, is
        // not this one's: the status starts over as at a fresh start.
        if (!serves || !sameDevice(m_config, prepared.m_config)) {
            // Marks the meter offline and clears the old reading.
            m_status.connectionStatus = ConnectionStatusE::Offline;
            m_status.lastMeasurement = Measurement();
        }
        // When the new driver cannot serve, the configuration stays as it was, and the meter is
        // left without a driver because the old one was already taken.
        if (serves) {
            m_info.manufacturer = prepared.m_device->manufacturer();
            m_info.model = prepared.m_device->model();
            m_config = prepared.m_config;
        }
    }
    if (serves) {
        m_device = stl::move(prepared.m_device);
        m_link = stl::move(prepared.m_link);
        // The link is pointed at this meter only after the driver is installed, so the first
        // report finds the meter complete.
        stl::LockGuard<> guard(m_link->lock);
        m_link->meter = this;
    }
    return prepared.m_result;
}

void Energymeter::attach()
{
    // Only RS485 drivers are attached, and only those whose `detachedSet` is true.
    auto* onBus = dynamic_cast<EnergymeterRS485Base*>(m_device.get());
    if (onBus != nullptr && onBus->detachedSet()) {
        m_bus->attachSlave(onBus);
    }
}

void Energymeter::setBus(stl::driver::board::RS485& bus)
{
    m_bus = &bus;
}

void Energymeter::setArg(void* arg)
{
    // `arg` is handed to the status callback each time the meter reports.
    STL_ASSERT(arg != nullptr);
    stl::LockGuard<> guard(m_recordLock);
    m_arg = arg;
}

void Energymeter::setStatusUpdateCb(EnergymeterStatusUpdateCb cb)
{
    STL_ASSERT(cb != nullptr);
    stl::LockGuard<> guard(m_recordLock);
    m_statusCb = cb;
}

void Energymeter::setPosition(stl::UInt32T position)
{
    stl::LockGuard<> guard(m_recordLock);
    // The position becomes the meter's `internal_id`, which the data document uses to find it.
    m_config.internalId = position;
}

void Energymeter::reset()
{
    takeDevice().retire();
}

void Energymeter::detach()
{
    // The driver stays with the meter; it only leaves the bus.
    if (auto* onBus = dynamic_cast<EnergymeterRS485Base*>(m_device.get())) {
        onBus->leaveBus();
    }
}

Energymeter::RetiredDevice Energymeter::takeDevice()
{
    RetiredDevice retired;
    // The link is cut under its own lock before the driver is moved out, so a report in flight
    // either finishes first or is dropped.
    if (m_link) {
        stl::LockGuard<> guard(m_link->lock);
        m_link->meter = nullptr;
    }
    retired.m_device = stl::move(m_device);
    retired.m_link = stl::move(m_link);
    return retired;
}

Energymeter::DeviceT Energymeter::createDevice(const EnergymeterConfig& config, stl::driver::board::RS485& bus)
{
    // An unknown manufacturer gives no driver and is not logged here.
    switch (config.manufacturer.get()) {
    case ManufacturerE::Eastron:
        return createEastronDevice(config, bus);
    case ManufacturerE::CarloGavazzi:
        return createCarloGavazziDevice(config, bus);
    case ManufacturerE::Shelly:
        return createShellyDevice(config, bus);
    case ManufacturerE::Calvorin:
        return createCalvorinDevice(config, bus);
    default:
        return DeviceT();
    }
}

Energymeter::DeviceT Energymeter::createEastronDevice(const EnergymeterConfig& config, stl::driver::board::RS485& bus)
{
    switch (config.model.get()) {
    case ModelE::SDM320C:
        return busOrPulse<EastronSDM320C_PulseEVSE, EastronSDM320C_RS485>(config, bus);
    case ModelE::SDM630:
        return busOrPulse<EastronSDM630_PulseEVSE, EastronSDM630_RS485>(config, bus);
    default:
        unsupportedModel(config.model.get());
        return DeviceT();
    }
}

Energymeter::DeviceT Energymeter::createCarloGavazziDevice(const EnergymeterConfig& config,
                                                           stl::driver::board::RS485& bus)
{
    if (config.model.get() != ModelE::EM340) {
        unsupportedModel(config.model.get());
        return DeviceT();
    }
    // `busOrPulse` logs an unsupported connection itself; the model is then logged as well.
    DeviceT device = busOrPulse<CarloGavazziEM340_PulseEVSE, CarloGavazziEM340_RS485>(config, bus);
    if (!device) {
        unsupportedModel(config.model.get());
    }
    return device;
}

Energymeter::DeviceT Energymeter::createShellyDevice(const EnergymeterConfig& config, stl::driver::board::RS485&)
{
    if (config.model.get() != ModelE::_3EM) {
        unsupportedModel(config.model.get());
        return DeviceT();
    }
    return networkMeter(config);
}

Energymeter::DeviceT Energymeter::createCalvorinDevice(const EnergymeterConfig& config, stl::driver::board::RS485&)
{
    // The station's own meter speaks as a Shelly 3EM.
    if (config.model.get() != ModelE::VESKmeter) {
        unsupportedModel(config.model.get());
        return DeviceT();
    }
    return networkMeter(config);
}

// Called from the driver's side with the `Link` as `arg`. The link lock is held around the record
// lock, while `take` and `takeDevice` never hold the two together.
void Energymeter::statusUpdateCb(Measurement measurement, ConnectionStatusE connectionStatus, void* arg)
{
    STL_ASSERT(arg != nullptr);
    Link& link = *static_cast<Link*>(arg);
    EnergymeterGet snapshot;
    EnergymeterStatusUpdateCb receiver = nullptr;
    void* receiverArg = nullptr;
    {
        stl::LockGuard<> linkGuard(link.lock);
        // The meter is gone or not yet attached: the reading is dropped.
        if (link.meter == nullptr) {
            return;
        }
        Energymeter& meter = *link.meter;
        stl::LockGuard<> guard(meter.m_recordLock);
        STL_ASSERT(meter.m_statusCb != nullptr);
        meter.m_status.lastMeasurement = measurement;
        meter.m_status.connectionStatus = connectionStatus;
        // The reading is stored and a full snapshot is taken while both locks are still held.
        snapshot = EnergymeterGet{meter.m_config, meter.m_info, meter.m_status};
        receiver = meter.m_statusCb;
        receiverArg = meter.m_arg;
    }
    // The receiver is called after both locks are released, so it can call back into the meter.
    if (receiver != nullptr) {
        receiver(stl::move(snapshot), receiverArg);
    }
}

// --- EnergymeterManager --------------------------------------------------------

EnergymeterManager::EnergymeterManager(std::filesystem::path configPath)
    : m_configLock(stl::String("energymeter config")), m_containerLock(stl::String("energymeter list")),
      m_lock(stl::String("energymeter observers")), m_configPath(stl::move(configPath))
{
}

EnergymeterManager::~EnergymeterManager()
{
    // Takes the same locks as `change`; the drivers are retired only after the list lock is
    // released.
    stl::LockGuard<> configGuard(m_configLock);
    Aftermath aftermath;
    {
        stl::LockGuard<> guard(m_containerLock);
        for (Energymeter& meter : m_container) {
            aftermath.retired.push_back(meter.takeDevice());
        }
    }
    for (Energymeter::RetiredDevice& retired : aftermath.retired) {
        retired.retire();
    }
}

void EnergymeterManager::setBus(stl::driver::board::RS485& bus)
{
    stl::LockGuard<> guard(m_containerLock);
    m_rs485Bus = &bus;
}

ErrorE EnergymeterManager::configLoad()
{
    // An absent file leads to defaults being generated; see `configLoadInternal`.
    return change([this](Aftermath& aftermath) { return configLoadInternal(aftermath); });
}

ErrorE EnergymeterManager::configSave()
{
    // Saving only reads the meters, so it does not need the config lock that serialises changes.
    stl::LockGuard<> guard(m_containerLock);
    return configSaveInternal();
}

ErrorE EnergymeterManager::configGen()
{
    return change([this](Aftermath& aftermath) { return configGenInternal(aftermath); });
}

EnergymeterGetList EnergymeterManager::get() const
{
    stl::LockGuard<> guard(m_containerLock);
    EnergymeterGetList list;
    for (const Energymeter& meter : m_container) {
        list.push_back(meter.get());
    }
    return list;
}

EnergymeterGetList EnergymeterManager::getUpdate()
{
    stl::LockGuard<> guard(m_containerLock);
    EnergymeterGetList list;
    for (Energymeter& meter : m_container) {
        list.push_back(meter.getUpdate());
    }
    return list;
}

stl::Parameter<EnergymeterManager::ChargingStrategyListT> EnergymeterManager::chargingStrategyList() const
{
    stl::LockGuard<> guard(m_containerLock);
    return m_chargingStrategyList;
}

ErrorE EnergymeterManager::set(const EnergymeterSetList& list)
{
    return change([this, &list](Aftermath& aftermath) { return setListInternal(list, aftermath); });
}

ErrorE EnergymeterManager::setPatched(const std::function<void(EnergymeterSetList&)>& patch)
{
    // Built under the list lock from the records as they stand, so the patch sees every change
    // made before it.
    return change([this, &patch](Aftermath& aftermath) {
        EnergymeterSetList list;
        for (const Energymeter& meter : m_container) {
            // Only the configuration is carried; `setInternal` renumbers the meters by position
            // anyway.
            list.push_back(EnergymeterSet{meter.get().config});
        }
        patch(list);
        return setListInternal(list, aftermath);
    });
}

ErrorE EnergymeterManager::setListInternal(const EnergymeterSetList& list, Aftermath& aftermath)
{
    // A list one above the bound is refused whole, and no meter changes.
    if (list.size() > METER_COUNT_MAX) {
        LOG_AT(Warning) << "Energymeter set refused: " << static_cast<stl::UInt64T>(list.size()) << " meters, "
                        << bounds::describeCount(METER_COUNT_MAX, "meters", "the station") << stl::endl;
        return ErrorE::MaximumItemCountReached;
    }
    bool gridMonitor = false;
    for (const EnergymeterSet& entry : list) {
        // The strategy list counts any meter used as a grid monitor, enabled or not; the observer
        // notice in `setInternal` also needs `enable`.
        gridMonitor = gridMonitor || entry.config.usage.get() == UsageE::ElectricalNetworkMonitor;
    }
    const ErrorE result = setInternal(list, aftermath, CommitE::WhenSaved);
    if (result == ErrorE::Ok) {
        // Updated only when the file was saved, just as the meters are only replaced then.
        m_chargingStrategyList = strategiesFor(gridMonitor);
    }
    return result;
}

bool EnergymeterManager::observerRegistered(EnergymeterObserver& observer) const
{
    stl::LockGuard<> guard(m_lock);
    for (const EnergymeterObserver* registered : m_observerContainer) {
        if (registered == &observer) {
            return true;
        }
    }
    return false;
}

void EnergymeterManager::registerObserver(EnergymeterObserver& observer)
{
    TRACE_LINE() << "Registering observer .. " << stl::endl;
    // Registering the same observer twice is a programming error.
    STL_ASSERT(!observerRegistered(observer));
    stl::LockGuard<> guard(m_lock);
    // The observer keeps a pointer back to this manager.
    observer.m_managerPtr = this;
    m_observerContainer.push_back(&observer);
}

void EnergymeterManager::unregisterObserver(EnergymeterObserver& observer)
{
    stl::LockGuard<> guard(m_lock);
    // Only the first entry is removed; an observer that was not registered is ignored.
    for (auto it = m_observerContainer.begin(); it != m_observerContainer.end(); ++it) {
        if (*it == &observer) {
            m_observerContainer.erase(it);
            return;
        }
    }
}

void EnergymeterManager::reset(stl::SizeT index)
{
    stl::LockGuard<> guard(m_containerLock);
    // An index past the end is ignored.
    if (index < m_container.size()) {
        m_container[index].detach();
    }
}

void EnergymeterManager::notifyObserversAboutStatusUpdate(EnergymeterGet meter)
{
    // Observers are called while `m_lock` is held, so they must not register or unregister from
    // the handler.
    stl::LockGuard<> guard(m_lock);
    for (EnergymeterObserver* observer : m_observerContainer) {
        observer->handleEnergymeterStatusUpdateEvent(meter);
    }
}

void EnergymeterManager::notifyObserversAboutENetMonitor(bool present)
{
    stl::LockGuard<> guard(m_lock);
    for (EnergymeterObserver* observer : m_observerContainer) {
        observer->handleEnergymeterENetMonitorEvent(present);
    }
}

void EnergymeterManager::energymeterStatusUpdateCb(EnergymeterGet meter, void* arg)
{
    STL_ASSERT(arg != nullptr);
    // `arg` is the manager, set by `setInternal` through `setArg`.
    static_cast<EnergymeterManager*>(arg)->notifyObserversAboutStatusUpdate(stl::move(meter));
}

ErrorE EnergymeterManager::change(const std::function<ErrorE(Aftermath&)>& body)
{
    // The config lock serialises whole changes. The list lock covers only the body, so `finish`
    // can stop drivers and notify observers without blocking readers of the list.
    stl::LockGuard<> configGuard(m_configLock);
    Aftermath aftermath;
    ErrorE result = ErrorE::Ok;
    {
        stl::LockGuard<> guard(m_containerLock);
        result = body(aftermath);
    }
    finish(aftermath);
    return result;
}

ErrorE EnergymeterManager::setInternal(const EnergymeterSetList& list, Aftermath& aftermath, CommitE commit)
{
    STL_ASSERT(m_rs485Bus != nullptr);
    LOG_AT(Debug) << "Clearing energymeters.." << stl::endl;
    // Every driver is built and started before any meter changes; until a
    // meter takes it, it reports nowhere and stands off the bus.
    std::vector<Energymeter::Prepared> prepared;
    prepared.reserve(list.size());
    std::vector<EnergymeterConfig> configs;
    for (stl::SizeT index = 0; index < list.size(); ++index) {
        // A copy, so the caller's list is not changed; it is numbered by position, so the third
        // entry gets id 2.
        EnergymeterSet entry = list[index];
        entry.config.internalId = static_cast<stl::UInt32T>(index);
        prepared.push_back(Energymeter::prepare(entry, *m_rs485Bus));
        // A meter whose driver cannot serve keeps its earlier configuration,
        // a new one the defaults, numbered by its position all the same.
        if (prepared.back().serves()) {
            configs.push_back(prepared.back().config());
        } else if (index < m_container.size()) {
            configs.push_back(m_container[index].get().config);
        } else {
            configs.emplace_back();
            configs.back().internalId = static_cast<stl::UInt32T>(index);
        }
    }
    // The file is written before any meter changes and holds what will be in force afterwards.
    const ErrorE saved = saveConfigs(configs);
    // `WhenSaved` throws away every prepared driver and leaves the meters as they were; with
    // `Always`, as at load or generation, the list is applied even though the save failed.
    if (saved != ErrorE::Ok && commit == CommitE::WhenSaved) {
        for (Energymeter::Prepared& unused : prepared) {
            aftermath.retired.push_back(unused.abandon());
        }
        return saved;
    }

    // Only the meters of the last list applied are attached afterwards.
    aftermath.toAttach.clear();
    // Meters past the end of the new list are removed and their drivers retired afterwards.
    while (m_container.size() > list.size()) {
        aftermath.retired.push_back(m_container.back().takeDevice());
        m_container.pop_back();
    }
    while (m_container.size() < list.size()) {
        m_container.emplace_back();
        // New meters get their position as their id before they take a driver.
        m_container.back().setPosition(static_cast<stl::UInt32T>(m_container.size() - 1));
    }
    LOG_AT(Debug) << "Clearing energymeters done." << stl::endl;

    bool gridMonitor = false;
    for (stl::SizeT index = 0; index < list.size(); ++index) {
        Energymeter& meter = m_container[index];
        meter.setBus(*m_rs485Bus);
        meter.setArg(this);
        meter.setStatusUpdateCb(&EnergymeterManager::energymeterStatusUpdateCb);
        Energymeter::RetiredDevice retired;
        // A meter whose driver could not serve is still kept, without a driver.
        const ErrorE result = meter.take(prepared[index], retired);
        aftermath.retired.push_back(stl::move(retired));
        aftermath.toAttach.push_back(&meter);
        // The usage comes from the list, but `enable` comes from the meter, so a meter whose
        // driver failed is judged by its earlier config.
        if (list[index].config.usage.get() == UsageE::ElectricalNetworkMonitor && meter.get().config.enable.get()) {
            gridMonitor = true;
        }
        LOG_AT(Debug) << "Energymeter set. " << static_cast<stl::UInt32T>(result) << stl::endl;
    }
    // One notice for each list applied; `finish` sends them in order.
    aftermath.gridMonitor.push_back(gridMonitor);
    return saved;
}

ErrorE EnergymeterManager::configLoadInternal(Aftermath& aftermath)
{
    nlohmann::json root;
    stl::parser::JSONSourceE source = stl::parser::JSONSourceE::None;
    if (stl::parser::JSON_load(m_configPath, root, &source) != stl::parser::JSONError::Ok) {
        // Defaults only where no copy of the settings is left at all.
        std::error_code ignored;
        // A file that exists but cannot be read is left alone and nothing changes.
        if (std::filesystem::exists(m_configPath, ignored)) {
            return ErrorE::ReadError;
        }
        // With no file at all, an empty list is applied and saved, then read back.
        const ErrorE generated = configGenInternal(aftermath);
        if (generated != ErrorE::Ok) {
            // No meters, in force from here although the file is not written.
            return stl::parser::JSON_defaultsWritten(m_configPath, generated);
        }
        // The file just written is read back, so the rest of the load runs the same way as for an
        // existing file.
        if (stl::parser::JSON_load(m_configPath, root) != stl::parser::JSONError::Ok) {
            return ErrorE::ReadError;
        }
    }

    EnergymeterSetList list;
    try {
        const nlohmann::json& meters = root.at(kRootKey);
        if (!meters.is_array()) {
            // Raised as a JSON type error so that a non-array is handled like any other malformed
            // file below.
            throw nlohmann::json::type_error::create(
                302, std::string("type must be array, but is ") + meters.type_name(), &meters);
        }
        // A meter that cannot be kept whole is left out alone; the rest of
        // the file is in force and the file as it was is kept by the save.
        stl::SizeT position = 0;
        for (const nlohmann::json& item : meters) {
            ++position;
            // The meters over the bound are left out as a group: with a bound of 4 and 6 entries,
            // entries 5 to 6 are logged.
            if (list.size() == METER_COUNT_MAX) {
                bounds::leaveOut(m_configPath, bounds::entriesFrom("meter", position, meters.size()),
                                 bounds::describeCount(METER_COUNT_MAX, "meters", "the station"));
                break;
            }
            EnergymeterSet meter = readMeter(item);
            // Only the address is checked here; a meter over that bound is left out and the rest
            // are kept.
            if (!bounds::fitsAtLoad(bounds::TextE::Address, meter.config.ip.get())) {
                bounds::leaveOut(m_configPath, "meter " + std::to_string(position),
                                 bounds::describe(bounds::TextE::Address));
                continue;
            }
            list.push_back(stl::move(meter));
        }
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. Exception occured: " << e.what()
                          << stl::endl;
        // The file is marked invalid and the meters stay as they were.
        stl::parser::JSON_markInvalid(m_configPath);
        return ErrorE::InvalidConfig;
    } catch (...) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. " << stl::endl;
        stl::parser::JSON_markInvalid(m_configPath);
        return ErrorE::InvalidConfig;
    }
    // `Always`: the meters read are put in force even if writing the file back fails.
    return stl::parser::JSON_savedWhileLoading(m_configPath, setInternal(list, aftermath, CommitE::Always));
}

ErrorE EnergymeterManager::configSaveInternal()
{
    std::vector<EnergymeterConfig> configs;
    for (const Energymeter& meter : m_container) {
        configs.push_back(meter.get().config);
    }
    return saveConfigs(configs);
}

ErrorE EnergymeterManager::saveConfigs(const std::vector<EnergymeterConfig>& configs) const
{
    nlohmann::json meters = nlohmann::json::array();
    for (const EnergymeterConfig& config : configs) {
        meters.push_back(meterObject(config));
    }
    nlohmann::json root = nlohmann::json::object();
    root[kRootKey] = stl::move(meters);
    // Any save error is reported as `WriteError`.
    return stl::parser::JSON_save(m_configPath, root) == stl::parser::JSONError::Ok ? ErrorE::Ok
                                                                                   : ErrorE::WriteError;
}

ErrorE EnergymeterManager::configGenInternal(Aftermath& aftermath)
{
    // An empty list removes every meter.
    const ErrorE result = setInternal(EnergymeterSetList(), aftermath, CommitE::Always);
    if (result != ErrorE::Ok) {
        LOG_AT(Error) << "Could not set generated EM config " << static_cast<stl::UInt32T>(result) << stl::endl;
    }
    // The result returned is that of saving the meter list now in force, not that of applying it.
    return configSaveInternal();
}

void EnergymeterManager::finish(Aftermath& aftermath)
{
    // The old drivers are retired first, so they have left the bus and their links are cut before
    // the new ones are attached; observers hear of the grid monitor last.
    for (Energymeter::RetiredDevice& retired : aftermath.retired) {
        retired.retire();
    }
    for (Energymeter* meter : aftermath.toAttach) {
        meter->attach();
    }
    for (const bool present : aftermath.gridMonitor) {
        notifyObserversAboutENetMonitor(present);
    }
}

} // namespace vesk
