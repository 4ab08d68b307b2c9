#include "stl/convert.h"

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
    // "%f" never writes more than the capacity for a finite double.
    const int written = std::snprintf(out, FIXED_TEXT_CAPACITY, "%f", value);
    if (written < 0) {
        return 0;
    }
    return static_cast<SizeT>(written) < FIXED_TEXT_CAPACITY ? static_cast<SizeT>(written) : FIXED_TEXT_CAPACITY - 1;
}
} // namespace string
} // namespace stl
