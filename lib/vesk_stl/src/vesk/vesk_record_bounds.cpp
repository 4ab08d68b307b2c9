#include "vesk/vesk_record_bounds.h"

#include "drivers/rfid/rfid_base.h"

#include <stdexcept>
#include <string>

namespace vesk {
namespace bounds {

static_assert(TEXT_BOUNDS[static_cast<stl::SizeT>(TextE::CardUid)].lengthMax
                  == stl::driver::rfid::RFID_UID_MAX_LENGTH,
              "the store keeps what a reader hands over");

const TextBound& bound(TextE text)
{
    return TEXT_BOUNDS[static_cast<stl::SizeT>(text)];
}

bool fits(TextE text, const stl::String& value)
{
    if (text == TextE::CardUid) {
        return stl::driver::rfid::cardUIDUsable(value);
    }
    return value.size() <= bound(text).lengthMax;
}

bool weekdaysFit(const std::vector<stl::UInt32T>& days)
{
    bool seen[WEEKDAY_COUNT_MAX] = {};
    for (const stl::UInt32T day : days) {
        if (day > WEEKDAY_LAST || seen[day]) {
            return false;
        }
        seen[day] = true;
    }
    return true;
}

void requireFits(TextE text, const stl::String& value)
{
    if (fits(text, value)) {
        return;
    }
    const TextBound& b = bound(text);
    if (text == TextE::CardUid) {
        throw std::invalid_argument(std::string("a ") + b.name + " is 1 to " + std::to_string(b.lengthMax)
                                    + " printable ASCII characters");
    }
    throw std::invalid_argument(std::string("a ") + b.name + " is at most " + std::to_string(b.lengthMax)
                                + " bytes long");
}

void requireWeekdays(const std::vector<stl::UInt32T>& days)
{
    if (!weekdaysFit(days)) {
        throw std::invalid_argument("weekdays are 0 to 6, each at most once");
    }
}

void requireWeekdayCount(stl::SizeT count)
{
    if (count > WEEKDAY_COUNT_MAX) {
        throw std::invalid_argument("weekdays are 0 to 6, each at most once");
    }
}

} // namespace bounds
} // namespace vesk
