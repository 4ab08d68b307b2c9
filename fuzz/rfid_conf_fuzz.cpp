// "./rfid.conf" with its backup: the first input byte says which of the two
// exist (bit 0 the file, bit 1 the backup), the next two (little-endian) how
// many of the remaining bytes are the file; the rest is the backup. Reading
// never fails otherwise than with ReadError (neither loads, and only then)
// or InvalidConfig, leaves the caller's content alone when it fails, and
// what it reads is written and read again to the same text.
#include "log/log.h"
#include "vesk/vesk_rfid_conf.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// In memory, so that the saves' syncs cost nothing; gone at exit.
struct WorkDir {
    WorkDir()
    {
        char name[] = "/dev/shm/vesk_fuzz_rfid_conf_XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::abort();
        }
        path = name;
    }
    ~WorkDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

const std::filesystem::path& workDir()
{
    static const WorkDir dir;
    return dir.path;
}

void put(const std::filesystem::path& path, bool present, const std::uint8_t* data, std::size_t size)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (present) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
}

std::string read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<vesk::RFIDConfig> configs(const vesk::RFIDConf& conf)
{
    std::vector<vesk::RFIDConfig> out;
    for (const vesk::RFIDSet& set : conf.readers) {
        out.push_back(set.config);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        logging::log.setMaxLevel(static_cast<logging::LvlE>(7));
        return true;
    }();
    (void)quiet;
    if (size < 3) {
        return 0;
    }
    const bool filePresent = (data[0] & 1) != 0;
    const bool backupPresent = (data[0] & 2) != 0;
    const std::size_t rest = size - 3;
    const std::size_t fileSize = std::min<std::size_t>(static_cast<std::size_t>(data[1] | (data[2] << 8)), rest);
    const std::filesystem::path path = workDir() / "rfid.conf";
    put(path, filePresent, data + 3, fileSize);
    put(stl::parser::JSON_backupPath(path), backupPresent, data + 3 + fileSize, rest - fileSize);

    vesk::RFIDConf conf;
    conf.cards.push_back(vesk::RFIDCardData());
    conf.cards.back().uid = stl::String("SENTINEL");
    stl::parser::JSONSourceE source = stl::parser::JSONSourceE::File;
    const stl::ErrorE result = vesk::rfidConfRead(path, conf, &source);

    if (result != stl::ErrorE::Ok) {
        if (result != stl::ErrorE::ReadError && result != stl::ErrorE::InvalidConfig) {
            std::abort();
        }
        if ((result == stl::ErrorE::ReadError) != (source == stl::parser::JSONSourceE::None)) {
            std::abort();
        }
        if (conf.cards.size() != 1 || conf.cards[0].uid.get() != stl::String("SENTINEL") || !conf.readers.empty()) {
            std::abort();
        }
        return 0;
    }
    if (source == stl::parser::JSONSourceE::None || (source == stl::parser::JSONSourceE::File && !filePresent)) {
        std::abort();
    }
    // Nothing beyond what the station keeps: at most 100 cards, identifiers
    // of at most 64 bytes (whatever their characters: one no reader hands
    // over never matches), names of at most 255 bytes, device paths of at
    // most 128.
    if (conf.cards.size() > 100) {
        std::abort();
    }
    for (const vesk::RFIDCardData& card : conf.cards) {
        if (card.remove.get() || card.uid.get().size() > 64 || card.name.get().size() > 255) {
            std::abort();
        }
    }
    for (const vesk::RFIDSet& reader : conf.readers) {
        if (reader.config.serial.get().size() > 128) {
            std::abort();
        }
    }
    // And nothing within them is lost: every reader within its bound, and
    // cards within theirs up to the 100th.
    const nlohmann::json loaded = nlohmann::json::parse(
        source == stl::parser::JSONSourceE::File ? std::string(reinterpret_cast<const char*>(data + 3), fileSize)
                                                 : std::string(reinterpret_cast<const char*>(data + 3 + fileSize),
                                                               rest - fileSize),
        nullptr, false);
    if (!loaded.is_discarded()) {
        std::size_t readers = 0;
        for (const nlohmann::json& reader : loaded.at("hardware")) {
            readers += reader.at("serial").get_ref<const std::string&>().size() <= 128 ? 1 : 0;
        }
        std::size_t cards = 0;
        for (const nlohmann::json& card : loaded.at("card")) {
            cards += card.at("uid").get_ref<const std::string&>().size() <= 64
                    && card.at("name").get_ref<const std::string&>().size() <= 255
                ? 1
                : 0;
        }
        if (conf.readers.size() != readers || conf.cards.size() != std::min<std::size_t>(cards, 100)) {
            std::abort();
        }
    }

    const std::filesystem::path first = workDir() / "first.conf";
    const std::filesystem::path second = workDir() / "second.conf";
    if (vesk::rfidConfWrite(first, configs(conf), conf.cards) != stl::ErrorE::Ok) {
        std::abort();
    }
    vesk::RFIDConf again;
    if (vesk::rfidConfRead(first, again) != stl::ErrorE::Ok || again.readers.size() != conf.readers.size()
        || again.cards.size() != conf.cards.size()) {
        std::abort();
    }
    if (vesk::rfidConfWrite(second, configs(again), again.cards) != stl::ErrorE::Ok || read(first) != read(second)) {
        std::abort();
    }
    return 0;
}
