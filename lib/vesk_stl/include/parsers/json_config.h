#ifndef PARSERS_JSON_CONFIG_H
#define PARSERS_JSON_CONFIG_H

#include "stl/error.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>

namespace stl {
namespace parser {

// Reads a manager's configuration file as every manager does: the file, or
// its ".backup" when the file cannot be read or parsed, also when the file
// is missing. Only when there is no file and no backup loads is the file
// first written by `generate` (whose result other than Ok is returned) and
// then read. ReadError when nothing loads; Ok with the value otherwise.
// A lost file thus never takes the station's settings with it.
ErrorE JSON_loadConfig(const std::filesystem::path& path, nlohmann::json& json,
                       const std::function<ErrorE()>& generate);

// The result of the save a manager makes while its configuration loads.
// The configuration is loaded and applied by then: a save that fails (a
// full or read-only disk, something other than a file in the file's place)
// is logged with its error, and the loaded configuration stays in force
// (Ok). The next change saves again.
ErrorE JSON_savedWhileLoading(const std::filesystem::path& path, ErrorE saved);

} // namespace parser
} // namespace stl

#endif
