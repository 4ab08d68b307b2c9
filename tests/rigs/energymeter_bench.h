#ifndef VESK_TEST_RIGS_ENERGYMETER_BENCH_H
#define VESK_TEST_RIGS_ENERGYMETER_BENCH_H

#include "vesk/vesk_energymeter_observer.h"
#include "vesk/vesk_energymeter_structs.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What the energy meter tests share: an observer that records what the
// energy meter manager tells it, and meter configurations as a test writes
// them.
namespace rigs {

class EnergymeterEventRecorder : public vesk::EnergymeterObserver {
public:
    explicit EnergymeterEventRecorder(const char* tag = "Recorder");

    void handleEnergymeterStatusUpdateEvent(const vesk::EnergymeterGet& meter) override;
    void handleEnergymeterENetMonitorEvent(bool present) override;

    std::vector<vesk::EnergymeterGet> statusUpdates() const;
    std::vector<bool> gridMonitorEvents() const;
    std::size_t statusUpdateCount() const;
    bool waitForStatusUpdates(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear();
    // Called on the notifying thread before a status update is recorded.
    void whileNotified(std::function<void()> action);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<vesk::EnergymeterGet> m_statusUpdates;
    std::vector<bool> m_gridMonitorEvents;
    std::function<void()> m_whileNotified;
};

// A meter's configuration from its maker, model, connection and usage as
// the numbers of the configuration file; everything else as a new one has.
vesk::EnergymeterConfig meterConfig(std::int32_t manufacturer, std::int32_t model, std::int32_t communication,
                                    std::int32_t usage);

// The object of one meter in "./energymeter.conf", with every key the
// manager reads; `omit` leaves one key out.
std::string meterFileItem(const vesk::EnergymeterConfig& config, const std::string& omit = "");
// A whole "./energymeter.conf" holding the items.
std::string meterFile(const std::vector<std::string>& items);

} // namespace rigs

#endif
