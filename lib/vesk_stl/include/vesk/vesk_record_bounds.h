#ifndef VESK_VESK_RECORD_BOUNDS_H
#define VESK_VESK_RECORD_BOUNDS_H

#include "stl/string.h"
#include "stl/types.h"

#include <vector>

// The most the station keeps of what comes from outside, in one table.
// Every path that stores one of these (the local API, the cloud's commands
// and data document, the files at load) checks it here and refuses the whole
// input beyond a bound with its own invalid-parameter answer, so that no
// input can make a record, a file or the memory grow without end.
namespace vesk {
namespace bounds {

enum class TextE : stl::UInt32T {
    CardUid = 0,
    CardName,
    Token,
    IPv4Address,
    ReaderSerialPath,
    SerialNumber,
    LogDirectory,
    _Count
};

struct TextBound {
    TextE text;
    // How a refusal names it.
    const char* name;
    // Bytes.
    stl::SizeT lengthMax;
};

// Why each bound is what it is: the notes of the change that set them.
inline constexpr TextBound TEXT_BOUNDS[] = {
    // As a reader hands one over: 1 to 64 printable ASCII characters.
    {TextE::CardUid, "card identifier", 64},
    // A label shown in an app; 64 bytes hold 16 characters of any script.
    {TextE::CardName, "card name", 64},
    // Names a charging session: a 36-character UUID, room for other schemes.
    {TextE::Token, "token", 64},
    // A meter's and the cloud server's address: dotted IPv4, "255.255.255.255".
    {TextE::IPv4Address, "address", 15},
    // A card reader's device path, "/dev/serial/by-id/..." names included.
    {TextE::ReaderSerialPath, "serial device path", 128},
    // The station's serial number; it names the client certificate's files.
    {TextE::SerialNumber, "serial number", 64},
    // The directory of the log files the cloud may list.
    {TextE::LogDirectory, "log directory", 1024},
};
static_assert(sizeof(TEXT_BOUNDS) / sizeof(TEXT_BOUNDS[0]) == static_cast<stl::SizeT>(TextE::_Count),
              "one bound per text");

// Weekdays of a charging timer: Monday 0 to Sunday 6, each at most once.
inline constexpr stl::UInt32T WEEKDAY_LAST = 6;
inline constexpr stl::SizeT WEEKDAY_COUNT_MAX = WEEKDAY_LAST + 1;
// Cards of the store, whatever path brings them.
inline constexpr stl::SizeT CARD_COUNT_MAX = 100;

const TextBound& bound(TextE text);
// Within the length; a card identifier must also be printable ASCII and
// not empty.
bool fits(TextE text, const stl::String& value);
bool weekdaysFit(const std::vector<stl::UInt32T>& days);

// The same, for the readers that answer through exceptions:
// std::invalid_argument naming what does not fit.
void requireFits(TextE text, const stl::String& value);
void requireWeekdays(const std::vector<stl::UInt32T>& days);
// For a list being read one element at a time: refused once it holds more
// weekdays than there are.
void requireWeekdayCount(stl::SizeT count);

} // namespace bounds
} // namespace vesk

#endif
