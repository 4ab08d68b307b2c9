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
        {"/device/measurement/get", &Impl::handleDeviceMeasurementGet},
        {"/public/device/charging/tryauth", &Impl::handlePublicDeviceChargingTryAuth},
        {"/public/device/charging/deauth", &Impl::handlePublicDeviceChargingDeauth},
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
    };
    return routes;
}

} // namespace http
} // namespace vesk
