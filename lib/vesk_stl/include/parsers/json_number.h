#ifndef PARSERS_JSON_NUMBER_H
#define PARSERS_JSON_NUMBER_H

#include "stl/types.h"

#include <nlohmann/json_fwd.hpp>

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

} // namespace parser
} // namespace stl

#endif
