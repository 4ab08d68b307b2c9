#ifndef PARSERS_JSON_NUMBER_H
#define PARSERS_JSON_NUMBER_H

#include "stl/types.h"

#include <nlohmann/json_fwd.hpp>

#include <limits>
#include <type_traits>

namespace stl {
namespace parser {

// A configuration file's number as its low 64 bits: integers wrap as the
// files have always been read (-1 is all ones), a float is truncated as the
// JSON library truncates it. Throws std::domain_error for anything but a
// number, and for a float no 64-bit integer holds, whose conversion would
// have no defined result.
UInt64T JSON_numberBits(const nlohmann::json& value);

// The same number in the width of a field, keeping its low bits.
template <class T>
T JSON_number(const nlohmann::json& value)
{
    return static_cast<T>(JSON_numberBits(value));
}

// The one rule by which every configuration file's whole numbers are read:
// an integer, or a fraction whose value is whole (1000.0, 1e3), from `lowest`
// to `highest`. Anything else (a fraction such as 2.5, a number out of the
// range, a text) throws the JSON library's exception (a type error for what
// is no number, out of range naming the value for a number); a loader
// refuses the file then. The result is the number's two's-complement bits.
UInt64T JSON_wholeBits(const nlohmann::json& value, Int64T lowest, UInt64T highest);

// A whole number in the range of the field's type T.
template <class T>
T JSON_wholeNumber(const nlohmann::json& value)
{
    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value, "a whole-number field");
    const Int64T lowest = static_cast<Int64T>(std::numeric_limits<T>::min());
    const UInt64T highest = static_cast<UInt64T>(std::numeric_limits<T>::max());
    return static_cast<T>(JSON_wholeBits(value, lowest, highest));
}

// An enumeration written as its number: an unsigned whole number of the
// enumeration's width, taken as it stands (its bits, for a signed one).
template <class E>
E JSON_enumNumber(const nlohmann::json& value)
{
    using U = std::make_unsigned_t<std::underlying_type_t<E>>;
    const U bits = static_cast<U>(JSON_wholeBits(value, 0, static_cast<UInt64T>(std::numeric_limits<U>::max())));
    return static_cast<E>(static_cast<std::underlying_type_t<E>>(bits));
}

} // namespace parser
} // namespace stl

#endif
