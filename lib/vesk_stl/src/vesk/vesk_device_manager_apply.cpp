/*
 * Turns a JSON data document into a `Request` and lays each of its sections over the records of
 * the manager that owns them. `parse` reads the whole document first into optional patches: a key
 * that is absent means no change, and the first value of the wrong type or beyond its bound stops
 * the read with a path such as `evse[2].config.priority`. If the read fails, no manager is called.
 * Otherwise `applyDataJSON` gives each section to its manager's patch call, and the `apply*`
 * helpers change only the present fields of the records whose `internal_id` matches. Timers are
 * the exception: they are read, then edited or removed one at a time through the EVSE manager.
 */
#include "vesk/vesk_device_manager_apply.h"

#include "log/log.h"
#include "parsers/json_number.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_led_strip_manager.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace vesk {
namespace apply {

namespace {

using nlohmann::json;

// Thrown by the readers below with the path of the offending value; parse()
// turns it into its result, so it never leaves this file.
struct WrongType {
    // Path of the offending value, built by `member` and `element`, for example
    // `timer[1].day_of_week`.
    std::string where;
    // Replaced by a bound description when a value is read fine but does not fit.
    std::string why = "has the wrong type";
};

// "rfid_card[0].name is beyond its bound: a card name is at most 255 bytes long"
std::string beyond(const std::string& bound)
{
    return "is beyond its bound: " + bound;
}

std::string member(const std::string& where, const char* key)
{
    // At the top level `where` is empty, so `member("", "config")` gives `config` and
    // `member("config", "priority")` gives `config.priority`.
    return where.empty() ? std::string(key) : where + "." + key;
}

std::string element(const std::string& where, std::size_t index)
{
    // `element("rfid_card", 3)` gives `rfid_card[3]`.
    return where + "[" + std::to_string(index) + "]";
}

template <class T>
T readNumber(const json& value, const std::string& where)
{
    // A boolean is taken as a number, so `true` in a numeric field reads as 1 and `false` as 0.
    if (value.is_boolean()) {
        return static_cast<T>(value.get<bool>() ? 1 : 0);
    }
    // Strings, nulls, arrays and objects are refused with the value's own path.
    if (!value.is_number()) {
        throw WrongType{where};
    }
    try {
        // Range and integer conversion are left to `JSON_number`; only its `std::domain_error` is
        // turned into a `WrongType` here.
        return stl::parser::JSON_number<T>(value);
    } catch (const std::domain_error&) {
        // A float that no integer holds: no value to keep the bits of.
        throw WrongType{where};
    }
}

bool readBool(const json& value, const std::string& where)
{
    if (!value.is_boolean()) {
        throw WrongType{where};
    }
    return value.get<bool>();
}

stl::String readText(const json& value, const std::string& where)
{
    if (!value.is_string()) {
        throw WrongType{where};
    }
    // The text is copied by pointer and length, so any bytes after an embedded zero are kept too.
    const std::string& text = value.get_ref<const std::string&>();
    return stl::String(text.data(), text.size());
}

const json& readObject(const json& value, const std::string& where)
{
    if (!value.is_object()) {
        throw WrongType{where};
    }
    // The same value is handed back, so a caller can check the type and use the result in one
    // expression.
    return value;
}

const json& readArray(const json& value, const std::string& where)
{
    if (!value.is_array()) {
        throw WrongType{where};
    }
    return value;
}

// The key's value through `read` when the object has the key.
template <class T, class Read>
void take(const json& object, const char* key, const std::string& where, Opt<T>& out, Read read)
{
    // A missing key leaves `out` as it was, which is how a document says "no change".
    const auto it = object.find(key);
    if (it != object.end()) {
        // If `read` throws, `out` is not assigned.
        out = read(*it, member(where, key));
    }
}

template <class T>
void takeNumber(const json& object, const char* key, const std::string& where, Opt<T>& out)
{
    // Wraps the template in a lambda so that `take` can call it like the plain readers.
    take(object, key, where, out, [](const json& value, const std::string& at) { return readNumber<T>(value, at); });
}

void takeBool(const json& object, const char* key, const std::string& where, Opt<bool>& out)
{
    take(object, key, where, out, readBool);
}

void takeText(const json& object, const char* key, const std::string& where, Opt<stl::String>& out)
{
    take(object, key, where, out, readText);
}

// A text that the station keeps, within its bound.
void takeBoundedText(const json& object, const char* key, const std::string& where, Opt<stl::String>& out,
                     bounds::TextE text)
{
    // The bound is checked only after the text has been read, and only when the key was present.
    // On failure the path names the key and `why` carries the bound.
    takeText(object, key, where, out);
    if (out && !bounds::fits(text, *out)) {
        throw WrongType{member(where, key), beyond(bounds::describe(text))};
    }
}

// Any other length leaves the colour as it is; elements are bytes.
void takeColor(const json& object, const char* key, const std::string& where, Opt<stl::color::RGB>& out)
{
    // An absent key changes nothing. A present value must be an array whose elements each read as
    // a byte, with booleans counting as 0 or 1.
    const auto it = object.find(key);
    if (it == object.end()) {
        return;
    }
    const std::string at = member(where, key);
    const json& array = readArray(*it, at);
    std::vector<stl::UInt8T> bytes;
    for (std::size_t i = 0; i < array.size(); ++i) {
        bytes.push_back(readNumber<stl::UInt8T>(array[i], element(at, i)));
    }
    // `[255, 128, 0]` gives that colour, while `[255, 0]` or a four-element array reads without
    // error and leaves the colour unset.
    if (bytes.size() == 3) {
        out = stl::color::RGB(bytes[0], bytes[1], bytes[2]);
    }
}

// Each item of a list section through `read`, which gets the item's object.
template <class Patch, class Read>
void takeList(const json& document, const char* key, Opt<std::vector<Patch>>& out, Read read)
{
    // An absent section leaves `out` empty, so `applyDataJSON` does not call that manager at all.
    const auto it = document.find(key);
    if (it == document.end()) {
        return;
    }
    const std::string where = key;
    const json& array = readArray(*it, where);
    std::vector<Patch> patches;
    patches.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const std::string at = element(where, i);
        Patch patch;
        // Each item must be an object. The reader receives the item's path, such as `evse[0]`, for
        // its own errors.
        read(readObject(array[i], at), at, patch);
        patches.push_back(std::move(patch));
    }
    // `out` is assigned only after every item has been read, because an error in any item throws
    // before this point.
    out = std::move(patches);
}

// The item's "config" object, or null when it has none.
const json* itemConfig(const json& item, const std::string& where)
{
    const auto it = item.find("config");
    // A `config` key that is present but not an object throws rather than being read as absent.
    return it == item.end() ? nullptr : &readObject(*it, member(where, "config"));
}

void readEvse(const json& item, const std::string& where, EvsePatch& patch)
{
    // `internal_id` sits beside `config`, not inside it.
    takeNumber(item, "internal_id", where, patch.internalId);
    const json* config = itemConfig(item, where);
    if (config == nullptr) {
        return;
    }
    const std::string at = member(where, "config");
    // Set even when `config` is empty. `applyEvse` skips items without it, so an item carrying
    // only `internal_id` changes nothing.
    patch.hasConfig = true;
    takeBool(*config, "enable", at, patch.enable);
    takeNumber(*config, "charging_mode_default", at, patch.chargingModeDefault);
    takeNumber(*config, "charging_mode", at, patch.chargingMode);
    takeNumber(*config, "charging_current_max_custom", at, patch.chargingCurrentMaxCustom);
    takeNumber(*config, "charging_current_default", at, patch.chargingCurrentDefault);
    takeNumber(*config, "priority", at, patch.priority);
}

void readTimer(const json& item, const std::string& where, TimerPatch& patch)
{
    takeNumber(item, "internal_id", where, patch.internalId);
    Opt<stl::UInt32T> action;
    // Read through a temporary because `patch.action` is a plain value; without the key, the patch
    // keeps its default action.
    takeNumber(item, "action", where, action);
    patch.action = action.value_or(patch.action);
    takeBool(item, "enable", where, patch.enable);
    takeNumber(item, "start_time", where, patch.startTime);
    takeNumber(item, "stop_time", where, patch.stopTime);
    // Every day must read as a number. The whole list is then checked against the weekday bound,
    // and an error there points at the array rather than at one element.
    take(item, "day_of_week", where, patch.dayOfWeek, [](const json& value, const std::string& at) {
        const json& array = readArray(value, at);
        std::vector<stl::UInt32T> days;
        for (std::size_t i = 0; i < array.size(); ++i) {
            days.push_back(readNumber<stl::UInt32T>(array[i], element(at, i)));
        }
        if (!bounds::weekdaysFit(days)) {
            throw WrongType{at, beyond(bounds::describeWeekdays())};
        }
        return days;
    });
}

void readReader(const json& item, const std::string& where, ReaderPatch& patch)
{
    takeNumber(item, "internal_id", where, patch.internalId);
    const json* config = itemConfig(item, where);
    if (config != nullptr) {
        const std::string at = member(where, "config");
        takeBool(*config, "enable", at, patch.enable);
        takeNumber(*config, "volume", at, patch.volume);
    }
}

void readCard(const json& item, const std::string& where, CardPatch& patch)
{
    takeNumber(item, "internal_id", where, patch.internalId);
    // Kept as read; `applyCards` acts only on `ACTION_REMOVE`.
    takeNumber(item, "action", where, patch.action);
    takeNumber(item, "expire_at", where, patch.expireAt);
    takeBoundedText(item, "name", where, patch.name, bounds::TextE::CardName);
}

void readMeter(const json& item, const std::string& where, MeterPatch& patch)
{
    takeNumber(item, "internal_id", where, patch.internalId);
    const json* config = itemConfig(item, where);
    if (config != nullptr) {
        const std::string at = member(where, "config");
        takeNumber(*config, "pulses_per_kwh", at, patch.pulsesPerKwh);
        takeBool(*config, "enable", at, patch.enable);
        // The address is held to the same bound that the energymeter manager checks when loading
        // its file.
        takeBoundedText(*config, "ip", at, patch.ip, bounds::TextE::Address);
    }
}

void readRequest(const json& document, Request& request)
{
    // The document itself must be an object; the path reported in that case is `document`.
    readObject(document, "document");

    const auto config = document.find("config");
    if (config != document.end()) {
        const std::string at = "config";
        // Only the check matters here; the returned reference is not needed.
        readObject(*config, at);
        ConfigPatch patch;
        takeNumber(*config, "main_circuit_breaker_current_max", at, patch.mainCBCurrentMax);
        takeNumber(*config, "charger_circuit_breaker_current_max", at, patch.chargerCBCurrentMax);
        takeNumber(*config, "input_phase_count", at, patch.inputPhaseCount);
        takeNumber(*config, "charging_strategy", at, patch.chargingStrategy);
        takeNumber(*config, "charging_current_user", at, patch.chargingCurrentUser);
        // A number here, like the others; a boolean reads as 0 or 1.
        Opt<stl::UInt32T> autoAuthorize;
        takeNumber(*config, "auto_authorize", at, autoAuthorize);
        if (autoAuthorize) {
            // Any non-zero number counts as true, so 2 sets it just as 1 does.
            patch.autoAuthorize = *autoAuthorize != 0;
        }
        // Set whenever the section is present, even if empty; `applyConfig` then changes nothing.
        request.config = patch;
    }

    // Sections are read in this order, so when several are wrong, the earliest one here is the one
    // reported.
    takeList(document, "evse", request.evse, readEvse);
    takeList(document, "timer", request.timer, readTimer);

    const auto led = document.find("led");
    if (led != document.end()) {
        const std::string at = "led";
        readObject(*led, at);
        LedPatch patch;
        takeNumber(*led, "brightness_max", at, patch.brightnessMax);
        takeBool(*led, "brightness_auto", at, patch.brightnessAuto);
        takeColor(*led, "led_color_idle", at, patch.colorIdle);
        takeColor(*led, "led_color_charging", at, patch.colorCharging);
        takeColor(*led, "led_color_charging_done", at, patch.colorChargingDone);
        request.led = patch;
    }

    takeList(document, "rfid_reader", request.rfidReader, readReader);
    takeList(document, "rfid_card", request.rfidCard, readCard);
    takeList(document, "energymeter", request.energymeter, readMeter);
}

template <class T, class U>
void put(stl::Parameter<T>& field, const Opt<U>& value)
{
    if (value) {
        // The cast turns a read number into the field's own type, for example an enum; fields
        // whose patch value is absent stay as they are.
        field = static_cast<T>(*value);
    }
}

// The first record whose id matches, or null.
template <class List, class Id>
auto findById(List& list, const Opt<stl::UInt32T>& internalId, Id id) -> decltype(&list[0])
{
    // An item without `internal_id` matches no record and is skipped by every caller.
    if (!internalId) {
        return nullptr;
    }
    for (auto& record : list) {
        // Only the first record with a matching id is returned, so a second record with the same
        // id is never patched.
        if (id(record).get() == *internalId) {
            return &record;
        }
    }
    return nullptr;
}

} // namespace

