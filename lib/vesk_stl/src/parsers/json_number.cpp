#include "parsers/json_number.h"

#include <nlohmann/json.hpp>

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
        return static_cast<UInt64T>(value.get<Int64T>());
    }
    if (value.is_number_float()) {
        // Both bounds are exact doubles inside the signed 64-bit range.
        const double real = value.get<double>();
        if (!(real > -9.2e18 && real < 9.2e18)) {
            throw std::domain_error("number " + value.dump() + " out of range");
        }
        return static_cast<UInt64T>(static_cast<Int64T>(real));
    }
    throw std::domain_error(std::string("type must be number, but is ") + value.type_name());
}

} // namespace parser
} // namespace stl
