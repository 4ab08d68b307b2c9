#include "base/init.h"
#include "log/log.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/version.h"
#include "vesk_service/vesk_service.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

namespace {

const stl::Version serviceVersion(1, 0, 0);

// Written by the signal handlers, read by the main loop. A handler only
// records: logging takes locks that the interrupted thread may hold. The
// kernel may run a handler on any of the station's threads, so the flags are
// atomics rather than plain sig_atomic_t, which only orders a handler against
// the thread it interrupted. On the board's ARMv5 baseline an int atomic goes
// through the kernel's user helpers, which take no lock either.
std::atomic<int> serviceStop{0};
std::atomic<int> sigIntReceived{0};
std::atomic<int> sigTermReceived{0};

// The main loop naps between its updates; a stop signal writes a byte here
// to end the nap at once, so that a stop is not kept waiting for it.
int wakeUp[2] = {-1, -1};

void wakeMainLoop()
{
    if (wakeUp[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        // Full or failed, the flag is set: the nap ends on time anyway.
        (void)!::write(wakeUp[1], &byte, 1);
        errno = saved;
    }
}

void napUnlessStopped(int milliseconds)
{
    if (wakeUp[0] < 0) {
        stl::thread::sleepFor(milliseconds);
        return;
    }
    pollfd wake{wakeUp[0], POLLIN, 0};
    // An interrupted poll ends the nap early; the loop then checks the flag.
    (void)::poll(&wake, 1, milliseconds);
}

void sigIntHandler(int)
{
    sigIntReceived.store(1);
    serviceStop.store(1);
    wakeMainLoop();
}

void sigTermHandler(int)
{
    sigTermReceived.store(1);
    serviceStop.store(1);
    wakeMainLoop();
}

// The lines the handlers owe the log, once each.
void logSignals()
{
    static bool intLogged = false;
    static bool termLogged = false;
    if (sigIntReceived && !intLogged) {
        intLogged = true;
        LOG_MARK(Warning) << "User interrupt signal received." << stl::endl;
    }
    if (sigTermReceived && !termLogged) {
        termLogged = true;
        LOG_MARK(Warning) << "Terminate signal received." << stl::endl;
    }
}

constexpr std::size_t BANNER_WIDTH = 69;

void bannerRule()
{
    logging::log << std::string(BANNER_WIDTH, '#') << stl::endl;
}

// One framed line, the text `left` blanks in.
void bannerFramed(const std::string& text, std::size_t left)
{
    const std::size_t inner = BANNER_WIDTH - 2;
    logging::log << "#" << std::string(left, ' ') << text << std::string(inner - left - text.size(), ' ') << "#"
                 << stl::endl;
}

void banner()
{
    const stl::time::DateTime now;
    bannerRule();
    static const char* const letters[] = {
        "__     __  _______   _____   _  __",
        "\\ \\   / / |  _____| / ____| | |/ /",
        " \\ \\ / /  | |___   | (___   | ' / ",
        "  \\ V /   |  ___|   \\___ \\  |  <  ",
        "   \\ /    | |_____  ____) | | . \\ ",
        "    V     |_______||_____/  |_|\\_\\",
    };
    std::size_t widest = 0;
    for (const char* line : letters) {
        widest = std::max(widest, std::string(line).size());
    }
    for (const char* line : letters) {
        bannerFramed(line, (BANNER_WIDTH - 2 - widest) / 2);
    }
    bannerFramed("", 0);
    bannerRule();
    logging::log << "# VESK Service " << "[ Version " << stl::ClrE::Aqua << serviceVersion.toString()
                 << stl::ClrE::White << " ]" << stl::endl;
    logging::log << "# Start time: " << now << " (" << static_cast<stl::UInt64T>(now.weekDay()) << ":"
                 << stl::time::getUTCTimestamp().value() << ")" << stl::endl;
    bannerRule();
    bannerRule();
}

} // namespace

int main()
{
    // Whatever captures the log reads it line by line, as it is written: a
    // pipe would otherwise hold kilobytes of it back, and a killed process
    // would take them along.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::pipe2(wakeUp, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakeUp[0] = wakeUp[1] = -1;
    }
    std::signal(SIGINT, sigIntHandler);
    std::signal(SIGTERM, sigTermHandler);
    // A reader of the log that goes away costs the lines written after it,
    // not the station: writes to it then fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Large blocks (a request body) are mapped and given back whole, and a
    // heap's free top is given back beyond 128 KiB: the allocator would
    // otherwise raise both bounds after the first large block and keep
    // megabytes resident for good. The arenas are the allocator's own: the
    // single-core board has two anyway, and limiting a many-core host to two
    // only slowed its request threads.
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    banner();

    try {
        vesk::network::VESKService service(serviceVersion);

        LOG_MARK(Info) << "Initializing required libraries .. ";
        if (stl::init() != stl::InitRetvE::Success) {
            return -1;
        }
        LOG_MARK(Success) << stl::endl;
        LOG_MARK(Info) << "Starting VESK service .. " << stl::endl;

        if (!service.start()) {
            logSignals();
            LOG_MARK(Error) << "Could not start VESK service!" << stl::endl;
            service.stop();
            return -1;
        }
        LOG_MARK(Success) << stl::endl;

        while (!serviceStop) {
            service.update();
            napUnlessStopped(500);
            logSignals();
        }
        logSignals();

        LOG_MARK(Info) << "Stopping VESK service .. " << stl::endl;
        LOG_MARK(Info) << "Stopping sub-services .. " << stl::endl;
        service.stop();
        LOG_MARK(Info) << "VESK service stopped." << stl::endl;
        return 0;
    } catch (const std::exception& e) {
        LOG_MARK(Exception) << "Exception caught: " << e.what() << stl::endl;
    } catch (...) {
        LOG_MARK(Exception) << "Unknown exception caught" << stl::endl;
    }
    LOG_MARK(Info) << "VESK device service stopped!" << stl::endl;
    return -1;
}
