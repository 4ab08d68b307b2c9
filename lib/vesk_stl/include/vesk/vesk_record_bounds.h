#ifndef VESK_VESK_RECORD_BOUNDS_H
#define VESK_VESK_RECORD_BOUNDS_H

#include "stl/string.h"
#include "stl/types.h"

#include <filesystem>
#include <string>
#include <vector>

// The most the station keeps of what comes from outside, in one table, so
// that no input can make a record, a file or the memory grow without end.
// At the door (the local API, the cloud's commands and data document) an
// input beyond a bound is refused whole with its own invalid-parameter
// answer. At load a file is never refused for one entry: the entry beyond a
// bound is left out alone (leaveOut), the rest is in force, and the file as
// it was is kept beside it before it is rewritten. Every bound admits what
// the station's files and peers held before there were bounds.
namespace vesk {
namespace bounds {

enum class TextE : stl::UInt32T {
    CardUid = 0,
    CardName,
    Token,
    Address,
    ReaderSerialPath,
    SerialNumber,
    LogDirectory,
    _Count
};

struct TextBound {
    TextE text;
    // How a refusal names it: "a <name> is ..." ("an" before a vowel).
    const char* name;
    // Bytes.
    stl::SizeT lengthMax;
};

// Why each bound is what it is: the notes of the change that set them.
inline constexpr TextBound TEXT_BOUNDS[] = {
    // As a reader hands one over: 1 to 64 printable ASCII characters.
    {TextE::CardUid, "card identifier", 64},
    // A label shown in an app. Earlier builds kept names of any length; 255
    // bytes hold 63 characters of any script, 127 Cyrillic or Greek ones.
    {TextE::CardName, "card name", 255},
    // Names a charging session: a 36-character UUID, room for other schemes.
    {TextE::Token, "token", 64},
    // A meter's and the cloud server's address as configured: a dotted IPv4
    // address or a host name, which is at most 253 bytes in the DNS. Whether
    // it names a host the device can reach is its user's business, not a
    // reason to refuse it.
    {TextE::Address, "address", 253},
    // A card reader's device path, "/dev/serial/by-id/..." names included.
    {TextE::ReaderSerialPath, "serial device path", 128},
    // The station's serial number; it names the client certificate's files.
    {TextE::SerialNumber, "serial number", 64},
    // The directory of the log files the cloud may list.
    {TextE::LogDirectory, "log directory", 1024},
};
static_assert(sizeof(TEXT_BOUNDS) / sizeof(TEXT_BOUNDS[0]) == static_cast<stl::SizeT>(TextE::_Count),
              "one bound per text");

// Weekdays of one charging timer. The values are kept as given (a day that
// is no weekday, Monday 0 to Sunday 6, never matches; one given twice
// matches once): only the length of the list is bound, at a week's seven
// days, all a list needs to name every day.
inline constexpr stl::SizeT WEEKDAY_COUNT_MAX = 7;
// Cards of the store, whatever path brings them.
inline constexpr stl::SizeT CARD_COUNT_MAX = 100;
// Charging timers of the station, each a weekly window the worker checks.
inline constexpr stl::SizeT TIMER_COUNT_MAX = 32;
// Configured energy meters: one for each of the eight charging points the
// station can hold and for the supply, with room to spare; each network
// meter runs a worker thread of its own.
inline constexpr stl::SizeT METER_COUNT_MAX = 16;

const TextBound& bound(TextE text);
// Within the length. At the door a card identifier must also be what a
// reader can hand over: printable ASCII and not empty (fitsAtLoad keeps one
// from a file whatever its characters, within the length).
bool fits(TextE text, const stl::String& value);
bool fitsAtLoad(TextE text, const stl::String& value);
bool weekdaysFit(const std::vector<stl::UInt32T>& days);

// The sentence that says what a bound admits, as a refusal or a warning
// gives it: "a card name is at most 255 bytes long".
std::string describe(TextE text);
std::string describeWeekdays();
// "the store keeps at most 100 cards"
std::string describeCount(stl::SizeT most, const char* what, const char* where);

// Entries of a file by their places in its list, counted from 1, as a
// warning names them: "timer 33", or "timers 33 to 40".
std::string entriesFrom(const char* what, stl::SizeT first, stl::SizeT last);

// The same, for the readers that answer through exceptions:
// std::invalid_argument with the sentence.
void requireFits(TextE text, const stl::String& value);
void requireWeekdays(const std::vector<stl::UInt32T>& days);
// For a list being read one element at a time: refused once it holds more
// weekdays than the bound.
void requireWeekdayCount(stl::SizeT count);

// At load: an entry of `file` (say "card 3" or "timer 12") that cannot be
// kept whole is left out alone. Logs one Warning naming the file, the entry
// and the bound, and marks the copy of the file just loaded so that its
// first save keeps it beside it before replacing it ("<file>.invalid", or
// the next numbered copy after those kept before), naming that copy in a
// Warning: nothing of it is lost.
void leaveOut(const std::filesystem::path& file, const std::string& entry, const std::string& bound);

} // namespace bounds
} // namespace vesk

#endif
