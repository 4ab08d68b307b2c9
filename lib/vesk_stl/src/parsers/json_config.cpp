#include "parsers/json_config.h"

#include "parsers/json.h"

#include "log/log.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace stl {
namespace parser {

ErrorE JSON_loadConfig(const std::filesystem::path& path, nlohmann::json& json,
                       const std::function<ErrorE()>& generate)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // Asked only when there is a backup: a first start logs no failure.
        if (std::filesystem::exists(JSON_backupPath(path), error) && JSON_load(path, json) == JSONError::Ok) {
            return ErrorE::Ok;
        }
        const ErrorE generated = generate();
        if (generated != ErrorE::Ok) {
            return generated;
        }
    }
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

} // namespace parser
} // namespace stl
