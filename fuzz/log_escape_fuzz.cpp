// The log's escaping of paths (printable) and of bodies (printableLines)
// against a plain reading: what comes out is UTF-8 holding no character a
// terminal or a reader of lines acts on (a body's CR, LF and TAB aside); a
// path's form reads back to the very bytes that went in; text with nothing
// to escape comes out unchanged, a JSON document as the library writes it
// too; and the two forms differ only where a body keeps what a path escapes.
#include "stl/printable.h"

#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The code points of a text known to be UTF-8.
std::vector<char32_t> codePoints(const std::string& text)
{
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

bool actedOn(char32_t point)
{
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
           point == 0x200F || (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

bool lineBreakOrTab(char32_t point)
{
    return point == '\r' || point == '\n' || point == '\t';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A path's form read back: \\ a backslash, \xHH a byte; anything else after
// a backslash is no form the escaping writes.
bool readBack(const std::string& shown, std::string& text)
{
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text.push_back(shown[i]);
            continue;
        }
        if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            text.push_back('\\');
            ++i;
            continue;
        }
        if (i + 3 >= shown.size() || shown[i + 1] != 'x' || hexValue(shown[i + 2]) < 0 ||
            hexValue(shown[i + 3]) < 0) {
            return false;
        }
        text.push_back(static_cast<char>(hexValue(shown[i + 2]) * 16 + hexValue(shown[i + 3])));
        i += 3;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::text(data, size);
    const std::string path = stl::string::printable(text);
    const std::string body = stl::string::printableLines(text);
    FUZZ_CHECK(stl::string::printableLines(std::string(text)) == body);

    FUZZ_CHECK(fuzz::isUtf8(path));
    FUZZ_CHECK(fuzz::isUtf8(body));
    for (const char32_t point : codePoints(path)) {
        FUZZ_CHECK(!actedOn(point));
    }
    for (const char32_t point : codePoints(body)) {
        FUZZ_CHECK(!actedOn(point) || lineBreakOrTab(point));
    }

    std::string back;
    FUZZ_CHECK(readBack(path, back));
    FUZZ_CHECK(back == text);

    bool clean = fuzz::isUtf8(text);
    bool plain = true;
    if (clean) {
        for (const char32_t point : codePoints(text)) {
            clean = clean && (!actedOn(point) || lineBreakOrTab(point));
            plain = plain && !lineBreakOrTab(point) && point != '\\';
        }
    }
    if (clean) {
        FUZZ_CHECK(body == text);
        FUZZ_CHECK(!plain || path == text);
    }
    // Without a line break, a tab or a backslash a body reads as a path.
    if (text.find_first_of("\r\n\t\\") == std::string::npos) {
        FUZZ_CHECK(body == path);
    }

    // A document as the library writes it, the input as one of its texts.
    const nlohmann::json document = {{"name", text}, {"n", size}};
    const std::string written = document.dump(4, ' ', true, nlohmann::json::error_handler_t::replace);
    FUZZ_CHECK(stl::string::printableLines(written) == written);
    return 0;
}
