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

// Reads the file, or its backup when the file cannot be read or parsed
// (`source` tells which, None when neither). ReadError when neither loads;
// InvalidConfig, logged as "Config \"<path>\" is not valid. ...", when a key
// is missing or its value is not of its type and range. `conf` is replaced
// only on Ok.
stl::ErrorE rfidConfRead(const std::filesystem::path& path, RFIDConf& conf,
                         stl::parser::JSONSourceE* source = nullptr);

// Writes the file ("Saving <path>" ... "DONE"): Ok, or WriteError after
// "Saving <path> failed".
stl::ErrorE rfidConfWrite(const std::filesystem::path& path, const std::vector<RFIDConfig>& readers,
                          const RFIDCardList& cards);

} // namespace vesk

#endif
