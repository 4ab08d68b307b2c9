/*
 * Checks configuration values against the limits in TEXT_BOUNDS and WEEKDAY_COUNT_MAX, and words
 * those limits as messages. fits and weekdaysFit only answer yes or no. The require functions
 * throw std::invalid_argument carrying the matching description. leaveOut logs an entry dropped
 * while loading and marks the file invalid.
 */
#include "vesk/vesk_record_bounds.h"

#include "drivers/rfid/rfid_base.h"
#include "log/log.h"
#include "parsers/json.h"

#include <stdexcept>
#include <string>

namespace vesk {
namespace bounds {

static_assert(TEXT_BOUNDS[static_cast<stl::SizeT>(TextE::CardUid)].lengthMax
                  == stl::driver::rfid::RFID_UID_MAX_LENGTH,
              "the store keeps what a reader hands over");

const TextBound& bound(TextE text)
{
    // Indexed by the enum value, so TEXT_BOUNDS needs one entry for each TextE, in enum order.
    return TEXT_BOUNDS[static_cast<stl::SizeT>(text)];
}

bool fits(TextE text, const stl::String& value)
{
    // Card UIDs must pass cardUIDUsable; every other text only has its length checked.
    if (text == TextE::CardUid) {
        return stl::driver::rfid::cardUIDUsable(value);
    }
    return fitsAtLoad(text, value);
}

bool fitsAtLoad(TextE text, const stl::String& value)
{
    // Length only, counted in bytes by size(), so even a card UID loaded from a file is checked
    // just for length.
    return value.size() <= bound(text).lengthMax;
}

bool weekdaysFit(const std::vector<stl::UInt32T>& days)
{
    return days.size() <= WEEKDAY_COUNT_MAX;
}

namespace {

std::string withArticle(const char* name)
{
    // Only lowercase vowels take "an": "identifier" gives "an identifier" and "name" gives "a
    // name".
    const bool vowel = std::string("aeiou").find(name[0]) != std::string::npos;
    return std::string(vowel ? "an " : "a ") + name;
}

} // namespace

std::string describe(TextE text)
{
    const TextBound& b = bound(text);
    if (text == TextE::CardUid) {
        return withArticle(b.name) + " is 1 to " + std::to_string(b.lengthMax) + " printable ASCII characters";
    }
    return withArticle(b.name) + " is at most " + std::to_string(b.lengthMax) + " bytes long";
}

std::string describeWeekdays()
{
    return "a timer names at most " + std::to_string(WEEKDAY_COUNT_MAX) + " weekdays";
}

std::string describeCount(stl::SizeT most, const char* what, const char* where)
{
    return std::string(where) + " keeps at most " + std::to_string(most) + " " + what;
}

// One entry gives "row 3"; a range gives "rows 2 to 5", made by adding "s" to what.
std::string entriesFrom(const char* what, stl::SizeT first, stl::SizeT last)
{
    if (first >= last) {
        return std::string(what) + " " + std::to_string(first);
    }
    return std::string(what) + "s " + std::to_string(first) + " to " + std::to_string(last);
}

void requireFits(TextE text, const stl::String& value)
{
    if (!fits(text, value)) {
        throw std::invalid_argument(describe(text));
    }
}

void requireWeekdays(const std::vector<stl::UInt32T>& days)
{
    if (!weekdaysFit(days)) {
        throw std::invalid_argument(describeWeekdays());
    }
}

void requireWeekdayCount(stl::SizeT count)
{
    if (count > WEEKDAY_COUNT_MAX) {
        throw std::invalid_argument(describeWeekdays());
    }
}

void leaveOut(const std::filesystem::path& file, const std::string& entry, const std::string& bound)
{
    LOG_AT(Warning) << "Config \"" << file.string() << "\": " << entry << " left out, " << bound << stl::endl;
    stl::parser::JSON_markInvalid(file);
}

} // namespace bounds
} // namespace vesk
