#include "stl/convert.h"

#include <cstdio>

namespace stl {
namespace string {
namespace detail {

String fixedText(double value)
{
    // Enough for every finite double in fixed notation (309 integer digits,
    // sign, point, six decimals); "%f" never writes more.
    char buffer[320];
    const int written = std::snprintf(buffer, sizeof buffer, "%f", value);
    if (written < 0) {
        return String();
    }
    return String(buffer, static_cast<SizeT>(written));
}

} // namespace detail
} // namespace string
} // namespace stl
