#ifndef STL_ENDIAN_H
#define STL_ENDIAN_H

#include "stl/types.h"

#include <type_traits>

namespace stl {

// Scoped: another enumeration of the library also ends in `_Count`.
enum class EndianE { EndianE_Little = 0, EndianE_Big = 1, _Count = 2 };

class Endian {
public:
    Endian() = delete;

    static EndianE host() { return m_host; }

    template <typename T>
    static T swap(T value)
    {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "byte order applies to integers");
        using U = std::make_unsigned_t<T>;
        U in = static_cast<U>(value);
        U out = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) {
            out = static_cast<U>((out << 8) | (in & 0xFFu));
            in = static_cast<U>(in >> 8);
        }
        return static_cast<T>(out);
    }

    // Host order to `endian` and back: the conversion is its own inverse.
    template <typename T>
    static T hostSync(EndianE endian, T value)
    {
        return endian == m_host ? value : swap(value);
    }

private:
    static constexpr UInt32T m_probe = 0xCC00FFEE;
    static EndianE detectHost();

    // Set during static initialisation. Until then it reads as little-endian
    // (zero), which is the board's order, so an earlier static user still
    // gets the right answer there.
    static const EndianE m_host;
};

} // namespace stl

#endif
