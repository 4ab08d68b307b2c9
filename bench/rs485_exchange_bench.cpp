// One main control exchange of a charging point with its board on the bus:
// its wall and CPU time and its heap allocations at the log thresholds the
// station runs at, and its wall time with the board's replies paced at the
// bus's 9600 baud, as a ratio to the time its bytes take on the line.
#include "log/log.h"

#include "allocation_counter.h"
#include "board_line.h"
#include "rigs/quiet_stdout.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

namespace {

constexpr unsigned kBaud = 9600;
// A 16-byte request and a 64-byte reply, 10 bits a byte.
constexpr double kWireSeconds = (16.0 + 64.0) * 10.0 / kBaud;

class Threshold {
public:
    explicit Threshold(logging::LvlE level) : m_before(logging::log.maxLevel()) { logging::log.setMaxLevel(level); }
    ~Threshold() { logging::log.setMaxLevel(m_before); }

private:
    logging::LvlE m_before;
};

void BM_ControlExchange(benchmark::State& state)
{
    const rigs::QuietStdout quiet;
    bench::BoardLine line;
    line.openPort();
    line.bringUp();
    bench::ExchangeDevice& point = *line.points.front();
    const Threshold threshold(static_cast<logging::LvlE>(state.range(0)));

    const std::uint64_t allocationsBefore = bench::threadAllocations();
    for (auto _ : state) {
        if (point.exchange() != stl::ErrorE::Ok) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    const double allocations = static_cast<double>(bench::threadAllocations() - allocationsBefore);
    state.counters["allocs"] = benchmark::Counter(allocations, benchmark::Counter::kAvgIterations);
}
// The thresholds: Debug, Info (the default) and Exception (nearly silent).
BENCHMARK(BM_ControlExchange)
    ->ArgName("level")
    ->Arg(static_cast<int>(logging::LvlE::Debug))
    ->Arg(static_cast<int>(logging::LvlE::Info))
    ->Arg(static_cast<int>(logging::LvlE::Exception))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ControlExchangeAt9600Baud(benchmark::State& state)
{
    const rigs::QuietStdout quiet;
    bench::BoardLine line(1, kBaud);
    line.openPort();
    line.bringUp();
    bench::ExchangeDevice& point = *line.points.front();
    const Threshold threshold(logging::LvlE::Info);

    double wall = 0;
    double fastest = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (point.exchange() != stl::ErrorE::Ok) {
            state.SkipWithError("exchange failed");
            break;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        wall += took;
        fastest = fastest == 0 || took < fastest ? took : fastest;
    }
    if (state.iterations() > 0) {
        // The mean, and the fastest exchange: what the exchange costs on a
        // machine that other work does not hold up.
        state.counters["wire_ratio"] = wall / static_cast<double>(state.iterations()) / kWireSeconds;
        state.counters["wire_ratio_min"] = fastest / kWireSeconds;
    }
}
BENCHMARK(BM_ControlExchangeAt9600Baud)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace
