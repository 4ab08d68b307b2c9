#ifndef STL_CONVERT_H
#define STL_CONVERT_H

#include "stl/error.h"
#include "stl/string.h"

#include <type_traits>

namespace stl {
namespace string {

// Mirrored around "0" (position 35): the remainder r of a division, from -35
// to 35, has its digit at 35 + r, so negative values need no negation (which
// would overflow for the most negative value of a type).
inline constexpr char g_intConvTable[72] =
    "zyxwvutsrqponmlkjihgfedcba9876543210123456789abcdefghijklmnopqrstuvwxyz";

// The value of a hexadecimal digit of either case; -1 for any other
// character.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

namespace detail {

template <typename T>
inline constexpr bool isIntegerV = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Keeps the base out of template deduction: toString(x, 16) takes T from x.
template <typename T>
struct NonDeduced {
    using Type = T;
};

// "%f" of the value: six decimals, fixed notation.
String fixedText(double value);

} // namespace detail

// Room for the text of any integer of type T in any base, sign included.
template <typename T>
inline constexpr SizeT integerTextCapacityV = 8 * sizeof(T) + 1;
// Room for "%f" of any finite double (309 integer digits, sign, point, six
// decimals) and its NUL.
inline constexpr SizeT FIXED_TEXT_CAPACITY = 320;

// The text of toString(value, base) written into `out`, which has room for
// integerTextCapacityV<T> characters (no NUL is added); its length, 0 for a
// base outside 2 to 36. For texts built without a heap allocation.
template <typename T>
SizeT toChars(const T& value, typename detail::NonDeduced<T>::Type base, char* out)
{
    static_assert(detail::isIntegerV<T>, "bases apply to integers");
    if (base < 2 || base > 36) {
        return 0;
    }
    char* digits = out;
    SizeT count = 0;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        negative = value < 0;
    }
    T rest = value;
    do {
        const T quotient = static_cast<T>(rest / base);
        const int remainder = static_cast<int>(rest - quotient * base);
        digits[count++] = g_intConvTable[35 + remainder];
        rest = quotient;
    } while (rest != 0);
    if (negative) {
        digits[count++] = '-';
    }
    reverse(digits, count);
    return count;
}

// "%f" of the value (six decimals, fixed notation) written into `out`, which
// has room for FIXED_TEXT_CAPACITY characters; its length.
SizeT fixedChars(double value, char* out);

// `value` in `base` (2 to 36, lowercase digits, "-" for negatives); the empty
// text for any other base.
template <typename T>
String toString(const T& value, typename detail::NonDeduced<T>::Type base)
{
    char digits[integerTextCapacityV<T>];
    return String(digits, toChars<T>(value, base, digits));
}

// Decimal for integers; for float and double "%f" (six decimals, a float is
// widened to double first).
template <typename T>
String toString(const T& value)
{
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        return detail::fixedText(static_cast<double>(value));
    } else {
        return toString<T>(value, static_cast<T>(10));
    }
}

// Two hexadecimal digits per byte, the most significant byte first.
template <typename T>
String toHex(const T& value, bool upperCase)
{
    static_assert(detail::isIntegerV<T> && std::is_unsigned_v<T>, "hex text of unsigned integers");
    String text('0', 2 * sizeof(T));
    T rest = value;
    for (SizeT i = 2 * sizeof(T); i > 0; --i) {
        text[i - 1] = nibbleToHex(static_cast<unsigned char>(rest & 0x0Fu), upperCase);
        rest = static_cast<T>(rest >> 4);
    }
    return text;
}

// Reads an optional "-" and the decimal digits after it, up to `length`
// characters, a NUL or the first other character. `numberLength` counts what
// was used, the sign included. The empty text reads as a successful 0; a text
// with no digit fails with 0. Integers wrap silently modulo their width (a
// negative text read as unsigned gives its two's complement); floats read
// digits only, accumulated in the type itself.
template <typename T>
T stringTo(const char* string, SizeT length, bool& result, SizeT& numberLength)
{
    static_assert(detail::isIntegerV<T> || std::is_floating_point_v<T>, "numbers only");
    numberLength = 0;
    if (length == 0) {
        result = true;
        return T(0);
    }
    STL_ASSERT(string != nullptr);
    result = false;
    SizeT pos = 0;
    bool negative = false;
    if (string[0] == '-') {
        negative = true;
        ++pos;
        ++numberLength;
        if (--length == 0) {
            return T(0);
        }
    }
    // Unsigned arithmetic wraps where the signed one would be undefined.
    using AccT = std::conditional_t<std::is_floating_point_v<T>, std::common_type<T>, std::make_unsigned<T>>;
    typename AccT::type value = 0;
    SizeT digits = 0;
    while (digits < length && string[pos] != '\0' && isDigit(static_cast<unsigned char>(string[pos]))) {
        const int digit = string[pos] - '0';
        if constexpr (std::is_floating_point_v<T>) {
            value = value * static_cast<T>(10) + static_cast<T>(digit);
        } else {
            value = static_cast<typename AccT::type>(value * 10u + static_cast<unsigned>(digit));
        }
        ++pos;
        ++digits;
        ++numberLength;
    }
    if (digits == 0) {
        return T(0);
    }
    result = true;
    if (negative) {
        if constexpr (std::is_floating_point_v<T>) {
            value = -value;
        } else {
            value = static_cast<typename AccT::type>(0u - value);
        }
    }
    return static_cast<T>(value);
}

template <typename T>
T stringTo(const String& string, bool& result, SizeT& numberLength)
{
    return stringTo<T>(string.data(), string.length(), result, numberLength);
}

// Reads from `offset` to the end of the text; `offset` must lie inside it.
template <typename T>
T stringTo(SizeT offset, const String& string, bool& result, SizeT& numberLength)
{
    STL_ASSERT(offset < string.length());
    return stringTo<T>(string.data() + offset, string.length() - offset, result, numberLength);
}

} // namespace string
} // namespace stl

#endif
