#include "rigs/log_lines.h"

#include <gtest/gtest.h>

#include <regex>

namespace rigs {

std::vector<std::string> plainLogLines(const std::string& captured)
{
    static const std::regex colour("\x1b\\[[0-9;]*m");
    const std::string plain = std::regex_replace(captured, colour, "");
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = plain.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(plain.substr(start, end - start));
        start = end + 2;
    }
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
    EXPECT_EQ(count, 1) << "lines ending with \"" << text << "\"";
    return count == 1 ? found : std::string();
}

std::string prefixPattern(const std::string& file)
{
    std::string escaped;
    for (char c : file) {
        if (c == '.') {
            escaped += '\\';
        }
        escaped += c;
    }
    return "\\[" + escaped + " #[0-9]+: [0-9]{1,2}\\.[0-9]{1,2}\\. [0-9]+ [0-9]{1,2}:[0-9]{1,2}\\] ";
}

} // namespace rigs
