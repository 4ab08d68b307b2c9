// The bus with simulated boards, for figures that take minutes or run under
// callgrind (scripts/bus-figures.sh):
//
//   vesk_bus_load idle BOARDS SECONDS [LEVEL [BAUD]]   the bus worker's share
//       of one core while it polls BOARDS brought-up boards for SECONDS, the
//       boards' replies paced at BAUD (default 0: at once)
//   vesk_bus_load polls COUNT [LEVEL]           COUNT poll cycles of one point
//   vesk_bus_load exchanges COUNT [LEVEL]       COUNT main control exchanges
//
// LEVEL is the log threshold as a number (default 1, Info). The log goes to
// standard output, the figures to standard error.
#include "log/log.h"

#include "board_line.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <dirent.h>

namespace {

std::set<long> threadIds()
{
    std::set<long> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::strtol(entry->d_name, nullptr, 10));
            }
        }
        ::closedir(dir);
    }
    return ids;
}

// Nanoseconds the thread has run on a processor.
unsigned long long runTime(long tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    file >> ns;
    return ns;
}

// How often the thread has gone to sleep of its own accord.
long wakeUps(long tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return 0;
}

int idle(std::uint32_t boards, double seconds, unsigned baud)
{
    bench::BoardLine line(boards, baud);
    const std::set<long> before = threadIds();
    const auto start = std::chrono::steady_clock::now();
    line.start();
    long worker = -1;
    for (long id : threadIds()) {
        if (before.count(id) == 0) {
            worker = id;
        }
    }
    while (!line.allConfigured()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double bringUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const unsigned long long cpuBefore = runTime(worker);
    const long wakesBefore = wakeUps(worker);
    const auto measureStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart).count();
    const double cpu = static_cast<double>(runTime(worker) - cpuBefore) / 1e9;
    const double wakes = static_cast<double>(wakeUps(worker) - wakesBefore) / wall;
    std::fprintf(stderr,
                 "boards %u%s: bring-up %.2f s; bus worker %.3f %% of one core over %.0f s, %.1f wake-ups a second\n",
                 boards, baud != 0 ? (" at " + std::to_string(baud) + " baud").c_str() : "", bringUp,
                 100.0 * cpu / wall, wall, wakes);
    return worker == -1 ? 1 : 0;
}

// What callgrind counts (--toggle-collect=*measured*).
__attribute__((noinline)) int measured(bench::ExchangeDevice& point, unsigned count, bool wholePoll)
{
    int failures = 0;
    for (unsigned i = 0; i < count; ++i) {
        const stl::ErrorE result = wholePoll ? point.poll() : point.exchange();
        failures += result == stl::ErrorE::Ok ? 0 : 1;
    }
    return failures;
}

int repeated(unsigned count, bool wholePoll)
{
    bench::BoardLine line(1);
    line.openPort();
    line.bringUp();
    // One round first, so that what a first exchange does once is not counted.
    measured(*line.points.front(), 1, wholePoll);
    const int failures = measured(*line.points.front(), count, wholePoll);
    std::fprintf(stderr, "%u %s, %d failed\n", count, wholePoll ? "polls" : "exchanges", failures);
    return failures == 0 ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: vesk_bus_load idle BOARDS SECONDS [LEVEL [BAUD]] | polls COUNT [LEVEL] | "
                         "exchanges COUNT [LEVEL]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    const int levelArg = mode == "idle" ? 4 : 3;
    if (argc > levelArg) {
        logging::log.setMaxLevel(static_cast<logging::LvlE>(std::strtoul(argv[levelArg], nullptr, 10)));
    }
    if (mode == "idle" && argc >= 4) {
        const unsigned baud = argc > 5 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 0;
        return idle(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)), std::strtod(argv[3], nullptr),
                    baud);
    }
    if (mode == "polls" || mode == "exchanges") {
        return repeated(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), mode == "polls");
    }
    return usage();
}
