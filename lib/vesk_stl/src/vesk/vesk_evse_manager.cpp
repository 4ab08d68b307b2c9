#include "vesk/vesk_evse_manager.h"

#include "drivers/board/rs485.h"
#include "log/log.h"
#include "parsers/json.h"
#include "parsers/json_config.h"
#include "parsers/json_number.h"
#include "stl/utility.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk/vesk_report_writer.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vesk {

using stl::ErrorE;
using namespace hardware::evse;

namespace {

// Mails kept at most between two passes; reports coalesce, so only a storm
// of grid-monitor flags could pass it, and the oldest goes first.
constexpr stl::SizeT kMailboxMax = 16;

// An integer member of a charging-point or timer object, in the width of its
// field, read by the configuration files' one rule for whole numbers.
template <class T>
T readInteger(const nlohmann::json& object, const char* key)
{
    return stl::parser::JSON_wholeNumber<T>(object.at(key));
}

template <class E>
E readEnum(const nlohmann::json& object, const char* key)
{
    return stl::parser::JSON_enumNumber<E>(object.at(key));
}

template <class E>
stl::UInt32T number(E value)
{
    return static_cast<stl::UInt32T>(value);
}

const nlohmann::json& arrayMember(const nlohmann::json& root, const char* key)
{
    const nlohmann::json& value = root.at(key);
    if (!value.is_array()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(),
                                                 &value);
    }
    return value;
}

// Whether the timer's weekday list is longer than a timer keeps: such a
// timer is left out at load, whatever its values.
bool tooManyWeekdays(const nlohmann::json& item)
{
    const nlohmann::json& days = item.at("day_of_week");
    return days.is_array() && days.size() > bounds::WEEKDAY_COUNT_MAX;
}

// The weekdays are kept as the file holds them: a value that is no weekday
// never matches, one given twice matches once.
AuthTimer readTimer(const nlohmann::json& item)
{
    AuthTimer timer;
    timer.id = readInteger<stl::UInt32T>(item, "internal_id");
    const stl::time::Mins start(readInteger<stl::Int64T>(item, "start_time"));
    const stl::time::Mins stop(readInteger<stl::Int64T>(item, "stop_time"));
    const nlohmann::json& days = item.at("day_of_week");
    stl::timer::TimeInterval::Vector dayOfWeek;
    if (days.is_array()) {
        for (const nlohmann::json& day : days) {
            dayOfWeek.push_back(stl::parser::JSON_wholeNumber<stl::UInt32T>(day));
        }
    }
    timer.interval = stl::timer::TimeInterval(start, stop, stl::move(dayOfWeek));
    timer.enable = item.at("enable").get<bool>();
    return timer;
}

EVSEInternalSet readEvse(const nlohmann::json& item)
{
    EVSEInternalSet set;
    EVSEInternalConfig& config = set.configInternal;
    config.chargingCurrentDefault = readInteger<stl::UInt32T>(item, "charging_current_default");
    config.chargingCurrentMaxCustom = readInteger<stl::UInt32T>(item, "charging_current_max_custom");
    config.chargingMode = readEnum<EVSEChargingModeE>(item, "charging_mode");
    config.chargingModeDefault = readEnum<EVSEChargingModeE>(item, "charging_mode_default");
    config.id = readInteger<stl::UInt32T>(item, "id");
    config.ledZoneIndex = readInteger<stl::UInt32T>(item, "led_zone_index");
    config.outletType = readEnum<EVSEOutletTypeE>(item, "outlet_type");
    config.priority = readInteger<stl::UInt32T>(item, "priority");
    config.internalId = readInteger<stl::UInt32T>(item, "internal_id");
    config.lastSessionStart = item.contains("last_session_start")
                                  ? readInteger<stl::Int64T>(item, "last_session_start")
                                  : stl::Int64T(0);
    config.lastSessionEnd =
        item.contains("last_session_end") ? readInteger<stl::Int64T>(item, "last_session_end") : stl::Int64T(0);
    return set;
}

