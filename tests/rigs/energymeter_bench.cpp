/*
 * Records what an energy meter observer is told and builds meter configurations and the text of
 * the meter configuration file. The recorder keeps everything under one mutex, so a test thread
 * can read or wait while the manager's thread notifies. A hook set with whileNotified runs on the
 * notifying thread before each status update is stored, so a test can act inside a notification
 * before waitForStatusUpdates sees it.
 */
#include "rigs/energymeter_bench.h"

#include <utility>

namespace rigs {

EnergymeterEventRecorder::EnergymeterEventRecorder(const char* tag) : vesk::EnergymeterObserver(stl::String(tag))
{
}

void EnergymeterEventRecorder::handleEnergymeterStatusUpdateEvent(const vesk::EnergymeterGet& meter)
{
    // The hook is copied under the lock and run without it, so the action may call the recorder's
    // own members without deadlocking on the non-recursive mutex; the update is stored only after
    // the action returns.
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        action = m_whileNotified;
    }
    if (action) {
        action();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusUpdates.push_back(meter);
    // Wakes waitForStatusUpdates; grid monitor events notify too, but that wait's predicate looks
    // only at status updates.
    m_changed.notify_all();
}

void EnergymeterEventRecorder::handleEnergymeterENetMonitorEvent(bool present)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gridMonitorEvents.push_back(present);
    m_changed.notify_all();
}

std::vector<vesk::EnergymeterGet> EnergymeterEventRecorder::statusUpdates() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statusUpdates;
}

std::vector<bool> EnergymeterEventRecorder::gridMonitorEvents() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gridMonitorEvents;
}

std::size_t EnergymeterEventRecorder::statusUpdateCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statusUpdates.size();
}

bool EnergymeterEventRecorder::waitForStatusUpdates(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns the predicate's value, so it is true if the count was reached even at the timeout,
    // and true at once for a count of 0.
    return m_changed.wait_for(lock, timeout, [&] { return m_statusUpdates.size() >= count; });
}

void EnergymeterEventRecorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The whileNotified hook is kept.
    m_statusUpdates.clear();
    m_gridMonitorEvents.clear();
}

void EnergymeterEventRecorder::whileNotified(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_whileNotified = std::move(action);
}

vesk::EnergymeterConfig meterConfig(std::int32_t manufacturer, std::int32_t model, std::int32_t communication,
                                    std::int32_t usage)
{
    using namespace stl::driver::energymeter;
    vesk::EnergymeterConfig config;
    // The numbers are cast straight to the enums without a range check, so a test may use values
    // no enumerator names; every other member keeps its default-constructed value.
    config.manufacturer = static_cast<ManufacturerE>(manufacturer);
    config.model = static_cast<ModelE>(model);
    config.communication = static_cast<ConnectionTypeE>(communication);
    config.usage = static_cast<UsageE>(usage);
    return config;
}

std::string meterFileItem(const vesk::EnergymeterConfig& config, const std::string& omit)
{
    // Fixed key order; each value is already JSON text: numbers plain, booleans as true or false,
    // and the ip wrapped in quotes as it stands.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"manufacturer", std::to_string(static_cast<std::int32_t>(config.manufacturer.get()))},
        {"model", std::to_string(static_cast<std::int32_t>(config.model.get()))},
        {"communication", std::to_string(static_cast<std::int32_t>(config.communication.get()))},
        {"usage", std::to_string(static_cast<std::int32_t>(config.usage.get()))},
        {"enable", config.enable.get() ? "true" : "false"},
        {"user_added", config.userAdded.get() ? "true" : "false"},
        {"evse_id", std::to_string(config.evseIid.get())},
        {"ip", "\"" + std::string(config.ip.get().c_str()) + "\""},
        {"pulses_per_kwh", std::to_string(config.pulsesPerKwh.get())},
        {"rs485_id", std::to_string(config.rs485Iid.get())},
        {"led_zone_index", std::to_string(config.ledZoneIndex.get())},
        {"internal_id", std::to_string(config.internalId.get())},
    };
    std::string item = "{";
    for (const auto& member : members) {
        // Matches a key name exactly; the default empty `omit` matches no key, so nothing is left
        // out.
        if (member.first == omit) {
            continue;
        }
        // Size above 1 means a member already follows "{", so the first kept member gets no comma
        // even when the first key is omitted: omitting "manufacturer" gives {"model": ...}.
        item += (item.size() > 1 ? ", \"" : "\"") + member.first + "\": " + member.second;
    }
    return item + "}";
}

std::string meterFile(const std::vector<std::string>& items)
{
    std::string file = "{\"energymeter\": [";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Items A and B give {"energymeter": [A, B]}; no items give {"energymeter": []}.
        file += (i == 0 ? "" : ", ") + items[i];
    }
    return file + "]}";
}

} // namespace rigs
