/*
 * Tests the countdown and weekly time-window helpers against a manually advanced clock. The
 * countdown tests drive a countdown through reset, checks, set and stop while stepping the clock
 * in milliseconds. They pin down that expired() reports an expiry once and then leaves the
 * countdown stopped. The TimeInterval tests check which local date-times fall inside a start/stop
 * window on the listed week days, how windows compare, and how a window behaves inside
 * stl::Parameter.
 */
#include "stl/parameter.h"
#include "stl/timer.h"

#include "rigs/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using namespace stl::time;
using stl::timer::Countdown;
using stl::timer::TimeInterval;

// Each test moves time only through m_clock.advance(), and the countdown results follow those
// steps, so this clock is the time the countdowns measure against.
class CountdownTest : public testing::Test {
protected:
    rigs::ManualClock m_clock;
};

TEST_F(CountdownTest, NeverExpiresBeforeItIsStarted)
{
    // A countdown built with a timeout stays stopped until reset() or set() is called. While it is
    // stopped, no amount of elapsed time makes it expire, and lastDiff() stays 0.
    Countdown countdown(Millis(100));
    EXPECT_FALSE(countdown.running());
    m_clock.advance(24h);
    EXPECT_FALSE(countdown.expired());
    // The bool conversion answers the same question as expired(); further down it turns true once
    // 100 ms have passed after a reset.
    EXPECT_FALSE(countdown);
    EXPECT_FALSE(countdown.running());
    EXPECT_EQ(countdown.lastDiff(), 0);

    // A default-built countdown is also stopped and never expires.
    Countdown unset;
    m_clock.advance(1h);
    EXPECT_FALSE(unset.expired());
}

TEST_F(CountdownTest, ReportsTheExpiryExactlyOnceAndStops)
{
    Countdown countdown(Millis(100));
    // reset() starts the countdown from the current clock time.
    countdown.reset();
    EXPECT_TRUE(countdown.running());

    m_clock.advance(99ms);
    EXPECT_FALSE(countdown.expired());
    EXPECT_TRUE(countdown.running());
    // lastDiff() keeps the elapsed time measured by the latest check, in the time type's base
    // unit.
    EXPECT_EQ(countdown.lastDiff(), Millis(99).baseValue());

    m_clock.advance(1ms);
    // The check at exactly 100 ms reports the expiry, so the timeout counts as passed once the
    // elapsed time reaches it. The same check stops the countdown.
    EXPECT_TRUE(countdown.expired());
    EXPECT_FALSE(countdown.running());
    EXPECT_EQ(countdown.lastDiff(), Millis(100).baseValue());

    m_clock.advance(1h);
    // Later checks stay false. Because the countdown is stopped, lastDiff() keeps the value from
    // the expiring check.
    EXPECT_FALSE(countdown.expired());
    EXPECT_FALSE(countdown.running());
    EXPECT_EQ(countdown.lastDiff(), Millis(100).baseValue()) << "a stopped countdown measures nothing";

    // A periodic poller restarts it after each expiry.
    countdown.reset();
    m_clock.advance(100ms);
    EXPECT_TRUE(countdown);
}

TEST_F(CountdownTest, ExpiresAtTheFirstCheckOnceTheTimeOutHasPassed)
{
    struct Case {
        const char* what;
        stl::time::TimeValue timeout;
        std::chrono::milliseconds firstExpiry;
    };
    // Each case gives the first whole millisecond at which a check must report the expiry. For
    // Micros(1500) that is 2 ms, because at 1 ms only 1000 of the 1500 µs have passed.
    const Case cases[] = {
        {"30 minutes, tested without waiting", Mins(30), 30min},
        {"zero: the first check", Millis(0), 0ms},
        {"a partial millisecond counts as the next whole one", Micros(1500), 2ms},
        {"one millisecond", Millis(1), 1ms},
    };
    for (const Case& c : cases) {
        Countdown countdown(c.timeout);
        countdown.reset();
        // For a positive expiry the loop first checks one millisecond early and expects false,
        // then steps onto the expiry. A zero timeout skips this and expires at the first check.
        if (c.firstExpiry > 0ms) {
            m_clock.advance(c.firstExpiry - 1ms);
            EXPECT_FALSE(countdown.expired()) << c.what;
            m_clock.advance(1ms);
        }
        EXPECT_TRUE(countdown.expired()) << c.what;
        // The second check must be false because the expiring check stopped the countdown.
        EXPECT_FALSE(countdown.expired()) << c.what;
    }
}