nlohmann::json evseObject(const EVSEInternalConfig& config)
{
    nlohmann::json object = nlohmann::json::object();
    object["charging_current_default"] = config.chargingCurrentDefault.get();
    object["charging_current_max_custom"] = config.chargingCurrentMaxCustom.get();
    object["charging_mode"] = number(config.chargingMode.get());
    object["charging_mode_default"] = number(config.chargingModeDefault.get());
    object["id"] = config.id.get();
    object["led_zone_index"] = config.ledZoneIndex.get();
    object["outlet_type"] = number(config.outletType.get());
    object["priority"] = config.priority.get();
    object["internal_id"] = config.internalId.get();
    object["last_session_start"] = config.lastSessionStart.get();
    object["last_session_end"] = config.lastSessionEnd.get();
    return object;
}

nlohmann::json timerObject(const AuthTimer& timer)
{
    const stl::timer::TimeInterval& interval = timer.interval.get();
    nlohmann::json object = nlohmann::json::object();
    object["start_time"] = stl::time::Mins(interval.startTime()).value();
    object["stop_time"] = stl::time::Mins(interval.stopTime()).value();
    object["day_of_week"] = interval.dayOfWeek();
    object["enable"] = timer.enable.get();
    object["internal_id"] = timer.id.get();
    return object;
}

nlohmann::json fileDocument(const std::vector<EVSEInternalConfig>& points,
                            const EVSEManager::AuthTimerListT& authTimers, stl::UInt64T evseMaxCount)
{
    nlohmann::json evses = nlohmann::json::array();
    for (const EVSEInternalConfig& point : points) {
        evses.push_back(evseObject(point));
    }
    nlohmann::json timers = nlohmann::json::array();
    for (const AuthTimer& timer : authTimers) {
        timers.push_back(timerObject(timer));
    }
    nlohmann::json root = nlohmann::json::object();
    root["auth_timer"] = stl::move(timers);
    root["evse"] = stl::move(evses);
    root["evse_max_count"] = evseMaxCount;
    return root;
}

bool hasVehicle(const EVSEStatus& status)
{
    const EVSEVehicleStateE vehicle = status.vehicleState.get();
    return vehicle == EVSEVehicleStateE::Connected || vehicle == EVSEVehicleStateE::WantsToCharge
           || vehicle == EVSEVehicleStateE::Charging;
}

void clearTimerFlags(AuthTimer& timer)
{
    timer.id.updated();
    timer.interval.updated();
    timer.enable.updated();
}

} // namespace

AuthTimer::AuthTimer()
{
    enable.updated();
}

EVSEManager::EVSEManager(std::filesystem::path configPath, RFIDManager& rfidManager, EnergymeterManager& emManager)
    : RFIDObserver("EVSEManager"),
      EnergymeterObserver("EVSEManager"),
      stl::Runnable<stl::WorkerFunctionT<EVSEManager>, EVSEManager*>("EVSEManager"),
      m_configPath(stl::move(configPath)),
      m_rfidManager(rfidManager),
      m_emManager(emManager)
{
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

// ---- Configuration -------------------------------------------------------------

ErrorE EVSEManager::configLoad()
{
    const bool rfidEnabled = m_rfidManager.authorizationEnabled();
    stl::LockGuard setLock(m_setLock);
    return configLoadInternal(rfidEnabled);
}

ErrorE EVSEManager::configLoadInternal(bool rfidEnabled)
{
    nlohmann::json root;
    const ErrorE loaded = stl::parser::JSON_loadConfig(m_configPath, root, [this] {
        stl::LockGuard lock(m_lock);
        return fileDocument(pointConfigs(), m_authTimerList, m_evseMaxCount);
    });
    if (loaded != ErrorE::Ok) {
        return loaded == ErrorE::ReadError ? ErrorE::ReadError : loaded;
    }

    EVSEInternalSetList list;
    bool hasTimers = false;
    AuthTimerListT timers;
    try {
        if (!root.is_object()) {
            throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + root.type_name(),
                                                     &root);
        }
        if (root.contains("auth_timer")) {
            hasTimers = true;
            // A timer that cannot be kept whole is left out alone; the rest
            // of the file is in force and the file as it was is kept by the
            // save at the end of the load.
            const nlohmann::json& items = arrayMember(root, "auth_timer");
            stl::SizeT position = 0;
            for (const nlohmann::json& item : items) {
                ++position;
                if (timers.size() == TIMER_MAX_COUNT) {
                    bounds::leaveOut(m_configPath, bounds::entriesFrom("timer", position, items.size()),
                                     bounds::describeCount(TIMER_MAX_COUNT, "timers", "the station"));
                    break;
                }
                if (tooManyWeekdays(item)) {
                    bounds::leaveOut(m_configPath, "timer " + std::to_string(position), bounds::describeWeekdays());
                    continue;
                }
                timers.push_back(readTimer(item));
            }
        }
        if (root.contains("evse")) {
            for (const nlohmann::json& item : arrayMember(root, "evse")) {
                list.push_back(readEvse(item));
            }
        }
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. Exception occured: " << e.what()
                          << stl::endl;
        stl::parser::JSON_markInvalid(m_configPath);
        return ErrorE::InvalidConfig;
    } catch (...) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. " << stl::endl;
        stl::parser::JSON_markInvalid(m_configPath);
        return ErrorE::InvalidConfig;
    }
    // Nothing of a file that is not valid is taken, its timers neither.
    if (hasTimers) {
        stl::LockGuard lock(m_lock);
        m_authTimerList = stl::move(timers);
        LOG_AT(Debug) << static_cast<stl::UInt64T>(m_authTimerList.size()) << " timers load!" << stl::endl;
    }

    LOG_AT(Info) << "Setting EVSE private config .. " << stl::endl;
    LOG_AT(Info) << "Setting EVSE private config .. LOCK " << stl::endl;
    const ErrorE applied = apply(list, rfidEnabled, ApplyE::Load);
    if (applied != ErrorE::Ok) {
        LOG_AT(Error) << "Private config \"" << m_configPath << "\" cannot be applied." << stl::endl;
        return applied;
    }
    stl::LockGuard lock(m_lock);
    return stl::parser::JSON_savedWhileLoading(m_configPath, configSaveInternal());
}

