#include "vesk_http_service_impl.h"

namespace vesk {
namespace http {

// Every path is matched whole and case for case, for POST only.
const std::vector<VESKHTTPService::VESKHTTPServiceImpl::Route>& VESKHTTPService::VESKHTTPServiceImpl::routeTable()
{
    using Impl = VESKHTTPServiceImpl;
    static const std::vector<Route> routes{
    };
    return routes;
}

} // namespace http
} // namespace vesk
