#include "rigs/manual_clock.h"

#include "stl/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rigs {

namespace {
std::atomic<STimeT> g_nowMs{0};
std::atomic<bool> g_installed{false};
std::atomic<std::uint64_t> g_reads{0};

STimeT manualUpTime()
{
    g_reads.fetch_add(1);
    return g_nowMs.load();
}
} // namespace

ManualClock::ManualClock(std::chrono::milliseconds start)
{
    if (g_installed.exchange(true)) {
        ADD_FAILURE() << "a ManualClock is already installed";
    }
    g_nowMs.store(static_cast<STimeT>(start.count()));
    stl::time::setUpTimeSource(&manualUpTime);
}

ManualClock::~ManualClock()
{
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

bool advanceUntil(ManualClock& clock, const std::function<bool()>& condition, std::chrono::milliseconds step,
                  std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        clock.advance(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace rigs