ErrorE EVSEManager::configSave()
{
    stl::LockGuard setLock(m_setLock);
    stl::LockGuard lock(m_lock);
    return configSaveInternal();
}

ErrorE EVSEManager::configGen()
{
    return configSave();
}

ErrorE EVSEManager::configSaveInternal()
{
    return configWrite(pointConfigs(), m_authTimerList);
}

std::vector<EVSEInternalConfig> EVSEManager::pointConfigs() const
{
    std::vector<EVSEInternalConfig> points;
    for (const EVSEHandleT& handle : m_container) {
        if (handle->hasDevice()) {
            points.push_back(handle->evseInternalGet().configInternal);
        }
    }
    return points;
}

ErrorE EVSEManager::configWrite(const std::vector<EVSEInternalConfig>& points, const AuthTimerListT& authTimers)
{
    LOG_AT(Debug) << "Saving " << static_cast<stl::UInt64T>(authTimers.size()) << " timers!" << stl::endl;
    const stl::parser::JSONError saved =
        stl::parser::JSON_save(m_configPath, fileDocument(points, authTimers, m_evseMaxCount));
    if (saved != stl::parser::JSONError::Ok) {
        LOG_AT(Error) << "Config save failed " << number(saved) << stl::endl;
        return ErrorE::WriteError;
    }
    // Every caller writes what the points hold once it is through: their
    // modes are on disk.
    m_modesUnsaved = false;
    return ErrorE::Ok;
}

void EVSEManager::setBus(stl::driver::board::RS485& bus)
{
    stl::LockGuard lock(m_lock);
    m_bus = &bus;
}

bool EVSEManager::start()
{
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
            list.push_back(EVSEInternalSet{point.configInternal});
        }
    }
    patch(list);
    return apply(list, rfidEnabled, ApplyE::Set);
}

