// The cost of the current limiter's pass with its split over 8 charging
// points, and of one whole EVSE manager worker pass (timers, limiter, split
// through 8 real charging points) on a bus whose worker does not run; and
// how long the worker's passes and the readers' snapshots take while one of
// two configured boards is silent on a running bus (real time).
#include "drivers/board/rs485.h"
#include "log/log.h"
#include "rigs/board_sim.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/pty_pair.h"
#include "rigs/quiet_stdout.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "stl/time.h"
#include "vesk/vesk_current_limitter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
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

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Boards 1 and 2 configured, only board 1 on the simulated line: every
// exchange with board 2 waits out the whole reply bound on the bus worker.
// The manager's passes come every 100 ms as its worker makes them, and four
// readers take the snapshots a "/device/info/get" takes, as fast as they are
// answered. Each iteration is one pass; the counters give the passes' and
// the snapshots' 50th and 99th percentiles and the longest snapshot (ms), and
// the snapshots per second (fast readers make so many that a few long waits
// hide from their percentiles, but not from the rate or the longest).
// With `answering` both boards are on the line: the yardstick of the rate.
void evseWorkerPassWithASilentBoard(benchmark::State& state)
{
    const bool answering = state.range(0) != 0;
    const rigs::QuietStdout quietOut;
    QuietLog quiet;
    rigs::TempDir dir(true);
    rigs::PtyPair pty;
    rigs::BoardSimulator sim(pty);
    for (std::uint32_t id = 1; id <= (answering ? 2u : 1u); ++id) {
        rigs::board::BoardTable table;
        table.boardId = id;
        sim.addBoard(table);
    }
    stl::driver::board::RS485 bus;
    rigs::EvseManagerBench bench(bus);
    vesk::EVSEManager& manager = bench.manager;
    manager.unregisterObserver(bench.observer);
    if (!bus.start(pty.slavePath(), stl::driver::board::UARTConfig())
        || manager.evseInternalSet(rigs::evseEntries({1, 2})) != stl::ErrorE::Ok) {
        state.SkipWithError("the line or the points could not be set up");
        return;
    }
    manager.setCircuitBreakers(32, 32, 3);
    manager.setChargingStrategy(vesk::device::ChargingStrategyE::Boost);
    manager.setUserCurrentLimit(32);
    const auto online = [&](std::size_t index) {
        const vesk::EVSEGetList points = manager.evseGet();
        return points.size() > index
               && points[index].status.connectionStatus.get()
                      == vesk::hardware::evse::EVSEConnectionStatusE::Online;
    };
    if (!rigs::waitUntil([&] { return online(0) && (!answering || online(1)); }, std::chrono::seconds(20))) {
        state.SkipWithError("board 1 did not come up");
        return;
    }

    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> snapshotMs(4);
    std::vector<std::thread> readers;
    const Clock::time_point began = Clock::now();
    for (std::vector<double>& taken : snapshotMs) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const Clock::time_point start = Clock::now();
                benchmark::DoNotOptimize(manager.evseInternalGet());
                benchmark::DoNotOptimize(manager.evseGet());
                taken.push_back(ms(Clock::now() - start));
            }
        });
    }
    std::vector<double> passMs;
    const stl::time::DateTime now = stl::time::DateTime::fromLocal(2024, 3, 6, 12, 0);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        manager.workerPass(now);
        const Clock::duration took = Clock::now() - start;
        passMs.push_back(ms(took));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(vesk::EVSEManager::WORKER_PERIOD_MS));
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> snapshots;
    for (const std::vector<double>& taken : snapshotMs) {
        snapshots.insert(snapshots.end(), taken.begin(), taken.end());
    }
    state.counters["pass_p50_ms"] = percentile(passMs, 0.5);
    state.counters["pass_p99_ms"] = percentile(passMs, 0.99);
    state.counters["get_p50_ms"] = percentile(snapshots, 0.5);
    state.counters["get_p99_ms"] = percentile(snapshots, 0.99);
    state.counters["get_max_ms"] = percentile(snapshots, 1.0);
    state.counters["gets_per_s"] = static_cast<double>(snapshots.size()) / seconds;
    manager.registerObserver(bench.observer);
    manager.evseInternalSet({});
    bus.stop();
}
// 100 passes: ten seconds of the worker, three of the silent board's
// exchanges at least.
BENCHMARK(evseWorkerPassWithASilentBoard)
    ->ArgName("answering")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// Setting the list back from 2 + K points to the 2 whose boards answer,
// while the other K stay silent and the bus worker keeps trying to bring
// them up (each attempt waits out the whole reply bound): the wall time of
// the set, and of a snapshot taken while it runs.
void evseRemovingSilentPoints(benchmark::State& state)
{
    const auto silent = static_cast<std::uint32_t>(state.range(0));
    const rigs::QuietStdout quietOut;
    QuietLog quiet;
    rigs::TempDir dir(true);
    rigs::PtyPair pty;
    rigs::BoardSimulator sim(pty);
    std::vector<std::uint32_t> boards;
    for (std::uint32_t id = 1; id <= 2 + silent; ++id) {
        if (id <= 2) {
            rigs::board::BoardTable table;
            table.boardId = id;
            sim.addBoard(table);
        }
        boards.push_back(id);
    }
    stl::driver::board::RS485 bus;
    rigs::EvseManagerBench bench(bus);
    vesk::EVSEManager& manager = bench.manager;
    manager.unregisterObserver(bench.observer);
    if (!bus.start(pty.slavePath(), stl::driver::board::UARTConfig())) {
        state.SkipWithError("the line could not be opened");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double snapshot = 0.0;
    for (auto _ : state) {
        if (manager.evseInternalSet(rigs::evseEntries(boards)) != stl::ErrorE::Ok) {
            state.SkipWithError("the points could not be applied");
            break;
        }
        // The silent boards' bring-ups are under way.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const Clock::time_point start = Clock::now();
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const Clock::time_point asked = Clock::now();
            benchmark::DoNotOptimize(manager.evseGet());
            snapshot = seconds(Clock::now() - asked);
        });
        if (manager.evseInternalSet(rigs::evseEntries({1, 2})) != stl::ErrorE::Ok) {
            state.SkipWithError("the list could not be set back");
        }
        state.SetIterationTime(seconds(Clock::now() - start));
        reader.join();
    }
    state.counters["snapshot_s"] = snapshot;
    manager.registerObserver(bench.observer);
    manager.evseInternalSet({});
    bus.stop();
}
BENCHMARK(evseRemovingSilentPoints)
    ->ArgName("silent")
    ->Arg(4)
    ->Arg(8)
    ->Arg(48)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