TEST_F(CountdownTest, RemainingTellsHowLongUntilTheExpiryWithoutConsumingIt)
{
    Countdown countdown(Micros(100500));
    TimeValue left = Millis(7);
    // On a stopped countdown remaining() returns false and leaves its output untouched, which the
    // preset 7 ms shows.
    EXPECT_FALSE(countdown.remaining(left)) << "not started";
    EXPECT_EQ(left, Millis(7));

    countdown.reset();
    struct Step {
        std::chrono::milliseconds advance;
        TimeValue left;
    };
    // The time left is the timeout minus the elapsed time, floored at zero. After 0, 40 and 100
    // ms, the 100500 µs timeout leaves 100500, 60500 and 500 µs; at 101 ms and beyond it is 0.
    const Step steps[] = {
        {0ms, Micros(100500)}, {40ms, Micros(60500)}, {60ms, Micros(500)}, {1ms, Millis(0)}, {1h, Millis(0)},
    };
    for (const Step& step : steps) {
        m_clock.advance(step.advance);
        ASSERT_TRUE(countdown.remaining(left));
        EXPECT_EQ(left, step.left) << "after " << (m_clock.now() - 1h).count() << " ms";
    }
    // remaining() only reads: it neither consumes the expiry nor stops the countdown, so the next
    // expired() still reports it.
    EXPECT_TRUE(countdown.running()) << "looking ahead is not a check";
    EXPECT_TRUE(countdown.expired());
    EXPECT_FALSE(countdown.remaining(left)) << "stopped by its expiry";
}

TEST_F(CountdownTest, SetRestartsFromNowWithTheNewTimeOut)
{
    Countdown countdown(Millis(100));
    countdown.reset();
    m_clock.advance(80ms);
    // set() replaces the timeout and restarts from now. At 80 ms into a 100 ms countdown, set(50
    // ms) moves the expiry to 130 ms, so nothing fires at the old 100 ms point.
    countdown.set(Millis(50));
    EXPECT_EQ(countdown.timeoutValue(), Millis(50));
    m_clock.advance(49ms);
    EXPECT_FALSE(countdown.expired());
    m_clock.advance(1ms);
    EXPECT_TRUE(countdown.expired());

    Countdown stopped(Millis(10));
    stopped.set(Millis(20));
    EXPECT_TRUE(stopped.running()) << "set starts a stopped countdown too";
}

TEST_F(CountdownTest, StopPreventsTheExpiry)
{
    Countdown countdown(Millis(10));
    countdown.reset();
    // After stop(), a check returns false however long has passed.
    countdown.stop();
    m_clock.advance(1s);
    EXPECT_FALSE(countdown.expired());
    EXPECT_FALSE(countdown.running());
}

TEST_F(CountdownTest, CopiesShareTheStartButNotTheMeasuredDifference)
{
    Countdown original(Millis(100));
    original.reset();
    m_clock.advance(60ms);
    EXPECT_FALSE(original.expired());

    // A copy or move of a running countdown takes over its start time and timeout, but begins with
    // lastDiff() at 0.
    Countdown copy(original);
    EXPECT_TRUE(copy.running());
    EXPECT_EQ(copy.lastDiff(), 0);
    Countdown source(original);
    Countdown moved(stl::move(source));
    EXPECT_EQ(moved.lastDiff(), 0);

    Countdown assigned(Sec(5));
    assigned.reset();
    m_clock.advance(10ms);
    EXPECT_FALSE(assigned.expired());
    const STimeT ownDiff = assigned.lastDiff();
    // Assignment copies the timeout and start time, but the target keeps the lastDiff() it
    // measured itself.
    assigned = original;
    EXPECT_EQ(assigned.lastDiff(), ownDiff) << "the target keeps its own difference";
    EXPECT_EQ(assigned.timeoutValue(), Millis(100));

    m_clock.advance(30ms); // 100 ms after the original's start
    // Every countdown now shares the original's start, so all four expire together: 60 + 10 + 30
    // ms reaches the 100 ms timeout.
    EXPECT_TRUE(copy.expired());
    EXPECT_TRUE(moved.expired());
    EXPECT_TRUE(assigned.expired());
    EXPECT_TRUE(original.expired());
}

