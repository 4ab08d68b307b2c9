/*
 * Loads a JSON configuration file and, when the file is missing, first tries JSON_load if a backup
 * path exists, then falls back to writing and using defaults. JSON_loadConfig is the entry point.
 * JSON_defaultsWritten and JSON_savedWhileLoading only log a failed save, and both return Ok.
 */
#include "parsers/json_config.h"

#include "parsers/json.h"

#include "log/log.h"

#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

namespace stl {
namespace parser {

ErrorE JSON_loadConfig(const std::filesystem::path& path, nlohmann::json& json,
                       const std::function<nlohmann::json()>& defaults)
{
    std::error_code error;
    // The error_code overload does not throw, so a failing existence check counts as a missing
    // file.
    if (!std::filesystem::exists(path, error)) {
        // Asked only when there is a backup: a first start logs no failure.
        if (std::filesystem::exists(JSON_backupPath(path), error) && JSON_load(path, json) == JSONError::Ok) {
            return ErrorE::Ok;
        }
        nlohmann::json value;
        try {
            // Any exception from defaults leaves json untouched and gives InvalidConfig.
            value = defaults();
        } catch (...) {
            LOG_MARK(Error) << "Config \"" << path << "\" has no defaults to write." << stl::endl;
            return ErrorE::InvalidConfig;
        }
        (void)JSON_defaultsWritten(path, JSON_save(path, value) == JSONError::Ok ? ErrorE::Ok : ErrorE::WriteError);
        json = std::move(value);
        return ErrorE::Ok;
    }
    // An existing file that fails to load gives ReadError, and the defaults are not applied.
    return JSON_load(path, json) == JSONError::Ok ? ErrorE::Ok : ErrorE::ReadError;
}

ErrorE JSON_savedWhileLoading(const std::filesystem::path& path, ErrorE saved)
{
    if (saved != ErrorE::Ok) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be saved (" << saved
                        << "), the loaded configuration stays in force." << stl::endl;
    }
    return ErrorE::Ok;
}

ErrorE JSON_defaultsWritten(const std::filesystem::path& path, ErrorE saved)
{
    if (saved != ErrorE::Ok) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be written (" << saved
                        << "), its defaults are in force." << stl::endl;
    }
    return ErrorE::Ok;
}

} // namespace parser
} // namespace stl