stl::ErrorE parse(const json& document, Request& out, std::string& where, std::string* why)
{
    // Read into a local request so that `out` is left untouched when the document is refused.
    Request request;
    try {
        readRequest(document, request);
    } catch (const WrongType& error) {
        where = error.where;
        if (why != nullptr) {
            *why = error.why;
        }
        // `where` is set on this path only; `why` is optional.
        return stl::ErrorE::InvalidDataType;
    }
    out = std::move(request);
    return stl::ErrorE::Ok;
}

void applyConfig(const ConfigPatch& patch, DeviceConfig& config, DeviceInternalConfig& internal)
{
    put(internal.mainCBCurrentMax, patch.mainCBCurrentMax);
    put(internal.chargerCBCurrentMax, patch.chargerCBCurrentMax);
    put(internal.inputPhaseCount, patch.inputPhaseCount);
    put(config.chargingStrategy, patch.chargingStrategy);
    put(config.chargingCurrentUser, patch.chargingCurrentUser);
    put(config.autoAuthorize, patch.autoAuthorize);
}

void applyEvse(const std::vector<EvsePatch>& items, EVSEInternalSetList& points)
{
    for (const EvsePatch& item : items) {
        EVSEInternalSet* point =
            findById(points, item.internalId, [](EVSEInternalSet& p) -> auto& { return p.configInternal.internalId; });
        // An unknown id, or an item with no `config`, leaves every point unchanged.
        if (point == nullptr || !item.hasConfig) {
            continue;
        }
        EVSEInternalConfig& config = point->configInternal;
        put(config.enable, item.enable);
        put(config.chargingModeDefault, item.chargingModeDefault);
        put(config.chargingMode, item.chargingMode);
        put(config.chargingCurrentMaxCustom, item.chargingCurrentMaxCustom);
        put(config.chargingCurrentDefault, item.chargingCurrentDefault);
        put(config.priority, item.priority);
    }
}

