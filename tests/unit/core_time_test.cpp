/*
 * Unit tests for stl::time: TimeValue and its unit views, the wall clock, the uptime clock with
 * its replaceable source, DateTime in local time and in the fixed-offset zones of its table, and
 * the Sun tables. TimeValue holds a signed count of nanoseconds. Millis, Sec and the other views
 * scale only when built from a number or read with value(), and baseValue() gives the raw count.
 * The uptime tests swap the clock through setUpTimeSource or a rigs::ManualClock, and the
 * LocalZone fixture sets TZ for a single test and restores the previous value in TearDown. The
 * death tests expect exit code 255 for refused zoned instants and for dates outside the Sun
 * tables.
 */
#include "stl/time.h"

#include "rigs/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace stl::time;

// value() divides the nanosecond count by the view's multiplier and truncates toward zero. -1 ns
// reads as 0 ms and -1,500,000 ns reads as -1 ms, while converting Millis(1500) to Sec leaves
// 1,500,000,000 ns untouched.
TEST(TimeValue, UnitsScaleOnlyOnConstructionAndRead)
{
    struct Case {
        const char* what;
        STimeT actual;
        STimeT expected;
    };
    const Case cases[] = {
        {"Millis(1500) in ns", Millis(1500).baseValue(), 1500000000},
        {"Nanos(5) in ns", Nanos(5).baseValue(), 5},
        {"Micros(3) in ns", Micros(3).baseValue(), 3000},
        {"Sec(2) in ns", Sec(2).baseValue(), 2000000000},
        {"Mins(2) in ns", Mins(2).baseValue(), 120000000000},
        {"Hours(1) in ns", Hours(1).baseValue(), 3600000000000},
        {"1,999,999,999 ns as Sec", Sec(TimeValue(1999999999)).value(), 1},
        {"1,999,999 ns as Millis", Millis(TimeValue(1999999)).value(), 1},
        {"-1 ns as Millis", Millis(TimeValue(-1)).value(), 0},
        {"-1,500,000 ns as Millis", Millis(TimeValue(-1500000)).value(), -1},
        {"Sec(120) as Mins", Mins(Sec(120)).value(), 2},
        {"Hours(2) as Millis", Millis(Hours(2)).value(), 7200000},
        {"Millis(1500) as Sec keeps the count", Sec(Millis(1500)).baseValue(), 1500000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }

    // MULTIPLIER is the size of the view's unit in nanoseconds, and SUFFIX is its unit text with a
    // leading space.
    EXPECT_EQ(Millis::MULTIPLIER, 1000000);
    EXPECT_EQ(Hours::MULTIPLIER, 3600000000000);
    EXPECT_STREQ(Millis::SUFFIX, " ms");
    EXPECT_STREQ(Micros::SUFFIX, " us");
    EXPECT_STREQ(Mins::SUFFIX, " m");
}

TEST(TimeValue, ArithmeticAndComparisonWorkOnTheSignedCount)
{
    // Comparison uses the nanosecond count, so views of different units compare directly.
    EXPECT_TRUE(Mins(2) == Sec(120));
    EXPECT_TRUE(Mins(Sec(120)) == Mins(2));
    EXPECT_TRUE(TimeValue(-1) < TimeValue(0));
    EXPECT_TRUE(Millis(-5) < Millis(3));
    EXPECT_TRUE(Sec(1) > Millis(999));
    EXPECT_TRUE(Sec(1) >= Millis(1000));
    EXPECT_TRUE(Sec(1) <= Millis(1000));
    EXPECT_TRUE(Sec(1) != Millis(1001));

    // Same view in, same view out; mixed views give a plain count.
    const auto sum = Millis(1) + Millis(2);
    static_assert(std::is_same<std::decay_t<decltype(sum)>, Millis>::value, "");
    EXPECT_EQ(sum.value(), 3);
    EXPECT_EQ((Millis(1) - Millis(3)).value(), -2);
    // Views of different units add into a plain TimeValue: 3,600,000,000,000 + 60,000,000,000 -
    // 1,000,000,000 gives 3,659,000,000,000 ns.
    const auto mixed = Hours(1) + Mins(1) - Sec(1);
    static_assert(std::is_same<std::decay_t<decltype(mixed)>, TimeValue>::value, "");
    EXPECT_EQ(mixed.baseValue(), 3659000000000);

    // Views convert into each other implicitly, keeping the count.
    const Sec seconds = Millis(1500);
    // The conversion keeps 1,500,000,000 ns, so value() reads 1 second while baseValue() still
    // holds the extra half second.
    EXPECT_EQ(seconds.value(), 1);
    EXPECT_EQ(seconds.baseValue(), 1500000000);
    Millis millis;
    millis = Sec(2);
    EXPECT_EQ(millis.value(), 2000);
    // Hours(1) + Mins(30) is a TimeValue of 5,400 s, which a Mins reads as 90.
    const Mins fromSum = Hours(1) + Mins(30);
    EXPECT_EQ(fromSum.value(), 90);

    TimeValue assigned;
    assigned = Sec(3);
    EXPECT_EQ(assigned.baseValue(), 3000000000);

    // Overflow wraps in two's complement instead of being undefined.
    const TimeValue top(std::numeric_limits<STimeT>::max());
    EXPECT_EQ((top + TimeValue(1)).baseValue(), std::numeric_limits<STimeT>::min());
    EXPECT_EQ((TimeValue(std::numeric_limits<STimeT>::min()) - TimeValue(1)).baseValue(),
              std::numeric_limits<STimeT>::max());
    // 3,000,000 hours is 1.08e19 ns, past the signed 64-bit maximum of about 9.22e18, so the count
    // wraps to a negative value.
    EXPECT_LT(Hours(3000000).baseValue(), 0) << "beyond about 292 years of nanoseconds";
}

TEST(Clocks, WallClockHasWholeSecondsAndFollowsTheSystem)
{
    // getUTCTimestamp reports whole seconds in milliseconds. Its value must end in 000 and lie
    // between the two std::time readings multiplied by 1000.
    const STimeT before = static_cast<STimeT>(std::time(nullptr));
    const Millis utc = stl::time::getUTCTimestamp();
    const STimeT after = static_cast<STimeT>(std::time(nullptr));
    EXPECT_EQ(utc.value() % 1000, 0);
    EXPECT_GE(utc.value(), before * 1000);
    EXPECT_LE(utc.value(), after * 1000);
}

TEST(Clocks, SystemUptimeIsWholeMillisecondsAndNeverDecreases)
{
    struct timespec ts {};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
    // The reference is truncated to whole milliseconds and read first, so the uptime may not be
    // smaller than it and is expected within 5 s of it.
    const STimeT reference = static_cast<STimeT>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;

    Millis previous = stl::time::getUpTime();
    EXPECT_GE(previous.value(), reference);
    EXPECT_LT(previous.value(), reference + 5000);
    for (int i = 0; i < 10000; ++i) {
        const Millis now = stl::time::getUpTime();
        ASSERT_GE(now, previous);
        // Each reading must not go backwards and must leave no sub-millisecond remainder in its
        // nanosecond count.
        ASSERT_EQ(now.baseValue() % 1000000, 0);
        previous = now;
    }
}

TEST(UpTimeSource, ManualClockDrivesTheUptimeAndGivesItBack)
{
    {
        // While clock lives, getUpTime reports its time, starting at 5000 ms. Advancing by 30
        // minutes adds 1,800,000 ms, and a zero advance changes nothing.
        rigs::ManualClock clock(std::chrono::milliseconds(5000));
        EXPECT_EQ(stl::time::getUpTime().value(), 5000);
        clock.advance(std::chrono::minutes(30));
        EXPECT_EQ(stl::time::getUpTime().value(), 5000 + 1800000);
        EXPECT_EQ(clock.now().count(), 1805000);
        clock.advance(std::chrono::milliseconds(0));
        EXPECT_EQ(stl::time::getUpTime().value(), 1805000);
    }
    // Once the clock is destroyed, the uptime follows the system clock again, checked against
    // systemUpTimeMs within 5 s.
    const STimeT system = stl::time::systemUpTimeMs();
    const STimeT restored = stl::time::getUpTime().value();
    EXPECT_GE(restored, system);
    EXPECT_LT(restored, system + 5000);
}

// A substitute uptime source with a fixed reading. The tests tell it apart from the system clock
// by checking that the system clock reads above 42.
STimeT fixedUpTime()
{
    return 42;
}

TEST(UpTimeSource, NullSourceMeansTheSystemClock)
{
    EXPECT_TRUE(stl::time::upTimeIsSystemClock());
    stl::time::setUpTimeSource(&fixedUpTime);
    EXPECT_EQ(stl::time::getUpTime().value(), 42);
    EXPECT_FALSE(stl::time::upTimeIsSystemClock()) << "a substituted clock need not follow real time";
    // Passing nullptr brings back the system clock, and resetUpTimeSource does the same.
    stl::time::setUpTimeSource(nullptr);
    EXPECT_GT(stl::time::getUpTime().value(), 42);
    EXPECT_TRUE(stl::time::upTimeIsSystemClock());
    stl::time::setUpTimeSource(&fixedUpTime);
    stl::time::resetUpTimeSource();
    EXPECT_GT(stl::time::getUpTime().value(), 42);
    EXPECT_TRUE(stl::time::upTimeIsSystemClock());
}

// Four readers spin on getUpTime while the main thread advances the clock by 1 ms 2000 times. A
// reading below the previous one counts as a failure. done is stored only after the last advance,
// so each reader's final read must also see exactly 3000.
TEST(UpTimeSource, ReadersOnOtherThreadsSeeTheClockMoveForwardOnly)
{
    rigs::ManualClock clock(std::chrono::milliseconds(1000));
    constexpr int kSteps = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            STimeT last = 0;
            while (!done.load()) {
                const STimeT now = stl::time::getUpTime().value();
                if (now < last) {
                    backwards.fetch_add(1);
                }
                last = now;
            }
            if (stl::time::getUpTime().value() != 1000 + kSteps) {
                backwards.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < kSteps; ++i) {
        clock.advance(std::chrono::milliseconds(1));
    }
    done.store(true);
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(backwards.load(), 0);
}

// text() writes the day, then the month, then the year, then hours:minutes, with no leading zeros
// and no seconds. For example, 9:07:59 on 5 March 2024 becomes "5.3. 2024 9:7". The buffer form
// returns the length of that text.
TEST(DateTime, TextHasNoLeadingZerosAndNoSeconds)
{
    struct Case {
        DateTime date;
        const char* text;
    };
    const Case cases[] = {
        {DateTime::fromLocal(2024, 3, 5, 9, 7, 59), "5.3. 2024 9:7"},
        {DateTime::fromLocal(2023, 12, 31, 23, 59), "31.12. 2023 23:59"},
        {DateTime::fromLocal(2025, 1, 1, 0, 5), "1.1. 2025 0:5"},
        {DateTime::fromLocal(2030, 10, 10, 10, 10), "10.10. 2030 10:10"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.date.text(), c.text);
        char buffer[DateTime::TEXT_CAPACITY];
        EXPECT_EQ(c.date.text(buffer, sizeof buffer), std::string(c.text).size());
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(DateTime, TextIntoAShortBufferIsCutAndTerminated)
{
    const DateTime date = DateTime::fromLocal(2023, 12, 31, 23, 59);
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    // The buffer form writes at most size - 1 characters plus a terminator and returns the full
    // length, 17. A size of 6 gives "31.12" and leaves buffer[6] unchanged. A size of 0 writes
    // nothing, even when the buffer is null.
    EXPECT_EQ(date.text(buffer, 6), 17u) << "the length of the whole text";
    EXPECT_STREQ(buffer, "31.12");
    EXPECT_EQ(buffer[6], 'X');

    buffer[0] = 'X';
    EXPECT_EQ(date.text(buffer, 0), 17u);
    EXPECT_EQ(buffer[0], 'X');
    EXPECT_EQ(date.text(nullptr, 0), 17u);
}

// weekDay counts from Monday as 0, and yearDay counts from 1 January as 0. 4 March 2024 is 31 + 29
// + 3 = 63, and 1 March 2100 is 59 because February 2100 has 28 days.
TEST(DateTime, FieldsGivenLocallyGetTheirCalendarWeekday)
{
    struct Case {
        DateTime date;
        stl::SizeT weekDay;
        STimeT yearDay;
    };
    const Case cases[] = {
        {DateTime::fromLocal(2024, 3, 4, 12, 0), 0, 63},     // Monday
        {DateTime::fromLocal(2024, 3, 10, 12, 0), 6, 69},    // Sunday
        {DateTime::fromLocal(2000, 2, 29, 0, 0), 1, 59},     // Tuesday, leap day
        {DateTime::fromLocal(1969, 12, 31, 23, 59), 2, 364}, // Wednesday, before the epoch
        {DateTime::fromLocal(2024, 12, 31, 0, 0), 1, 365},   // Tuesday, leap year
        {DateTime::fromLocal(2100, 3, 1, 0, 0), 0, 59},      // Monday, 2100 is no leap year
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.date.weekDay(), c.weekDay) << c.date.text();
        EXPECT_EQ(c.date.yearDay(), c.yearDay) << c.date.text();
        // The weekday comes from the calendar even where a 32-bit clock ends.
        const bool clockReaches = sizeof(std::time_t) >= 8 || c.date.year() < 2038;
        EXPECT_EQ(c.date.valid(), clockReaches) << c.date.text();
    }
    const DateTime date = DateTime::fromLocal(2024, 3, 5, 9, 7, 30);
    EXPECT_EQ(date.year(), 2024);
    EXPECT_EQ(date.month(), 3);
    EXPECT_EQ(date.monthDay(), 5);
    EXPECT_EQ(date.hours(), 9);
    EXPECT_EQ(date.minutes(), 7);
    EXPECT_EQ(date.seconds(), 30);
}

// Runs the test in a fixed local zone and restores the previous one.
class LocalZone : public testing::Test {
protected:
    // POSIX TZ strings give the offset west of UTC, so "-5:45" names a zone 5 hours 45 minutes
    // ahead of UTC. tzset makes the C library read TZ again.
    void use(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override
    {
        const char* previous = std::getenv("TZ");
        m_hadZone = previous != nullptr;
        if (m_hadZone) {
            // The value is copied because the pointer returned by getenv may no longer be valid
            // after a later setenv.
            m_previous = previous;
        }
    }
    void TearDown() override
    {
        if (m_hadZone) {
            setenv("TZ", m_previous.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_hadZone = false;
    std::string m_previous;
};

TEST_F(LocalZone, CurrentDateTimeIsLocalWithWeeksFromMonday)
{
    // A zone 5:45 ahead of UTC shows whether the local rules were applied.
    use("<+0545>-5:45");
    const STimeT before = static_cast<STimeT>(std::time(nullptr));
    const DateTime now;
    const STimeT after = static_cast<STimeT>(std::time(nullptr));
    ASSERT_GE(now.utcTimestamp(), before);
    ASSERT_LE(now.utcTimestamp(), after);

    // The expected local fields are worked out by hand: the instant plus 5:45 in seconds, split
    // into whole days and the second of the day.
    const STimeT local = now.utcTimestamp() + 5 * 3600 + 45 * 60;
    const STimeT days = local / 86400;
    const STimeT secondOfDay = local % 86400;
    EXPECT_EQ(now.hours(), secondOfDay / 3600);
    EXPECT_EQ(now.minutes(), secondOfDay / 60 % 60);
    EXPECT_EQ(now.seconds(), secondOfDay % 60);
    // 1 January 1970 was a Thursday: day 3 of a week that begins on Monday.
    EXPECT_EQ(now.weekDay(), static_cast<stl::SizeT>((days + 3) % 7));
    // The fixed-offset zone has no daylight-saving rule.
    EXPECT_FALSE(now.isDayLightSavingTime());

    // Rebuilding midnight of the same local date must give the same weekday and year day.
    const DateTime sameDay = DateTime::fromLocal(now.year(), now.month(), now.monthDay(), 0, 0);
    EXPECT_EQ(sameDay.weekDay(), now.weekDay());
    EXPECT_EQ(sameDay.yearDay(), now.yearDay());
}

TEST_F(LocalZone, FieldsGivenLocallyMapToTheirInstant)
{
    use("<+0545>-5:45");
    // 14:52 at +5:45 and 9:07 in UTC are the same instant, 1709629620 seconds.
    EXPECT_EQ(DateTime::fromLocal(2024, 3, 5, 14, 52).utcTimestamp(), 1709629620);
    use("UTC0");
    EXPECT_EQ(DateTime::fromLocal(2024, 3, 5, 9, 7).utcTimestamp(), 1709629620);
}

TEST(DateTimeZones, TableRunsFromMinusTwelveToPlusFourteenInOrder)
{
    // The offsets are in seconds. Index 0 is -12:00, 14 is UTC, 23 is +5:45 (20,700 s) and 37 is
    // +14:00, while index 38 and 0xFFFFFFFF both give 0.
    EXPECT_EQ(DateTime::utcTimeZoneToMs(0), -43200);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(3), -34200);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(14), 0);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(23), 20700);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(35), 45900);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(37), 50400);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(38), 0);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(0xFFFFFFFFu), 0);
    // Every entry below TIME_ZONE_COUNT must be larger than the one before it and a multiple of
    // 900 s.
    for (stl::UInt32T i = 1; i < DateTime::TIME_ZONE_COUNT; ++i) {
        EXPECT_LT(DateTime::utcTimeZoneToMs(i - 1), DateTime::utcTimeZoneToMs(i)) << i;
        EXPECT_EQ(DateTime::utcTimeZoneToMs(i) % 900, 0) << "whole quarter hours, index " << i;
    }
}

