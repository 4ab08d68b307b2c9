#ifndef VESK_TEST_RIGS_LOG_LINE_H
#define VESK_TEST_RIGS_LOG_LINE_H

#include <cstddef>
#include <string>

namespace rigs {

// The file-and-line prefix of a log line: "[<file> #<line>: <date>] ".
struct LogPrefix {
    std::string file;
    long line = 0;
    // "<day>.<month>. <year> <hour>:<minute>", as written.
    std::string date;
};

// Reads a prefix at pos: the date must have the log's shape, every number
// plain decimal without leading zeros. Returns the number of bytes it spans,
// 0 when there is no such prefix at pos.
std::size_t parseLogPrefix(const std::string& text, std::size_t pos, LogPrefix& prefix);

// The level marker as the log writes it: white "[", the level's colour code,
// its name, white "] ". `afterColour` is false only for the first marker of a
// logger on which no colour was selected before (no reset sequence first).
std::string logMarker(const char* name, int colourCode, bool afterColour = true);

} // namespace rigs

#endif