void applyLed(const LedPatch& patch, LEDStripCommonConfig& config)
{
    put(config.brightnessMax, patch.brightnessMax);
    put(config.brightnessAuto, patch.brightnessAuto);
    put(config.colorIdle, patch.colorIdle);
    put(config.colorCharging, patch.colorCharging);
    put(config.colorChargingDone, patch.colorChargingDone);
}

void applyReaders(const std::vector<ReaderPatch>& items, RFIDSetList& readers)
{
    for (const ReaderPatch& item : items) {
        RFIDSet* reader = findById(readers, item.internalId, [](RFIDSet& r) -> auto& { return r.config.internalId; });
        if (reader != nullptr) {
            put(reader->config.enable, item.enable);
            put(reader->config.speakerVolume, item.volume);
        }
    }
}

void applyCards(const std::vector<CardPatch>& items, RFIDCardList& cards)
{
    for (const CardPatch& item : items) {
        RFIDCardData* card = findById(cards, item.internalId, [](RFIDCardData& c) -> auto& { return c.internalId; });
        if (card == nullptr) {
            continue;
        }
        // Marking the card for removal does not stop the other fields of the same item from being
        // put.
        if (item.action && *item.action == CardPatch::ACTION_REMOVE) {
            card->remove = true;
        }
        put(card->expireAt, item.expireAt);
        put(card->name, item.name);
    }
}

