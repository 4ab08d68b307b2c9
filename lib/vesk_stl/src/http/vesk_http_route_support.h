#ifndef HTTP_VESK_HTTP_ROUTE_SUPPORT_H
#define HTTP_VESK_HTTP_ROUTE_SUPPORT_H

#include "http/vesk_http_service.h"
#include "stl/error.h"
#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_device_manager.h"
#include "vesk_http_log.h"

#include <nlohmann/json.hpp>

#include <string>

// What the route files share besides the skeleton: the station, result codes
// as reply numbers, texts as JSON strings and the answers to a manager's
// result.
namespace vesk {
namespace http {
namespace routes {

inline DeviceManager& station()
{
    return *VESKHTTPService::instance()->deviceManager();
}

constexpr stl::UInt32T statusNumber(stl::ErrorE error)
{
    return static_cast<stl::UInt32T>(error);
}

template <class E>
constexpr stl::UInt32T enumNumber(E value)
{
    return static_cast<stl::UInt32T>(value);
}

// The text whole, by its length.
inline std::string text(const stl::String& value)
{
    return std::string(value.data(), value.size());
}

// The service's Warning with a manager's code.
inline void logResult(stl::ErrorE result)
{
    logResultCode(statusNumber(result));
}

// A manager's failure that the route answers as 9.
inline void answerFailure(nlohmann::json& reply, stl::ErrorE result)
{
    logResult(result);
    reply["status"] = statusNumber(stl::ErrorE::UnknownError);
}

// A set's result: Ok as 1, a failed save logged and answered as 3 as every
// set route answers it (the set then changed nothing), any other failure
// logged and answered as 9.
inline void answerSet(nlohmann::json& reply, stl::ErrorE result)
{
    if (result == stl::ErrorE::WriteError) {
        logResult(result);
        reply["status"] = statusNumber(result);
        return;
    }
    if (result != stl::ErrorE::Ok) {
        answerFailure(reply, result);
        return;
    }
    reply["status"] = statusNumber(stl::ErrorE::Ok);
}

// A result passed on to the client as it is, logged whatever it is.
inline void answerPassedOn(nlohmann::json& reply, stl::ErrorE result)
{
    logResult(result);
    reply["status"] = statusNumber(result);
}

// A result passed on to the client as it is, logged only when it is a
// failure.
inline void answerResult(nlohmann::json& reply, stl::ErrorE result)
{
    if (result != stl::ErrorE::Ok) {
        logResult(result);
    }
    reply["status"] = statusNumber(result);
}

} // namespace routes
} // namespace http
} // namespace vesk

#endif
