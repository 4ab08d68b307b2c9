#include "rigs/fake_bus_device.h"

#include "rigs/wait_until.h"

#include "stl/time.h"

namespace rigs {

void BusJournal::record(const void* device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(device);
}

std::vector<const void*> BusJournal::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

FakeBusDevice::FakeBusDevice(stl::driver::board::RS485& bus, std::chrono::milliseconds pollingPeriod,
                             BusJournal* journal)
    : RS485SlaveBase(bus, stl::time::Millis(pollingPeriod.count())), m_journal(journal)
{
}

FakeBusDevice::~FakeBusDevice() = default;

void FakeBusDevice::visited(int& counter)
{
    // Counted before the action runs, so that a test sees the visit even of
    // an action that throws.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++counter;
    m_visitTimes.push_back(std::chrono::steady_clock::now());
    // Read on the station's clock, which the polling countdowns use, so tests can compare periods
    // in its whole milliseconds.
    m_visitUpTimes.push_back(upTime());
    if (m_journal != nullptr) {
        m_journal->record(this);
    }
}

stl::ErrorE FakeBusDevice::configureHardware()
{
    visited(m_bringUps);
    Action action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A forced failure was still counted as a visit above, and it skips the action entirely:
        // failBringUps(2) makes the first two bring-ups fail and lets the third run the action.
        if (m_failBringUps > 0) {
            --m_failBringUps;
            return stl::ErrorE::BusError;
        }
        // The action is copied here and run outside the lock, so it can call this device's setters
        // and counters without deadlocking on the non-recursive mutex.
        action = m_bringUpAction;
    }
    return action ? action(*this) : stl::ErrorE::Ok;
}

void FakeBusDevice::deinitHardware()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tear-downs are counted apart and are not visits: they reach neither visits() nor the
    // journal.
    ++m_deinits;
}

stl::ErrorE FakeBusDevice::poll()
{
    visited(m_polls);
    Action action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        action = m_pollAction;
    }
    return action ? action(*this) : stl::ErrorE::Ok;
}

void FakeBusDevice::failBringUps(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failBringUps = count;
}

void FakeBusDevice::setBringUpAction(Action action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bringUpAction = std::move(action);
}

void FakeBusDevice::setPollAction(Action action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pollAction = std::move(action);
}

int FakeBusDevice::bringUps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bringUps;
}

int FakeBusDevice::polls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_polls;
}

int FakeBusDevice::deinits() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deinits;
}

std::vector<std::chrono::steady_clock::time_point> FakeBusDevice::visitTimes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_visitTimes;
}

std::vector<std::chrono::milliseconds> FakeBusDevice::visitUpTimes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_visitUpTimes;
}

std::chrono::milliseconds FakeBusDevice::upTime()
{
    return std::chrono::milliseconds(stl::time::getUpTime().value());
}

bool FakeBusDevice::waitPasses(int count, std::chrono::milliseconds timeout) const
{
    // The first visit counted may belong to a pass that had begun already,
    // and a pass is over only once the next one has come round.
    const int target = visits() + count + 2;
    // For example, with 10 visits so far and count 1, this waits for 13.
    return waitUntil([&] { return visits() >= target; }, timeout);
}

bool FakeBusDevice::detachAndWait(std::chrono::milliseconds timeout)
{
    detach();
    return waitUntil([&] { return detachedSet(); }, timeout);
}

} // namespace rigs
