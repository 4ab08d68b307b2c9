#ifndef VESK_TEST_RIGS_MANUAL_CLOCK_H
#define VESK_TEST_RIGS_MANUAL_CLOCK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace rigs {

// Replaces the monotonic clock behind stl::time::getUpTime() for its
// lifetime: time stands still until the test advances it, so a 30-minute
// time-out is tested in no time. Reading is safe from any thread while the
// test advances. One at a time; the system clock returns on destruction.
class ManualClock {
public:
    // Starts well away from zero, as a machine that has been up for a while.
    explicit ManualClock(std::chrono::milliseconds start = std::chrono::hours(1));
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Moves the clock forward; a monotonic clock never goes back, so a
    // negative step fails the test and leaves the clock as it is.
    void advance(std::chrono::milliseconds step);

    // The uptime that getUpTime() reports now.
    std::chrono::milliseconds now() const;

    // How often getUpTime() has been read since any clock was installed: a
    // test that must not advance before a thread has taken its reading (a
    // countdown's start) waits for this to grow past what it saw.
    std::uint64_t reads() const;

    // A stall of the threads that read the clock: from hold() on, each
    // thread that reads it stops at that read until release(), and then
    // reads the time of the release. held() tells how many stand there now.
    // The thread that holds must not read the clock itself meanwhile; the
    // clock's end releases them too.
    void hold();
    void release();
    std::size_t held() const;
};

// Moves the clock on in steps of `step`, pausing a moment of real time after
// each so that the threads that read it can act, until `condition` holds:
// time-outs of the product pass without anyone waiting for them. False when
// the condition still does not hold after `limit` of real time.
bool advanceUntil(ManualClock& clock, const std::function<bool()>& condition,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100),
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace rigs

#endif