void applyMeters(const std::vector<MeterPatch>& items, EnergymeterSetList& meters)
{
    for (const MeterPatch& item : items) {
        EnergymeterSet* meter =
            findById(meters, item.internalId, [](EnergymeterSet& m) -> auto& { return m.config.internalId; });
        if (meter == nullptr) {
            continue;
        }
        put(meter->config.pulsesPerKwh, item.pulsesPerKwh);
        put(meter->config.enable, item.enable);
        put(meter->config.ip, item.ip);
    }
}

TimerEdit timerEdit(const TimerPatch& patch, const AuthTimer& timer)
{
    const stl::timer::TimeInterval& interval = timer.interval.get();
    TimerEdit edit;
    // A missing start or stop keeps the timer's current one: a start of 480 with no stop keeps the
    // old stop.
    edit.start = patch.startTime ? stl::time::Mins(*patch.startTime) : stl::time::Mins(interval.startTime());
    edit.stop = patch.stopTime ? stl::time::Mins(*patch.stopTime) : stl::time::Mins(interval.stopTime());
    // A day list sent in the document replaces the timer's whole list.
    edit.dayOfWeek = patch.dayOfWeek ? *patch.dayOfWeek : interval.dayOfWeek();
    edit.enable = patch.enable.value_or(timer.enable.get());
    return edit;
}

} // namespace apply

