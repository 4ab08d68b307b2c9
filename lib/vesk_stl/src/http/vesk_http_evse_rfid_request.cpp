/*
 * Turns the JSON bodies of the charging-point and RFID configuration requests into the settings
 * lists the managers take. Each reader walks its list in order and throws on the first entry that
 * breaks a rule: a JSON type or out-of-range error, a bounds failure or an unexpected connection
 * type. No partial list is returned, so a caller inside serve answers UnknownError and applies
 * nothing. checkRFIDDrivers is a separate step that is run on a list already read.
 */
#include "http/vesk_http_evse_rfid_request.h"

#include "http/vesk_http_request.h"
#include "http/vesk_http_supported.h"
#include "parsers/json_number.h"
#include "stl/time.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk_http_log.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace vesk {
namespace http {

namespace {

namespace rf = stl::driver::rfid;
using json = nlohmann::json;

// Builds the library's type error 302 with the field's name and the JSON type it really had, and
// passes the value as context; callers throw the result.
json::exception typeError(const std::string& what, const json& value)
{
    return json::type_error::create(302, what + " must be an array, but is " + value.type_name(), &value);
}


// Reads the key with argUInt32 and casts it straight to E, so any number in range becomes an enum
// value without a check that it names a member.
template <class E>
E enumArg(const json& args, const char* key)
{
    return static_cast<E>(argUInt32(args, key));
}

} // namespace

// A boolean reads as 1 or 0 and a number goes through JSON_number. at throws out_of_range when the
// key is absent.
stl::Int64T argInt64(const json& args, const char* key)
{
    const json& value = args.at(key);
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (!value.is_number()) {
        // Null, text, arrays and objects: the library's own type error.
        return value.get<stl::Int64T>();
    }
    return stl::parser::JSON_number<stl::Int64T>(value);
}

// The list must sit under args and be an array; at throws when the key is absent, so a missing
// list fails the request.
const json& requiredList(const json& body, const char* key)
{
    const json& list = requestArgs(body).at(key);
    if (!list.is_array()) {
        throw typeError(std::string("\"") + key + "\"", list);
    }
    return list;
}

// Unlike requiredList, a missing or null args and a missing or null list both give the empty
// array, and the caller then loops zero times. A body that is not an object, or any other
// non-array value, still throws.
const json& optionalList(const json& body, const char* key)
{
    // Static, so the reference returned for the empty case stays valid after the call.
    static const json none = json::array();
    if (!body.is_object()) {
        throw json::type_error::create(306, std::string("the body must be an object, but is ") + body.type_name(),
                                       &body);
    }
    const auto args = body.find("args");
    if (args == body.end() || args->is_null()) {
        return none;
    }
    if (!args->is_object()) {
        throw json::type_error::create(306, std::string("\"args\" must be an object, but is ") + args->type_name(),
                                       &*args);
    }
    const auto list = args->find(key);
    if (list == args->end() || list->is_null()) {
        return none;
    }
    if (!list->is_array()) {
        throw typeError(std::string("\"") + key + "\"", *list);
    }
    return *list;
}

// Builds one internal set per entry of evse, in order. Every field is required, so one missing or
// mistyped key throws and no list comes back.
EVSEInternalSetList readEVSEConfigSet(const json& body)
{
    namespace evse = hardware::evse;
    const json& entries = requiredList(body, "evse");
    EVSEInternalSetList list;
    list.reserve(entries.size());
    for (const json& entry : entries) {
        EVSEInternalSet set;
        EVSEInternalConfig& config = set.configInternal;
        config.id = argUInt32(entry, "id");
        config.chargingModeDefault = enumArg<evse::EVSEChargingModeE>(entry, "charging_mode_default");
        config.chargingMode = enumArg<evse::EVSEChargingModeE>(entry, "charging_mode");
        config.chargingCurrentMaxCustom = argUInt32(entry, "charging_current_max_custom");
        config.chargingCurrentDefault = argUInt32(entry, "charging_current_default");
        config.ledZoneIndex = argUInt32(entry, "led_zone_index");
        config.priority = argUInt32(entry, "priority");
        config.outletType = enumArg<evse::EVSEOutletTypeE>(entry, "outlet_type");
        list.push_back(set);
    }
    return list;
}

// Walks the readers, not the entries. Each reader's current config is copied, and only enable and
// volume are replaced from the entry at the same index. Extra entries are ignored, and too few
// make at throw out_of_range.
RFIDSetList readRFIDPublicConfigSet(const json& entries, const RFIDGetList& readers)
{
    RFIDSetList list;
    list.reserve(readers.size());
    for (stl::SizeT i = 0; i < readers.size(); ++i) {
        const json& entry = entries.at(static_cast<std::size_t>(i));
        RFIDSet set;
        set.config = readers[i].config;
        set.config.enable = argBool(entry, "enable");
        set.config.speakerVolume = argUInt32(entry, "volume");
        list.push_back(set);
    }
    return list;
}

// Reads each reader's manufacturer, model and connection from text, then the one address field
// that connection needs: a serial path checked by requireFits, or an RS485 id.
RFIDSetList readRFIDPrivateConfigSet(const json& body)
{
    const json& entries = requiredList(body, "rfid");
    RFIDSetList list;
    list.reserve(entries.size());
    for (const json& entry : entries) {
        RFIDSet set;
        RFIDConfig& config = set.config;
        config.manufacturer = rf::stringToRFIDManufacturer(argText(entry, "manufacturer"));
        config.model = rf::stringToRFIDModel(argText(entry, "model"));
        config.communication = rf::stringToRFIDConnectionType(argText(entry, "communication"));
        config.ledZoneIndex = static_cast<stl::UInt64T>(argUInt32(entry, "led_zone_index"));
        // Any other connection type is logged and thrown as UnexpectedRFIDConnectionType, which
        // rejects the whole list.
        switch (config.communication.get()) {
        case rf::ConnectionTypeE::Serial:
            config.serial = argText(entry, "serial");
            bounds::requireFits(bounds::TextE::ReaderSerialPath, config.serial.get());
            break;
        case rf::ConnectionTypeE::RS485: config.rs485Id = argUInt32(entry, "rs485_id"); break;
        default:
            HTTP_LOG_CONT() << "Unexpected RFID connection type "
                            << static_cast<stl::UInt32T>(config.communication.get()) << stl::endl;
            throw UnexpectedRFIDConnectionType{config.communication.get()};
        }
        list.push_back(set);
    }
    return list;
}

// Throws invalid_argument for the first enabled reader with no catalogue row that matches its
// manufacturer and model and also lists its connection type. Disabled readers are skipped. The
// message uses the zero-based index, so the second reader reads "reader 1".
void checkRFIDDrivers(const RFIDSetList& list)
{
    // Built once, on the first call, and shared by every later call.
    static const std::vector<SupportedRFIDInfo> catalogue = makeSupportedRFIDReaders();
    for (stl::SizeT i = 0; i < list.size(); ++i) {
        const RFIDConfig& config = list[i].config;
        if (!config.enable.get()) {
            continue;
        }
        bool known = false;
        for (const SupportedRFIDInfo& row : catalogue) {
            if (row.manufacturer != config.manufacturer.get() || row.model != config.model.get()) {
                continue;
            }
            // Several rows may match the same pair, and the reader counts as known if any one of
            // them lists its connection.
            for (const rf::ConnectionTypeE type : row.connectionTypeList) {
                known = known || type == config.communication.get();
            }
        }
        if (!known) {
            throw std::invalid_argument(
                "reader " + std::to_string(i) + ": no driver for "
                + rf::rfidManufacturerToString(config.manufacturer.get()).c_str() + " "
                + rf::rfidModelToString(config.model.get()).c_str() + " over "
                + rf::rfidConnectionTypeToString(config.communication.get()).c_str());
        }
    }
}

// expire_at is required even when no rfid list is sent. Every card gets that same expiry and an
// added time read from the UTC clock as the card is built.
RFIDCardList readRFIDCardAdd(const json& body)
{
    const stl::Int64T expireAt = argInt64(requestArgs(body), "expire_at");
    const json& entries = optionalList(body, "rfid");
    RFIDCardList cards;
    for (const json& entry : entries) {
        const stl::String uid = textValue(entry, "rfid");
        // Checked before the count test, so an overlong uid fails the request even among entries
        // that are then dropped.
        bounds::requireFits(bounds::TextE::CardUid, uid);
        // Entries past what the store could ever take are checked, not held.
        if (cards.size() == bounds::CARD_COUNT_MAX) {
            continue;
        }
        RFIDCardData card;
        card.uid = uid;
        card.addedAt = stl::time::getUTCTimestamp().value();
        card.expireAt = expireAt;
        cards.push_back(card);
    }
    return cards;
}

// expire_at is required. name is read and bounded only when the key is present; otherwise this
// code does not touch it.
RFIDCardEdit readRFIDCardEdit(const json& body)
{
    const json& args = requestArgs(body);
    RFIDCardEdit edit;
    edit.uid = argText(args, "uid");
    edit.config.expireAt = argInt64(args, "expire_at");
    if (args.contains("name")) {
        edit.config.name = argText(args, "name");
        bounds::requireFits(bounds::TextE::CardName, edit.config.name.get());
    }
    return edit;
}

// Only args.uid is read; any other key is ignored.
stl::driver::rfid::RFIDUIDT readRFIDCardRemove(const json& body)
{
    return argText(requestArgs(body), "uid");
}

} // namespace http
} // namespace vesk
