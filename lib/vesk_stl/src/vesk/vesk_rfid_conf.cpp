/*
 * Reads and writes the RFID configuration as a JSON object holding a "hardware" array of reader
 * records and a "card" array of card records. Each record is converted field by field through
 * forEachField, and the "remove" field is skipped both ways, so it never reaches the file and is
 * never required in it. Reading builds a fresh RFIDConf and passes it through
 * rfidConfKeepWithinBounds, which drops entries whose texts are too long or cards beyond the
 * store's maximum. Each dropped entry is reported before the caller's conf is replaced. Writing
 * builds the whole document in memory and then makes a single save call.
 */
#include "vesk/vesk_rfid_conf.h"

#include "log/log.h"
#include "parsers/json_number.h"
#include "vesk/vesk_record_bounds.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vesk {

stl::String stdStringToString(const std::string& text)
{
    // Copies by pointer and length, so the size comes from the source string rather than from a
    // terminating zero.
    return stl::String(text.data(), text.size());
}

std::string stringToSTDString(const stl::String& text)
{
    return std::string(text.data(), text.size());
}

namespace {

using nlohmann::json;

const char* const HARDWARE_KEY = "hardware";
const char* const CARD_KEY = "card";
// The card's removal mark lives in memory only.
const char* const NOT_SAVED_KEY = "remove";

[[noreturn]] void refuse(const char* key, const char* what)
{
    // For example, refuse("card", "an array") throws with the message "card" is not an array, with
    // the key in quotes.
    throw std::invalid_argument(std::string("\"") + key + "\" is not " + what);
}

json toJson(const stl::String& value)
{
    // This non-template overload is chosen for stl::String ahead of the template below, so texts
    // are stored as JSON strings.
    return stringToSTDString(value);
}

template <class T>
json toJson(const T& value)
{
    // Enumerations are stored as their underlying integer, which the enum branch of the numeric
    // fromJson reads back.
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(value);
    } else {
        return value;
    }
}

void fromJson(const json& value, const char* key, stl::String& out)
{
    // No coercion: a number or null where text is expected makes the whole read fail.
    if (!value.is_string()) {
        refuse(key, "a text");
    }
    out = stdStringToString(value.get_ref<const std::string&>());
}

void fromJson(const json& value, const char* key, bool& out)
{
    if (!value.is_boolean()) {
        refuse(key, "a boolean");
    }
    out = value.get<bool>();
}

// Numbers by the configuration files' one rule for whole numbers; the
// text names the key.
template <class T>
void fromJson(const json& value, const char* key, T& out)
{
    // The parser helpers report failures as nlohmann exceptions. They are rethrown as
    // invalid_argument, prefixed with the quoted key, so the log line names the field.
    try {
        if constexpr (std::is_enum_v<T>) {
            out = stl::parser::JSON_enumNumber<T>(value);
        } else {
            out = stl::parser::JSON_wholeNumber<T>(value);
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("\"") + key + "\": " + e.what());
    }
}

template <class Record>
json recordToJson(const Record& record)
{
    // Fields are written by name, so a reader of the file depends only on the keys and not on
    // their order.
    json object = json::object();
    forEachField(record, [&object](const char* key, const auto& field) {
        if (std::strcmp(key, NOT_SAVED_KEY) != 0) {
            object[key] = toJson(field.get());
        }
    });
    return object;
}

// Starts from the record's defaults; throws naming the first key that is
// missing or unusable.
template <class Record>
Record recordFromJson(const json& object)
{
    // Every key except the removal mark must be present. at() throws when one is missing, and
    // rfidConfRead catches that like any other failure.
    if (!object.is_object()) {
        throw std::invalid_argument("an entry is not an object");
    }
    Record record;
    forEachField(record, [&object](const char* key, auto& field) {
        if (std::strcmp(key, NOT_SAVED_KEY) == 0) {
            return;
        }
        // The field is assigned only after its value has been parsed in full, so a failing key
        // never leaves a half-converted value in the record.
        std::decay_t<decltype(field.get())> value{};
        fromJson(object.at(key), key, value);
        field = stl::move(value);
    });
    return record;
}

const json& arrayAt(const json& root, const char* key)
{
    // at() throws if the key is absent. A key that is present but is not an array is refused by
    // name.
    const json& array = root.at(key);
    if (!array.is_array()) {
        refuse(key, "an array");
    }
    return array;
}

// The first text of a card beyond its bound, if any.
bool cardBeyond(const RFIDCardData& card, bounds::TextE& text)
{
    // The uid is checked first, so a card whose uid and name are both too long is reported for its
    // uid.
    if (!bounds::fitsAtLoad(bounds::TextE::CardUid, card.uid.get())) {
        text = bounds::TextE::CardUid;
        return true;
    }
    if (!bounds::fitsAtLoad(bounds::TextE::CardName, card.name.get())) {
        text = bounds::TextE::CardName;
        return true;
    }
    return false;
}

// A file's identifier is bound by its length only: the sentence says so.
std::string describeAtLoad(bounds::TextE text)
{
    // Every other text uses the shared bound description. Only the card uid gets a sentence that
    // mentions its length alone.
    if (text != bounds::TextE::CardUid) {
        return bounds::describe(text);
    }
    const bounds::TextBound& uid = bounds::bound(text);
    return std::string("a ") + uid.name + " is at most " + std::to_string(uid.lengthMax) + " bytes long";
}

} // namespace

