#include "http/vesk_http_mask.h"

#include <cstring>

namespace vesk {
namespace http {

namespace {

const char KEY[] = "\"pairing_code\"";
const char MASK[] = "******";

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string maskPairingCode(const std::string& text)
{
    const std::string::size_type keyLength = std::strlen(KEY);
    std::string out;
    std::string::size_type done = 0;
    std::string::size_type at = text.find(KEY);
    while (at != std::string::npos) {
        std::string::size_type pos = at + keyLength;
        while (pos < text.size() && blank(text[pos])) {
            ++pos;
        }
        if (pos >= text.size() || text[pos] != ':') {
            at = text.find(KEY, at + 1);
            continue;
        }
        ++pos;
        while (pos < text.size() && blank(text[pos])) {
            ++pos;
        }
        out.append(text, done, pos - done);
        std::string::size_type end = pos;
        if (pos < text.size() && text[pos] == '"') {
            end = pos + 1;
            while (end < text.size() && text[end] != '"') {
                end += text[end] == '\\' ? 2 : 1;
            }
            end = end < text.size() ? end + 1 : text.size();
            out.append("\"").append(MASK).append("\"");
        } else {
            while (end < text.size() && std::strchr(",}]\r\n", text[end]) == nullptr) {
                ++end;
            }
            out.append(MASK);
        }
        done = end;
        at = text.find(KEY, end);
    }
    out.append(text, done, std::string::npos);
    return out;
}

} // namespace http
} // namespace vesk
