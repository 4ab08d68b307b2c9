/*
 * Implements per-channel arithmetic on RGB colours: combine() applies one operation to the red,
 * green and blue pairs in 32 bits, and each compound operator clamps the results to 0..255 and
 * stores them back into *this.
 */
#include "drivers/led/color.h"

namespace stl {
namespace color {

namespace {

constexpr UInt32T kFull = 255;

UInt8T saturate(UInt32T value) { return static_cast<UInt8T>(value > kFull ? kFull : value); }

template <class Op>
RGB combine(const RGB& a, const RGB& b, Op op)
{
    return RGB(op(a.red(), b.red()), op(a.green(), b.green()), op(a.blue(), b.blue()));
}

} // namespace

RGB& RGB::operator+=(const RGB& other)
{
    *this = combine(*this, other, [](UInt32T a, UInt32T b) { return saturate(a + b); });
    return *this;
}

RGB& RGB::operator-=(const RGB& other)
{
    *this = combine(*this, other, [](UInt32T a, UInt32T b) { return static_cast<UInt8T>(a > b ? a - b : 0); });
    return *this;
}

RGB& RGB::operator*=(const RGB& other)
{
    *this = combine(*this, other, [](UInt32T a, UInt32T b) { return saturate(a * b); });
    return *this;
}

RGB& RGB::operator/=(const RGB& other)
{
    *this = combine(*this, other, [](UInt32T a, UInt32T b) { return saturate(b == 0 ? kFull : a / b); });
    return *this;
}

} // namespace color
} // namespace stl
