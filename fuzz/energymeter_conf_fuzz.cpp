// "./energymeter.conf" and its ".backup" as anything at all, loaded by the
// energy meter manager, against a plain reading of the two files: the copy
// that loads (the file, else the backup; both missing means a new empty
// list) decides; a list whose every item up to the 16th kept holds the
// twelve keys with integer, boolean and text values where they belong is
// applied, renumbered and saved, each meter whose address is beyond 253
// bytes and each past the 16th left out alone, and the file as it was kept
// in one copy beside it then; anything else is InvalidConfig or ReadError with
// no meter made and both files left as they were. The clock stands still, so no network meter
// ever polls: nothing leaves the process.
//
// Input: the first byte says which files exist (bit 0 the file, bit 1 the
// backup); the rest is the file's text, a NUL byte, the backup's text.
#include "drivers/board/rs485.h"
#include "fuzz_files.h"
#include "log/log.h"
#include "parsers/json.h"
#include "rigs/manual_clock.h"
#include "vesk/vesk_energymeter_manager.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

const std::filesystem::path& workDir()
{
    static const std::filesystem::path dir = [] {
        char pattern[] = "/tmp/vesk_fuzz_energymeter_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        return std::filesystem::path(made);
    }();
    return dir;
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool loads(const std::optional<std::string>& text, nlohmann::json& root)
{
    if (!text || text->empty()) {
        return false;
    }
    root = nlohmann::json::parse(*text, nullptr, false);
    return !root.is_discarded();
}

// What a load takes of the root.
struct Reading {
    std::size_t meters = 0;
    bool leftOut = false;
};

// The meters the root describes, or none when it is not valid.
std::optional<Reading> meterCount(const nlohmann::json& root)
{
    if (!root.is_object() || !root.contains("energymeter") || !root["energymeter"].is_array()) {
        return std::nullopt;
    }
    Reading reading;
    for (const nlohmann::json& item : root["energymeter"]) {
        // Those past the 16th kept are left out unread.
        if (reading.meters == 16) {
            reading.leftOut = true;
            break;
        }
        if (!item.is_object()) {
            return std::nullopt;
        }
        for (const char* key : {"manufacturer", "model", "communication", "usage", "evse_id", "pulses_per_kwh",
                                "rs485_id", "led_zone_index", "internal_id"}) {
            if (!item.contains(key) || !fuzz::whole(item[key], 0, fuzz::kU32)) {
                return std::nullopt;
            }
        }
        for (const char* key : {"enable", "user_added"}) {
            if (!item.contains(key) || !item[key].is_boolean()) {
                return std::nullopt;
            }
        }
        if (!item.contains("ip") || !item["ip"].is_string()) {
            return std::nullopt;
        }
        // An address or host name is at most 253 bytes; a meter with a
        // longer one is left out whatever it says.
        if (item["ip"].get_ref<const std::string&>().size() > 253) {
            reading.leftOut = true;
            continue;
        }
        ++reading.meters;
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static rigs::ManualClock clock;
    static const bool quiet = [] {
        logging::log.setMaxLevel(static_cast<logging::LvlE>(7));
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const std::filesystem::path file = workDir() / "energymeter.conf";
    const std::filesystem::path backup = stl::parser::JSON_backupPath(file);
    std::filesystem::remove(file);
    std::filesystem::remove(backup);
    std::filesystem::remove(workDir() / "energymeter.conf.tmp");
    // No copy of an earlier input: the one a load keeps is then the first.
    const std::filesystem::path kept = stl::parser::JSON_invalidPath(file);
    for (const std::filesystem::path& copy : stl::parser::JSON_invalidCopies(file)) {
        std::filesystem::remove(copy);
    }

    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = rest.find('\0');
    std::optional<std::string> fileText;
    std::optional<std::string> backupText;
    if ((data[0] & 1u) != 0) {
        fileText = rest.substr(0, split);
        writeFile(file, *fileText);
    }
    if ((data[0] & 2u) != 0) {
        backupText = split == std::string::npos ? std::string() : rest.substr(split + 1);
        writeFile(backup, *backupText);
    }

    // What the plain reading expects.
    nlohmann::json root;
    std::optional<stl::ErrorE> expected;
    std::optional<Reading> count;
    const bool fromFile = loads(fileText, root);
    if (fromFile || loads(backupText, root)) {
        count = meterCount(root);
        expected = count ? stl::ErrorE::Ok : stl::ErrorE::InvalidConfig;
    } else if (fileText) {
        expected = stl::ErrorE::ReadError;
    } else {
        count = Reading();
        expected = stl::ErrorE::Ok;
    }

    stl::driver::board::RS485 bus;
    vesk::EnergymeterManager manager(file);
    manager.setBus(bus);
    const stl::ErrorE result = manager.configLoad();
    if (result != *expected) {
        std::abort();
    }
    const vesk::EnergymeterGetList meters = manager.get();
    if (result != stl::ErrorE::Ok) {
        if (!meters.empty() || readFile(file) != fileText || readFile(backup) != backupText) {
            std::abort();
        }
        return 0;
    }
    if (meters.size() != count->meters) {
        std::abort();
    }
    nlohmann::json saved;
    if (!loads(readFile(file), saved)) {
        std::abort();
    }
    const std::optional<Reading> savedCount = meterCount(saved);
    if (!savedCount || savedCount->meters != count->meters || savedCount->leftOut) {
        std::abort();
    }
    // Nothing of a file is lost: the file that loaded with a meter left out
    // is kept whole beside it, in one copy; one that loaded whole is not.
    if (fromFile && ((readFile(kept) == fileText) != count->leftOut ||
                     stl::parser::JSON_invalidCopies(file).size() != (count->leftOut ? 1u : 0u))) {
        std::abort();
    }
    for (std::size_t i = 0; i < meters.size(); ++i) {
        if (meters[i].config.internalId.get() != i || saved["energymeter"][i]["internal_id"] != i) {
            std::abort();
        }
    }
    return 0;
}
