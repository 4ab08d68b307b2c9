#ifndef VESK_TEST_RIGS_LOG_LINES_H
#define VESK_TEST_RIGS_LOG_LINES_H

#include <optional>
#include <string>
#include <vector>

namespace rigs {

// Captured log output as lines: colour sequences removed, each "\r\n" line
// end cut off. A trailing piece without a line end is kept as the last line.
std::vector<std::string> plainLogLines(const std::string& captured);

// The one line that ends with `text`; the test fails (and "" is returned)
// when there is none or more than one.
std::string lineEndingWith(const std::vector<std::string>& lines, const std::string& text);

// What follows the "[<file> #<line>: <day>.<month>. <year> <hour>:<minute>] "
// prefix of a log line, or nothing when the line does not begin with such a
// prefix naming `file` (numbers in plain decimal, no leading zeros).
std::optional<std::string> afterPrefix(const std::string& line, const std::string& file);

} // namespace rigs

#endif
