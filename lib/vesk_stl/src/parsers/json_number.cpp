/*
 * Turns a JSON number into the 64-bit pattern of an integer field. JSON_numberBits takes any
 * number, truncating floats toward zero and wrapping negatives to two's complement. JSON_wholeBits
 * accepts only an exact whole number from lowest to highest, and otherwise throws nlohmann's
 * type_error 302 or out_of_range 406.
 */
#include "parsers/json_number.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace stl {
namespace parser {

UInt64T JSON_numberBits(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        return value.get<UInt64T>();
    }
    if (value.is_number_integer()) {
        // Negatives wrap, so -1 gives 2^64-1.
        return static_cast<UInt64T>(value.get<Int64T>());
    }
    if (value.is_number_float()) {
        // Both bounds are exact doubles inside the signed 64-bit range.
        const double real = value.get<double>();
        // Written as a negation so that NaN is refused as well.
        if (!(real > -9.2e18 && real < 9.2e18)) {
            throw std::domain_error("number " + value.dump() + " out of range");
        }
        // Truncates toward zero, so 2.9 gives 2 and -2.9 gives 2^64-2.
        return static_cast<UInt64T>(static_cast<Int64T>(real));
    }
    throw std::domain_error(std::string("type must be number, but is ") + value.type_name());
}

UInt64T JSON_wholeBits(const nlohmann::json& value, Int64T lowest, UInt64T highest)
{
    bool negative = false;
    UInt64T magnitude = 0;
    bool whole = true;
    if (value.is_number_unsigned()) {
        magnitude = value.get<UInt64T>();
    } else if (value.is_number_integer()) {
        const Int64T number = value.get<Int64T>();
        negative = number < 0;
        // The negation is done in unsigned arithmetic, so the minimum, whose magnitude is 2^63,
        // does not overflow.
        magnitude = negative ? UInt64T(0) - static_cast<UInt64T>(number) : static_cast<UInt64T>(number);
    } else if (value.is_number_float()) {
        const double real = value.get<double>();
        // 2^64 and -2^63 are exact doubles; beyond them no field reaches.
        whole = std::isfinite(real) && std::floor(real) == real && real < 18446744073709551616.0 &&
                real >= -9223372036854775808.0;
        if (whole) {
            negative = real < 0;
            // Negative floats pass through Int64T, because converting a negative double straight
            // to an unsigned type is undefined.
            magnitude = negative ? UInt64T(0) - static_cast<UInt64T>(static_cast<Int64T>(real))
                                 : static_cast<UInt64T>(real);
        }
    } else {
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                 &value);
    }
    // A negative value needs a negative lowest. With lowest -128, magnitudes up to 128 pass, so
    // -128 is accepted and -129 throws.
    const bool inRange = whole && (negative ? lowest < 0 && magnitude <= UInt64T(0) - static_cast<UInt64T>(lowest)
                                            : magnitude <= highest);
    if (!inRange) {
        throw nlohmann::json::out_of_range::create(406, "number " + value.dump() + " is not a whole number from " +
                                                           std::to_string(lowest) + " to " + std::to_string(highest),
                                                   &value);
    }
    // Puts the sign back by two's-complement wrap.
    return negative ? UInt64T(0) - magnitude : magnitude;
}

} // namespace parser
} // namespace stl
