#include "stl/time.h"

#include "stl/error.h"

#include <array>
#include <atomic>
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

namespace stl {
namespace time {

namespace {

std::atomic<UpTimeSource> g_upTimeSource{&systemUpTimeMs};

// time_t is only 32 bits wide on some 32-bit boards; an instant it cannot
// hold is refused instead of being wrapped into another date.
bool toTimeT(STimeT seconds, std::time_t& out)
{
    if (seconds < static_cast<STimeT>(std::numeric_limits<std::time_t>::min()) ||
        seconds > static_cast<STimeT>(std::numeric_limits<std::time_t>::max())) {
        return false;
    }
    out = static_cast<std::time_t>(seconds);
    return true;
}

// Floor division, so that instants before the epoch fall into the right second.
STimeT floorDiv(STimeT value, STimeT divisor)
{
    const STimeT q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

const STimeT kZoneOffsetSec[DateTime::TIME_ZONE_COUNT] = {
    -43200, -39600, -36000, -34200, -32400, -28800, -25200, -21600, -18000, -14400,
    -12600, -10800, -7200,  -3600,  0,      3600,   7200,   10800,  12600,  14400,
    16200,  18000,  19800,  20700,  21600,  23400,  25200,  28800,  31500,  32400,
    34200,  36000,  37800,  39600,  43200,  45900,  46800,  50400,
};
constexpr STimeT kZoneOffsetMinSec = -43200;
constexpr STimeT kZoneOffsetMaxSec = 50400;

// Days since 1 January 1970 of a date in the proleptic Gregorian calendar.
STimeT daysFromCivil(STimeT year, STimeT month, STimeT day)
{
    const STimeT y = year - (month <= 2 ? 1 : 0);
    const STimeT era = floorDiv(y, 400);
    const STimeT yearOfEra = y - era * 400;
    const STimeT dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const STimeT dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

STimeT systemUpTimeMs()
{
    struct timespec ts {};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return static_cast<STimeT>(ts.tv_sec) * 1000 + static_cast<STimeT>(ts.tv_nsec) / 1000000;
}

void setUpTimeSource(UpTimeSource source)
{
    g_upTimeSource.store(source != nullptr ? source : &systemUpTimeMs);
}

void resetUpTimeSource()
{
    g_upTimeSource.store(&systemUpTimeMs);
}

bool upTimeIsSystemClock()
{
    return g_upTimeSource.load() == &systemUpTimeMs;
}

Millis getUpTime()
{
    return Millis(g_upTimeSource.load()());
}

Millis getUTCTimestamp()
{
    return Millis(static_cast<STimeT>(std::time(nullptr)) * 1000);
}

DateTime::DateTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    // The re-entrant form: every thread builds one of these per log line.
    if (::localtime_r(&now, &fields) == nullptr) {
        return;
    }
    assign(fields);
    m_utcTimestamp = static_cast<STimeT>(now);
    m_valid = true;
}

DateTime::DateTime(const Millis& utcTimestamp, UInt32T timeZone) : m_timeZone(timeZone)
{
    const STimeT ms = utcTimestamp.value();
    const STimeT seconds = floorDiv(ms, 1000);
    m_utcTimestamp = seconds;
    const STimeT offset = utcTimeZoneToMs(timeZone);
    // The shifted instant must not fall before the epoch; compared in one
    // unit, seconds, as the conversion works on seconds.
    STL_ASSERT(ms == 0 || seconds >= (offset < 0 ? -offset : offset));
    if (ms == 0 || offset < kZoneOffsetMinSec || offset > kZoneOffsetMaxSec) {
        return;
    }
    m_valid = utcTimestampToTime(seconds + offset, *this);
}

DateTime DateTime::fromLocal(STimeT year, STimeT month, STimeT monthDay, STimeT hours, STimeT minutes,
                             STimeT seconds)
{
    DateTime result{Blank{}};
    result.m_year = year;
    result.m_month = month;
    result.m_monthDay = monthDay;
    result.m_hour = hours;
    result.m_min = minutes;
    result.m_sec = seconds;
    result.m_timeZone = 0;
    result.m_valid = month >= 1 && month <= 12 && monthDay >= 1 && monthDay <= 31 && hours >= 0 && hours <= 23 &&
                     minutes >= 0 && minutes <= 59 && seconds >= 0 && seconds <= 60;

    // The calendar alone gives weekday and day of year, whatever the zone
    // and whatever the width of time_t.
    const STimeT day = daysFromCivil(year, month, monthDay);
    // 1 January 1970 was a Thursday, day 3 of a week that begins on Monday.
    result.m_weekDay = static_cast<SizeT>(((day + 3) % 7 + 7) % 7);
    result.m_yearDay = day - daysFromCivil(year, 1, 1);

    std::tm local{};
    local.tm_year = static_cast<int>(year - 1900);
    local.tm_mon = static_cast<int>(month - 1);
    local.tm_mday = static_cast<int>(monthDay);
    local.tm_hour = static_cast<int>(hours);
    local.tm_min = static_cast<int>(minutes);
    local.tm_sec = static_cast<int>(seconds);
    local.tm_isdst = -1;
    // A 32-bit time_t (the board) cannot hold instants after January 2038:
    // mktime then fails, and such a date must not pass for a valid one.
    errno = 0;
    const std::time_t instant = std::mktime(&local);
    if (instant == static_cast<std::time_t>(-1) && errno == EOVERFLOW) {
        result.m_valid = false;
    }
    result.m_utcTimestamp = static_cast<STimeT>(instant);
    result.m_isdst = local.tm_isdst;
    return result;
}

STimeT DateTime::utcTimeZoneToMs(UInt32T timeZone)
{
    return timeZone < TIME_ZONE_COUNT ? kZoneOffsetSec[timeZone] : 0;
}

bool DateTime::utcTimestampToTime(STimeT timestamp, DateTime& destination)
{
    std::time_t instant{};
    std::tm fields{};
    if (!toTimeT(timestamp, instant) || ::gmtime_r(&instant, &fields) == nullptr) {
        return false;
    }
    destination.assign(fields);
    destination.m_utcTimestamp = timestamp;
    return true;
}

void DateTime::assign(const std::tm& fields)
{
    m_sec = fields.tm_sec;
    m_min = fields.tm_min;
    m_hour = fields.tm_hour;
    m_monthDay = fields.tm_mday;
    m_month = static_cast<STimeT>(fields.tm_mon) + 1;
    m_year = static_cast<STimeT>(fields.tm_year) + 1900;
    // The system counts from Sunday; the station's weeks begin on Monday.
    m_weekDay = static_cast<SizeT>((fields.tm_wday + 6) % 7);
    m_yearDay = fields.tm_yday;
    m_isdst = fields.tm_isdst;
}

SizeT DateTime::text(char* buffer, SizeT size) const
{
    char local[TEXT_CAPACITY];
    const int length = std::snprintf(local, sizeof local, "%" PRId64 ".%" PRId64 ". %" PRId64 " %" PRId64 ":%" PRId64,
                                     m_monthDay, m_month, m_year, m_hour, m_min);
    const SizeT total = length > 0 ? static_cast<SizeT>(length) : 0;
    if (buffer != nullptr && size > 0) {
        const SizeT copied = total < size ? total : size - 1;
        for (SizeT i = 0; i < copied; ++i) {
            buffer[i] = local[i];
        }
        buffer[copied] = '\0';
    }
    return total;
}

std::string DateTime::text() const
{
    char buffer[TEXT_CAPACITY];
    const SizeT length = text(buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(length));
}

namespace {

// Minutes after local midnight, one value per month; every day of a month
// (also the days it does not have) carries its month's value.
constexpr STimeT kSunriseByMonth[12] = {420, 420, 330, 330, 300, 270, 270, 330, 360, 360, 420, 450};
constexpr STimeT kSunsetByMonth[12] = {960, 1020, 1050, 1170, 1200, 1230, 1230, 1200, 1140, 1080, 960, 960};

constexpr std::array<STimeT, Sun::TABLE_SIZE> spreadOverDays(const STimeT (&byMonth)[12])
{
    std::array<STimeT, Sun::TABLE_SIZE> table{};
    for (SizeT i = 0; i < Sun::TABLE_SIZE; ++i) {
        table[i] = byMonth[i / 31];
    }
    return table;
}

SizeT dayIndex(const DateTime& date)
{
    STL_ASSERT(date.monthDay() > 0);
    STL_ASSERT(date.monthDay() < 32);
    STL_ASSERT(date.month() > 0);
    STL_ASSERT(date.month() < 13);
    return static_cast<SizeT>((date.month() - 1) * 31 + (date.monthDay() - 1));
}

} // namespace

const std::array<STimeT, Sun::TABLE_SIZE> Sun::sunriseTable = spreadOverDays(kSunriseByMonth);
const std::array<STimeT, Sun::TABLE_SIZE> Sun::sunsetTable = spreadOverDays(kSunsetByMonth);

Mins Sun::sunrise(CountryE, const DateTime& date)
{
    return Mins(sunriseTable[dayIndex(date)]);
}

Mins Sun::sunset(CountryE, const DateTime& date)
{
    return Mins(sunsetTable[dayIndex(date)]);
}

bool Sun::daytime(CountryE country, const DateTime& date)
{
    const Mins now(date.hours() * 60 + date.minutes());
    return sunrise(country, date) <= now && now < sunset(country, date);
}

} // namespace time
} // namespace stl
