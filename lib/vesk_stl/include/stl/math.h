#ifndef STL_MATH_H
#define STL_MATH_H

#include "stl/limits.h"

#include <cmath>

namespace stl {
namespace math {

constexpr float PI_FLT = 3.14159265358979323846f;
constexpr double PI_DBL = 3.14159265358979323846;
constexpr long double PI_LDB = 3.14159265358979323846264338327950288L;

// Both return the second argument whenever the comparison fails, so also for
// a not-a-number argument and for equal arguments.
template <class T>
constexpr T min(const T& a, const T& b)
{
    return a < b ? a : b;
}

template <class T>
constexpr T max(const T& a, const T& b)
{
    return a > b ? a : b;
}

// -0 stays -0 and a not-a-number passes unchanged.
template <class T>
constexpr T abs(const T& a)
{
    return a < 0 ? -a : a;
}

// Exact: with the smallest subnormal as epsilon only a zero difference passes.
// Two infinities differ by a not-a-number, so they are never equal.
template <class T>
constexpr bool equal(const T& a, const T& b)
{
    return abs(a - b) < Limits<T>::epsilon();
}

// Any non-zero value, however small, gives 1 or -1; a not-a-number gives -1.
template <class T>
constexpr T sign(const T& x)
{
    if (equal(static_cast<T>(0), x)) {
        return static_cast<T>(0);
    }
    return x > 0 ? static_cast<T>(1) : static_cast<T>(-1);
}

template <class T>
T sin(T x)
{
    return static_cast<T>(std::sin(x));
}

} // namespace math
} // namespace stl

#endif
