// The cost of the current limiter's pass with its split over 8 charging
// points, and of one whole EVSE manager worker pass (timers, limiter, split
// through 8 real charging points) on a bus whose worker does not run.
#include "drivers/board/rs485.h"
#include "log/log.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/temp_dir.h"
#include "stl/time.h"
#include "vesk/vesk_current_limitter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

// The limiter's pass with the split planned for 8 points with vehicles of
// mixed priorities, as the manager's split plans it.
class EightPointLimiter : public vesk::CurrentLimitter {
public:
    EightPointLimiter()
    {
        for (stl::UInt32T i = 0; i < 8; ++i) {
            m_points.push_back({true, i % 3});
        }
    }
    void updateDeviceCurrentLimits() override
    {
        const vesk::SplitPlan plan = vesk::planSplit(availableCurrent(), m_points);
        benchmark::DoNotOptimize(plan.currents.data());
        if (plan.served) {
            charging();
        }
    }

private:
    std::vector<vesk::SplitPoint> m_points;
};

struct QuietLog {
    QuietLog() : before(logging::log.maxLevel()) { logging::log.setMaxLevel(static_cast<logging::LvlE>(7)); }
    ~QuietLog() { logging::log.setMaxLevel(before); }
    logging::LvlE before;
};

void limiterPassOverEightPoints(benchmark::State& state)
{
    QuietLog quiet;
    EightPointLimiter limiter;
    limiter.setENetParams(63, 63, 3);
    limiter.setStrategy(vesk::device::ChargingStrategyE::Normal);
    limiter.setUserCurrentLimit(63);
    limiter.setENetMonitor(true, true);
    stl::driver::energymeter::Measurement grid;
    for (auto& line : grid.lineMeasurement) {
        line.current = 10.0f;
        line.powerFactor = 0.9f;
    }
    for (auto _ : state) {
        limiter.update(grid);
        limiter.update();
    }
}
BENCHMARK(limiterPassOverEightPoints);

void evseWorkerPassOverEightPoints(benchmark::State& state)
{
    QuietLog quiet;
    rigs::TempDir dir(true);
    stl::driver::board::RS485 bus;
    {
        rigs::EvseManagerBench bench(bus);
        vesk::EVSEManager& manager = bench.manager;
        manager.unregisterObserver(bench.observer);
        if (manager.evseInternalSet(rigs::evseEntries({1, 2, 3, 4, 5, 6, 7, 8})) != stl::ErrorE::Ok) {
            state.SkipWithError("the 8 points could not be applied");
            return;
        }
        stl::UInt32T id = 0;
        manager.addTimer(stl::time::Mins(480), stl::time::Mins(1020), {0, 1, 2, 3, 4}, id);
        manager.addTimer(stl::time::Mins(1200), stl::time::Mins(1300), {5, 6}, id);
        manager.setCircuitBreakers(63, 63, 3);
        manager.setChargingStrategy(vesk::device::ChargingStrategyE::Boost);
        manager.setUserCurrentLimit(63);
        const stl::time::DateTime now = stl::time::DateTime::fromLocal(2024, 3, 6, 12, 0);
        for (auto _ : state) {
            manager.workerPass(now);
        }
        manager.registerObserver(bench.observer);
        manager.evseInternalSet({});
    }
}
BENCHMARK(evseWorkerPassOverEightPoints);

} // namespace
