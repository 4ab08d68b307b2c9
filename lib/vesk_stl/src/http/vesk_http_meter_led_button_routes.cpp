/*
 * Serves the energy meter, LED strip and button routes of the local API: each handler hands
 * `serve` the request, the reply and a flag, plus a lambda that reads the JSON body and fills the
 * reply's "data" and "status". The helpers in the unnamed namespace turn JSON into the managers'
 * config structures and back. A problem in the request surfaces as an exception thrown out of the
 * lambda, either `std::invalid_argument`, the JSON library's own, or `UnknownConnectionType`. The
 * set routes read the manager's current config, change only what the request names, and write the
 * result back with the manager's set, whose result `answerResult` turns into the reply.
 */
#include "drivers/energymeter/energymeter_device_base.h"
#include "http/vesk_http_request.h"
#include "http/vesk_http_supported.h"
#include "stl/error.h"
#include "vesk/vesk_button_manager.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_led_strip_manager.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk_http_log.h"
#include "vesk_http_route_support.h"
#include "vesk_http_service_impl.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>

// The routes of the peripherals: the energy meters (catalogues, status,
// configuration), the LED strip (user colours and brightness, the installed
// strips and zones) and the two buttons. Every set reads and checks its whole
// request before it hands anything to a manager, so a refused request leaves
// the station as it was.
namespace vesk {
namespace http {

namespace {

using Impl = VESKHTTPService::VESKHTTPServiceImpl;
namespace em = stl::driver::energymeter;
using nlohmann::json;
using namespace routes;

// A meter entry whose connection type names none: answered by the catch-all
// path, as an exception the JSON library does not raise.
struct UnknownConnectionType {};

// ---------------------------------------------------------------------------
// Energy meters

const char* const METER_FEATURES[] = {"voltage_measurement", "current_measurement", "active_power_measurement",
                                      "line_frequency_measurement"};

// Each catalogue row becomes an object with its manufacturer and model names, its connection types
// under "communication" and its usages. An empty catalogue gives {"supported_hardware": []}.
json catalogueReply(const std::vector<SupportedEnergymeterInfo>& catalogue)
{
    json rows = json::array();
    for (const SupportedEnergymeterInfo& row : catalogue) {
        json entry;
        entry["manufacturer"] = text(em::emManufacturerToString(row.manufacturer));
        entry["model"] = text(em::emModelToString(row.model));
        json communication = json::array();
        for (const em::ConnectionTypeE type : row.connectionTypeList) {
            communication.push_back(text(em::emConnectionTypeToString(type)));
        }
        json usage = json::array();
        for (const em::UsageE use : row.usageList) {
            usage.push_back(text(em::emUsageToString(use)));
        }
        json features = json::array();
        // Every row gets the same four METER_FEATURES, whatever its model.
        for (const char* feature : METER_FEATURES) {
            features.push_back(feature);
        }
        entry["communication"] = communication;
        entry["usage"] = usage;
        entry["features"] = features;
        rows.push_back(entry);
    }
    json data;
    data["supported_hardware"] = rows;
    return data;
}

// A network meter's address is stored as given, within its bound: a host
// name too, whose meter its driver, which looks no name up, shows Offline.
stl::String meterAddress(const json& object)
{
    const stl::String ip = argText(object, "ip");
    bounds::requireFits(bounds::TextE::Address, ip);
    return ip;
}

// The list member of "args" that a list-replacing set needs. Without it the
// request says nothing about the list, so it is refused rather than read as
// an empty one; an empty array (or object) stays the way to remove them all.
const json& replacingList(const json& body, const char* key)
{
    // A missing key makes `at` throw, so an absent list stops the request just as a null or
    // non-list one does.
    const json& args = requestArgs(body);
    const json& list = args.at(key);
    if (list.is_null()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is null");
    }
    // Only two shapes pass: any array, or the empty object, which iterates as zero entries. For
    // example [] and {} both give an empty list, while {"a":1} or 5 is refused.
    if (!list.is_array() && !(list.is_object() && list.empty())) {
        throw std::invalid_argument(std::string("\"") + key + "\" is no list");
    }
    return list;
}

// An entry of the private meter set, read whole.
EnergymeterConfig readMeterEntry(const json& entry)
{
    // The four names are read and converted before the switch, so each entry needs all of them.
    // The connection type then decides which of the remaining members are read; members that
    // belong to other types keep their defaults.
    if (!entry.is_object()) {
        throw std::invalid_argument("an energy meter entry is no object");
    }
    EnergymeterConfig config;
    config.communication = em::stringToEmConnectionType(argText(entry, "communication"));
    config.manufacturer = em::stringToEmManufacturer(argText(entry, "manufacturer"));
    config.model = em::stringToEmModel(argText(entry, "model"));
    config.usage = em::stringToEmUsage(argText(entry, "usage"));
    // The LED zone index is required for every connection type.
    config.ledZoneIndex = argUInt32(entry, "led_zone_index");
    switch (config.communication.get()) {
    case em::ConnectionTypeE::Network:
        config.ip = meterAddress(entry);
        break;
    case em::ConnectionTypeE::RS485:
        config.rs485Iid = argUInt32(entry, "rs485_id");
        break;
    case em::ConnectionTypeE::Pulse:
        config.pulsesPerKwh = argUInt32(entry, "pulses_per_kwh");
        break;
    // An EVSE meter needs both a pulse rate and an EVSE id. A Pulse meter needs only the rate.
    case em::ConnectionTypeE::EVSE:
        config.pulsesPerKwh = argUInt32(entry, "pulses_per_kwh");
        config.evseIid = argUInt32(entry, "evse_id");
        break;
    default:
        // Any converted connection type other than these four ends the request here, before any
        // meter is set.
        throw UnknownConnectionType();
    }
    return config;
}

// ---------------------------------------------------------------------------
// LED strip

json colorJSON(const stl::color::RGB& color)
{
    // The colour is sent as [red, green, blue], the same shape that readColor accepts.
    return json::array({color.red(), color.green(), color.blue()});
}

// An array of at least three numbers; each keeps its low eight bits, and
// elements past the third are ignored.
stl::color::RGB readColor(const json& args, const char* key)
{
    const json& value = args.at(key);
    if (!value.is_array() || value.size() < 3) {
        throw std::invalid_argument(std::string("\"") + key + "\" is no colour of three numbers");
    }
    // Only the low eight bits of each 32-bit number are kept. For example 300 becomes 44 (300 −
    // 256), and 255 stays 255.
    return stl::color::RGB(static_cast<stl::UInt8T>(numberUInt32(value[0], key)),
                           static_cast<stl::UInt8T>(numberUInt32(value[1], key)),
                           static_cast<stl::UInt8T>(numberUInt32(value[2], key)));
}

// Copies both the installed strips and the common config, so a set that changes a single field
// writes every other field back with its current value.
LEDStripConfigSet toSet(const LEDStripConfigGet& get)
{
    LEDStripConfigSet set;
    set.deviceConfigList = get.deviceConfigList;
    set.config = get.config;
    return set;
}

// Every member is required. An entry that lacks one throws, and the whole set is dropped.
LEDStripDeviceConfig readStrip(const json& entry)
{
    if (!entry.is_object()) {
        throw std::invalid_argument("a strip is no object");
    }
    LEDStripDeviceConfig strip;
    // The pins are narrowed to 16 bits, so for example 65537 would be stored as pin 1.
    strip.clkPin = static_cast<stl::UInt16T>(argUInt32(entry, "gpio_clk"));
    strip.dataPin = static_cast<stl::UInt16T>(argUInt32(entry, "gpio_data"));
    strip.hardware = LEDStripManager::ledHardwareFromString(argText(entry, "hardware").c_str());
    strip.ledCount = argUInt32(entry, "led_count");
    // Any nonzero number counts as inverse; for example 2 reads as true.
    strip.inverse = argUInt32(entry, "inverse") != 0;
    return strip;
}

LEDZone readZone(const json& entry)
{
    if (!entry.is_object()) {
        throw std::invalid_argument("a zone is no object");
    }
    const stl::UInt32T offset = argUInt32(entry, "led_offset");
    const stl::UInt32T count = argUInt32(entry, "led_count");
    const stl::UInt32T zIndex = argUInt32(entry, "z_index");
    const json& effect = entry.at("effect");
    if (!effect.is_object()) {
        throw std::invalid_argument("a zone's \"effect\" is no object");
    }
    // Only a direction that compares equal to "forward" leaves the zone unreversed. "backward",
    // the "down" that the GET route writes, or any other text reverses it.
    const bool reversed = argText(effect, "direction").ciCompare("forward") != 0;

    LEDZone zone(offset, count, zIndex);
    directZone(zone, reversed);
    return zone;
}

// ---------------------------------------------------------------------------
// Buttons

// The two elements of "button", read whole: false when the request lacks
// something it must hold (answered 36). A pin that is no number throws.
bool readButtons(const json& body, ButtonConfig (&configs)[2])
{
    // Each structural gap returns false, which the caller answers with a status. It does not
    // throw.
    if (!body.is_object() || !body.contains("args")) {
        return false;
    }
    const json& args = body["args"];
    if (!args.is_object() || !args.contains("button")) {
        return false;
    }
    const json& buttons = args["button"];
    // The size check lets through two-element arrays and two-member objects only. A scalar counts
    // as size 1 and null as size 0, so both are refused here.
    if (buttons.size() != 2) {
        return false;
    }
    for (stl::SizeT index = 0; index < 2; ++index) {
        // Indexing a two-member object is the library's type error.
        const json& element = buttons.at(index);
        if (!element.is_object() || !element.contains("gpio_contact") || !element.contains("gpio_led")) {
            return false;
        }
        // `configs` may already be partly written when a later element returns false. The caller
        // discards it in that case.
        configs[index].contactGPIO = static_cast<stl::UInt16T>(argUInt32(element, "gpio_contact"));
        configs[index].ledGPIO = static_cast<stl::UInt16T>(argUInt32(element, "gpio_led"));
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Energy meter information and status

void Impl::handlePublicEnergymeterStatusGet(const httplib::Request& request, httplib::Response& response)
{
    // Lists every configured meter by its internal id, with its connection status sent as a plain
    // number.
    serve(request, response, false, [](const json&, json& reply) {
        const EnergymeterGetList meters = station().energyMeterManager().get();
        json list = json::array();
        for (const EnergymeterGet& meter : meters) {
            json entry;
            entry["id"] = meter.config.internalId.get();
            entry["connection_status"] = static_cast<stl::UInt32T>(meter.status.connectionStatus.get());
            list.push_back(entry);
        }
        reply["data"]["energymeter"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePrivateEnergymeterInfoGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        // The private route lists the full catalogue. The public one below lists only the user
        // catalogue.
        reply["data"] = catalogueReply(supportedEnergymeterInfoList());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicEnergymeterInfoGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        reply["data"] = catalogueReply(userSupportedEnergymeterInfoList());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

// ---------------------------------------------------------------------------
// Energy meter configuration

void Impl::handlePrivateEnergymeterConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        const EnergymeterGetList meters = station().energyMeterManager().get();
        json list = json::array();
        for (const EnergymeterGet& meter : meters) {
            const EnergymeterConfig& config = meter.config;
            json entry;
            entry["id"] = config.internalId.get();
            entry["manufacturer"] = text(em::emManufacturerToString(config.manufacturer.get()));
            entry["model"] = text(em::emModelToString(config.model.get()));
            entry["communication"] = text(em::emConnectionTypeToString(config.communication.get()));
            entry["usage"] = text(em::emUsageToString(config.usage.get()));
            entry["led_zone_index"] = config.ledZoneIndex.get();
            entry["ip"] = text(config.ip.get());
            entry["rs485_id"] = config.rs485Iid.get();
            entry["evse_id"] = config.evseIid.get();
            entry["pulses_per_kwh"] = config.pulsesPerKwh.get();
            list.push_back(entry);
        }
        reply["data"]["energymeter"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicEnergymeterConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        // Each meter is checked against every user row, and the meter the driver reports matches a
        // row when both its maker and its model equal that row's alias pair.
        const EnergymeterGetList meters = station().energyMeterManager().get();
        // The user's meter is found by what its driver says it is.
        json found = nullptr;
        for (const EnergymeterGet& meter : meters) {
            for (const SupportedEnergymeterInfo& row : userSupportedEnergymeterInfoList()) {
                if (meter.info.manufacturer.get() == row.manufacturerAliasFor &&
                    meter.info.model.get() == row.modelAliasFor) {
                    found["id"] = meter.config.internalId.get();
                    // The reply names the user row's maker and model, not the driver's, so the
                    // client sees the same names it would send back to the public set route.
                    found["manufacturer"] = text(em::emManufacturerToString(row.manufacturer));
                    found["model"] = text(em::emModelToString(row.model));
                    found["communication"] = text(em::emConnectionTypeToString(meter.config.communication.get()));
                    found["enable"] = meter.config.enable.get();
                    found["ip"] = text(meter.config.ip.get());
                    break;
                }
            }
            // The inner `break` only leaves the row loop; this check also ends the meter loop at
            // the first match.
            if (!found.is_null()) {
                break;
            }
        }
        reply["data"]["energymeter"] = found;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePrivateEnergymeterConfigSet(const httplib::Request& request, httplib::Response& response)
{
    // Every entry is converted before `meters.set` is called. One bad entry throws, and no meter
    // is changed by a partial list.
    serve(request, response, true, [](const json& body, json& reply) {
        EnergymeterManager& meters = station().energyMeterManager();
        const json& entries = replacingList(body, "energymeter");
        EnergymeterSetList list;
        for (const json& entry : entries) {
            list.push_back(EnergymeterSet{readMeterEntry(entry)});
        }
        answerResult(reply, meters.set(list));
    });
}

void Impl::handlePublicEnergymeterConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        EnergymeterManager& meters = station().energyMeterManager();
        const json& wanted = requestArgs(body).at("energymeter");
        // This copy of the current meters is edited and later written back in full.
        EnergymeterGetList snapshots = meters.get();

        HTTP_LOG(Debug) << "HTTP Parsing args" << stl::endl;
        if (!wanted.is_object()) {
            throw std::invalid_argument("\"energymeter\" is no object");
        }
        EnergymeterConfig requested;
        requested.manufacturer = em::stringToEmManufacturer(argText(wanted, "manufacturer"));
        requested.model = em::stringToEmModel(argText(wanted, "model"));
        requested.communication = em::stringToEmConnectionType(argText(wanted, "communication"));
        requested.enable = argBool(wanted, "enable");
        requested.ip = meterAddress(wanted);

        bool supported = false;
        bool changed = false;
        // First the requested maker and model are matched against a user row. Then the configured
        // meters are searched for that row's alias pair.
        for (const SupportedEnergymeterInfo& row : userSupportedEnergymeterInfoList()) {
            // Once a meter has changed, no further row is tried, so at most one meter is changed
            // per request.
            if (changed) {
                break;
            }
            if (row.manufacturer != requested.manufacturer.get() || row.model != requested.model.get()) {
                continue;
            }
            supported = true;
            HTTP_LOG(Debug) << "getList.size(): " << static_cast<stl::UInt64T>(snapshots.size()) << stl::endl;
            for (stl::SizeT position = 0; position < snapshots.size() && !changed; ++position) {
                EnergymeterConfig& config = snapshots[position].config;
                HTTP_LOG(Debug) << "CHECKING EM: " << static_cast<stl::UInt64T>(position)
                                << " manufacturer: " << static_cast<stl::Int32T>(config.manufacturer.get())
                                << " aliasManufacturer: " << static_cast<stl::Int32T>(row.manufacturerAliasFor)
                                << " model: " << static_cast<stl::Int32T>(config.model.get())
                                << " aliasModel: " << static_cast<stl::Int32T>(row.modelAliasFor) << stl::endl;
                // The configured maker and model decide here, not the driver's.
                if (config.manufacturer.get() == row.manufacturerAliasFor &&
                    config.model.get() == row.modelAliasFor) {
                    // Only `enable` and the address are applied. The configured meter's maker,
                    // model and connection type stay as they were.
                    config.enable = requested.enable.get();
                    config.ip = requested.ip.get();
                    changed = true;
                }
            }
        }
        HTTP_LOG(Debug) << "HTTP args parsed " << changed << " " << supported << stl::endl;

        // No user row names the requested device, so the reply comes from `answerResult`.
        if (!supported) {
            answerResult(reply, stl::ErrorE::UnsupportedDevice);
            return;
        }
        // The device is a user device but no meter of that kind is configured. The status is set
        // here directly, without `meters.set` being called.
        if (!changed) {
            logDebugWithSite("HTTP ENet monitor not supported, add it using developer/service mode");
            reply["status"] = statusNumber(stl::ErrorE::UnsupportedDevice);
            return;
        }
        // The list is rebuilt from every snapshot, so the meters that were not matched are handed
        // back unchanged along with the one that was.
        EnergymeterSetList list;
        for (const EnergymeterGet& snapshot : snapshots) {
            list.push_back(EnergymeterSet{snapshot.config});
        }
        logDebugWithSite("HTTP calling energymeterInternalSet ");
        answerResult(reply, meters.set(list));
    });
}

// ---------------------------------------------------------------------------
// LED strip

void Impl::handlePrivateLEDInfoGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        // A fixed answer that does not depend on the installed strips.
        reply["data"]["supported_hardware"] = json::array({"sk9822"});
        reply["data"]["effect"]["direction"] = json::array({"forward", "backward"});
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicLEDConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        // Only the common config is read here. The strips and zones belong to the private route.
        const LEDStripCommonConfig config = station().ledStripManager().get().config;
        json& data = reply["data"];
        data["brightness_max"] = config.brightnessMax.get();
        data["brightness_auto"] = config.brightnessAuto.get();
        data["led_color_idle"] = colorJSON(config.colorIdle.get());
        data["led_color_charging"] = colorJSON(config.colorCharging.get());
        data["led_color_charging_done"] = colorJSON(config.colorChargingDone.get());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicLEDConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        LEDStripManager& led = station().ledStripManager();
        // Starting from the current config keeps the strips and zones as they are. The request
        // changes only brightness and colours.
        LEDStripConfigSet set = toSet(led.get());
        const json& args = requestArgs(body);
        set.config.brightnessAuto = argBool(args, "brightness_auto");
        // Above 100 the manager stores 100.
        set.config.brightnessMax = argUInt32(args, "brightness_max");
        // Every colour is read before `led.set`. A malformed one throws, and the brightness values
        // read above are not applied either.
        set.config.colorCharging = readColor(args, "led_color_charging");
        set.config.colorChargingDone = readColor(args, "led_color_charging_done");
        set.config.colorIdle = readColor(args, "led_color_idle");
        answerResult(reply, led.set(set));
    });
}

void Impl::handlePrivateLEDConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        const LEDStripConfigGet config = station().ledStripManager().get();
        json strips = json::array();
        for (const LEDStripDeviceConfig& strip : config.deviceConfigList) {
            json entry;
            // The zones below also come from this one `get()`, so strips and zones in the reply
            // describe the same moment.
            entry["hardware"] = LEDStripManager::ledHardwareToString(strip.hardware.get());
            entry["led_count"] = strip.ledCount.get();
            entry["gpio_clk"] = strip.clkPin.get();
            entry["gpio_data"] = strip.dataPin.get();
            entry["inverse"] = strip.inverse.get();
            strips.push_back(entry);
        }
        json zones = json::array();
        for (const LEDZone& zone : config.config.ledZoneList.get()) {
            json entry;
            entry["led_offset"] = zone.ledOffset();
            entry["led_count"] = zone.ledCount();
            entry["z_index"] = zone.zIndex();
            // A reversed zone is written as "down". readZone takes anything other than "forward"
            // as reversed, so this reply can be sent back unchanged.
            entry["effect"]["direction"] = zone.m_effectCharging.snakeDirectionInvert() ? "down" : "forward";
            zones.push_back(entry);
        }
        reply["data"]["led_strip"] = strips;
        reply["data"]["led_zone"] = zones;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePrivateLEDConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        LEDStripManager& led = station().ledStripManager();
        // Brightness and colours are kept from the current config. Strips and zones are both
        // replaced, so a request must carry both lists even if it changes only one.
        const LEDStripConfigGet current = led.get();
        LEDStripConfigSet set;
        set.config = current.config;
        const json& strips = replacingList(body, "led_strip");
        const json& zones = replacingList(body, "led_zone");
        for (const json& entry : strips) {
            set.deviceConfigList.push_back(readStrip(entry));
        }
        std::vector<LEDZone> zoneList;
        for (const json& entry : zones) {
            zoneList.push_back(readZone(entry));
        }
        // The new zone list replaces the old one entirely; an empty "led_zone" removes every zone.
        set.config.ledZoneList.change() = std::move(zoneList);
        answerResult(reply, led.set(set));
    });
}

void Impl::handlePublicLEDConfigColorReset(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json&, json& reply) {
        LEDStripManager& led = station().ledStripManager();
        LEDStripConfigSet set = toSet(led.get());
        // Each of the three colours is set back to its default field. Brightness is left as it is.
        set.config.colorIdle = set.config.colorIdleDefault.get();
        set.config.colorCharging = set.config.colorChargingDefault.get();
        set.config.colorChargingDone = set.config.colorChargingDoneDefault.get();
        answerResult(reply, led.set(set));
    });
}

