#ifndef VESK_VESK_RFID_STRUCTS_H
#define VESK_VESK_RFID_STRUCTS_H

#include "drivers/rfid/rfid_base.h"
#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/types.h"

#include <deque>
#include <type_traits>
#include <vector>

// The records the RFID manager hands to the rest of the station. Copies and
// assignments take every value together with its changed flag, without
// comparing.
namespace vesk {

// The editable part of a stored card.
struct RFIDCardConfig {
    // UTC milliseconds; 0 never expires.
    stl::Parameter<stl::Int64T> expireAt;
    stl::Parameter<stl::String> name;
};

// One card of the card store. Charging points name the card of their session
// by its internalId and reach its energies through vesk::CardEnergyLedger:
// nobody keeps the address of a stored record beyond one event.
struct RFIDCardData {
    // The card identifier text exactly as the reader delivered it.
    stl::Parameter<stl::String> uid;
    // UTC milliseconds.
    stl::Parameter<stl::Int64T> addedAt;
    stl::Parameter<stl::Int64T> lastUseAt;
    // UTC milliseconds; a card whose expiry lies in the past is rejected,
    // 0 never expires.
    stl::Parameter<stl::Int64T> expireAt;
    // Wh.
    stl::Parameter<stl::UInt64T> lastSessionEnergy;
    stl::Parameter<stl::UInt64T> overallEnergy;
    stl::Parameter<stl::String> name;
    // The card's number within the store.
    stl::Parameter<stl::UInt32T> internalId;
    // Set by the station data model for cards the cloud asks to remove: the
    // store removes such a card when it receives it and never accepts it.
    // Never saved.
    stl::Parameter<bool> remove;
};

// The configuration of one card reader.
struct RFIDConfig {
    // Maker, model and connection select the driver; they must match.
    stl::Parameter<stl::driver::rfid::ManufacturerE> manufacturer{stl::driver::rfid::ManufacturerE::Unknown};
    stl::Parameter<stl::driver::rfid::ModelE> model{stl::driver::rfid::ModelE::Unknown};
    stl::Parameter<stl::driver::rfid::ConnectionTypeE> communication{stl::driver::rfid::ConnectionTypeE::Unknown};
    // The LED zone that shows the reader's state.
    stl::Parameter<stl::UInt64T> ledZoneIndex;
    // Only an enabled reader gets a driver.
    stl::Parameter<bool> enable{true};
    // Kept and reported; no driver receives it.
    stl::Parameter<stl::UInt32T> speakerVolume{100u};
    // Bus address of an RS485 reader; its low byte reaches the driver.
    stl::Parameter<stl::UInt32T> rs485Id;
    // Device path of a serial reader (the driver searches the USB serial
    // devices whatever it says).
    stl::Parameter<stl::String> serial{stl::String("/dev/ttyS0")};
    // The reader's position in the manager's list, set whenever a
    // configuration is applied.
    stl::Parameter<stl::UInt32T> internalId;
};

// The status of one card reader.
struct RFIDStatus {
    // Not assigned by the manager: stays 0.
    stl::Parameter<stl::UInt32T> id;
    // As the reader's driver last reported it.
    stl::Parameter<stl::driver::rfid::RFIDConnectionStatusE> connectionStatus{
        stl::driver::rfid::RFIDConnectionStatusE::Offline};
};

// A reader configuration to apply.
struct RFIDSet {
    RFIDConfig config;
};

// A snapshot of one reader. One built with every default (status Offline)
// is the default reader snapshot, which accompanies every event that does
// not concern one particular reader.
struct RFIDGet {
    RFIDConfig config;
    RFIDStatus status;
};

// Appending leaves the stored records where they are.
using RFIDCardList = std::deque<RFIDCardData>;
// One entry per configured reader, in reader order.
using RFIDGetList = std::vector<RFIDGet>;
using RFIDSetList = std::vector<RFIDSet>;

// The events the RFID manager gives its observers (vesk/vesk_rfid_observer.h).
enum class RFIDReaderEventE : stl::UInt32T {
    None = 0,         // no event yet; never delivered
    Added = 1,        // a card read in the enrolment window was stored
    AddRejected = 2,  // a card read in the enrolment window was not stored
    Deleted = 3,      // a stored card is about to be erased from the store
    Removed = 4,      // a reader reports that the card left its field
    Accepted = 5,     // a read card is in the store
    Rejected = 6,     // a read card is not in the store (or expired)
    Enabled = 7,      // after a reader configuration: at least one reader enabled
    Disabled = 8,     // after a reader configuration: no reader enabled
    StatusUpdate = 9, // a reader's driver reported its connection status
};

// The one list of each record's fields, with the keys of "./rfid.conf":
// visit(key, field) for every field in declaration order. Loading, saving,
// copying and clearing flags all go through these lists, so a new field
// cannot be forgotten in one of them.
template <class Card, class Visitor,
          std::enable_if_t<std::is_same_v<std::remove_const_t<Card>, RFIDCardData>, int> = 0>
void forEachField(Card& card, Visitor&& visit)
{
    visit("uid", card.uid);
    visit("added_at", card.addedAt);
    visit("last_use_at", card.lastUseAt);
    visit("expire_at", card.expireAt);
    visit("last_session_energy", card.lastSessionEnergy);
    visit("overall_energy", card.overallEnergy);
    visit("name", card.name);
    visit("internal_id", card.internalId);
    // Not part of the file.
    visit("remove", card.remove);
}

template <class Config, class Visitor,
          std::enable_if_t<std::is_same_v<std::remove_const_t<Config>, RFIDConfig>, int> = 0>
void forEachField(Config& config, Visitor&& visit)
{
    visit("manufacturer", config.manufacturer);
    visit("model", config.model);
    visit("communication", config.communication);
    visit("led_zone_index", config.ledZoneIndex);
    visit("enable", config.enable);
    visit("volume", config.speakerVolume);
    visit("rs485_id", config.rs485Id);
    visit("serial", config.serial);
    visit("internal_id", config.internalId);
}

template <class Status, class Visitor,
          std::enable_if_t<std::is_same_v<std::remove_const_t<Status>, RFIDStatus>, int> = 0>
void forEachField(Status& status, Visitor&& visit)
{
    visit("id", status.id);
    visit("connection_status", status.connectionStatus);
}

// Clears every changed flag of the record.
template <class Record>
void clearFieldFlags(const Record& record)
{
    forEachField(record, [](const char*, const auto& field) { (void)field.updated(); });
}

} // namespace vesk

#endif
