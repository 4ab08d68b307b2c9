/*
 * Writes each byte of the id as two lowercase hex digits into a hyphenated 36-character template.
 */
#include "stl/uuid.h"

namespace uuids {

std::string to_string(const uuid& id)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "00000000-0000-0000-0000-000000000000";
    std::size_t pos = 0;
    for (const stl::UInt8T byte : id.bytes()) {
        // Positions 8, 13, 18 and 23 keep the template's hyphens.
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            ++pos;
        }
        text[pos++] = digits[byte >> 4];
        text[pos++] = digits[byte & 0x0F];
    }
    return text;
}

} // namespace uuids
