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
// written with the document `defaults` gives, and that document is the
// value (Ok) whether or not it could be written: a full or read-only disk
// never keeps the defaults from being in force (the failed save is logged;
// the next change saves again). ReadError when a file is there and neither
// it nor its backup loads. A lost file thus never takes the station's
// settings with it.
ErrorE JSON_loadConfig(const std::filesystem::path& path, nlohmann::json& json,
                       const std::function<nlohmann::json()>& defaults);

// The result of the save a manager makes while its configuration loads.
// The configuration is loaded and applied by then: a save that fails (a
// full or read-only disk, something other than a file in the file's place)
// is logged with its error, and the loaded configuration stays in force
// (Ok). The next change saves again.
ErrorE JSON_savedWhileLoading(const std::filesystem::path& path, ErrorE saved);

// The same for the defaults written where a file is missing: they are in
// force whether or not they reached the disk (Ok); a failed write is logged.
ErrorE JSON_defaultsWritten(const std::filesystem::path& path, ErrorE saved);

} // namespace parser
} // namespace stl

#endif
