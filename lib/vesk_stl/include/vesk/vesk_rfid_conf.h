#ifndef VESK_VESK_RFID_CONF_H
#define VESK_VESK_RFID_CONF_H

#include "parsers/json.h"
#include "stl/error.h"
#include "stl/string.h"
#include "vesk/vesk_rfid_structs.h"

#include <filesystem>
#include <string>
#include <vector>

// "./rfid.conf": {"hardware": [reader...], "card": [card...]}, every key of
// a reader and a card (vesk::forEachField, a card's "remove" left out)
// required when loading and written on every save.
namespace vesk {

// Texts between the JSON library's strings and the station's, byte for byte.
stl::String stdStringToString(const std::string& text);
std::string stringToSTDString(const stl::String& text);

// What the file holds.
struct RFIDConf {
    RFIDSetList readers;
    RFIDCardList cards;
};

// An entry of the file that the station does not keep, and why: "card 3"
// (its position in the file, from 1), "cards 101 to 140", "reader 2"; the
// bound as a sentence.
struct RFIDConfLeftOut {
    std::string entry;
    std::string bound;
};

// What the station keeps of a file just read: each card or reader with a
// text beyond its bound is left out alone, and so is every card after the
// 100th kept (one entry for the lot); the rest stays in file order. A card
// identifier is kept whatever its characters, within its length: one no
// reader hands over simply never matches a read.
std::vector<RFIDConfLeftOut> rfidConfKeepWithinBounds(RFIDConf& conf);

// Reads the file, or its backup when the file cannot be read or parsed
// (`source` tells which, None when neither). ReadError when neither loads;
// InvalidConfig, logged as "Config \"<path>\" is not valid. ...", when a key
// is missing or its value is not of its type and range. `conf` is replaced
// only on Ok, with what rfidConfKeepWithinBounds keeps: an entry left out
// is logged (bounds::leaveOut), and the copy read is kept beside the file
// before the next save replaces it.
stl::ErrorE rfidConfRead(const std::filesystem::path& path, RFIDConf& conf,
                         stl::parser::JSONSourceE* source = nullptr);

// Writes the file ("Saving <path>" ... "DONE"): Ok, or WriteError after
// "Saving <path> failed".
stl::ErrorE rfidConfWrite(const std::filesystem::path& path, const std::vector<RFIDConfig>& readers,
                          const RFIDCardList& cards);

} // namespace vesk

#endif