TEST(DateTimeZones, ShiftsTheInstantByTheZone)
{
    // 5 March 2024 09:07:00 UTC, a Tuesday.
    const Millis instant(1709629620000);
    struct Case {
        stl::UInt32T zone;
        STimeT hours;
        STimeT minutes;
        STimeT monthDay;
        stl::SizeT weekDay;
    };
    const Case cases[] = {
        {14, 9, 7, 5, 1},  // UTC
        {15, 10, 7, 5, 1}, // +1:00
        {23, 14, 52, 5, 1}, // +5:45
        {37, 23, 7, 5, 1}, // +14:00
        {0, 21, 7, 4, 0},  // -12:00, Monday
        {99, 9, 7, 5, 1},  // past the table: no shift
    };
    for (const Case& c : cases) {
        // A zoned DateTime shifts the instant by the zone's offset, and utcTimestamp() reports the
        // shifted seconds. Zone 0 moves 09:07 on Tuesday 5 March back 12 hours to 21:07 on Monday
        // 4 March. Zone 99 lies past the table and shifts nothing.
        const DateTime date(instant, c.zone);
        EXPECT_TRUE(date.valid()) << c.zone;
        EXPECT_EQ(date.hours(), c.hours) << c.zone;
        EXPECT_EQ(date.minutes(), c.minutes) << c.zone;
        EXPECT_EQ(date.monthDay(), c.monthDay) << c.zone;
        EXPECT_EQ(date.month(), 3) << c.zone;
        EXPECT_EQ(date.year(), 2024) << c.zone;
        EXPECT_EQ(date.weekDay(), c.weekDay) << c.zone;
        EXPECT_EQ(date.utcTimestamp(), 1709629620 + DateTime::utcTimeZoneToMs(c.zone)) << c.zone;
        EXPECT_EQ(date.timeZone(), c.zone);
        EXPECT_FALSE(date.isDayLightSavingTime());
    }
    // Instant zero in zone 14 gives an invalid DateTime. 50,400,000 ms (50,400 s) in zone 37 is
    // valid and is shifted by another 50,400 s to 100,800.
    EXPECT_FALSE(DateTime(Millis(0), 14).valid());
    EXPECT_TRUE(DateTime(Millis(50400000), 37).valid()) << "exactly the offset is allowed";
    EXPECT_EQ(DateTime(Millis(50400000), 37).utcTimestamp(), 100800);
}

