#ifndef VESK_VESK_DEVICE_MANAGER_APPLY_H
#define VESK_VESK_DEVICE_MANAGER_APPLY_H

#include "drivers/led/color.h"
#include "stl/error.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_device_structs.h"
#include "vesk/vesk_energymeter_structs.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_led_strip_records.h"
#include "vesk/vesk_rfid_structs.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

// A configuration document from the cloud, applied to the station's records
// in two steps: the whole document is read into patches first (any value of
// the wrong type refuses the document before anything changes), then each
// patch is laid over a copy of its manager's records. Both steps are plain
// functions over records; DeviceManager::applyDataJSON is the shell that
// reads the managers and hands the copies back.
namespace vesk {
namespace apply {

template <class T>
using Opt = std::optional<T>;

// Every field is what the document gave; an empty one keeps the record's
// value.
struct ConfigPatch {
    Opt<stl::UInt32T> mainCBCurrentMax;
    Opt<stl::UInt32T> chargerCBCurrentMax;
    Opt<stl::UInt32T> inputPhaseCount;
    Opt<stl::UInt32T> chargingStrategy;
    Opt<stl::UInt32T> chargingCurrentUser;
    Opt<bool> autoAuthorize;
};

struct EvsePatch {
    Opt<stl::UInt32T> internalId;
    // The item has a "config" object; without one the item changes nothing.
    bool hasConfig = false;
    Opt<bool> enable;
    Opt<stl::UInt32T> chargingModeDefault;
    Opt<stl::UInt32T> chargingMode;
    Opt<stl::UInt32T> chargingCurrentMaxCustom;
    Opt<stl::UInt32T> chargingCurrentDefault;
    Opt<stl::UInt32T> priority;
};

struct TimerPatch {
    static constexpr stl::UInt32T ACTION_REMOVE = 2;

    Opt<stl::UInt32T> internalId;
    stl::UInt32T action = 1;
    Opt<bool> enable;
    Opt<stl::Int64T> startTime; // minutes of the day
    Opt<stl::Int64T> stopTime;
    Opt<std::vector<stl::UInt32T>> dayOfWeek;
};

struct LedPatch {
    Opt<stl::UInt32T> brightnessMax;
    Opt<bool> brightnessAuto;
    // Only a colour given with exactly three elements.
    Opt<stl::color::RGB> colorIdle;
    Opt<stl::color::RGB> colorCharging;
    Opt<stl::color::RGB> colorChargingDone;
};

struct ReaderPatch {
    Opt<stl::UInt32T> internalId;
    Opt<bool> enable;
    Opt<stl::UInt32T> volume;
};

struct CardPatch {
    static constexpr stl::UInt32T ACTION_REMOVE = 2;

    Opt<stl::UInt32T> internalId;
    Opt<stl::UInt32T> action;
    Opt<stl::Int64T> expireAt;
    Opt<stl::String> name;
};

struct MeterPatch {
    Opt<stl::UInt32T> internalId;
    Opt<stl::UInt32T> pulsesPerKwh;
    Opt<bool> enable;
    Opt<stl::String> ip;
};

// The document's sections; an absent one is empty and its manager is not
// called (the device configuration excepted, which is always handed back).
struct Request {
    Opt<ConfigPatch> config;
    Opt<std::vector<EvsePatch>> evse;
    Opt<std::vector<TimerPatch>> timer;
    Opt<LedPatch> led;
    Opt<std::vector<ReaderPatch>> rfidReader;
    Opt<std::vector<CardPatch>> rfidCard;
    Opt<std::vector<MeterPatch>> energymeter;
};

// Reads the whole document. InvalidDataType when it is not an object, when
// a section or a list item has the wrong shape, when any key that is read
// holds a value of the wrong type, or when a card name, a meter address or a
// timer's weekdays are beyond the station's bounds (vesk/vesk_record_bounds.h);
// `where` then names the first such value (for example
// "evse[1].config.enable"), `why` (when given) says which of the two it is,
// and `out` is left as it was.
// Numbers take booleans as 1 and 0 and keep their low bits; a boolean must
// be a JSON boolean, a text a JSON string.
stl::ErrorE parse(const nlohmann::json& document, Request& out, std::string& where, std::string* why = nullptr);

void applyConfig(const ConfigPatch& patch, DeviceConfig& config, DeviceInternalConfig& internal);
// Each item changes the first charging point with its internal id.
void applyEvse(const std::vector<EvsePatch>& items, EVSEInternalSetList& points);
void applyLed(const LedPatch& patch, LEDStripCommonConfig& config);
void applyReaders(const std::vector<ReaderPatch>& items, RFIDSetList& readers);
// "action" 2 marks the card for removal, which the card store carries out
// when the list is handed back.
void applyCards(const std::vector<CardPatch>& items, RFIDCardList& cards);
// An "ip" is taken as given, a host name too: parse has held it to its bound.
void applyMeters(const std::vector<MeterPatch>& items, EnergymeterSetList& meters);

// What an edited timer becomes: its current values, each replaced where the
// item gives one.
struct TimerEdit {
    stl::time::Mins start;
    stl::time::Mins stop;
    EVSEManager::DayOfWeekListT dayOfWeek;
    bool enable = true;
};
TimerEdit timerEdit(const TimerPatch& patch, const AuthTimer& timer);

} // namespace apply
} // namespace vesk

#endif
