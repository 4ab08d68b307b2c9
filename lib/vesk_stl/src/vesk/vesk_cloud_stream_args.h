#ifndef VESK_VESK_CLOUD_STREAM_ARGS_H
#define VESK_VESK_CLOUD_STREAM_ARGS_H

// Reading command arguments, for the sources of the cloud client's command
// handlers only.

#include "parsers/json_number.h"
#include "stl/types.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <string>

namespace vesk {
namespace cloudargs {

// An argument whose JSON type is not the one a handler reads. The
// dispatcher answers it with the invalid-parameter reply; handlers read
// every argument before they act or answer.
struct InvalidParameter : std::exception {
    const char* what() const noexcept override { return "invalid parameter"; }
};

inline stl::UInt32T readUInt32(const nlohmann::json& value)
{
    try {
        return stl::parser::JSON_number<stl::UInt32T>(value);
    } catch (const std::domain_error&) {
        throw InvalidParameter();
    }
}

inline std::string readText(const nlohmann::json& value)
{
    if (!value.is_string()) {
        throw InvalidParameter();
    }
    return value.get<std::string>();
}

} // namespace cloudargs
} // namespace vesk

#endif
