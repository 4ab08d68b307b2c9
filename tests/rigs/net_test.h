#ifndef VESK_TEST_RIGS_NET_TEST_H
#define VESK_TEST_RIGS_NET_TEST_H

#include "stl/network.h"

#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

namespace network {

// Test failures show a socket status by its name instead of its bytes.
inline void PrintTo(IOStatusE status, std::ostream* out)
{
    *out << SocketBase::ioStatusString(status) << " (" << static_cast<stl::UInt32T>(status) << ")";
}

} // namespace network

namespace rigs {

inline network::IPv4 loopbackIPv4()
{
    network::IPv4 ip;
    ip.parse("127.0.0.1");
    return ip;
}

// Waits in real time, at most `bound`, until `pred` holds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Moves the manual clock on, 10 s at a time, until the operation behind
// `future` has ended, so that a test never leaves a thread waiting on a
// clock that no longer moves. False when it still has not ended after a
// minute of real time: on a machine busy with other tests the operation's
// thread may not even have started its countdown for seconds, and a clock
// that stops moving before it does leaves it, and the test, waiting forever.
template <class T>
bool releaseByClock(ManualClock& clock, std::future<T>& future)
{
    for (int i = 0; i < 600; ++i) {
        if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            return true;
        }
        clock.advance(std::chrono::seconds(10));
    }
    return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

// What an operation bounded by a countdown did around its bound.
template <class T>
struct CountdownProbe {
    bool started = false;      // it printed its start marker
    bool endedEarly = true;    // it ended before the bound was reached
    bool endedAtBound = false; // it ended once the bound was reached
    bool ended = false;        // it ended at all, the clock moved on if need be
    T result{};
    std::string output;        // what it printed meanwhile
};

// Runs `operation` on a thread of its own with standard output captured;
// once it has printed `marker`, which it must print after starting its
// countdown, moves the clock to 1 ms short of `bound` and then onto it.
// Nothing is checked here, so that the test's checks show their messages.
template <class T>
CountdownProbe<T> probeCountdown(ManualClock& clock, std::chrono::milliseconds bound, const std::string& marker,
                                 const std::function<T()>& operation)
{
    CountdownProbe<T> probe;
    StdoutCapture capture;
    std::future<T> future = std::async(std::launch::async, operation);
    probe.started = eventually([&] { return capture.text().find(marker) != std::string::npos; });
    clock.advance(bound - std::chrono::milliseconds(1));
    probe.endedEarly = future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    clock.advance(std::chrono::milliseconds(1));
    probe.endedAtBound = future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    probe.ended = releaseByClock(clock, future);
    if (probe.ended) {
        probe.result = future.get();
    }
    probe.output = capture.text();
    return probe;
}

} // namespace rigs

#endif