// Monday 4 March 2024 and the days after it.
DateTime at(STimeT day, STimeT hours, STimeT minutes, STimeT seconds = 0)
{
    // Fixes the year and month so that only the day, time of day and seconds vary between cases.
    return DateTime::fromLocal(2024, 3, day, hours, minutes, seconds);
}

TEST(TimeInterval, ActiveOnItsDaysFromStartUpToStop)
{
    // The window runs from 08:00 up to 17:00 on week-day indices 0 and 4, which the cases below
    // show to be Monday and Friday.
    const TimeInterval window(Hours(8), Hours(17), {0, 4});
    struct Case {
        DateTime now;
        bool active;
    };
    // Both edges are checked: the start second is inside and the stop second is outside, so the
    // window is half-open.
    const Case cases[] = {
        {at(4, 8, 0, 0), true},     // Monday at the start
        {at(4, 16, 59, 59), true},  // Monday, last second
        {at(4, 17, 0, 0), false},   // Monday at the stop
        {at(4, 7, 59, 59), false},  // Monday, before the start
        {at(8, 12, 0), true},       // Friday
        {at(5, 12, 0), false},      // Tuesday
        {at(10, 12, 0), false},     // Sunday
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window.active(c.now), c.active) << c.now.text() << ":" << c.now.seconds();
    }
}

TEST(TimeInterval, WindowsThatAreEmptyInvertedOrWithoutDaysAreNeverActive)
{
    const TimeInterval::Vector everyDay{0, 1, 2, 3, 4, 5, 6};
    // These windows are never active: start after stop (overnight), start equal to stop, an empty
    // day list, and a default window. The day list covers every day, so only the times decide for
    // the first two.
    const TimeInterval overnight(Hours(22), Hours(6), everyDay);
    const TimeInterval empty(Hours(8), Hours(8), everyDay);
    const TimeInterval noDays(Hours(0), Hours(23), {});
    const TimeInterval defaulted;
    for (const DateTime& now : {at(4, 23, 0), at(5, 5, 0), at(6, 8, 0), at(7, 12, 0)}) {
        EXPECT_FALSE(overnight.active(now)) << now.text();
        EXPECT_FALSE(empty.active(now)) << now.text();
        EXPECT_FALSE(noDays.active(now)) << now.text();
        EXPECT_FALSE(defaulted.active(now)) << now.text();
    }
}

TEST(TimeInterval, EqualOnlyWithTheSameDaysInTheSameOrder)
{
    const TimeInterval a(Hours(8), Hours(17), {0, 4});
    // Times compare by amount, not by unit, so 480 minutes equals 8 hours. The day lists must
    // match element by element, in order.
    EXPECT_TRUE(a == TimeInterval(Mins(480), Mins(1020), {0, 4}));
    EXPECT_FALSE(a != TimeInterval(Mins(480), Mins(1020), {0, 4}));
    EXPECT_TRUE(a != TimeInterval(Hours(8), Hours(17), {4, 0}));
    EXPECT_TRUE(a != TimeInterval(Hours(8), Hours(17), {0}));
    EXPECT_TRUE(a != TimeInterval(Hours(8), Hours(18), {0, 4}));
    EXPECT_TRUE(a != TimeInterval(Hours(9), Hours(17), {0, 4}));
    // A default interval equals one with zero start, zero stop and no days.
    EXPECT_TRUE(TimeInterval() == TimeInterval(Hours(0), Hours(0), {}));
}

TEST(TimeInterval, TakesTheDayListOverAndWorksAsAParameter)
{
    TimeInterval::Vector days{1, 2, 3};
    const stl::UInt32T* storage = days.data();
    // The day vector is moved in: the window's dayOfWeek() uses the same buffer the original
    // vector had.
    const TimeInterval window(Hours(1), Hours(2), stl::move(days));
    EXPECT_EQ(window.dayOfWeek().data(), storage);
    EXPECT_EQ(window.startTime(), Hours(1));
    EXPECT_EQ(window.stopTime(), Hours(2));

    stl::Parameter<TimeInterval> interval;
    // Setting a value equal to the held default leaves updated() false. A different window raises
    // it, and setting an equal window again leaves it false.
    interval.set(TimeInterval());
    EXPECT_FALSE(interval.updated());
    interval.set(window);
    EXPECT_TRUE(interval.updated());
    interval.set(TimeInterval(Hours(1), Hours(2), {1, 2, 3}));
    EXPECT_FALSE(interval.updated());
}

} // namespace
