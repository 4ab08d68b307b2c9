#include "http/vesk_http_mask.h"

#include "stl/convert.h"

#include <cstring>

namespace vesk {
namespace http {

namespace {

const char MASK[] = "******";
const char* const SECRET_NAMES[] = {"pair_code", "pairing_code"};

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string::size_type skipBlanks(const std::string& text, std::string::size_type at)
{
    while (at < text.size() && blank(text[at])) {
        ++at;
    }
    return at;
}

// The end of the string that opens at `at` (just past its closing quote, or
// the end of a cut-off text). With `decoded`, its content with the escapes
// taken as JSON reads them, as far as a secret's name can be spelled: a
// character outside ASCII becomes a byte that no name holds.
std::string::size_type stringEnd(const std::string& text, std::string::size_type at, std::string* decoded)
{
    std::string::size_type pos = at + 1;
    while (pos < text.size() && text[pos] != '"') {
        if (text[pos] != '\\') {
            if (decoded != nullptr) {
                decoded->push_back(text[pos]);
            }
            ++pos;
            continue;
        }
        if (pos + 1 >= text.size()) {
            return text.size();
        }
        const char escaped = text[pos + 1];
        if (escaped == 'u') {
            int code = 0;
            std::string::size_type digits = 0;
            while (digits < 4 && pos + 2 + digits < text.size() && stl::string::hexDigitValue(text[pos + 2 + digits]) >= 0) {
                code = code * 16 + stl::string::hexDigitValue(text[pos + 2 + digits]);
                ++digits;
            }
            if (decoded != nullptr) {
                decoded->push_back(digits == 4 && code < 0x80 ? static_cast<char>(code) : '\x01');
            }
            pos += 2 + digits;
            continue;
        }
        if (decoded != nullptr) {
            // "\r" is a carriage return, not an "r": "pai\r_code" names no
            // secret.
            const char* const from = "\"\\/bfnrt";
            const char* const to = "\"\\/\b\f\n\r\t";
            const char* const found = std::strchr(from, escaped);
            decoded->push_back(escaped != '\0' && found != nullptr ? to[found - from] : '\x01');
        }
        pos += 2;
    }
    return pos < text.size() ? pos + 1 : text.size();
}

// The end of the value that starts at `at`: a string, a whole object or
// array (brackets inside strings do not count), or anything else up to the
// next ',', '}', ']' or line end.
std::string::size_type valueEnd(const std::string& text, std::string::size_type at)
{
    if (at >= text.size()) {
        return at;
    }
    if (text[at] == '"') {
        return stringEnd(text, at, nullptr);
    }
    if (text[at] == '{' || text[at] == '[') {
        std::string::size_type depth = 0;
        std::string::size_type pos = at;
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '"') {
                pos = stringEnd(text, pos, nullptr);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return pos + 1;
            }
            ++pos;
        }
        return text.size();
    }
    std::string::size_type pos = at;
    while (pos < text.size() && std::strchr(",}]\r\n", text[pos]) == nullptr) {
        ++pos;
    }
    return pos;
}

bool secretName(const std::string& name)
{
    for (const char* secret : SECRET_NAMES) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string maskPairingCode(const std::string& text)
{
    std::string out;
    std::string::size_type done = 0;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '"') {
            ++pos;
            continue;
        }
        std::string name;
        const std::string::size_type end = stringEnd(text, pos, &name);
        const std::string::size_type colon = skipBlanks(text, end);
        if (colon >= text.size() || text[colon] != ':' || !secretName(name)) {
            // A value's text, or a member of no concern: its content is
            // never read as names.
            pos = end;
            continue;
        }
        const std::string::size_type value = skipBlanks(text, colon + 1);
        out.append(text, done, value - done).append("\"").append(MASK).append("\"");
        done = valueEnd(text, value);
        pos = done;
    }
    out.append(text, done, std::string::npos);
    return out;
}

} // namespace http
} // namespace vesk
