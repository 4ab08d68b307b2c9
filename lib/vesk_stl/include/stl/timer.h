#ifndef STL_TIMER_H
#define STL_TIMER_H

#include "stl/time.h"
#include "stl/types.h"

#include <vector>

namespace stl {
namespace timer {

// A one-shot countdown on the monotonic clock (stl::time::getUpTime). It
// reports its expiry once and stops itself in doing so; a stopped countdown
// never expires. One countdown is checked by one thread at a time: the
// check updates it although it is const.
class Countdown {
public:
    Countdown() = default;
    explicit Countdown(time::TimeValue timeout) : m_timeout(timeout) {}

    // Copies take start, time-out and running state; the measured difference
    // belongs to the countdown that measured it.
    Countdown(const Countdown& other) : m_start(other.m_start), m_timeout(other.m_timeout), m_running(other.m_running)
    {
    }
    Countdown(Countdown&& other) : Countdown(static_cast<const Countdown&>(other)) {}
    Countdown& operator=(const Countdown& other)
    {
        m_start = other.m_start;
        m_timeout = other.m_timeout;
        m_running = other.m_running;
        return *this;
    }
    Countdown& operator=(Countdown&& other) { return *this = static_cast<const Countdown&>(other); }

    // Stores the time-out and restarts from now.
    void set(const time::TimeValue& timeout);
    // Restarts from now with the stored time-out.
    void reset();
    void stop() { m_running = false; }

    // True exactly once, at the first check at or after the time-out.
    bool expired() const;
    explicit operator bool() const { return expired(); }

    bool running() const { return m_running; }
    // How long, as the clock reads now, until a check would report the
    // expiry: zero once it is due. False, and `left` untouched, for a stopped
    // countdown. Changes nothing, unlike a check.
    bool remaining(time::TimeValue& left) const;
    const time::TimeValue& timeoutValue() const { return m_timeout; }
    // Nanoseconds elapsed at the last check of the running countdown.
    STimeT lastDiff() const { return m_lastDiff; }

private:
    mutable STimeT m_lastDiff = 0;
    time::TimeValue m_start;
    time::TimeValue m_timeout;
    mutable bool m_running = false;
};

// A window of the day (start inclusive, stop exclusive, in local time) on
// chosen weekdays, Monday 0. It never spans midnight: a window whose stop is
// not after its start is never active.
class TimeInterval {
public:
    using Vector = std::vector<UInt32T>;

    TimeInterval() = default;
    TimeInterval(const time::TimeValue& startTime, const time::TimeValue& stopTime, Vector dayOfWeek);

    bool active(const time::DateTime& now) const;

    const time::TimeValue& startTime() const { return m_startTime; }
    const time::TimeValue& stopTime() const { return m_stopTime; }
    const Vector& dayOfWeek() const { return m_dayOfWeekList; }

    // The weekday lists must match in order too: [0, 4] differs from [4, 0].
    bool operator==(const TimeInterval& other) const;
    bool operator!=(const TimeInterval& other) const { return !(*this == other); }

private:
    time::TimeValue m_startTime;
    time::TimeValue m_stopTime;
    Vector m_dayOfWeekList;
};

} // namespace timer
} // namespace stl

#endif
