/*
 * Keeps the charging points' settings and the authorization timers in one JSON file. configLoad
 * reads that file, parses the timers and then the points, installs the timers and hands the points
 * to apply. It then writes the file back from the live state. configSave, configGen and the timer
 * edits all write through configWrite, which builds the whole document with fileDocument. Locks
 * are always taken in the same order: m_setLock first, then m_lock.
 */
#include "vesk/vesk_evse_manager.h"

#include "vesk_evse_manager_internal.h"

#include "log/log.h"
#include "parsers/json.h"
#include "parsers/json_config.h"
#include "parsers/json_number.h"
#include "stl/utility.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

// The points and the timers as evse.conf holds them: reading the file at
// load, writing it whenever either changes.

namespace vesk {

using stl::ErrorE;
using namespace hardware::evse;
using evsemanager::number;

namespace {

// An integer member of a charging-point or timer object, in the width of its
// field, read by the configuration files' one rule for whole numbers.
template <class T>
T readInteger(const nlohmann::json& object, const char* key)
{
    // at() throws when the key is absent, so every member read this way is required; the throw
    // ends the whole load as InvalidConfig.
    return stl::parser::JSON_wholeNumber<T>(object.at(key));
}

// Enumerations are stored as plain numbers and converted by JSON_enumNumber; like readInteger, a
// missing key throws.
template <class E>
E readEnum(const nlohmann::json& object, const char* key)
{
    return stl::parser::JSON_enumNumber<E>(object.at(key));
}

// A missing key throws from at(); a present non-array throws a type_error worded like nlohmann's
// own, so both land in the load's exception handler.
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
    // Requires internal_id, start_time, stop_time, day_of_week and enable, with start and stop
    // read as whole minutes. enable must be a JSON boolean, or get<bool> throws.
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

// Every member is required except the two session times, which read as 0 when absent. Config
// fields this function does not read keep the values of a default-constructed set.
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

// Writes the same keys readEvse reads, with enumerations cast to numbers by number(), so a saved
// point reloads to the same values.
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

// Converts the interval's start and stop back to minute counts so that readTimer reads them as it
// wrote them.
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

// The root holds three members: auth_timer, evse and evse_max_count. evse_max_count comes from the
// caller, not from the points.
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

} // namespace

// The RFID state is asked before m_setLock is taken. m_setLock is then held for the whole load, so
// no timer edit or save can fall between the read and the write-back.
ErrorE EVSEManager::configLoad()
{
    const bool rfidEnabled = m_rfidManager.authorizationEnabled();
    stl::LockGuard setLock(m_setLock);
    return configLoadInternal(rfidEnabled);
}

ErrorE EVSEManager::configLoadInternal(bool rfidEnabled)
{
    nlohmann::json root;
    // The callback builds the document from the live points and timers under m_lock, for
    // JSON_loadConfig to use.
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
        // A root that is not an object is rejected the same way as any other malformed member.
        if (!root.is_object()) {
            throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + root.type_name(),
                                                     &root);
        }
        // Without an auth_timer member the live timers stay as they are. An empty array clears
        // them.
        if (root.contains("auth_timer")) {
            hasTimers = true;
            // A timer that cannot be kept whole is left out alone; the rest
            // of the file is in force and the file as it was is kept by the
            // save at the end of the load.
            const nlohmann::json& items = arrayMember(root, "auth_timer");
            stl::SizeT position = 0;
            for (const nlohmann::json& item : items) {
                ++position;
                // Positions count from 1, and only kept timers count toward the maximum. With a
                // maximum of 2 and 4 entries, the third pass sees position 3 and two kept timers,
                // so entries 3 to 4 are reported as left out.
                if (timers.size() == TIMER_MAX_COUNT) {
                    bounds::leaveOut(m_configPath, bounds::entriesFrom("timer", position, items.size()),
                                     bounds::describeCount(TIMER_MAX_COUNT, "timers", "the station"));
                    break;
                }
                // A skipped timer still advances position, so later messages keep the file's
                // numbering.
                if (tooManyWeekdays(item)) {
                    bounds::leaveOut(m_configPath, "timer " + std::to_string(position), bounds::describeWeekdays());
                    continue;
                }
                timers.push_back(readTimer(item));
            }
        }
        // Without an evse member, apply receives an empty list.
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
        // The timers are installed before apply runs. If apply then fails, they stay loaded but
        // the file is not written back.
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
    // m_setLock is still held here; configSaveInternal expects m_lock, and its result is passed
    // through JSON_savedWhileLoading.
    stl::LockGuard lock(m_lock);
    return stl::parser::JSON_savedWhileLoading(m_configPath, configSaveInternal());
}

// Same lock order as the load and the timer edits: m_setLock, then m_lock.
ErrorE EVSEManager::configSave()
{
    stl::LockGuard setLock(m_setLock);
    stl::LockGuard lock(m_lock);
    return configSaveInternal();
}

// Generating the file is the same as saving the live state.
ErrorE EVSEManager::configGen()
{
    return configSave();
}

// The caller must hold m_lock, which guards both m_container and m_authTimerList.
ErrorE EVSEManager::configSaveInternal()
{
    return configWrite(pointConfigs(), m_authTimerList);
}

// Only handles that have a device are written, so a point without one is dropped from the next
// saved file.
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

// On a failed save, m_modesUnsaved keeps its value and WriteError is returned in place of the
// parser's code.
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

} // namespace vesk
