#ifndef STL_TIME_H
#define STL_TIME_H

#include "stl/types.h"

#include <array>
#include <ctime>
#include <string>
#include <type_traits>

namespace stl {

// The tables of Sun do not depend on the country; callers name it anyway.
enum CountryE : UInt32T {
    CzechRepublic = 0,
    Slovakia = 1,
    Germany = 2,
    Norway = 3,
};

namespace time {

namespace detail {
// Time arithmetic wraps in two's complement instead of being undefined.
constexpr STimeT wrapAdd(STimeT a, STimeT b)
{
    return static_cast<STimeT>(static_cast<UInt64T>(a) + static_cast<UInt64T>(b));
}
constexpr STimeT wrapSub(STimeT a, STimeT b)
{
    return static_cast<STimeT>(static_cast<UInt64T>(a) - static_cast<UInt64T>(b));
}
constexpr STimeT wrapMul(STimeT a, STimeT b)
{
    return static_cast<STimeT>(static_cast<UInt64T>(a) * static_cast<UInt64T>(b));
}
} // namespace detail

// A signed count of nanoseconds; negative for a difference.
class TimeValue {
public:
    constexpr TimeValue() = default;
    // Explicit so that a bare number never turns into nanoseconds by accident.
    constexpr explicit TimeValue(STimeT nanoseconds) : m_timeValue(nanoseconds) {}

    constexpr STimeT baseValue() const { return m_timeValue; }

    friend constexpr TimeValue operator+(const TimeValue& a, const TimeValue& b)
    {
        return TimeValue(detail::wrapAdd(a.m_timeValue, b.m_timeValue));
    }
    friend constexpr TimeValue operator-(const TimeValue& a, const TimeValue& b)
    {
        return TimeValue(detail::wrapSub(a.m_timeValue, b.m_timeValue));
    }

    // Any two views compare by their nanosecond counts.
    friend constexpr bool operator==(const TimeValue& a, const TimeValue& b) { return a.m_timeValue == b.m_timeValue; }
    friend constexpr bool operator!=(const TimeValue& a, const TimeValue& b) { return a.m_timeValue != b.m_timeValue; }
    friend constexpr bool operator<(const TimeValue& a, const TimeValue& b) { return a.m_timeValue < b.m_timeValue; }
    friend constexpr bool operator>(const TimeValue& a, const TimeValue& b) { return a.m_timeValue > b.m_timeValue; }
    friend constexpr bool operator<=(const TimeValue& a, const TimeValue& b) { return a.m_timeValue <= b.m_timeValue; }
    friend constexpr bool operator>=(const TimeValue& a, const TimeValue& b) { return a.m_timeValue >= b.m_timeValue; }

private:
    STimeT m_timeValue = 0;
};

// The same nanosecond count seen in another unit: converting between views
// never changes the count, only construction from units and value() scale.
template <STimeT Multiplier, const char* Suffix>
class UnitView : public TimeValue {
public:
    static constexpr STimeT MULTIPLIER = Multiplier;
    // Follows value() in the text of a view: 1500 " ms".
    static constexpr const char* SUFFIX = Suffix;

    constexpr UnitView() = default;
    constexpr explicit UnitView(STimeT units) : TimeValue(detail::wrapMul(units, MULTIPLIER)) {}
    constexpr UnitView(const TimeValue& other) : TimeValue(other) {}

    // Truncated toward zero: -1,500,000 ns read in milliseconds is -1.
    constexpr STimeT value() const { return baseValue() / MULTIPLIER; }