// ---------------------------------------------------------------------------
// Buttons

void Impl::handlePrivateButtonSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        ButtonManager& buttons = station().buttonManager();
        ButtonConfig configs[2];
        // A body that is structurally incomplete is answered with a status rather than an
        // exception. A non-numeric pin still throws from `argUInt32`.
        if (!readButtons(body, configs)) {
            reply["status"] = statusNumber(stl::ErrorE::InvalidRequest);
            return;
        }
        // Not written to "./button.conf": a restart brings the file's pins back.
        const ButtonE order[2] = {ButtonE::Left, ButtonE::Right};
        // The left button is applied before the right, and the loop stops at the first refusal. If
        // the right is refused, whatever the left's call did remains in place while the reply
        // reports InvalidConfig.
        for (stl::SizeT index = 0; index < 2; ++index) {
            if (buttons.setConfig(order[index], configs[index]) != stl::ErrorE::Ok) {
                reply["status"] = statusNumber(stl::ErrorE::InvalidConfig);
                return;
            }
        }
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePrivateButtonGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json&, json& reply) {
        ButtonManager& buttons = station().buttonManager();
        json list = json::array();
        // Left then right, the same order the set route applies, so this "button" array can be
        // sent back as a set request.
        for (const ButtonE which : {ButtonE::Left, ButtonE::Right}) {
            const ButtonConfig config = buttons.getConfig(which);
            json entry;
            entry["gpio_contact"] = config.contactGPIO;
            entry["gpio_led"] = config.ledGPIO;
            list.push_back(entry);
        }
        reply["data"]["button"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

} // namespace http
} // namespace vesk