TEST(DateTimeZonesDeathTest, InstantThatTheZoneWouldShiftBeforeTheEpochIsRefused)
{
    // Both instants are below the size of their zone's offset: 1 s against 12 hours in zone 0, and
    // just under 12 hours against 14 hours in zone 37. Constructing either one ends the process
    // with exit code 255.
    EXPECT_EXIT(DateTime(Millis(1000), 0), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(DateTime(Millis(43199999), 37), testing::ExitedWithCode(255), "");
}

TEST(Sun, MonthlyTimesForEveryDayOfTheMonth)
{
    // The tables give one sunrise and one sunset per month, in minutes after midnight, so 420 is
    // 7:00. Every day of a month gets the same value.
    const STimeT sunrise[12] = {420, 420, 330, 330, 300, 270, 270, 330, 360, 360, 420, 450};
    const STimeT sunset[12] = {960, 1020, 1050, 1170, 1200, 1230, 1230, 1200, 1140, 1080, 960, 960};
    for (STimeT month = 1; month <= 12; ++month) {
        for (STimeT day : {1, 15, 28, 31}) {
            const DateTime date = DateTime::fromLocal(2024, month, day, 12, 0);
            EXPECT_EQ(stl::time::Sun::sunrise(stl::CzechRepublic, date).value(), sunrise[month - 1]) << day << "." << month;
            EXPECT_EQ(stl::time::Sun::sunset(stl::Norway, date).value(), sunset[month - 1]) << day << "." << month;
        }
    }
    // Each table holds 12 rows of 31 days, 372 entries indexed (month - 1) * 31 + day - 1. So 31
    // June exists and repeats June's value, and entry 371 is 31 December.
    EXPECT_EQ(stl::time::Sun::sunriseTable.size(), 372u);
    EXPECT_EQ(stl::time::Sun::sunriseTable[(6 - 1) * 31 + 30], 270) << "31 June carries June's value";
    EXPECT_EQ(stl::time::Sun::sunsetTable[371], 960);
}

TEST(Sun, DaytimeRunsFromSunriseInclusiveToSunsetExclusive)
{
    struct Case {
        STimeT month;
        STimeT day;
        STimeT hours;
        STimeT minutes;
        bool daytime;
    };
    const Case cases[] = {
        {6, 15, 4, 29, false}, {6, 15, 4, 30, true},    {6, 15, 20, 29, true},
        {6, 15, 20, 30, false}, {12, 31, 7, 29, false}, {12, 31, 7, 30, true},
        {1, 1, 0, 0, false},   {1, 1, 15, 59, true},    {1, 1, 16, 0, false},
    };
    for (const Case& c : cases) {
        // With seconds at 59, the June sunrise of 270 minutes still makes 4:29 night and 4:30 day.
        // 20:30, the June sunset of 1230 minutes, is already night.
        const DateTime date = DateTime::fromLocal(2024, c.month, c.day, c.hours, c.minutes, 59);
        EXPECT_EQ(stl::time::Sun::daytime(stl::CzechRepublic, date), c.daytime) << date.text();
    }
}

TEST(SunDeathTest, DateOutsideTheTablesIsRefused)
{
    // Day 0, day 32, month 0 and month 13 are passed as given. Each resulting DateTime is invalid,
    // and each Sun function ends the process with code 255 for it.
    const DateTime dates[] = {
        DateTime::fromLocal(2024, 1, 0, 12, 0),
        DateTime::fromLocal(2024, 1, 32, 12, 0),
        DateTime::fromLocal(2024, 0, 1, 12, 0),
        DateTime::fromLocal(2024, 13, 1, 12, 0),
    };
    for (const DateTime& date : dates) {
        EXPECT_FALSE(date.valid());
        EXPECT_EXIT(stl::time::Sun::sunrise(stl::CzechRepublic, date), testing::ExitedWithCode(255), "");
        EXPECT_EXIT(stl::time::Sun::sunset(stl::CzechRepublic, date), testing::ExitedWithCode(255), "");
        EXPECT_EXIT(stl::time::Sun::daytime(stl::CzechRepublic, date), testing::ExitedWithCode(255), "");
    }
}

} // namespace

namespace {

TEST(DateTime, ADateBeyondTheClocksRangeIsNeverValidWithAWrongTimestamp)
{
    // On the board time_t is 32 bits and ends in January 2038.
    const DateTime late = DateTime::fromLocal(2040, 1, 1, 12, 0, 0);
    // With a 64-bit time_t the 2040 date is valid and its timestamp must be beyond the bound. With
    // a 32-bit time_t the date must be reported as invalid.
    if (sizeof(std::time_t) >= 8) {
        EXPECT_TRUE(late.valid());
        EXPECT_GT(late.utcTimestamp(), STimeT{2208988800} - 86400);
    } else {
        EXPECT_FALSE(late.valid());
    }
    // A 2037 date lies within the range of both clock widths, so it must be valid either way.
    const DateTime early = DateTime::fromLocal(2037, 6, 1, 12, 0, 0);
    EXPECT_TRUE(early.valid());
    EXPECT_GT(early.utcTimestamp(), STimeT{2127000000});
}

} // namespace
