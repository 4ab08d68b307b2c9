/*
 * Replaces the uptime source with a function that reads a process-wide atomic counter, so
 * ManualClock's methods work on file-level globals rather than members. The constructor installs
 * the source, and the destructor releases any held readers before restoring the system source.
 * Every read is counted. While hold is set, each reader blocks on a condition variable until
 * release.
 */
#include "rigs/manual_clock.h"

#include "stl/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rigs {

namespace {
std::atomic<STimeT> g_nowMs{0};
std::atomic<bool> g_installed{false};
std::atomic<std::uint64_t> g_reads{0};
std::atomic<bool> g_holding{false};
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
// Unlike the atomics, this is guarded by g_holdMutex. It counts the readers blocked in
// manualUpTime right now.
std::size_t g_held = 0;

STimeT manualUpTime()
{
    g_reads.fetch_add(1);
    // The wait predicate checks the flag again under the lock, so a release between this check and
    // the wait does not strand the reader.
    if (g_holding.load()) {
        std::unique_lock<std::mutex> lock(g_holdMutex);
        ++g_held;
        g_holdChanged.wait(lock, [] { return !g_holding.load(); });
        --g_held;
    }
    return g_nowMs.load();
}
} // namespace

ManualClock::ManualClock(std::chrono::milliseconds start)
{
    // exchange reports whether a clock was already installed. A second clock still installs
    // itself; only the test fails.
    if (g_installed.exchange(true)) {
        ADD_FAILURE() << "a ManualClock is already installed";
    }
    g_nowMs.store(static_cast<STimeT>(start.count()));
    stl::time::setUpTimeSource(&manualUpTime);
}

ManualClock::~ManualClock()
{
    // Readers are released before the source is reset, so none stays blocked in manualUpTime.
    release();
    stl::time::resetUpTimeSource();
    g_installed.store(false);
}

void ManualClock::advance(std::chrono::milliseconds step)
{
    if (step.count() < 0) {
        ADD_FAILURE() << "a monotonic clock cannot go back " << -step.count() << " ms";
        return;
    }
    g_nowMs.fetch_add(static_cast<STimeT>(step.count()));
}

std::chrono::milliseconds ManualClock::now() const
{
    return std::chrono::milliseconds(g_nowMs.load());
}

std::uint64_t ManualClock::reads() const
{
    return g_reads.load();
}

void ManualClock::hold()
{
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holding.store(true);
}

void ManualClock::release()
{
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        // The flag is cleared under the mutex and notify runs after it. A reader between its
        // predicate check and its wait holds the mutex, so it cannot miss the change.
        g_holding.store(false);
    }
    g_holdChanged.notify_all();
}

std::size_t ManualClock::held() const
{
    std::lock_guard<std::mutex> lock(g_holdMutex);
    return g_held;
}

bool advanceUntil(ManualClock& clock, const std::function<bool()>& condition, std::chrono::milliseconds step,
                  std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // At the deadline the condition gets one last check, so a condition that turned true
            // during the final sleep still counts. With the defaults, each 100 ms step costs at
            // least 5 ms, so 30 s covers at most about 600 s of clock.
            return condition();
        }
        clock.advance(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace rigs
