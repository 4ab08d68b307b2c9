#include "http/vesk_http_request.h"

#include "parsers/json.h"
#include "vesk/vesk_record_bounds.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace vesk {
namespace http {

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key)
{
    // at() answers a non-object with the library's type error and a missing
    // key with its out-of-range error.
    return object.at(key);
}

} // namespace

nlohmann::json parseRequestBody(const std::string& body)
{
    // The parser ends its input at the first NUL byte, and so does the count.
    if (stl::parser::JSON_nestsDeeperThan(body.data(), body.size(), REQUEST_NESTING_MAX, true)) {
        throw std::length_error("request body nested deeper than 64 levels");
    }
    return stl::parser::JSON_parseBounded(body, REQUEST_VALUE_COUNT_MAX);
}

const nlohmann::json& requestArgs(const nlohmann::json& body)
{
    return member(body, "args");
}

stl::UInt32T argUInt32(const nlohmann::json& args, const char* key)
{
    return numberUInt32(member(args, key), key);
}

stl::UInt32T numberUInt32(const nlohmann::json& value, const char* key)
{
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return static_cast<stl::UInt32T>(value.get<stl::Int64T>());
    case nlohmann::json::value_t::number_unsigned:
        return static_cast<stl::UInt32T>(value.get<stl::UInt64T>());
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? 1u : 0u;
    case nlohmann::json::value_t::number_float: {
        // A float outside the integers cannot be converted without undefined
        // behaviour; within them it is cut and wrapped as an integer would be.
        const double cut = std::trunc(value.get<double>());
        if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) {
            throw std::out_of_range(std::string("\"") + key + "\" is beyond the numbers the station holds");
        }
        return static_cast<stl::UInt32T>(static_cast<stl::UInt64T>(static_cast<stl::Int64T>(cut)));
    }
    default:
        // Null, text, arrays and objects: the library's own type error.
        return value.get<stl::UInt32T>();
    }
}

bool argBool(const nlohmann::json& args, const char* key)
{
    return member(args, key).get<bool>();
}

stl::String argText(const nlohmann::json& args, const char* key)
{
    return textValue(member(args, key), key);
}

stl::String textValue(const nlohmann::json& value, const char* key)
{
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string("\"") + key + "\" holds a NUL byte");
    }
    return stl::String(text.c_str());
}

DeviceSet readDeviceConfigSet(const nlohmann::json& body)
{
    const nlohmann::json& args = requestArgs(body);
    DeviceSet set;
    set.config.chargingStrategy = static_cast<device::ChargingStrategyE>(argUInt32(args, "charging_strategy"));
    set.config.chargingCurrentUser = argUInt32(args, "charging_current_user");
    set.config.autoAuthorize = argBool(args, "auto_authorize");
    return set;
}

void readDeviceInternalConfigSet(const nlohmann::json& body, DeviceInternalSet& into)
{
    const nlohmann::json& args = requestArgs(body);
    DeviceInternalConfig config;
    config.chargerCBCurrentMax = argUInt32(args, "charger_circuit_breaker_current_max");
    config.mainCBCurrentMax = argUInt32(args, "main_circuit_breaker_current_max");
    config.inputPhaseCount = argUInt32(args, "input_phase_count");
    const stl::UInt32T hwType = argUInt32(args, "hw_type");
    // The file keeps the type by its name, and only 0 to 6 have one.
    if (hwType >= static_cast<stl::UInt32T>(hardware::VESKHardwareTypeE::_Count)) {
        throw std::out_of_range("\"hw_type\" " + std::to_string(hwType) + " is no known hardware type");
    }
    into.configInternal = config;
    into.info.hardware = static_cast<hardware::VESKHardwareTypeE>(hwType);
}

stl::String readChargingToken(const nlohmann::json& body)
{
    stl::String token = argText(requestArgs(body), "token");
    bounds::requireFits(bounds::TextE::Token, token);
    return token;
}

} // namespace http
} // namespace vesk
