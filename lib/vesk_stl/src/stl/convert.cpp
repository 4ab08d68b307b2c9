#include "stl/convert.h"

#include <cmath>
#include <cstdio>

namespace stl {
namespace string {
namespace detail {

String fixedText(double value)
{
    char buffer[FIXED_TEXT_CAPACITY];
    return String(buffer, fixedChars(value, buffer));
}

} // namespace detail

SizeT fixedChars(double value, char* out)
{
    // What the log shows most is whole or a few halves and quarters (a
    // board's volts and amperes). A value with at most six binary places
    // below the point and under 2^47 has at most six decimals, all exact in
    // a double, so its "%f" is written here at a fraction of snprintf's cost.
    const double sixtyFourths = value * 64.0;
    if (std::fabs(sixtyFourths) < 9007199254740992.0 && sixtyFourths == std::trunc(sixtyFourths)) {
        const double magnitude = std::fabs(value);
        const double whole = std::trunc(magnitude);
        SizeT length = 0;
        if (std::signbit(value)) {
            out[length++] = '-';
        }
        length += toChars<UInt64T>(static_cast<UInt64T>(whole), 10, out + length);
        out[length++] = '.';
        UInt64T micros = static_cast<UInt64T>((magnitude - whole) * 1e6);
        for (SizeT digit = 6; digit > 0; --digit) {
            out[length + digit - 1] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        length += 6;
        out[length] = '\0';
        return length;
    }
    // "%f" never writes more than the capacity for a finite double.
    const int written = std::snprintf(out, FIXED_TEXT_CAPACITY, "%f", value);
    if (written < 0) {
        return 0;
    }
    return static_cast<SizeT>(written) < FIXED_TEXT_CAPACITY ? static_cast<SizeT>(written) : FIXED_TEXT_CAPACITY - 1;
}
} // namespace string
} // namespace stl
