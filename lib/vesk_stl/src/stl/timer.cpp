/*
 * Countdown compares the up time elapsed since the last set or reset with its timeout. Once
 * expired() finds the timeout reached, the countdown stops running, and later calls return false
 * until a reset. TimeInterval tests a DateTime's weekday and time of day against a half-open daily
 * window.
 */
#include "stl/timer.h"

#include "stl/utility.h"

namespace stl {
namespace timer {

void Countdown::set(const time::TimeValue& timeout)
{
    m_timeout = timeout;
    reset();
}

void Countdown::reset()
{
    m_start = time::getUpTime();
    m_running = true;
}

bool Countdown::expired() const
{
    if (!m_running) {
        return false;
    }
    const time::TimeValue elapsed = time::getUpTime() - m_start;
    m_lastDiff = elapsed.baseValue();
    // Running ends once the elapsed time reaches the timeout: with a 500 ms timeout and 500 ms
    // elapsed, expired() returns true.
    m_running = elapsed < m_timeout;
    return !m_running;
}

bool Countdown::remaining(time::TimeValue& left) const
{
    if (!m_running) {
        return false;
    }
    const time::TimeValue elapsed = time::getUpTime() - m_start;
    left = elapsed < m_timeout ? m_timeout - elapsed : time::TimeValue();
    return true;
}

TimeInterval::TimeInterval(const time::TimeValue& startTime, const time::TimeValue& stopTime, Vector dayOfWeek)
    : m_startTime(startTime), m_stopTime(stopTime), m_dayOfWeekList(stl::move(dayOfWeek))
{
}

bool TimeInterval::active(const time::DateTime& now) const
{
    // A window whose stop is not after its start, such as 22:00 to 06:00, is never active.
    if (m_stopTime <= m_startTime) {
        return false;
    }
    const time::TimeValue timeOfDay =
        time::Hours(now.hours()) + time::Mins(now.minutes()) + time::Sec(now.seconds());
    bool onThisDay = false;
    for (const UInt32T day : m_dayOfWeekList) {
        if (static_cast<SizeT>(day) == now.weekDay()) {
            onThisDay = true;
            break;
        }
    }
    // The window is half-open: from 08:00 to 17:00, the instant 17:00:00 is already outside.
    return onThisDay && m_startTime <= timeOfDay && timeOfDay < m_stopTime;
}

bool TimeInterval::operator==(const TimeInterval& other) const
{
    return m_startTime == other.m_startTime && m_stopTime == other.m_stopTime &&
           m_dayOfWeekList == other.m_dayOfWeekList;
}

} // namespace timer
} // namespace stl
