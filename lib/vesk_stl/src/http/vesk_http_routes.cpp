#include "vesk_http_service_impl.h"

namespace vesk {
namespace http {

// Every path is matched whole and case for case, for POST only. The
// prefixes "/public" and "/private" are part of the path and nothing more.
const std::vector<VESKHTTPService::VESKHTTPServiceImpl::Route>& VESKHTTPService::VESKHTTPServiceImpl::routeTable()
{
    using Impl = VESKHTTPServiceImpl;
    static const std::vector<Route> routes{
        {"/device/info/get", &Impl::handleDeviceInfoGet},
        {"/device/status/get", &Impl::handleDeviceStatusGet},
        {"/public/device/config/get", &Impl::handlePublicDeviceConfigGet},
        {"/private/device/config/get", &Impl::handlePrivateDeviceConfigGet},
        {"/public/device/config/set", &Impl::handlePublicDeviceConfigSet},
        {"/private/device/config/set", &Impl::handlePrivateDeviceConfigSet},
        {"/public/device/charging/tryauth", &Impl::handlePublicDeviceChargingTryAuth},
        {"/public/device/charging/deauth", &Impl::handlePublicDeviceChargingDeauth},
        {"/public/pairing/start", &Impl::handlePublicPairingStart},
        {"/public/pairing/stop", &Impl::handlePublicPairingStop},
        {"/public/pairing/status", &Impl::handlePublicPairingStatus},
    };
    return routes;
}

} // namespace http
} // namespace vesk
