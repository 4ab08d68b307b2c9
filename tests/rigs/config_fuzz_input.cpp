/*
 * Maps a fuzz input to a configuration file and its backup on disk, and back again for seeds, and
 * gives fuzz targets a parser matching the station's and an aborting check. split and join are
 * inverses as long as the file text holds no NUL.
 */
#include "rigs/config_fuzz_input.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace rigs {

ConfigFuzzInput splitConfigFuzzInput(const std::uint8_t* data, std::size_t size)
{
    ConfigFuzzInput input;
    if (size == 0) {
        return input;
    }
    // Everything after the flag byte; the first NUL in it divides file text from backup text.
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nul = rest.find('\0');
    if ((data[0] & 1) != 0) {
        // Without a NUL, substr(0, npos) takes all of rest. Example: bytes 03 'a' 'b' 00 'c' give
        // file "ab" and backup "c".
        input.file = rest.substr(0, nul);
    }
    if ((data[0] & 2) != 0) {
        // A set backup bit with no NUL yields an empty backup rather than none.
        input.backup = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    }
    return input;
}

std::string joinConfigFuzzInput(const ConfigFuzzInput& input)
{
    // The separator is always written, so splitting the result gives back both texts even when one
    // is empty.
    std::string joined(1, static_cast<char>((input.file ? 1 : 0) | (input.backup ? 2 : 0)));
    joined += input.file.value_or("");
    joined += '\0';
    joined += input.backup.value_or("");
    return joined;
}

const std::string& fuzzDirectory()
{
    // The function-local static makes the lambda run once per process. mkdtemp rewrites the X's in
    // place, so it needs the writable, NUL-terminated copy in buf.
    static const std::string directory = [] {
        std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/vesk_fuzz_XXXXXX"
                                                                    : "/tmp/vesk_fuzz_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return std::string(buf.data());
    }();
    return directory;
}

namespace {

void place(const std::optional<std::string>& content, const std::string& path)
{
    std::error_code error;
    // The error code swallows failures, so absent files are fine; the ".tmp" name is cleared too.
    std::filesystem::remove(path, error);
    std::filesystem::remove(path + ".tmp", error);
    if (content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << *content;
    }
}

} // namespace

void layOutConfig(const ConfigFuzzInput& input, const std::string& path)
{
    place(input.file, path);
    place(input.backup, path + ".backup");
}

std::optional<nlohmann::json> parsedConfig(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    try {
        // Exceptions are enabled and comments are not ignored, so any comment or syntax error
        // throws and becomes nullopt.
        return nlohmann::json::parse(*text, nullptr, true, false);
    } catch (...) {
        return std::nullopt;
    }
}

void require(bool condition)
{
    if (!condition) {
        // Aborting makes libFuzzer record the input as a crash.
        std::abort();
    }
}

std::optional<std::string> readConfigFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace rigs