std::vector<RFIDConfLeftOut> rfidConfKeepWithinBounds(RFIDConf& conf)
{
    // Entries are numbered from 1 in the report, in the order they appear in the file.
    std::vector<RFIDConfLeftOut> leftOut;

    RFIDSetList readers;
    // Readers have no count limit here. Only their serial path is checked.
    for (stl::SizeT i = 0; i < conf.readers.size(); ++i) {
        RFIDSet& reader = conf.readers[static_cast<size_t>(i)];
        if (!bounds::fitsAtLoad(bounds::TextE::ReaderSerialPath, reader.config.serial.get())) {
            leftOut.push_back({"reader " + std::to_string(i + 1), bounds::describe(bounds::TextE::ReaderSerialPath)});
        } else {
            readers.push_back(stl::move(reader));
        }
    }

    RFIDCardList cards;
    stl::SizeT i = 0;
    // Cards refused for their texts do not count toward CARD_COUNT_MAX. For example, with a
    // maximum of 3 and 5 valid cards, the loop stops at i = 3, and the entry below reads "cards 4
    // to 5". With 4 cards it reads "card 4".
    for (; i < conf.cards.size() && cards.size() < bounds::CARD_COUNT_MAX; ++i) {
        RFIDCardData& card = conf.cards[static_cast<size_t>(i)];
        bounds::TextE text = bounds::TextE::CardUid;
        if (cardBeyond(card, text)) {
            leftOut.push_back({"card " + std::to_string(i + 1), describeAtLoad(text)});
        } else {
            cards.push_back(stl::move(card));
        }
    }
    // The rest in one entry: a file of many cards gives one line, not many.
    if (i < conf.cards.size()) {
        const std::string first = std::to_string(i + 1);
        leftOut.push_back({i + 1 == conf.cards.size() ? "card " + first
                                                      : "cards " + first + " to " + std::to_string(conf.cards.size()),
                           bounds::describeCount(bounds::CARD_COUNT_MAX, "cards", "the store")});
    }
    // The kept entries were moved out of conf's lists, so the old lists are replaced whole rather
    // than edited.
    conf.readers = stl::move(readers);
    conf.cards = stl::move(cards);
    return leftOut;
}

stl::ErrorE rfidConfRead(const std::filesystem::path& path, RFIDConf& conf, stl::parser::JSONSourceE* source)
{
    json root;
    stl::parser::JSONSourceE from = stl::parser::JSONSourceE::None;
    // The source is handed back even when loading fails, so the caller can tell a missing file and
    // backup apart from a broken one.
    const stl::parser::JSONError loaded = stl::parser::JSON_load(path, root, &from);
    if (source != nullptr) {
        *source = from;
    }
    if (loaded != stl::parser::JSONError::Ok) {
        // A load failure returns without marking the file invalid. Only a document that loaded but
        // did not parse is marked below.
        return stl::ErrorE::ReadError;
    }
    try {
        // The file is parsed into a local conf, so the caller's conf stays untouched on any
        // exception.
        RFIDConf read;
        if (!root.is_object()) {
            throw std::invalid_argument("the file is not an object");
        }
        for (const json& entry : arrayAt(root, HARDWARE_KEY)) {
            read.readers.push_back(RFIDSet{recordFromJson<RFIDConfig>(entry)});
        }
        for (const json& entry : arrayAt(root, CARD_KEY)) {
            read.cards.push_back(recordFromJson<RFIDCardData>(entry));
        }
        for (const RFIDConfLeftOut& left : rfidConfKeepWithinBounds(read)) {
            // Each entry left out is reported against this path before the trimmed conf is handed
            // to the caller.
            bounds::leaveOut(path, left.entry, left.bound);
        }
        conf = stl::move(read);
        return stl::ErrorE::Ok;
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Config \"" << path << "\" is not valid. Exception occured: " << e.what() << stl::endl;
    } catch (...) {
        LOG_AT(Exception) << "Config \"" << path << "\" is not valid. " << stl::endl;
    }
    stl::parser::JSON_markInvalid(path);
    return stl::ErrorE::InvalidConfig;
}

stl::ErrorE rfidConfWrite(const std::filesystem::path& path, const std::vector<RFIDConfig>& readers,
                          const RFIDCardList& cards)
{
    LOG_AT(Info) << "Saving " << path << stl::endl;
    // Starts as DumpError, so an exception while the document is built returns WriteError.
    stl::parser::JSONError saved = stl::parser::JSONError::DumpError;
    try {
        json root = json::object();
        json& hardware = root[HARDWARE_KEY] = json::array();
        for (const RFIDConfig& reader : readers) {
            hardware.push_back(recordToJson(reader));
        }
        json& card = root[CARD_KEY] = json::array();
        for (const RFIDCardData& entry : cards) {
            card.push_back(recordToJson(entry));
        }
        saved = stl::parser::JSON_save(path, root);
    } catch (...) {
        // Building the document ran out of memory: nothing was written.
    }
    if (saved != stl::parser::JSONError::Ok) {
        LOG_AT(Error) << "Saving " << path << " failed" << stl::endl;
        return stl::ErrorE::WriteError;
    }
    LOG_AT(Info) << "Saving " << path << " DONE" << stl::endl;
    return stl::ErrorE::Ok;
}

} // namespace vesk