    // Templates so that only two values of this very view match; a sum of
    // mixed views is the plain TimeValue sum instead of an ambiguous call.
    template <class V, std::enable_if_t<std::is_same<V, UnitView>::value, int> = 0>
    friend constexpr UnitView operator+(const V& a, const V& b)
    {
        return UnitView(static_cast<const TimeValue&>(a) + static_cast<const TimeValue&>(b));
    }
    template <class V, std::enable_if_t<std::is_same<V, UnitView>::value, int> = 0>
    friend constexpr UnitView operator-(const V& a, const V& b)
    {
        return UnitView(static_cast<const TimeValue&>(a) - static_cast<const TimeValue&>(b));
    }
};

namespace detail {
inline constexpr char kNanosSuffix[] = " ns";
inline constexpr char kMicrosSuffix[] = " us";
inline constexpr char kMillisSuffix[] = " ms";
inline constexpr char kSecSuffix[] = " s";
inline constexpr char kMinsSuffix[] = " m";
inline constexpr char kHoursSuffix[] = " h";
} // namespace detail

using Nanos = UnitView<1, detail::kNanosSuffix>;
using Micros = UnitView<1000, detail::kMicrosSuffix>;
using Millis = UnitView<1000000, detail::kMillisSuffix>;
using Sec = UnitView<1000000000, detail::kSecSuffix>;
using Mins = UnitView<60000000000, detail::kMinsSuffix>;
using Hours = UnitView<3600000000000, detail::kHoursSuffix>;

// The monotonic clock (time since boot, never set back) in whole
// milliseconds. Every time-out and countdown reads it, through the source
// below, so that tests can drive time by hand.
Millis getUpTime();

// The wall clock in milliseconds since the Unix epoch, whole seconds only.
Millis getUTCTimestamp();

// The seam behind getUpTime(): a function giving the uptime in milliseconds.
// Safe to swap while other threads read the clock; a source must itself be
// safe to call from any thread.
using UpTimeSource = STimeT (*)();
void setUpTimeSource(UpTimeSource source); // null restores the system clock
void resetUpTimeSource();
// True while getUpTime() reads the system clock: only then does a span of
// uptime take the same span of real time to pass, so that a thread may sleep
// through it instead of looking at the clock step by step.
bool upTimeIsSystemClock();
STimeT systemUpTimeMs();

// A broken-down local date and time.
class DateTime {
public:
    // Enough for the text of any date this type can hold, with its NUL.
    static constexpr SizeT TEXT_CAPACITY = 112;
    static constexpr UInt32T TIME_ZONE_COUNT = 38;

    // The current local date and time.
    DateTime();

    // An instant shifted by the zone at index timeZone (UTC is 14) and broken
    // down without the local rules. Marked invalid for the timestamp 0.
    DateTime(const Millis& utcTimestamp, UInt32T timeZone);

    // A local date and time given by its fields (month 1 to 12, the full
    // year); the fields are kept as given, the weekday and day of year follow
    // from the calendar and the instant from the local zone rules.
    static DateTime fromLocal(STimeT year, STimeT month, STimeT monthDay, STimeT hours, STimeT minutes,
                              STimeT seconds = 0);

    DateTime(const DateTime&) = default;
    DateTime(DateTime&&) = default;
    DateTime& operator=(const DateTime&) = default;
    DateTime& operator=(DateTime&&) = default;

    // Offset of the zone at index timeZone in seconds (the name is
    // historical); 0 past the end of the table.
    static STimeT utcTimeZoneToMs(UInt32T timeZone);

    // Seconds since the Unix epoch.
    STimeT utcTimestamp() const { return m_utcTimestamp; }
    STimeT seconds() const { return m_sec; }
    STimeT minutes() const { return m_min; }
    STimeT hours() const { return m_hour; }
    STimeT monthDay() const { return m_monthDay; }
    STimeT month() const { return m_month; }
    STimeT year() const { return m_year; }
    // Monday 0 to Sunday 6.
    SizeT weekDay() const { return m_weekDay; }
    STimeT yearDay() const { return m_yearDay; }
    bool isDayLightSavingTime() const { return m_isdst > 0; }
    bool valid() const { return m_valid; }
    UInt32T timeZone() const { return m_timeZone; }

    // The text that opens every log line: day "." month ". " year " " hour
    // ":" minute, no leading zeros, no seconds ("5.3. 2024 9:7"). Writes at
    // most size bytes including the terminating NUL and returns the length of
    // the whole text, as snprintf does; allocates nothing.
    SizeT text(char* buffer, SizeT size) const;
    std::string text() const;

private:
    struct Blank {
    };
    // Fields only; reads no clock.
    explicit DateTime(Blank) {}

    static bool utcTimestampToTime(STimeT timestamp, DateTime& destination);
    void assign(const std::tm& fields);

    STimeT m_utcTimestamp = 0;
    UInt32T m_timeZone = 0;
    STimeT m_sec = 0;
    STimeT m_min = 0;
    STimeT m_hour = 0;
    STimeT m_monthDay = 1;
    STimeT m_month = 1;
    STimeT m_year = 1970;
    SizeT m_weekDay = 0;
    STimeT m_yearDay = 0;
    STimeT m_isdst = 0;
    bool m_valid = false;
};

// Fixed monthly sunrise and sunset times, in minutes after local midnight.
class Sun {
public:
    Sun() = delete;

    static constexpr SizeT TABLE_SIZE = 12 * 31;
    // Indexed by (month - 1) * 31 + (day - 1).
    static const std::array<STimeT, TABLE_SIZE> sunriseTable;
    static const std::array<STimeT, TABLE_SIZE> sunsetTable;

    // The date's day must be 1 to 31 and its month 1 to 12 (assertion).
    static Mins sunrise(CountryE country, const DateTime& date);
    static Mins sunset(CountryE country, const DateTime& date);
    // From the sunrise minute inclusive to the sunset minute exclusive.
    static bool daytime(CountryE country, const DateTime& date);
};

} // namespace time
} // namespace stl

#endif
