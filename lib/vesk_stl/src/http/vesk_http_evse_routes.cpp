/*
 * Each handler runs its work inside serve, reads the station's managers, fills reply.data and sets
 * an Ok status; anything thrown becomes serve's UnknownError reply. evseGetPaired fills two lists
 * that are read together by position, so item i of one belongs with item i of the other. Enum
 * fields go out as numbers through enumNumber, and the only names sent are feature names.
 */
#include "http/vesk_http_evse_rfid_request.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk_http_route_support.h"
#include "vesk_http_service_impl.h"

#include <algorithm>

// The charging points' routes: what each board can do, its live status, its
// installer configuration and the replacement of all of them; and the
// measurements of every charging point and meter.
namespace vesk {
namespace http {

namespace {

using Impl = VESKHTTPService::VESKHTTPServiceImpl;
using nlohmann::json;
using namespace routes;
namespace evse = hardware::evse;

// Copies the three values into a JSON array in the same order.
json floats(const float (&values)[3])
{
    return json::array({values[0], values[1], values[2]});
}

// Turns any iterable of enum values into a JSON array of their numbers, keeping order and
// duplicates.
template <class List>
json numbers(const List& list)
{
    json array = json::array();
    for (const auto value : list) {
        array.push_back(enumNumber(value));
    }
    return array;
}

// Feature names in the board's order. A value at or past featureLUTCount becomes an empty string
// instead of reaching featureToString.
json features(const evse::EVSEFeatureListT& list)
{
    json array = json::array();
    for (const evse::EVSEFeatureE feature : list) {
        // Only the six named features have a text; a board cannot report
        // another, but a reply is no place to end the process over it.
        array.push_back(static_cast<stl::SizeT>(feature) < evse::featureLUTCount
                            ? json(text(evse::featureToString(feature)))
                            : json(""));
    }
    return array;
}

} // namespace

void Impl::handlePublicEVSEInfoGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        HTTP_LOG(Debug) << "Getting EVSE public configuration" << stl::endl;
        DeviceManager& device = station();
        EVSEManager& manager = device.evseManager();
        HTTP_LOG(Debug) << "Getting EVSE public configuration part" << stl::endl;
        // The charger and main breaker limits come from the device config and cap every point's
        // advertised maximum below.
        const DeviceInternalConfig breakers = device.deviceInternalGet().configInternal;
        EVSEGetList points;
        EVSEInternalGetList internals;
        // points and internals come back paired by index, and the loop reads internals[i] for each
        // points[i].
        manager.evseGetPaired(points, internals);
        HTTP_LOG(Debug) << ": Getting EVSE private configuration part" << stl::endl;
        HTTP_LOG(Debug) << ": Got EVSE private configurations. Sending JSON.." << stl::endl;

