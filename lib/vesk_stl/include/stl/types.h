#ifndef STL_TYPES_H
#define STL_TYPES_H

#include <cstdint>

namespace stl {

// Fixed widths on purpose: the station runs on a 32-bit ARM board, where
// size_t, long and time_t are narrower than on a development machine.
using Int8T = std::int8_t;
using Int16T = std::int16_t;
using Int32T = std::int32_t;
using Int64T = std::int64_t;
using UInt8T = std::uint8_t;
using UInt16T = std::uint16_t;
using UInt32T = std::uint32_t;
using UInt64T = std::uint64_t;

// Counts and lengths are 64-bit everywhere, also on the 32-bit target.
using SizeT = UInt64T;

} // namespace stl

// Signed nanosecond, microsecond, millisecond ... count of every time value.
using STimeT = stl::Int64T;

#endif
