#ifndef HTTP_VESK_HTTP_ROUTE_SUPPORT_H
#define HTTP_VESK_HTTP_ROUTE_SUPPORT_H

#include "http/vesk_http_service.h"
#include "stl/error.h"
#include "stl/string.h"
#include "stl/types.h"
#include "vesk_http_log.h"

#include <nlohmann/json.hpp>

#include <string>

// What the route files share besides the skeleton: the station, result codes
// as reply numbers, texts as JSON strings and the manager-failure answer.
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

// A manager's failure that the route answers as 9: the Warning with the
// manager's code, logged with the caller's line.
inline void answerFailure(nlohmann::json& reply, stl::ErrorE result, stl::SizeT line)
{
    ::logging::Message(::logging::log, ::logging::LvlE::Warning, HTTP_LOG_SOURCE, line).stream()
        << "HTTP service error [" << line << "] " << statusNumber(result) << stl::endl;
    reply["status"] = statusNumber(stl::ErrorE::UnknownError);
}

} // namespace routes
} // namespace http
} // namespace vesk

#endif