stl::ErrorE DeviceManager::applyDataJSON(const nlohmann::json& document)
{
    apply::Request request;
    std::string where;
    std::string why;
    // `why` is passed so that the log line can say what was wrong, not only where.
    if (apply::parse(document, request, where, &why) != stl::ErrorE::Ok) {
        LOG_AT(Warning) << "Data document not applied: " << stl::string::replaceInvalidUtf8(where) << " " << why
                        << stl::endl;
        return stl::ErrorE::InvalidDataType;
    }

    // Each section is laid over its manager's records as they stand when
    // that manager takes it, under the manager's own lock: what changed while
    // the document was applied (energies counted, sessions, cards added, a set
    // from the local API) is never overwritten by an earlier copy. The
    // managers report their own failures; the document was applied as far as
    // they took it.
    (void)deviceConfigPatch([&request](DeviceConfig& config, DeviceInternalConfig& internal) {
        // The patch call is made even without a config section; the callback then leaves both
        // records unchanged.
        if (request.config) {
            apply::applyConfig(*request.config, config, internal);
        }
    });

    if (request.evse) {
        (void)m_evseManager->evseInternalPatch(
            [&request](EVSEInternalSetList& points) { apply::applyEvse(*request.evse, points); });
    }

    if (request.timer) {
        // Timers change only through the cloud's commands, which run one at
        // a time on this thread: a timer read here is still current below.
        for (const apply::TimerPatch& item : *request.timer) {
            AuthTimer timer;
            // Timers without an id, or with an id that `getTimer` does not find, are skipped.
            if (!item.internalId || !m_evseManager->getTimer(*item.internalId, timer)) {
                continue;
            }
            // Removal ignores the item's other fields.
            if (item.action == apply::TimerPatch::ACTION_REMOVE) {
                (void)m_evseManager->removeTimer(*item.internalId);
                continue;
            }
            // Fields absent from the item are filled from the timer just read.
            apply::TimerEdit edit = apply::timerEdit(item, timer);
            (void)m_evseManager->editTimer(*item.internalId, edit.start, edit.stop, std::move(edit.dayOfWeek),
                                           edit.enable);
        }
    }

    // LED settings change only through the strip manager's common config.
    if (request.led) {
        (void)m_ledStripManager->setPatched(
            [&request](LEDStripConfigSet& set) { apply::applyLed(*request.led, set.config); });
    }

    if (request.rfidReader) {
        (void)m_rfidManager->setPatched(
            [&request](RFIDSetList& readers) { apply::applyReaders(*request.rfidReader, readers); });
    }

    // Cards are patched in place by id; new cards cannot be added through this section.
    if (request.rfidCard) {
        (void)m_rfidManager->cardsPatch(
            [&request](RFIDCardList& cards) { apply::applyCards(*request.rfidCard, cards); });
    }

    if (request.energymeter) {
        (void)m_energymeterManager->setPatched(
            [&request](EnergymeterSetList& meters) { apply::applyMeters(*request.energymeter, meters); });
    }
    // Ok once the document has parsed, even if a manager refused its section.
    return stl::ErrorE::Ok;
}

} // namespace vesk