ErrorE EVSEManager::apply(const EVSEInternalSetList& list, bool rfidEnabled, ApplyE mode)
{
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
            config.internalId = static_cast<stl::UInt32T>(i);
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
        timers = m_authTimerList;
    }

    if (mode == ApplyE::Set) {
        // The file first, without m_lock: a list that cannot be saved
        // changes nothing.
        std::vector<EVSEInternalConfig> points;
        for (const EVSEInternalSet& entry : entries) {
            points.push_back(entry.configInternal);
        }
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
            surplus.assign(m_container.begin() + static_cast<std::ptrdiff_t>(entries.size()), m_container.end());
            m_container.resize(entries.size());
        }
        for (stl::SizeT i = 0; i < entries.size(); ++i) {
            fresh[i] = i >= m_container.size() || !m_container[i]->hasDevice();
        }
    }

    // The bus, without m_lock: one pass takes every surplus point off it,
    // and attaching waits for the pass under way.
    retire(surplus);
    ContainerT added(entries.size());
    for (stl::SizeT i = 0; i < entries.size(); ++i) {
        if (fresh[i]) {
            // A handle is complete before it is shared: configured, wired
            // and on the bus.
            added[i] = std::make_shared<EVSE>();
            added[i]->setInitialConfig(entries[i].configInternal);
            added[i]->setArg(this);
            added[i]->setEventCb(&EVSEManager::handleEVSEEventCb);
            added[i]->setBus(*m_bus);
            added[i]->setCardLedger(&m_rfidManager);
        }
    }

    stl::LockGuard lock(m_lock);
    {
        stl::LockGuard listLock(m_listLock);
        for (stl::SizeT i = 0; i < entries.size(); ++i) {
            if (!fresh[i]) {
                continue;
            }
            if (i < m_container.size()) {
                m_container[i] = stl::move(added[i]);
            } else {
                m_container.push_back(stl::move(added[i]));
            }
        }
    }
    const bool timerEnabled = authTimerEnabledInternal();
    for (stl::SizeT i = 0; i < entries.size(); ++i) {
        EVSE& point = *m_container[i];
        point.evseInternalSet(entries[i]);
        point.rfidEnabled(rfidEnabled);
        point.timerEnabled(timerEnabled);
        point.autoAuthorize(m_autoAuthorize);
        // A point that joins inside an open window is authorized by it as
        // the others were at its edge.
        if (fresh[i] && m_timerActive) {
            point.timerAuthorize(true, m_activeTimerId);
        }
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
    stl::LockGuard setLock(m_setLock);
    ContainerT old;
    {
        stl::LockGuard lock(m_lock);
        if (index >= m_container.size()) {
            return;
        }
        stl::LockGuard listLock(m_listLock);
        old.push_back(stl::move(m_container[index]));
        m_container[index] = std::make_shared<EVSE>();
    }
    retire(old);
}

void EVSEManager::retire(ContainerT& points)
{
    for (const EVSEHandleT& handle : points) {
        handle->requestDetach();
    }
    for (const EVSEHandleT& handle : points) {
        while (!handle->detachDone()) {
            stl::thread::sleepFor(DETACH_POLL_MS);
        }
    }
    for (EVSEHandleT& handle : points) {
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
    STL_ASSERT(!observerRegistered(observer));
    observer.m_managerPtr = this;
    m_evseObserverContainer.push_back(&observer);
}

void EVSEManager::unregisterObserver(EVSEObserver& observer)
{
    const auto it = std::find(m_evseObserverContainer.begin(), m_evseObserverContainer.end(), &observer);
    if (it != m_evseObserverContainer.end()) {
        m_evseObserverContainer.erase(it);
    }
}

void EVSEManager::handleEVSEEventCb(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                                    EVSEInternalConfig configInternal, EVSEStatus status,
                                    EVSEMeasurement measurement, void* arg)
{
    STL_ASSERT(arg != nullptr);
    static_cast<EVSEManager*>(arg)->notifyObservers(event, info, infoInternal, configInternal, status, measurement);
}

void EVSEManager::notifyObservers(EVSEEventE event, const EVSEInfo& info, const EVSEInternalInfo& infoInternal,
                                  const EVSEInternalConfig& configInternal, const EVSEStatus& status,
                                  const EVSEMeasurement& measurement)
{
    LOG_AT(Debug) << "EVSEManager::notifyObservers EVSE event: " << number(event) << stl::endl;
    for (EVSEObserver* observer : m_evseObserverContainer) {
        observer->handleEVSEEvent(event, info, infoInternal, configInternal, status, measurement);
    }
    LOG_AT(Debug) << "EVSEManager::notifyObservers EVSE event: " << number(event) << " DONE" << stl::endl;
}

// ---- Authorization -----------------------------------------------------------------

std::vector<EVSEManager::EVSEHandleT> EVSEManager::getReadyEVSE() const
{
    std::vector<EVSEHandleT> ready;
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
        if (chosen != nullptr) {
            LOG_AT(Warning) << "[evse] GOT multiple EVSEs ready to charge" << stl::endl;
            notifyObservers(EVSEEventE::CannotAuthorizeTooMuchDevicesReady, EVSEInfo(), EVSEInternalInfo(),
                            EVSEInternalConfig(), EVSEStatus(), EVSEMeasurement());
            return ErrorE::DeviceNotReadyForOperation;
        }
        LOG_AT(Info) << "[evse] GOT EVSE ready to charge" << stl::endl;
        chosen = handle.get();
    }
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
        if (handle->hasDevice() && handle->deauthorize(token) == ErrorE::Ok) {
            return ErrorE::Ok;
        }
    }
    return ErrorE::DeviceNotReadyForOperation;
}

