#ifndef HTTP_VESK_HTTP_EVSE_RFID_REQUEST_H
#define HTTP_VESK_HTTP_EVSE_RFID_REQUEST_H

#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_rfid_structs.h"

#include <nlohmann/json_fwd.hpp>

// Reading the requests of the charging-point, card-reader and card routes.
// As with the device routes' readers, each one returns the whole input it
// stands for or throws (a JSON library exception for a body or member of the
// wrong kind, a standard exception for a value the station cannot take), so
// that a route has checked everything before it changes anything.
namespace vesk {
namespace http {

// A member of "args" read as a signed 64-bit number: an integer as the
// library converts it (an unsigned one beyond 2^63 wraps), a fraction cut
// off, true 1 and false 0. A fraction beyond the 64-bit integers:
// std::out_of_range. Missing, null or another JSON type: the library's
// exception.
stl::Int64T argInt64(const nlohmann::json& args, const char* key);

// The list under "args"."<key>" of a set that replaces a whole list: the
// body must hold "args" with the key, and the list must be an array ([]
// stands for "none"). A missing or null "args" or list, or a list of another
// kind, is the library's exception: such a request never empties the
// station.
const nlohmann::json& requiredList(const nlohmann::json& body, const char* key);

// The list under "args"."<key>" where its absence means "no entries": an
// absent or null "args" or list gives an empty array. A body that is no
// object, an "args" that is neither null nor an object, or a list that is
// neither null nor an array: the library's exception.
const nlohmann::json& optionalList(const nlohmann::json& body, const char* key);

// "/private/evse/config/set": one configuration per entry of "args"."evse",
// each entry an object with all eight numeric keys; every field without a
// key keeps its default. Enumerations are taken as their numbers.
EVSEInternalSetList readEVSEConfigSet(const nlohmann::json& body);

// "/public/rfid/config/set": the readers' configurations `readers` (one per
// entry of `entries`, which the caller has counted) with "enable" and
// "volume" of the entry at the same position.
RFIDSetList readRFIDPublicConfigSet(const nlohmann::json& entries, const RFIDGetList& readers);

// Thrown for a reader whose connection type is neither Serial nor RS485: the
// route answers it through its catch-all path.
struct UnexpectedRFIDConnectionType {
    stl::driver::rfid::ConnectionTypeE type;
};

// "/private/rfid/config/set": one enabled reader at volume 100 per entry of
// "args"."rfid". A connection type other than Serial or RS485 is logged
// ("Unexpected RFID connection type ") and thrown as
// UnexpectedRFIDConnectionType.
RFIDSetList readRFIDPrivateConfigSet(const nlohmann::json& body);

// An enabled reader whose maker, model and connection have no driver:
// std::invalid_argument naming its position. Readers are applied one after
// the other, so one without a driver would leave the earlier ones changed.
void checkRFIDDrivers(const RFIDSetList& list);

// "/rfid/card/add": one card per text of "args"."rfid" (none when absent),
// each with "expire_at" and its own UTC time of adding; no more than the
// store could take, though every entry is checked. An identifier that is not
// 1 to 64 printable ASCII characters: std::invalid_argument.
RFIDCardList readRFIDCardAdd(const nlohmann::json& body);

// "/rfid/card/edit": the identifier and the new expiry and name (an absent
// "name" is the empty name; a longer one than the bounds allow is
// std::invalid_argument).
struct RFIDCardEdit {
    stl::driver::rfid::RFIDUIDT uid;
    RFIDCardConfig config;
};
RFIDCardEdit readRFIDCardEdit(const nlohmann::json& body);

// "/rfid/card/remove": the identifier.
stl::driver::rfid::RFIDUIDT readRFIDCardRemove(const nlohmann::json& body);

} // namespace http
} // namespace vesk

#endif
