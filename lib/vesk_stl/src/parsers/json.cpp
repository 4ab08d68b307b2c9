#include "parsers/json.h"

#include "log/log.h"
#include "stl/fstream.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace stl {
namespace parser {

// The configuration lines begin with the level marker, without the
// file-and-line prefix (LOG_MARK); the stream's own open lines carry it.

namespace {

using stream::FStream;

std::filesystem::path appendToPath(const std::filesystem::path& path, const char* suffix)
{
    return std::filesystem::path(path.native() + suffix);
}

// The whole file in one read, each failure logged: DoesNotExist when it does
// not open, ReadError when the read comes out short (an empty file is read
// whole). The file is closed again on return.
JSONError readWhole(const std::filesystem::path& path, std::vector<UInt8T>& data)
{
    FStream file(path, stream::FF_R);
    if (!file.isOpen()) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be open." << stl::endl;
        return JSONError::DoesNotExist;
    }
    const SizeT size = file.size();
    // A size no buffer can hold is a device or pipe, not a configuration file.
    data.resize(size < static_cast<SizeT>(1) << 30 ? static_cast<size_t>(size) : 0);
    const SizeT count = file.read(data.data(), data.size());
    if (count != size) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be read. [read size: " << count << "]" << stl::endl;
        return JSONError::ReadError;
    }
    return JSONError::Ok;
}

// No callback, exceptions on, comments not allowed. False (after its line)
// when the text is not JSON.
bool parse(const std::filesystem::path& path, const std::vector<UInt8T>& data, nlohmann::json& json)
{
    try {
        json = nlohmann::json::parse(data.begin(), data.end(), nullptr, true, false);
        return true;
    } catch (...) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be parsed." << stl::endl;
        return false;
    }
}

// The directory entry of a renamed file must reach the disk too, or a power
// cut can bring back the old file after the save reported success.
void syncDirectory(const std::filesystem::path& path)
{
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd != -1) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Puts `data` in place of `path` so that the path holds either its previous
// content or all of the new one, never a part.
JSONError replaceFile(const std::filesystem::path& path, const UInt8T* data, SizeT size)
{
    // One fixed name beside the target (the same file system, so the rename
    // is atomic): a save cut off by a power loss leaves at most this one
    // stray file, which the next save overwrites.
    const std::filesystem::path temporary = appendToPath(path, ".tmp");
    JSONError result = JSONError::Ok;
    {
        FStream file(temporary, stream::FF_W | stream::FF_Trunc | stream::FF_Create);
        if (!file.isOpen()) {
            LOG_MARK(Error) << "File \"" << path << "\" not open!" << stl::endl;
            return JSONError::NoAccess;
        }
        if (file.write(data, size) != size || !file.sync()) {
            LOG_MARK(Error) << "File \"" << path << "\" could not be written!" << stl::endl;
            result = JSONError::WriteError;
        }
    }
    if (result == JSONError::Ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Nothing to write over: the path is a directory or cannot be replaced.
        LOG_MARK(Error) << "File \"" << path << "\" not open!" << stl::endl;
        result = JSONError::NoAccess;
    }
    if (result != JSONError::Ok) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return result;
    }
    syncDirectory(path);
    return JSONError::Ok;
}

} // namespace

std::filesystem::path JSON_backupPath(const std::filesystem::path& path)
{
    return appendToPath(path, ".backup");
}

JSONError JSON_load_internal(const std::filesystem::path& path, nlohmann::json& json)
{
    std::vector<UInt8T> data;
    const JSONError read = readWhole(path, data);
    if (read != JSONError::Ok) {
        return read;
    }
    if (data.empty()) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be read. [read size: 0]" << stl::endl;
        return JSONError::ReadError;
    }
    nlohmann::json parsed;
    if (!parse(path, data, parsed)) {
        return JSONError::ParserError;
    }
    json = stl::move(parsed);
    return JSONError::Ok;
}

JSONError JSON_load(const std::filesystem::path& path, nlohmann::json& json, JSONSourceE* source)
{
    JSONSourceE from = JSONSourceE::File;
    const JSONError result = JSON_load_internal(path, json);
    if (result != JSONError::Ok) {
        from = JSON_load_internal(JSON_backupPath(path), json) == JSONError::Ok ? JSONSourceE::Backup
                                                                                 : JSONSourceE::None;
    }
    if (source != nullptr) {
        *source = from;
    }
    return from == JSONSourceE::None ? result : JSONError::Ok;
}

JSONError JSON_backup_create(const std::filesystem::path& path)
{
    std::vector<UInt8T> data;
    const JSONError read = readWhole(path, data);
    if (read != JSONError::Ok) {
        return read;
    }
    // The backup is the last good copy: a file that does not load (an empty
    // one included) must not take its place.
    nlohmann::json ignored;
    if (!parse(path, data, ignored)) {
        return JSONError::ParserError;
    }
    return replaceFile(JSON_backupPath(path), data.data(), data.size());
}

JSONError JSON_save(const std::filesystem::path& path, const nlohmann::json& json)
{
    // Serialised first: a value that cannot be written costs nothing on disk.
    std::string text;
    try {
        text = json.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        LOG_MARK(Error) << "JSON for file \"" << path << "\" could not be dumped!" << stl::endl;
        return JSONError::DumpError;
    }
    const JSONError backup = JSON_backup_create(path);
    if (backup != JSONError::Ok && backup != JSONError::DoesNotExist && backup != JSONError::ParserError) {
        return backup;
    }
    return replaceFile(path, reinterpret_cast<const UInt8T*>(text.data()), text.size());
}

} // namespace parser
} // namespace stl
