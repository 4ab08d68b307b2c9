#ifndef HTTP_VESK_HTTP_ROUTE_SUPPORT_H
#define HTTP_VESK_HTTP_ROUTE_SUPPORT_H

#include "http/vesk_http_service.h"
#include "stl/error.h"
#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_device_manager.h"

#include <string>

// What every route file shares: the station the routes work on, result
// codes as the numbers the replies carry, and stored text as reply text.
namespace vesk {
namespace http {

constexpr stl::UInt32T statusNumber(stl::ErrorE error)
{
    return static_cast<stl::UInt32T>(error);
}

inline DeviceManager& station()
{
    return *VESKHTTPService::instance()->deviceManager();
}

inline std::string text(const stl::String& value)
{
    return std::string(value.c_str());
}

} // namespace http
} // namespace vesk

#endif
