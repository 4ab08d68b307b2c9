/*
 * Turns a StationReadout into the JSON documents sent to the cloud. fullDocument writes every
 * section with update_scope "full". deltaDocument writes only the parameters whose updated() flag
 * is set, plus any history, with update_scope "delta", and reports whether there was anything to
 * send. Both pass every text through text() and every enum through number(), and both mark each
 * list item with "action" 1 and an internal_id. currentBounds and hardwareConfigCode derive the
 * charging current range and the hardware code from the readout's lists.
 */
#include "vesk/vesk_data_document.h"
#include "vesk/vesk_record_bounds.h"

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/rfid/rfid_base.h"
#include "stl/time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace vesk {
namespace document {

namespace {

using nlohmann::json;
namespace evse = hardware::evse;

// Every text of a document goes through here, so that one bad name can
// never stop the document from serialising.
json text(const stl::String& value)
{
    return json(stl::string::replaceInvalidUtf8(std::string(value.data(), value.size())));
}

template <class E>
json number(E value)
{
    // The enum goes through UInt32T before widening, so a negative value appears in its 32-bit
    // unsigned form; for example, -1 becomes 4294967295.
    return json(static_cast<stl::UInt64T>(static_cast<stl::UInt32T>(value)));
}

json rgb(const stl::color::RGB& colour)
{
    // A colour is a three-number array in red, green, blue order.
    return json::array({colour.red(), colour.green(), colour.blue()});
}

json floats(const float (&values)[3])
{
    // The three per-phase values become doubles, in phase order.
    return json::array({static_cast<double>(values[0]), static_cast<double>(values[1]),
                        static_cast<double>(values[2])});
}

template <class List>
json numbers(const List& list)
{
    json array = json::array();
    for (const auto& value : list) {
        array.push_back(number(value));
    }
    return array;
}

stl::Int64T minutesOfDay(const stl::time::TimeValue& time)
{
    // Returns the time as a whole number of minutes, as stl::time::Mins gives it.
    return stl::time::Mins(time).value();
}

json featureNames(const evse::EVSEFeatureListT& features)
{
    json array = json::array();
    for (const auto feature : features) {
        // A feature outside the name table becomes an empty string, so the array keeps one entry
        // per feature and the positions stay aligned.
        const auto index = static_cast<stl::SizeT>(feature);
        array.push_back(index < evse::featureLUTCount ? text(evse::featureToString(feature)) : json(""));
    }
    return array;
}

json evseMeasurement(const EVSEMeasurement& measurement)
{
    return json{{"voltage", floats(measurement.voltage)},
                {"current", floats(measurement.current)},
                {"line_frequency", floats(measurement.lineFrequency)},
                {"last_session_energy", measurement.lastSessionEnergy},
                {"overall_energy", measurement.overallEnergy},
                {"ambient_temperature", static_cast<stl::Int64T>(measurement.ambientTemperature)},
                {"charger_temperature", static_cast<stl::Int64T>(measurement.evseTemperature)}};
}

json meterMeasurement(const stl::driver::energymeter::Measurement& measurement)
{
    json voltage = json::array();
    json current = json::array();
    json frequency = json::array();
    json powerFactor = json::array();
    // Each quantity gets its own array, with one entry per element of lineMeasurement, all in the
    // same line order.
    for (const auto& line : measurement.lineMeasurement) {
        voltage.push_back(static_cast<double>(line.voltage));
        current.push_back(static_cast<double>(line.current));
        frequency.push_back(static_cast<double>(line.frequency));
        powerFactor.push_back(static_cast<double>(line.powerFactor));
    }
    return json{{"voltage", voltage},
                {"current", current},
                {"line_frequency", frequency},
                {"active_power", static_cast<double>(measurement.power)},
                {"total_active_power", static_cast<double>(measurement.powerConsumption)},
                {"power_factor", powerFactor}};
}

// A delta field: added under `key` of `section` (made on its first key) when
// the parameter's flag is up; raises `flag` then.
template <class T, class Form>
void emit(json& section, const char* key, const stl::Parameter<T>& field, bool& flag, Form&& form)
{
    // section starts as a null json, and assigning its first key turns it into an object; attach
    // relies on this to tell an untouched section from a filled one. flag is only ever raised
    // here, never cleared.
    if (field.updated()) {
        section[key] = form(field.get());
        flag = true;
    }
}

template <class T>
void emit(json& section, const char* key, const stl::Parameter<T>& field, bool& flag)
{
    // Picks the form by type: texts are sanitised, enums become numbers, and bools and plain
    // values go in as they are.
    emit(section, key, field, flag, [](const T& value) {
        if constexpr (std::is_same<T, stl::String>::value) {
            return text(value);
        } else if constexpr (std::is_same<T, bool>::value) {
            return json(value);
        } else if constexpr (std::is_enum<T>::value) {
            return number(value);
        } else {
            return json(value);
        }
    });
}

// A section object that received at least one key joins its parent.
void attach(json& parent, const char* key, json&& section)
{
    if (!section.is_null()) {
        parent[key] = std::move(section);
    }
}

// A delta list joins the document only with an item in it.
void attachList(json& doc, const char* key, json&& list, bool& docFlag)
{
    if (!list.empty()) {
        doc[key] = std::move(list);
        docFlag = true;
    }
}

// A list item: "action" and "internal_id" once something of it is sent.
// The id's own flag is read in any case and may alone send the item.
void finishItem(json& list, json&& item, const stl::Parameter<stl::UInt32T>& internalId, bool itemFlag)
{
    // itemFlag is a copy, so raising it here decides only this item; the caller's flag stays as it
    // was.
    if (internalId.updated()) {
        itemFlag = true;
    }
    if (!itemFlag) {
        return;
    }
    // Every item sent carries action 1 and the id, whatever else it holds.
    item["action"] = 1;
    item["internal_id"] = internalId.get();
    list.push_back(std::move(item));
}

} // namespace

// Takes the smallest minimum over the points and the sum of their maxima, then caps the sum by the
// charger breaker and the main breaker. Points of 6 to 16 A and 10 to 32 A, with breakers of 40 A
// and 25 A, give min 6 and max min(48, 40, 25) = 25. An empty list leaves both at CurrentBounds'
// starting values, with max still capped.
CurrentBounds currentBounds(const EVSEGetList& evseList, const DeviceInternalConfig& internal)
{
    CurrentBounds bounds;
    bool first = true;
    for (const auto& point : evseList) {
        const stl::UInt32T min = point.info.chargingCurrentMin.get();
        bounds.min = first ? min : std::min(bounds.min, min);
        first = false;
        // Wraps as the records' unsigned sum does; the breakers bound it.
        bounds.max = static_cast<stl::UInt32T>(bounds.max + point.info.chargingCurrentMax.get());
    }
    bounds.max = std::min(bounds.max, internal.chargerCBCurrentMax.get());
    bounds.max = std::min(bounds.max, internal.mainCBCurrentMax.get());
    return bounds;
}

stl::String hardwareConfigCode(hardware::VESKHardwareTypeE type, const EVSEInternalGetList& evseList)
{
    // The hardware type indexes this table; index 0 and any type past the table's end give no
    // model prefix.
    static const char* const models[] = {"", "QRA", "QLL", "PYL", "VNT", "VTX", "QRAX"};
    stl::UInt64T sockets = 0;
    stl::UInt64T cablesT1 = 0;
    stl::UInt64T cablesT2 = 0;
    for (const auto& point : evseList) {
        // Both socket kinds count as Z, and outlet types not listed here add nothing to the code.
        switch (point.configInternal.outletType.get()) {
        case evse::EVSEOutletTypeE::Socket:
        case evse::EVSEOutletTypeE::SocketWithLock:
            ++sockets;
            break;
        case evse::EVSEOutletTypeE::Cable:
            ++cablesT1;
            break;
        case evse::EVSEOutletTypeE::CableT2:
            ++cablesT2;
            break;
        default:
            break;
        }
    }
    const auto index = static_cast<stl::SizeT>(type);
    std::string code = index < sizeof(models) / sizeof(models[0]) ? models[index] : "";
    // A count of one adds only the letters, and a larger count puts the number before them: type 1
    // with two sockets and one T2 cable gives "QRA2ZT2".
    const auto append = [&code](stl::UInt64T count, const char* letters) {
        if (count > 1) {
            code += std::to_string(count);
        }
        if (count > 0) {
            code += letters;
        }
    };
    append(sockets, "Z");
    append(cablesT1, "T1");
    append(cablesT2, "T2");
    return stl::String(code.c_str(), code.size());
}

json fullDocument(const StationReadout& readout)
{
    const DeviceGet& device = readout.device;
    const DeviceInternalConfig& internal = readout.deviceInternal.configInternal;
    json doc = json::object();
    // The station is identified by its serial number.
    doc["internal_id"] = text(device.info.serialNumber.get());
    doc["update_scope"] = "full";

    json strategies = json::array();
    for (const auto strategy : readout.strategyList.get()) {
        strategies.push_back(strategy);
    }
    // Here the maximum timer and card counts come from the fixed bounds, while the delta takes
    // timer_max_count from the device info.
    doc["info"] = json{{"fw_version", text(device.info.version.get().toString())},
                       {"hw_config", text(device.info.hwConfig.get())},
                       {"charging_strategy_list", strategies},
                       {"timer_max_count", static_cast<stl::UInt64T>(vesk::bounds::TIMER_COUNT_MAX)},
                       {"rfid_card_max_count", static_cast<stl::UInt64T>(vesk::bounds::CARD_COUNT_MAX)}};
    doc["status"] = json{{"runtime", static_cast<stl::Int64T>(device.status.runtime.get().value())},
                         {"status", number(device.status.deviceStatus.get())},
                         {"warning_list", json::array()},
                         {"error_list", json::array()}};

    // The full document derives the charging current range from the points and the breakers; the
    // delta sends the device info's own minimum and maximum.
    const CurrentBounds bounds = currentBounds(readout.evse, internal);
    doc["config"] = json{{"main_circuit_breaker_current_max", internal.mainCBCurrentMax.get()},
                         {"charger_circuit_breaker_current_max", internal.chargerCBCurrentMax.get()},
                         {"hw_type", number(device.info.hardware.get())},
                         {"input_phase_count", internal.inputPhaseCount.get()},
                         {"charging_strategy", number(device.config.chargingStrategy.get())},
                         {"charging_current_user", device.config.chargingCurrentUser.get()},
                         {"auto_authorize", device.config.autoAuthorize.get()},
                         {"charging_current_min", bounds.min},
                         {"charging_current_max", bounds.max}};

    // Only pairs that both read-outs hold: the list may change between them.
    json evseList = json::array();
    const stl::SizeT evseCount = std::min(readout.evse.size(), readout.evseInternal.size());
    for (stl::SizeT i = 0; i < evseCount; ++i) {
        const EVSEGet& point = readout.evse[i];
        const EVSEInternalGet& pointInternal = readout.evseInternal[i];
        const EVSEInternalConfig& config = pointInternal.configInternal;
        const EVSEStatus& status = point.status;
        json item;
        item["action"] = 1;
        // The item is identified by internalId, while the config section's internal_id carries
        // config.id.
        item["internal_id"] = config.internalId.get();
        // Features are sent as names here and as numbers in the delta.
        item["info"] = json{{"charging_mode_list", numbers(pointInternal.infoInternal.chargingModeList.get())},
                            {"charging_current_min", point.info.chargingCurrentMin.get()},
                            {"charging_current_max", point.info.chargingCurrentMax.get()},
                            {"features", featureNames(point.info.featureList.get())}};
        item["status"] = json{{"charging_state", number(status.chargingState.get())},
                              {"socket_state", number(status.socketState.get())},
                              {"connection_status", number(status.connectionStatus.get())},
                              {"vehicle_state", number(status.vehicleState.get())},
                              {"warning_list", numbers(status.warningList.get())},
                              {"error_list", numbers(status.errorList.get())},
                              {"charging_current", status.chargingCurrent.get()},
                              {"token", text(status.token.get())},
                              {"rfid_id", status.rfidId.get()},
                              {"timer_id", status.timerId.get()},
                              {"authorized_by", number(status.authorizedBy.get())}};
        item["config"] = json{{"internal_id", config.id.get()},
                              {"enable", config.enable.get()},
                              {"charging_mode_default", number(config.chargingModeDefault.get())},
                              {"charging_mode", number(config.chargingMode.get())},
                              {"charging_current_max_custom", config.chargingCurrentMaxCustom.get()},
                              {"charging_current_default", config.chargingCurrentDefault.get()},
                              {"priority", config.priority.get()},
                              {"outlet_type", number(config.outletType.get())},
                              {"last_session_start", config.lastSessionStart.get()},
                              {"last_session_end", config.lastSessionEnd.get()}};
        item["last_measurement"] = evseMeasurement(point.measurement.get());
        evseList.push_back(std::move(item));
    }
    doc["evse"] = std::move(evseList);

    json timers = json::array();
    for (const AuthTimer& timer : readout.timers) {
        // A timer's interval is split into start and stop minutes plus the day of week.
        const stl::timer::TimeInterval& interval = timer.interval.get();
        timers.push_back(json{{"action", 1},
                              {"start_time", minutesOfDay(interval.startTime())},
                              {"stop_time", minutesOfDay(interval.stopTime())},
                              {"day_of_week", interval.dayOfWeek()},
                              {"internal_id", timer.id.get()},
                              {"enable", timer.enable.get()}});
    }
    doc["timer"] = std::move(timers);

    const LEDStripCommonConfig& led = readout.led.config;
    doc["led"] = json{{"brightness_max", led.brightnessMax.get()},
                      {"brightness_auto", led.brightnessAuto.get()},
                      {"led_color_idle", rgb(led.colorIdle.get())},
                      {"led_color_charging", rgb(led.colorCharging.get())},
                      {"led_color_charging_done", rgb(led.colorChargingDone.get())}};

    json readers = json::array();
    // In this document, readers and meters are identified by their list position, counted from 0
    // in each list.
    stl::UInt64T position = 0;
    for (const RFIDGet& reader : readout.readers) {
        const RFIDConfig& config = reader.config;
        readers.push_back(
            json{{"action", 1},
                 {"internal_id", position++},
                 {"config", json{{"enable", config.enable.get()},
                                 {"volume", config.speakerVolume.get()},
                                 {"communication",
                                  text(stl::driver::rfid::rfidConnectionTypeToString(config.communication.get()))}}}});
    }
    doc["rfid_reader"] = std::move(readers);

    // A card is named by its own id, which the cloud's edits look up.
    json cards = json::array();
    for (const RFIDCardData& card : readout.cards) {
        cards.push_back(json{{"action", 1},
                             {"internal_id", card.internalId.get()},
                             {"uid", text(card.uid.get())},
                             {"last_session_energy", card.lastSessionEnergy.get()},
                             {"overall_energy", card.overallEnergy.get()},
                             {"added_at", card.addedAt.get()},
                             {"last_use_at", card.lastUseAt.get()},
                             {"expire_at", card.expireAt.get()},
                             {"name", text(card.name.get())}});
    }
    doc["rfid_card"] = std::move(cards);

    json meters = json::array();
    // The count starts again at 0 for the meters.
    position = 0;
    for (const EnergymeterGet& meter : readout.meters) {
        const EnergymeterConfig& config = meter.config;
        meters.push_back(json{
            {"action", 1},
            {"internal_id", position++},
            {"config",
             json{{"pulses_per_kwh", config.pulsesPerKwh.get()},
                  {"usage", text(stl::driver::energymeter::emUsageToString(config.usage.get()))},
                  {"enable", config.enable.get()},
                  {"communication", text(stl::driver::energymeter::emConnectionTypeToString(config.communication.get()))},
                  {"ip", text(config.ip.get())},
                  {"internal_id_evse", config.rs485Iid.get()}}},
            {"last_measurement", meterMeasurement(meter.status.lastMeasurement.get())}});
    }
    doc["energymeter"] = std::move(meters);
    return doc;
}

// Builds the delta only from parameters whose updated() flag is set. out is written, and true
// returned, only when some field or a non-empty history array is present; historyCount is set on
// every call, to the history size or 0. Top-level sections raise docFlag directly, while list
// items raise their own itemFlag and reach docFlag through attachList.
bool deltaDocument(const StationReadout& readout, const json& history, json& out, stl::UInt64T& historyCount)
{
    const DeviceGet& device = readout.device;
    const DeviceInternalConfig& internal = readout.deviceInternal.configInternal;
    json doc = json::object();
    bool docFlag = false;

    // Each section starts null and joins the document only if a field in it was updated.
    json info;
    emit(info, "fw_version", device.info.version, docFlag,
         [](const stl::Version& version) { return text(version.toString()); });
    emit(info, "hw_config", device.info.hwConfig, docFlag);
    // The strategy list is sent as a plain array of numbers.
    emit(info, "charging_strategy_list", readout.strategyList, docFlag,
         [](const std::vector<stl::UInt32T>& list) { return json(list); });
    emit(info, "timer_max_count", device.info.timerMaxCount, docFlag);
    attach(doc, "info", std::move(info));

    json status;
    emit(status, "runtime", device.status.runtime, docFlag,
         [](const stl::time::Sec& runtime) { return json(static_cast<stl::Int64T>(runtime.value())); });
    emit(status, "status", device.status.deviceStatus, docFlag);
    attach(doc, "status", std::move(status));

    json config;
    emit(config, "main_circuit_breaker_current_max", internal.mainCBCurrentMax, docFlag);
    emit(config, "charger_circuit_breaker_current_max", internal.chargerCBCurrentMax, docFlag);
    emit(config, "hw_type", device.info.hardware, docFlag);
    emit(config, "input_phase_count", internal.inputPhaseCount, docFlag);
    emit(config, "charging_strategy", device.config.chargingStrategy, docFlag);
    emit(config, "charging_current_user", device.config.chargingCurrentUser, docFlag);
    emit(config, "auto_authorize", device.config.autoAuthorize, docFlag);
    emit(config, "charging_current_min", device.info.chargingCurrentMin, docFlag);
    emit(config, "charging_current_max", device.info.chargingCurrentMax, docFlag);
    attach(doc, "config", std::move(config));

    json evseList = json::array();
    const stl::SizeT evseCount = std::min(readout.evse.size(), readout.evseInternal.size());
    for (stl::SizeT i = 0; i < evseCount; ++i) {
        const EVSEGet& point = readout.evse[i];
        const EVSEInternalGet& pointInternal = readout.evseInternal[i];
        const EVSEInternalConfig& pc = pointInternal.configInternal;
        const EVSEStatus& ps = point.status;
        bool itemFlag = false;
        // The item joins the list only when one of its fields raised itemFlag.
        json item = json::object();

        json pi;
        emit(pi, "charging_mode_list", pointInternal.infoInternal.chargingModeList, itemFlag,
             [](const evse::EVSEChargingModeListT& list) { return numbers(list); });
        emit(pi, "charging_current_min", point.info.chargingCurrentMin, itemFlag);
        emit(pi, "charging_current_max", point.info.chargingCurrentMax, itemFlag);
        emit(pi, "features", point.info.featureList, itemFlag,
             [](const evse::EVSEFeatureListT& list) { return numbers(list); });
        emit(pi, "grid_type", point.info.gridType, itemFlag);
        attach(item, "info", std::move(pi));

        json st;
        emit(st, "charging_state", ps.chargingState, itemFlag);
        emit(st, "socket_state", ps.socketState, itemFlag);
        emit(st, "connection_status", ps.connectionStatus, itemFlag);
        emit(st, "vehicle_state", ps.vehicleState, itemFlag);
        emit(st, "warning_list", ps.warningList, itemFlag,
             [](const evse::EVSEWarningListT& list) { return numbers(list); });
        emit(st, "error_list", ps.errorList, itemFlag,
             [](const evse::EVSEErrorListT& list) { return numbers(list); });
        emit(st, "charging_current", ps.chargingCurrent, itemFlag);
        emit(st, "token", ps.token, itemFlag);
        emit(st, "rfid_id", ps.rfidId, itemFlag);
        emit(st, "timer_id", ps.timerId, itemFlag);
        emit(st, "authorized_by", ps.authorizedBy, itemFlag);
        attach(item, "status", std::move(st));

        json cf;
        // This internal_id also raises itemFlag, so a change of id alone is enough to send the
        // item.
        emit(cf, "internal_id", pc.internalId, itemFlag);
        emit(cf, "enable", pc.enable, itemFlag);
        emit(cf, "charging_mode_default", pc.chargingModeDefault, itemFlag);
        emit(cf, "charging_mode", pc.chargingMode, itemFlag);
        emit(cf, "charging_current_max_custom", pc.chargingCurrentMaxCustom, itemFlag);
        emit(cf, "charging_current_default", pc.chargingCurrentDefault, itemFlag);
        emit(cf, "priority", pc.priority, itemFlag);
        emit(cf, "outlet_type", pc.outletType, itemFlag);
        emit(cf, "last_session_start", pc.lastSessionStart, itemFlag);
        emit(cf, "last_session_end", pc.lastSessionEnd, itemFlag);
        attach(item, "config", std::move(cf));

        // The measurement sits directly on the item, not inside a section.
        emit(item, "last_measurement", point.measurement, itemFlag, evseMeasurement);
        if (itemFlag) {
            // EVSE items are finished here rather than by finishItem, with the same action and id.
            item["action"] = 1;
            item["internal_id"] = pc.internalId.get();
            evseList.push_back(std::move(item));
        }
    }
    attachList(doc, "evse", std::move(evseList), docFlag);

    json timers = json::array();
    for (const AuthTimer& timer : readout.timers) {
        json item = json::object();
        bool itemFlag = false;
        // An updated interval sends all three parts together: start, stop and day of week.
        if (timer.interval.updated()) {
            const stl::timer::TimeInterval& interval = timer.interval.get();
            item["start_time"] = minutesOfDay(interval.startTime());
            item["stop_time"] = minutesOfDay(interval.stopTime());
            item["day_of_week"] = interval.dayOfWeek();
            itemFlag = true;
        }
        emit(item, "enable", timer.enable, itemFlag);
        finishItem(timers, std::move(item), timer.id, itemFlag);
    }
    attachList(doc, "timer", std::move(timers), docFlag);

    const LEDStripCommonConfig& led = readout.led.config;
    json ledSection;
    // The LED fields raise docFlag directly, because the section is an object and not a list.
    emit(ledSection, "brightness_max", led.brightnessMax, docFlag);
    emit(ledSection, "brightness_auto", led.brightnessAuto, docFlag);
    emit(ledSection, "led_color_idle", led.colorIdle, docFlag, rgb);
    emit(ledSection, "led_color_charging", led.colorCharging, docFlag, rgb);
    emit(ledSection, "led_color_charging_done", led.colorChargingDone, docFlag, rgb);
    attach(doc, "led", std::move(ledSection));

    json readers = json::array();
    for (const RFIDGet& reader : readout.readers) {
        json item = json::object();
        bool itemFlag = false;
        json cf;
        emit(cf, "enable", reader.config.enable, itemFlag);
        emit(cf, "volume", reader.config.speakerVolume, itemFlag);
        emit(cf, "communication", reader.config.communication, itemFlag,
             [](stl::driver::rfid::ConnectionTypeE type) {
                 return text(stl::driver::rfid::rfidConnectionTypeToString(type));
             });
        attach(item, "config", std::move(cf));
        // Unlike the full document, which numbers readers by position, the delta identifies a
        // reader by its config internalId.
        finishItem(readers, std::move(item), reader.config.internalId, itemFlag);
    }
    attachList(doc, "rfid_reader", std::move(readers), docFlag);

    json cards = json::array();
    for (const RFIDCardData& card : readout.cards) {
        json item = json::object();
        bool itemFlag = false;
        emit(item, "uid", card.uid, itemFlag);
        emit(item, "last_session_energy", card.lastSessionEnergy, itemFlag);
        emit(item, "overall_energy", card.overallEnergy, itemFlag);
        emit(item, "added_at", card.addedAt, itemFlag);
        emit(item, "last_use_at", card.lastUseAt, itemFlag);
        emit(item, "expire_at", card.expireAt, itemFlag);
        emit(item, "name", card.name, itemFlag);
        finishItem(cards, std::move(item), card.internalId, itemFlag);
    }
    attachList(doc, "rfid_card", std::move(cards), docFlag);

    json meters = json::array();
    for (const EnergymeterGet& meter : readout.meters) {
        const EnergymeterConfig& mc = meter.config;
        json item = json::object();
        bool itemFlag = false;
        json cf;
        emit(cf, "pulses_per_kwh", mc.pulsesPerKwh, itemFlag);
        emit(cf, "usage", mc.usage, itemFlag, [](stl::driver::energymeter::UsageE usage) {
            return text(stl::driver::energymeter::emUsageToString(usage));
        });
        emit(cf, "enable", mc.enable, itemFlag);
        emit(cf, "communication", mc.communication, itemFlag, [](stl::driver::energymeter::ConnectionTypeE type) {
            return text(stl::driver::energymeter::emConnectionTypeToString(type));
        });
        emit(cf, "ip", mc.ip, itemFlag);
        emit(cf, "internal_id_evse", mc.rs485Iid, itemFlag);
        attach(item, "config", std::move(cf));
        json st;
        emit(st, "connection_status", meter.status.connectionStatus, itemFlag);
        attach(item, "status", std::move(st));
        emit(item, "last_measurement", meter.status.lastMeasurement, itemFlag, meterMeasurement);
        // Meters are likewise identified by their config internalId, not by list position as in
        // the full document.
        finishItem(meters, std::move(item), mc.internalId, itemFlag);
    }
    attachList(doc, "energymeter", std::move(meters), docFlag);

    stl::UInt64T count = 0;
    // The history array is copied as it is; a non-array or empty history adds nothing and counts
    // as 0.
    if (history.is_array() && !history.empty()) {
        doc["history"] = history;
        count = history.size();
        docFlag = true;
    }

    historyCount = count;
    if (!docFlag) {
        return false;
    }
    // The id and the scope are added only after the check, so they never on their own make a
    // document worth sending.
    doc["internal_id"] = text(device.info.serialNumber.get());
    doc["update_scope"] = "delta";
    out = std::move(doc);
    return true;
}

} // namespace document
} // namespace vesk
