// The cost of a log statement whose level is below the threshold (dropped)
// and of one that is shown, on one and on four threads.
#include "log/log.h"
#include "rigs/quiet_stdout.h"
#include "stl/stream.h"

#include <benchmark/benchmark.h>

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

rigs::QuietWhileRunning g_quiet;

void BM_LogShown(benchmark::State& state)
{
    const rigs::QuietWhileRunning::Scope quiet(g_quiet);
    logStatement(state, logging::LvlE::Debug);
}
BENCHMARK(BM_LogShown)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
