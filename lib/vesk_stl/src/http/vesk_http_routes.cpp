/*
 * Pairs each POST path with the static handler that serves it. VESKHTTPServiceImpl::init registers
 * every entry with the server, wrapping each so that its body is read whole within the limit
 * before the handler runs. VESKHTTPService::answer walks the same table to serve a request without
 * a socket, taking the first entry whose path equals the request path. No two paths repeat, and
 * matching is whole, so "/rfid/card/add" never catches "/rfid/card/add/start".
 */
#include "vesk_http_service_impl.h"

namespace vesk {
namespace http {

// Every path is matched whole and case for case, for POST only. The
// prefixes "/public" and "/private" are part of the path and nothing more.
const std::vector<VESKHTTPService::VESKHTTPServiceImpl::Route>& VESKHTTPService::VESKHTTPServiceImpl::routeTable()
{
    using Impl = VESKHTTPServiceImpl;
    // A function-local static, built on the first call with C++11 thread-safe initialization, so
    // registration and answer() see the same entries in the same order. A new route needs an entry
    // here and a declaration in the class.
    static const std::vector<Route> routes{
        {"/device/info/get", &Impl::handleDeviceInfoGet},
        {"/device/status/get", &Impl::handleDeviceStatusGet},
        {"/public/device/config/get", &Impl::handlePublicDeviceConfigGet},
        {"/private/device/config/get", &Impl::handlePrivateDeviceConfigGet},
        {"/public/device/config/set", &Impl::handlePublicDeviceConfigSet},
        {"/private/device/config/set", &Impl::handlePrivateDeviceConfigSet},
        {"/device/measurement/get", &Impl::handleDeviceMeasurementGet},
        {"/public/device/charging/tryauth", &Impl::handlePublicDeviceChargingTryAuth},
        {"/public/device/charging/deauth", &Impl::handlePublicDeviceChargingDeauth},
        {"/public/led/config/set", &Impl::handlePublicLEDConfigSet},
        {"/public/led/config/get", &Impl::handlePublicLEDConfigGet},
        {"/private/led/info/get", &Impl::handlePrivateLEDInfoGet},
        {"/private/led/config/set", &Impl::handlePrivateLEDConfigSet},
        {"/private/led/config/get", &Impl::handlePrivateLEDConfigGet},
        {"/public/led/config/color/reset", &Impl::handlePublicLEDConfigColorReset},
        {"/public/energymeter/status/get", &Impl::handlePublicEnergymeterStatusGet},
        {"/private/energymeter/info/get", &Impl::handlePrivateEnergymeterInfoGet},
        {"/public/energymeter/info/get", &Impl::handlePublicEnergymeterInfoGet},
        {"/private/energymeter/config/get", &Impl::handlePrivateEnergymeterConfigGet},
        {"/public/energymeter/config/get", &Impl::handlePublicEnergymeterConfigGet},
        {"/private/energymeter/config/set", &Impl::handlePrivateEnergymeterConfigSet},
        {"/public/energymeter/config/set", &Impl::handlePublicEnergymeterConfigSet},
        {"/public/evse/status/get", &Impl::handlePublicEVSEStatusGet},
        {"/private/evse/info/get", &Impl::handlePublicEVSEInfoGet},
        {"/private/evse/config/get", &Impl::handlePrivateEVSEConfigGet},
        {"/private/evse/config/set", &Impl::handlePrivateEVSEConfigSet},
        {"/private/rfid/info/get", &Impl::handlePrivateRFIDInfoGet},
        {"/rfid/status/get", &Impl::handleRFIDStatusGet},
        {"/rfid/card/add", &Impl::handleRFIDCardAdd},
        {"/rfid/card/add/start", &Impl::handleRFIDCardAddStart},
        {"/rfid/card/add/cancel", &Impl::handleRFIDCardAddCancel},
        {"/rfid/card/add/status", &Impl::handleRFIDCardAddStatus},
        {"/rfid/card/edit", &Impl::handleRFIDEdit},
        {"/rfid/card/list", &Impl::handleRFIDCardList},
        {"/rfid/card/remove", &Impl::handleRFIDCardRemove},
        {"/public/rfid/config/get", &Impl::handlePublicRFIDConfigGet},
        {"/public/rfid/config/set", &Impl::handlePublicRFIDConfigSet},
        {"/private/rfid/config/get", &Impl::handlePrivateRFIDConfigGet},
        {"/private/rfid/config/set", &Impl::handlePrivateRFIDConfigSet},
        {"/public/pairing/start", &Impl::handlePublicPairingStart},
        {"/public/pairing/stop", &Impl::handlePublicPairingStop},
        {"/public/pairing/status", &Impl::handlePublicPairingStatus},
        {"/private/button/set", &Impl::handlePrivateButtonSet},
        {"/private/button/get", &Impl::handlePrivateButtonGet},
    };
    // The reference stays valid until program exit; both callers only iterate it.
    return routes;
}

} // namespace http
} // namespace vesk
