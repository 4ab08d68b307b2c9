// The cost of a log statement whose level is below the threshold (dropped)
// and of one that is shown, on one and on four threads.
#include "log/log.h"
#include "stl/stream.h"

#include "quiet_stdout.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

void logStatement(benchmark::State& state, logging::LvlE threshold)
{
    const logging::LvlE before = logging::log.maxLevel();
    logging::log.setMaxLevel(threshold);
    stl::UInt32T value = 0;
    for (auto _ : state) {
        LOG_AT(Debug) << "EVSE " << value << " exchange done in " << 12 << " ms" << stl::endl;
        ++value;
    }
    logging::log.setMaxLevel(before);
}

void BM_LogSuppressed(benchmark::State& state)
{
    logStatement(state, logging::LvlE::Info);
}
BENCHMARK(BM_LogSuppressed)->Threads(1)->Threads(4)->UseRealTime();

std::unique_ptr<bench::QuietStdout> g_quiet;
std::atomic<int> g_running{0};

void BM_LogShown(benchmark::State& state)
{
    // Every thread of a run has entered its loop before any leaves it, so the
    // first thread in silences the output and the last one out restores it.
    if (g_running.fetch_add(1) == 0) {
        g_quiet = std::make_unique<bench::QuietStdout>();
    }
    logStatement(state, logging::LvlE::Debug);
    if (g_running.fetch_sub(1) == 1) {
        g_quiet.reset();
    }
}
BENCHMARK(BM_LogShown)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
