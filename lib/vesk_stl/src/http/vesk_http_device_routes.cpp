/*
 * HTTP handlers for the whole station, each handing the request to serve together with a flag and
 * a lambda that fills the reply's "data" and "status". The flag is true exactly for the handlers
 * whose lambda reads the body. Read handlers copy values from the DeviceManager returned by
 * station() into "data" and report Ok. Write handlers parse the body through the read helpers and
 * leave the status to answerSet or answerPassedOn, which are given the manager's result. Enum
 * values go out as their plain numbers.
 */
#include "http/vesk_http_request.h"
#include "stl/error.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk_http_log.h"
#include "vesk_http_route_support.h"
#include "vesk_http_service_impl.h"

#include <nlohmann/json.hpp>

// The routes of the station as a whole: its information and status, its
// user and installer configuration, charging by session token, and pairing.
namespace vesk {
namespace http {

namespace {

using Impl = VESKHTTPService::VESKHTTPServiceImpl;
using namespace routes;
namespace em = stl::driver::energymeter;

// Thrown where a body is no object holding "args": the catch-all answer.
struct NoArgs {};

} // namespace

void Impl::handleDeviceInfoGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const nlohmann::json&, nlohmann::json& reply) {
        DeviceManager& device = station();
        const EnergymeterGetList meters = device.energyMeterManager().get();
        // This runs before deviceGet, so any change it makes to the device is present in the info
        // read on the next line.
        device.updateHwConfig(device.evseManager().evseInternalGet());
        const DeviceInfo info = device.deviceGet().info;

        // Grid monitoring counts as present only when at least one meter is both enabled and used
        // as ElectricalNetworkMonitor. The loop stops at the first such meter.
        bool gridMonitor = false;
        for (const EnergymeterGet& meter : meters) {
            if (meter.config.usage.get() == em::UsageE::ElectricalNetworkMonitor && meter.config.enable.get()) {
                gridMonitor = true;
                break;
            }
        }
        // Boost is always offered. Eko and Normal are added only with grid monitoring, so a
        // station with no such meter lists only Boost.
        nlohmann::json strategies = nlohmann::json::array();
        strategies.push_back(static_cast<stl::UInt32T>(device::ChargingStrategyE::Boost));
        if (gridMonitor) {
            strategies.push_back(static_cast<stl::UInt32T>(device::ChargingStrategyE::Eko));
            strategies.push_back(static_cast<stl::UInt32T>(device::ChargingStrategyE::Normal));
        }

        // These are summed over every EVSE. For example, two EVSEs with min 6 and max 16 give 12
        // and 32, and an empty list gives 0 and 0.
        stl::UInt32T currentMin = 0;
        stl::UInt32T currentMax = 0;
        for (const EVSEGet& evse : device.evseManager().evseGet()) {
            currentMin += evse.info.chargingCurrentMin.get();
            currentMax += evse.info.chargingCurrentMax.get();
        }

        nlohmann::json& data = reply["data"];
        data["charging_current_max"] = currentMax;
        data["charging_current_min"] = currentMin;
        data["charging_strategy_list"] = strategies;
        data["fw_version"] = text(info.version.get().toString());
        data["hw_config"] = text(info.hwConfig.get());
        // This comes from a compile-time bound rather than from the device info, and is widened to
        // a 64-bit JSON number.
        data["rfid_card_max_count"] = static_cast<stl::UInt64T>(bounds::CARD_COUNT_MAX);
        data["timer_max_count"] = info.timerMaxCount.get();
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handleDeviceStatusGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const nlohmann::json&, nlohmann::json& reply) {
        const DeviceStatus status = station().deviceGet().status;
        // The runtime's raw value is sent as a signed 64-bit number.
        reply["data"]["runtime"] = static_cast<stl::Int64T>(status.runtime.get().value());
        reply["data"]["status"] = static_cast<stl::UInt32T>(status.deviceStatus.get());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicDeviceConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const nlohmann::json&, nlohmann::json& reply) {
        const DeviceConfig config = station().deviceGet().config;
        reply["data"]["auto_authorize"] = config.autoAuthorize.get();
        reply["data"]["charging_current_user"] = config.chargingCurrentUser.get();
        reply["data"]["charging_strategy"] = static_cast<stl::UInt32T>(config.chargingStrategy.get());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePrivateDeviceConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const nlohmann::json&, nlohmann::json& reply) {
        DeviceManager& device = station();
        const DeviceInfo info = device.deviceGet().info;
        // Circuit breaker and phase values come from the internal config, while the hardware type
        // comes from the public info read just above.
        const DeviceInternalConfig config = device.deviceInternalGet().configInternal;
        reply["data"]["charger_circuit_breaker_current_max"] = config.chargerCBCurrentMax.get();
        reply["data"]["hw_type"] = static_cast<stl::UInt32T>(info.hardware.get());
        reply["data"]["input_phase_count"] = config.inputPhaseCount.get();
        reply["data"]["main_circuit_breaker_current_max"] = config.mainCBCurrentMax.get();
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicDeviceConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const nlohmann::json& body, nlohmann::json& reply) {
        // The whole parsed set goes to deviceSet, and answerSet turns its result into the reply.
        const DeviceSet set = readDeviceConfigSet(body);
        answerSet(reply, station().deviceSet(set));
    });
}

void Impl::handlePrivateDeviceConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const nlohmann::json& body, nlohmann::json& reply) {
        DeviceManager& device = station();
        // The set takes the hardware type alone of its information: the
        // rest stays as it stands when the set is stored.
        DeviceInternalSet set;
        // The body is checked before the reader runs, so readDeviceInternalConfigSet only ever
        // sees an object that holds "args".
        if (!body.is_object() || !body.contains("args")) {
            throw NoArgs();
        }
        readDeviceInternalConfigSet(body, set);
        // The manager's result, not this handler, decides the status written by answerSet.
        answerSet(reply, device.deviceInternalSet(set));
    });
}

void Impl::handlePublicDeviceChargingTryAuth(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const nlohmann::json& body, nlohmann::json& reply) {
        EVSEManager& evse = station().evseManager();
        const stl::String token = readChargingToken(body);
        // The token is marked as authorized by remote payment. Whatever tryAuthorize returns is
        // passed to the reply unchanged.
        answerPassedOn(reply, evse.tryAuthorize(token, hardware::evse::EVSEAuthorizedByE::RemotePayment));
    });
}

void Impl::handlePublicDeviceChargingDeauth(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const nlohmann::json& body, nlohmann::json& reply) {
        EVSEManager& evse = station().evseManager();
        const stl::String token = readChargingToken(body);
        // The same token reader is used here, so a deauthorize body is shaped like the one used
        // for authorizing.
        answerPassedOn(reply, evse.deauthorize(token));
    });
}

void Impl::handlePublicPairingStart(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const nlohmann::json&, nlohmann::json& reply) {
        DeviceManager& device = station();
        // Pairing is started first and the code is read afterwards, so the reply carries whatever
        // code stands once the start has run.
        device.pairingStart();
        reply["data"]["pairing_code"] = text(device.pairingCode());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicPairingStop(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const nlohmann::json&, nlohmann::json& reply) {
        // The call returns nothing that is checked, so the status here is always Ok.
        station().pairingStop();
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicPairingStatus(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const nlohmann::json&, nlohmann::json& reply) {
        DeviceManager& device = station();
        // Only reads are made here; the pairing is neither started nor stopped, and its status
        // goes out as a number.
        reply["data"]["pairing_code"] = text(device.pairingCode());
        reply["data"]["status"] = static_cast<stl::UInt32T>(device.pairingStatus());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

} // namespace http
} // namespace vesk
