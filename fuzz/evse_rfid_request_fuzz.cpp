// Request bodies of the charging-point, card-reader and card routes into
// their readers: a body is refused whole or read exactly as a plain reading
// of the same JSON says. A list-replacing set never reads a missing list as
// an empty one.
#include "http/vesk_http_evse_rfid_request.h"
#include "http/vesk_http_request.h"

#include "fuzz_request.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
using namespace fuzz;
namespace rf = stl::driver::rfid;

// Reads a value as a signed 64-bit number. Booleans give 1 or 0, an unsigned number is taken by
// its bits, and a float is cut toward zero, so 3.9 gives 3 and -3.9 gives -3. A missing value,
// text, arrays and objects give nothing.
std::optional<std::int64_t> plainInt64(const json* value)
{
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1 : 0;
    }
    if (value->is_number_unsigned()) {
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        const double real = value->get<double>();
        // Floats are kept only strictly inside ±9.2e18, which lies a little below 2^63, so the
        // cast cannot overflow. The negated comparison also turns NaN away.
        if (!(real > -9.2e18 && real < 9.2e18)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(std::trunc(real));
    }
    return std::nullopt;
}

// A text as the readers take it: whole, and refused when it holds a NUL byte.
std::optional<std::string> plainText(const json* value)
{
    // A text with an embedded NUL counts as refused, so every text passed on below can be compared
    // as a C string.
    if (value == nullptr || !value->is_string()
        || value->get_ref<const std::string&>().find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return value->get_ref<const std::string&>();
}

// What a reader could hand over: 1 to 64 printable ASCII characters.
bool readable(const std::string& uid)
{
    // Uids must be 1 to 64 bytes long. Bytes above 0x7E are turned away whether char is signed
    // (they are below 0x20) or unsigned (they are above 0x7E).
    if (uid.empty() || uid.size() > 64) {
        return false;
    }
    for (const char c : uid) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

bool sameText(const stl::String& read, const std::string& expected)
{
    // Compares up to the first NUL only. The expected side never holds one, because plainText
    // refuses such texts.
    return std::strcmp(read.c_str(), expected.c_str()) == 0;
}

std::string lower(std::string text)
{
    // Folds only ASCII letters, so the manufacturer and connection names match case-insensitively
    // and other bytes stay as they are.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The list of a list-replacing set: present and an array, else refused.
const json* requiredArray(const json& body, const char* key)
{
    // Looks up args.<key>. Unlike the optional list of the public card-reader set, a missing or
    // null list comes back as nullptr here and counts as refused.
    const json* list = argsMember(body, key);
    return list != nullptr && list->is_array() ? list : nullptr;
}

void checkEvseSet(const json& body)
{
    // Each entry must hold all eight keys as numbers that plainNumber reads. internal_id is not
    // among them.
    static const char* const keys[] = {"id", "charging_mode_default", "charging_mode", "charging_current_max_custom",
                                       "charging_current_default", "led_zone_index", "priority", "outlet_type"};
    const json* list = requiredArray(body, "evse");
    bool acceptable = list != nullptr;
    // The loop runs only when the list exists, since `acceptable` starts false otherwise. This is
    // what keeps `list->size()` away from a null pointer.
    for (std::size_t i = 0; acceptable && i < list->size(); ++i) {
        for (const char* key : keys) {
            acceptable = acceptable && plainNumber(member(&(*list)[i], key)).has_value();
        }
    }
    vesk::EVSEInternalSetList read;
    const bool refused = refuses([&] { read = vesk::http::readEVSEConfigSet(body); });
    FUZZ_CHECK(refused == !acceptable);
    if (refused) {
        return;
    }
    FUZZ_CHECK(read.size() == list->size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const json& entry = (*list)[i];
        const vesk::EVSEInternalConfig& config = read[i].configInternal;
        // Each compared value is reduced to 32 bits by plainNumber, so an id of 4294967297 must
        // read as 1.
        FUZZ_CHECK(config.id.get() == *plainNumber(member(&entry, "id")));
        FUZZ_CHECK(static_cast<std::uint32_t>(config.chargingMode.get()) == *plainNumber(member(&entry, "charging_mode")));
        FUZZ_CHECK(static_cast<std::uint32_t>(config.outletType.get()) == *plainNumber(member(&entry, "outlet_type")));
        FUZZ_CHECK(config.priority.get() == *plainNumber(member(&entry, "priority")));
        FUZZ_CHECK(config.ledZoneIndex.get() == *plainNumber(member(&entry, "led_zone_index")));
        // The body carries none of these fields, so every point read must be enabled, with
        // internal id 0 and last session end 0.
        FUZZ_CHECK(config.enable.get() && config.internalId.get() == 0u && config.lastSessionEnd.get() == 0);
    }
}

void checkPublicRfidSet(const json& body)
{
    const json* args = member(&body, "args");
    const json* list = argsMember(body, "rfid");
    // A missing or null "args" or "rfid" is allowed. Any other type refuses the body, and so does
    // a body that is not an object.
    const bool argsUsable = args == nullptr || args->is_null() || args->is_object();
    const bool listUsable = list == nullptr || list->is_null() || list->is_array();
    json entries;
    const bool refused = refuses([&] { entries = vesk::http::optionalList(body, "rfid"); });
    FUZZ_CHECK(refused == !(body.is_object() && argsUsable && listUsable));
    if (refused) {
        return;
    }
    FUZZ_CHECK(entries.is_array());
    // A missing or null list yields an empty array of entries.
    FUZZ_CHECK(entries.size() == (list != nullptr && list->is_array() ? list->size() : 0u));

    // As many readers as entries, each with a hardware configuration of its own.
    vesk::RFIDGetList readers(entries.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // The hardware fields come from these readers, never from the body. Entry i gets bus id i
        // + 7, so the third entry gets 9.
        readers[i].config.rs485Id = static_cast<stl::UInt32T>(i + 7);
        readers[i].config.manufacturer = rf::ManufacturerE::Netronix;
    }
    bool acceptable = true;
    for (const json& entry : entries) {
        // "enable" must be a real boolean, not a number, while "volume" may be anything
        // plainNumber reads. An empty list is acceptable.
        acceptable = acceptable && plainBool(member(&entry, "enable")) && plainNumber(member(&entry, "volume"));
    }
    vesk::RFIDSetList read;
    const bool setRefused = refuses([&] { read = vesk::http::readRFIDPublicConfigSet(entries, readers); });
    FUZZ_CHECK(setRefused == !acceptable);
    if (setRefused) {
        return;
    }
    FUZZ_CHECK(read.size() == entries.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        FUZZ_CHECK(read[i].config.enable.get() == *plainBool(member(&entries[i], "enable")));
        FUZZ_CHECK(read[i].config.speakerVolume.get() == *plainNumber(member(&entries[i], "volume")));
        FUZZ_CHECK(read[i].config.rs485Id.get() == i + 7);
        FUZZ_CHECK(read[i].config.manufacturer.get() == rf::ManufacturerE::Netronix);
    }
}

void checkPrivateRfidSet(const json& body)
{
    const json* list = requiredArray(body, "rfid");
    bool acceptable = list != nullptr;
    for (std::size_t i = 0; acceptable && i < list->size(); ++i) {
        const json& entry = (*list)[i];
        // Entries are checked in order, and the first bad one stops the scan.
        const std::optional<std::string> communication = plainText(member(&entry, "communication"));
        acceptable = plainText(member(&entry, "manufacturer")) && plainText(member(&entry, "model")) && communication
                     && plainNumber(member(&entry, "led_zone_index"));
        if (!acceptable) {
            break;
        }
        // The connection type is matched without case. "Serial" needs a serial text of at most 128
        // bytes, "RS485" needs a numeric rs485_id, and any other type is refused.
        const std::string type = lower(*communication);
        const std::optional<std::string> serial = plainText(member(&entry, "serial"));
        acceptable = (type == "serial" && serial && serial->size() <= 128)
                     || (type == "rs485" && plainNumber(member(&entry, "rs485_id")));
    }
    vesk::RFIDSetList read;
    bool refused = false;
    try {
        read = vesk::http::readRFIDPrivateConfigSet(body);
    } catch (const std::exception&) {
        refused = true;
    } catch (const vesk::http::UnexpectedRFIDConnectionType& unexpected) {
        refused = true;
        // Either handler marks the body refused. When the connection-type exception is the one
        // caught, it must name the Unknown type.
        FUZZ_CHECK(unexpected.type == rf::ConnectionTypeE::Unknown);
    }
    FUZZ_CHECK(refused == !acceptable);
    if (refused) {
        return;
    }
    FUZZ_CHECK(read.size() == list->size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const json& entry = (*list)[i];
        const vesk::RFIDConfig& config = read[i].config;
        // Enable and volume are not read from the body: every reader must come out enabled at
        // volume 100.
        FUZZ_CHECK(config.enable.get() && config.speakerVolume.get() == 100u);
        FUZZ_CHECK(config.ledZoneIndex.get() == *plainNumber(member(&entry, "led_zone_index")));
        if (config.communication.get() == rf::ConnectionTypeE::Serial) {
            FUZZ_CHECK(sameText(config.serial.get(), *plainText(member(&entry, "serial"))));
        } else {
            FUZZ_CHECK(config.communication.get() == rf::ConnectionTypeE::RS485);
            FUZZ_CHECK(config.rs485Id.get() == *plainNumber(member(&entry, "rs485_id")));
            // An RS485 reader's serial path is not taken from the body and must read "/dev/ttyS0".
            FUZZ_CHECK(sameText(config.serial.get(), "/dev/ttyS0"));
        }
        const std::string maker = lower(*plainText(member(&entry, "manufacturer")));
        // An unknown maker does not refuse the body. It reads as Unknown and is left for the
        // driver check.
        const rf::ManufacturerE expected = maker == "netronix" ? rf::ManufacturerE::Netronix
                                           : maker == "elatec" ? rf::ManufacturerE::Elatec
                                                               : rf::ManufacturerE::Unknown;
        FUZZ_CHECK(config.manufacturer.get() == expected);
    }
    // Only the catalogue's combinations pass the driver check.
    const bool drivers = !refuses([&] { vesk::http::checkRFIDDrivers(read); });
    bool known = true;
    for (const vesk::RFIDSet& set : read) {
        const vesk::RFIDConfig& c = set.config;
        known = known && ((c.manufacturer.get() == rf::ManufacturerE::Netronix && c.model.get() == rf::ModelE::D4R
                           && c.communication.get() == rf::ConnectionTypeE::RS485)
                          || (c.manufacturer.get() == rf::ManufacturerE::Elatec && c.model.get() == rf::ModelE::TWN4
                              && c.communication.get() == rf::ConnectionTypeE::Serial));
    }
    FUZZ_CHECK(drivers == known);
}

void checkCards(const json& body)
{
    // Adding and editing cards both need "expire_at". Removing does not.
    const std::optional<std::int64_t> expire = plainInt64(argsMember(body, "expire_at"));
    const json* list = argsMember(body, "rfid");
    bool acceptable = expire.has_value() && (list == nullptr || list->is_null() || list->is_array());
    if (acceptable && list != nullptr && list->is_array()) {
        for (const json& uid : *list) {
            // The second plainText call is reached only when the first has a value, so
            // dereferencing it is sound.
            acceptable = acceptable && plainText(&uid) && readable(*plainText(&uid));
        }
    }
    vesk::RFIDCardList cards;
    const bool refused = refuses([&] { cards = vesk::http::readRFIDCardAdd(body); });
    FUZZ_CHECK(refused == !acceptable);
    if (!refused) {
        // No more cards than the store could take.
        const std::size_t given = list != nullptr && list->is_array() ? list->size() : 0u;
        // Only the first 100 uids are kept, in order, so 150 given yield 100 cards.
        FUZZ_CHECK(cards.size() == std::min<std::size_t>(given, 100));
        for (std::size_t i = 0; i < cards.size(); ++i) {
            FUZZ_CHECK(sameText(cards[i].uid.get(), *plainText(&(*list)[i])));
            FUZZ_CHECK(cards[i].expireAt.get() == *expire && cards[i].lastUseAt.get() == 0);
        }
    }

    const std::optional<std::string> uid = plainText(argsMember(body, "uid"));
    const json* name = argsMember(body, "name");
    // An edit needs a uid text, which may be empty, and an expiry. A name is optional but, when
    // present, must be text of at most 255 bytes.
    const bool editable = uid && expire && (name == nullptr || (plainText(name) && plainText(name)->size() <= 255));
    vesk::http::RFIDCardEdit edit;
    const bool editRefused = refuses([&] { edit = vesk::http::readRFIDCardEdit(body); });
    FUZZ_CHECK(editRefused == !editable);
    if (!editRefused) {
        FUZZ_CHECK(sameText(edit.uid, *uid) && edit.config.expireAt.get() == *expire);
        // A missing name reads as an empty text.
        FUZZ_CHECK(sameText(edit.config.name.get(), name == nullptr ? std::string() : *plainText(name)));
    }
    stl::String removed;
    const bool removeRefused = refuses([&] { removed = vesk::http::readRFIDCardRemove(body); });
    // Removal depends only on whether "uid" is a NUL-free text.
    FUZZ_CHECK(removeRefused == !uid);
    if (!removeRefused) {
        FUZZ_CHECK(sameText(removed, *uid));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Runs once per process: standard output goes to /dev/null for the whole run.
    static const bool quiet = (fuzz::quietStdout(), true);
    (void)quiet;
    json body;
    // Bodies the parser refuses end here. Every other body goes through all four checks, each on
    // its own.
    if (refuses([&] { body = vesk::http::parseRequestBody(fuzz::text(data, size)); })) {
        return 0;
    }
    checkEvseSet(body);
    checkPublicRfidSet(body);
    checkPrivateRfidSet(body);
    checkCards(body);
    return 0;
}