        json list = json::array();
        for (stl::SizeT i = 0; i < points.size(); ++i) {
            const EVSEInfo& info = points[i].info;
            const evse::EVSEFeatureListT& featureList = info.featureList.get();
            HTTP_LOG(Debug) << "featureList " << static_cast<stl::UInt64T>(featureList.size()) << stl::endl;
            json item;
            item["features"] = features(featureList);
            item["charging_mode_list"] = numbers(internals[i].infoInternal.chargingModeList.get());
            HTTP_LOG(Debug) << "Setting evse list item" << stl::endl;
            // The advertised maximum is the least of the board's own maximum and both breaker
            // limits; for example 32, 25 and 40 give 25.
            const stl::UInt32T currentMax = std::min({info.chargingCurrentMax.get(),
                                                      breakers.chargerCBCurrentMax.get(),
                                                      breakers.mainCBCurrentMax.get()});
            item["charging_current_max"] = currentMax;
            // The minimum is clipped to that maximum, so min never exceeds max. A board minimum of
            // 6 under a cap of 4 sends 4 for both.
            item["charging_current_min"] = std::min(info.chargingCurrentMin.get(), currentMax);
            list.push_back(item);
        }
        HTTP_LOG(Debug) << "Setting evse list" << stl::endl;
        reply["data"]["evse"] = list;
        HTTP_LOG(Debug) << "Setting evse list done" << stl::endl;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

// Live status per point from evseGet, in the manager's order and without the internal records.
// Warnings and errors go out as arrays of numbers, and the token as text.
void Impl::handlePublicEVSEStatusGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        json list = json::array();
        for (const EVSEGet& point : station().evseManager().evseGet()) {
            const EVSEStatus& status = point.status;
            list.push_back(json{
                {"charging_state", enumNumber(status.chargingState.get())},
                {"socket_state", enumNumber(status.socketState.get())},
                {"connection_status", enumNumber(status.connectionStatus.get())},
                {"vehicle_state", enumNumber(status.vehicleState.get())},
                {"warning_list", numbers(status.warningList.get())},
                {"error_list", numbers(status.errorList.get())},
                {"charging_current", status.chargingCurrent.get()},
                {"token", text(status.token.get())},
            });
        }
        reply["data"]["evse"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

// Each entry carries every key readEVSEConfigSet requires, under the same names, plus token, which
// that reader ignores.
void Impl::handlePrivateEVSEConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        EVSEGetList points;
        EVSEInternalGetList internals;
        station().evseManager().evseGetPaired(points, internals);
        json list = json::array();
        for (stl::SizeT i = 0; i < points.size(); ++i) {
            const EVSEInternalConfig& config = internals[i].configInternal;
            list.push_back(json{
                {"id", config.id.get()},
                {"charging_mode_default", enumNumber(config.chargingModeDefault.get())},
                {"charging_mode", enumNumber(config.chargingMode.get())},
                {"charging_current_max_custom", config.chargingCurrentMaxCustom.get()},
                {"charging_current_default", config.chargingCurrentDefault.get()},
                {"led_zone_index", config.ledZoneIndex.get()},
                {"priority", config.priority.get()},
                {"outlet_type", enumNumber(config.outletType.get())},
                {"token", text(points[i].status.token.get())},
            });
        }
        reply["data"]["evse"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

// The body is parsed before the manager is called, so a malformed entry throws inside serve and
// evseInternalSet never runs; otherwise the manager's result goes to answerSet.
void Impl::handlePrivateEVSEConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        EVSEManager& manager = station().evseManager();
        const EVSEInternalSetList list = readEVSEConfigSet(body);
        answerSet(reply, manager.evseInternalSet(list));
    });
}

// One item per charging point takes its id and session times from the internal config and its
// readings from the measurement. One item per energy meter is then built from that meter's last
// measurement.
void Impl::handleDeviceMeasurementGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        DeviceManager& device = station();
        EVSEGetList points;
        EVSEInternalGetList internals;
        device.evseManager().evseGetPaired(points, internals);
        const EnergymeterGetList meters = device.energyMeterManager().get();

        json evseItems = json::array();
        for (stl::SizeT i = 0; i < points.size(); ++i) {
            // Held as a local copy, so every field below comes from the same reading.
            const EVSEMeasurement measurement = points[i].measurement.get();
            const EVSEInternalConfig& config = internals[i].configInternal;
            const stl::UInt32T id = config.id.get();
            evseItems.push_back(json{
                {"ambient_temperature", measurement.ambientTemperature},
                {"charger_temperature", measurement.evseTemperature},
                {"current", floats(measurement.current)},
                {"external_current", floats(measurement.externalCurrent)},
                {"id", id},
                {"last_session_end", config.lastSessionEnd.get()},
                {"last_session_start", config.lastSessionStart.get()},
                {"line_frequency", floats(measurement.lineFrequency)},
                {"overall_energy", measurement.overallEnergy},
                {"session_energy", measurement.lastSessionEnergy},
                {"token", text(points[i].status.token.get())},
                {"voltage", floats(measurement.voltage)},
            });
            // Voltage and current for every point are logged at Info on each request.
            HTTP_LOG(Info) << "HTTP service: Sending EVSE " << id << " measured voltage: { "
                           << measurement.voltage[0] << "x" << measurement.voltage[1] << "x"
                           << measurement.voltage[2] << " }" << stl::endl;
            HTTP_LOG(Info) << "HTTP service: Sending EVSE " << id << " measured current: { "
                           << measurement.current[0] << "x" << measurement.current[1] << "x"
                           << measurement.current[2] << " }" << stl::endl;
        }
        reply["data"]["evse"] = evseItems;

        json meterItems = json::array();
        for (const EnergymeterGet& meter : meters) {
            const stl::driver::energymeter::Measurement& last = meter.status.lastMeasurement.get();
            json current = json::array();
            json voltage = json::array();
            json frequency = json::array();
            json powerFactor = json::array();
            // Each line adds one entry to each of the four arrays, so entry k of current, voltage,
            // line_frequency and power_factor all describe the same line.
            for (const stl::driver::energymeter::LineMeasurement& line : last.lineMeasurement) {
                current.push_back(line.current);
                voltage.push_back(line.voltage);
                frequency.push_back(line.frequency);
                powerFactor.push_back(line.powerFactor);
            }
            meterItems.push_back(json{
                {"active_power", last.power},
                {"current", current},
                {"id", meter.config.internalId.get()},
                {"line_frequency", frequency},
                {"power_factor", powerFactor},
                {"total_active_power", last.powerConsumption},
                {"voltage", voltage},
            });
        }
        reply["data"]["energymeter"] = meterItems;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

} // namespace http
} // namespace vesk
