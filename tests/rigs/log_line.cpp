/*
 * Parses the bracketed file, line and date prefix of log lines with two small cursor helpers, and
 * rebuilds the coloured level marker the log prints. literal moves pos only on a match.
 * parseLogPrefix writes prefix only after the whole prefix has matched, so a failed parse leaves
 * it untouched.
 */
#include "rigs/log_line.h"

namespace rigs {

namespace {

bool literal(const std::string& text, std::size_t& pos, const char* expected)
{
    const std::string what(expected);
    // A literal longer than what remains compares unequal and simply fails.
    if (text.compare(pos, what.size(), what) != 0) {
        return false;
    }
    pos += what.size();
    return true;
}

bool number(const std::string& text, std::size_t& pos, long* value = nullptr)
{
    const std::size_t start = pos;
    long parsed = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        parsed = parsed * 10 + (text[pos] - '0');
        ++pos;
    }
    const std::size_t digits = pos - start;
    // An empty run fails, and so does a leading zero: "7", "10" and "0" pass, but "07" fails.
    if (digits == 0 || (digits > 1 && text[start] == '0')) {
        return false;
    }
    if (value != nullptr) {
        *value = parsed;
    }
    return true;
}

} // namespace

std::size_t parseLogPrefix(const std::string& text, std::size_t pos, LogPrefix& prefix)
{
    const std::size_t start = pos;
    if (!literal(text, pos, "[")) {
        return 0;
    }
    // The file name runs up to the first " #" and must not be empty.
    const std::size_t fileEnd = text.find(" #", pos);
    if (fileEnd == std::string::npos || fileEnd == pos) {
        return 0;
    }
    LogPrefix parsed;
    parsed.file = text.substr(pos, fileEnd - pos);
    pos = fileEnd + 2;
    if (!number(text, pos, &parsed.line) || !literal(text, pos, ": ")) {
        return 0;
    }
    const std::size_t dateStart = pos;
    // Every date number goes through the same check, so a zero-padded field such as minute 05
    // makes the whole prefix fail.
    if (!number(text, pos) || !literal(text, pos, ".") || !number(text, pos) || !literal(text, pos, ". ") ||
        !number(text, pos) || !literal(text, pos, " ") || !number(text, pos) || !literal(text, pos, ":") ||
        !number(text, pos)) {
        return 0;
    }
    parsed.date = text.substr(dateStart, pos - dateStart);
    if (!literal(text, pos, "] ")) {
        return 0;
    }
    prefix = parsed;
    // The length is measured from the starting pos. With pos 0 it is the offset where the message
    // begins.
    return pos - start;
}

std::string logMarker(const char* name, int colourCode, bool afterColour)
{
    const std::string reset = "\033[0m";
    const std::string white = "\033[37m";
    // For code 32 and "INFO" without afterColour this gives
    // "\033[37m[\033[0m\033[32mINFO\033[0m\033[37m] ".
    return (afterColour ? reset : "") + white + "[" + reset + "\033[" + std::to_string(colourCode) + "m" + name +
           reset + white + "] ";
}

} // namespace rigs