void EVSEManager::setAutoAuthorize(bool enabled)
{
    stl::LockGuard lock(m_lock);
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
            phaseCount = 1;
        }
        for (const EVSEHandleT& handle : m_container) {
            if (handle->hasDevice()) {
                const EVSEChargingModeE before = handle->evseInternalGet().configInternal.chargingMode.get();
                handle->setPhaseCount(phaseCount);
                changed = changed || handle->evseInternalGet().configInternal.chargingMode.get() != before;
            }
        }
        setENetParams(mainCB, chargerCB, phaseCount);
        owed = changed || m_modesUnsaved;
        if (owed) {
            points = pointConfigs();
            timers = m_authTimerList;
        }
    }
    if (!owed) {
        return ErrorE::Ok;
    }
    // The modes are in force either way: the caller says what was not saved.
    const ErrorE saved = configWrite(points, timers);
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
    if (!meter.config.enable.get()
        || meter.config.usage.get() != stl::driver::energymeter::UsageE::ElectricalNetworkMonitor) {
        return;
    }
    Mail mail;
    mail.value = meter.status.connectionStatus.get() == stl::driver::energymeter::ConnectionStatusE::Online;
    mail.measurement = meter.status.lastMeasurement.get();
    stl::LockGuard lock(m_mailboxLock);
    if (!m_mailbox.empty() && !m_mailbox.back().presence) {
        m_mailbox.back() = mail;
        return;
    }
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
        mails.swap(m_mailbox);
    }
    for (const Mail& mail : mails) {
        if (mail.presence) {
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
            m_container[i]->setChargingCurrent(plan.currents[i]);
        }
    }
    if (plan.reset) {
        CurrentLimitter::reset();
        notCharging();
    } else if (plan.served) {
        charging();
    }
}

stl::UInt32T EVSEManager::calcChargingCurrent(stl::SizeT evseCount, stl::UInt32T availableCurrent, stl::SizeT& count)
{
    return vesk::calcChargingCurrent(evseCount, availableCurrent, count);
}

// ---- Timers ----------------------------------------------------------------------

bool EVSEManager::authTimerEnabledInternal() const
{
    return std::any_of(m_authTimerList.begin(), m_authTimerList.end(),
                       [](const AuthTimer& timer) { return timer.enable.get(); });
}

void EVSEManager::notifyTimerState(bool enabled)
{
    for (const EVSEHandleT& handle : m_container) {
        if (handle->hasDevice()) {
            handle->timerEnabled(enabled);
        }
    }
    notifyObservers(enabled ? EVSEEventE::TimerEnabled : EVSEEventE::TimerDisabled, EVSEInfo(), EVSEInternalInfo(),
                    EVSEInternalConfig(), EVSEStatus(), EVSEMeasurement());
}

ErrorE EVSEManager::saveTimers(const AuthTimerListT& timers)
{
    std::vector<EVSEInternalConfig> points;
    {
        stl::LockGuard lock(m_lock);
        points = pointConfigs();
    }
    return configWrite(points, timers);
}

ErrorE EVSEManager::addTimer(const stl::time::Mins& start, const stl::time::Mins& stop, DayOfWeekListT dayOfWeek,
                             stl::UInt32T& internalId)
{
    stl::LockGuard setLock(m_setLock);
    internalId = 4294967295u;
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        timers = m_authTimerList;
    }
    if (timers.size() >= TIMER_MAX_COUNT) {
        return ErrorE::MaximumItemCountReached;
    }
    stl::UInt32T candidate = 0;
    for (bool taken = true; taken;) {
        taken = std::any_of(timers.begin(), timers.end(),
                            [candidate](const AuthTimer& timer) { return timer.id.get() == candidate; });
        if (taken) {
            ++candidate;
        }
    }
    AuthTimer timer;
    timer.enable = true;
    timer.id = candidate;
    timer.interval = stl::timer::TimeInterval(start, stop, stl::move(dayOfWeek));
    timers.push_back(timer);
    const ErrorE saved = saveTimers(timers);
    if (saved != ErrorE::Ok) {
        return saved;
    }
    stl::LockGuard lock(m_lock);
    m_authTimerList.push_back(stl::move(timer));
    internalId = candidate;
    notifyTimerState(true);
    return ErrorE::Ok;
}

