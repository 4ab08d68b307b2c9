#ifndef STL_LIMITS_H
#define STL_LIMITS_H

#include <limits>
#include <type_traits>

namespace stl {

template <class T>
struct Limits {
    static_assert(std::is_arithmetic<T>::value, "limits exist for numbers only");
    Limits() = delete;

    // The lowest value of the type, also for floating point.
    static constexpr T min() noexcept { return std::numeric_limits<T>::lowest(); }
    static constexpr T max() noexcept { return std::numeric_limits<T>::max(); }

    // Deliberately the smallest positive (subnormal) value and not the
    // spacing at 1.0: a comparison against it makes float equality exact.
    static constexpr T epsilon() noexcept
    {
        static_assert(std::is_floating_point<T>::value, "epsilon exists for floating point only");
        return std::numeric_limits<T>::denorm_min();
    }
};

} // namespace stl

#endif
