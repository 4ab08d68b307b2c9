/*
 * Turns captured standard output into plain log lines and searches them. Colour escapes are
 * stripped first, the text is then split on CR LF, and the search helpers work on those lines.
 * afterPrefix reuses parseLogPrefix to cut off the file-and-line prefix.
 */
#include "rigs/log_lines.h"

#include "rigs/log_line.h"

#include <gtest/gtest.h>

namespace rigs {

namespace {

std::string withoutColours(const std::string& text)
{
    std::string plain;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        // An ESC followed by "[" is dropped up to and including the next "m". An ESC sequence with
        // no later "m" is kept as text.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            const std::string::size_type end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

} // namespace

std::vector<std::string> plainLogLines(const std::string& captured)
{
    const std::string plain = withoutColours(captured);
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        // Only "\r\n" ends a line; a bare "\n" stays inside the line.
        const std::string::size_type end = plain.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(plain.substr(start, end - start));
        start = end + 2;
    }
    // An empty tail is not added, so text ending in "\r\n" gets no empty last line, and an empty
    // capture gives no lines.
    if (start < plain.size()) {
        lines.push_back(plain.substr(start));
    }
    return lines;
}

std::string lineEndingWith(const std::vector<std::string>& lines, const std::string& text)
{
    std::string found;
    int count = 0;
    for (const std::string& line : lines) {
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
            found = line;
            ++count;
        }
    }
    // All matches are counted before deciding, so two lines ending with the text give "" and a
    // failure rather than the first match.
    EXPECT_EQ(count, 1) << "lines ending with \"" << text << "\"";
    return count == 1 ? found : std::string();
}

std::optional<std::string> afterPrefix(const std::string& line, const std::string& file)
{
    LogPrefix prefix;
    const std::size_t length = parseLogPrefix(line, 0, prefix);
    // The prefix must begin at position 0. A valid prefix naming a different file also gives
    // nullopt.
    if (length == 0 || prefix.file != file) {
        return std::nullopt;
    }
    return line.substr(length);
}

} // namespace rigs