ErrorE EVSEManager::editTimer(stl::UInt32T internalId, const stl::time::Mins& start, const stl::time::Mins& stop,
                              DayOfWeekListT dayOfWeek, bool enable)
{
    stl::LockGuard setLock(m_setLock);
    const auto same = [internalId](const AuthTimer& timer) { return timer.id.get() == internalId; };
    const stl::timer::TimeInterval window(start, stop, stl::move(dayOfWeek));
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        timers = m_authTimerList;
    }
    const auto edited = std::find_if(timers.begin(), timers.end(), same);
    if (edited == timers.end()) {
        return ErrorE::NotFound;
    }
    edited->enable = enable;
    edited->interval = window;
    const ErrorE saved = saveTimers(timers);
    if (saved != ErrorE::Ok) {
        return saved;
    }
    // The live record changes in place: its flags stay those it had.
    stl::LockGuard lock(m_lock);
    const auto it = std::find_if(m_authTimerList.begin(), m_authTimerList.end(), same);
    it->enable = enable;
    it->interval = window;
    notifyTimerState(authTimerEnabledInternal());
    return ErrorE::Ok;
}

ErrorE EVSEManager::removeTimer(stl::UInt32T internalId)
{
    stl::LockGuard setLock(m_setLock);
    const auto same = [internalId](const AuthTimer& timer) { return timer.id.get() == internalId; };
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        timers = m_authTimerList;
    }
    const auto removed = std::find_if(timers.begin(), timers.end(), same);
    if (removed == timers.end()) {
        return ErrorE::NotFound;
    }
    timers.erase(removed);
    const ErrorE saved = saveTimers(timers);
    if (saved != ErrorE::Ok) {
        return saved;
    }
    stl::LockGuard lock(m_lock);
    m_authTimerList.erase(std::find_if(m_authTimerList.begin(), m_authTimerList.end(), same));
    if (m_authTimerList.empty()) {
        notifyTimerState(false);
    }
    return ErrorE::Ok;
}

bool EVSEManager::getTimer(stl::UInt32T internalId, AuthTimer& output) const
{
    stl::LockGuard lock(m_lock);
    for (const AuthTimer& timer : m_authTimerList) {
        if (timer.id.get() == internalId) {
            output = timer;
            return true;
        }
    }
    return false;
}

EVSEManager::AuthTimerListT EVSEManager::timerGet() const
{
    stl::LockGuard lock(m_lock);
    return m_authTimerList;
}

EVSEManager::AuthTimerListT EVSEManager::timerGetUpdate() const
{
    stl::LockGuard lock(m_lock);
    AuthTimerListT copy = m_authTimerList;
    for (AuthTimer& timer : m_authTimerList) {
        clearTimerFlags(timer);
    }
    return copy;
}

// ---- Worker ----------------------------------------------------------------------

void EVSEManager::workerPass(const stl::time::DateTime& localNow)
{
    stl::LockGuard lock(m_lock);
    consumeMailbox();

    bool active = false;
    stl::UInt32T timerId = 0;
    for (const AuthTimer& timer : m_authTimerList) {
        if (timer.enable.get() && timer.interval.get().active(localNow)) {
            active = true;
            timerId = timer.id.get();
        }
    }
    if (active && !m_timerActive) {
        LOG_AT(Info) << "TIMER authorization " << stl::ClrE::Green << "ENABLED" << stl::ClrE::White << stl::endl;
        m_timerActive = true;
        m_activeTimerId = timerId;
        for (const EVSEHandleT& handle : m_container) {
            if (handle->hasDevice()) {
                handle->timerAuthorize(true, timerId);
            }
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
    while (!params->m_stop.load()) {
        owner->workerPass(stl::time::DateTime());
        stl::thread::sleepFor(WORKER_PERIOD_MS);
    }
    LOG_AT(Warning) << "LED Strip stopped" << stl::endl;
}

} // namespace vesk
