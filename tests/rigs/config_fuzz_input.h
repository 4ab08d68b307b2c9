#ifndef VESK_TEST_RIGS_CONFIG_FUZZ_INPUT_H
#define VESK_TEST_RIGS_CONFIG_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace rigs {

// A configuration file and its ".backup" as one fuzz input: the first byte
// says which of the two exist (bit 0 the file, bit 1 the backup); the rest
// is the file's text up to the first NUL and the backup's text after it.
struct ConfigFuzzInput {
    std::optional<std::string> file;
    std::optional<std::string> backup;
};
ConfigFuzzInput splitConfigFuzzInput(const std::uint8_t* data, std::size_t size);
// The inverse, for writing seeds.
std::string joinConfigFuzzInput(const ConfigFuzzInput& input);

// A fresh directory in memory (/dev/shm where there is one, so that saving
// with fsync costs little), made once per process; the working directory
// stays as it is (libFuzzer reads its corpus relative to it).
const std::string& fuzzDirectory();

// Writes the input as `path` and `path`.backup, removing whatever an earlier
// run left there under these names.
void layOutConfig(const ConfigFuzzInput& input, const std::string& path);

// The value of a configuration text as the station parses it (no comments),
// or nothing for a missing or unparsable text.
std::optional<nlohmann::json> parsedConfig(const std::optional<std::string>& text);

// A fuzz target's check of its contract: a violation ends the run.
void require(bool condition);

// The file's bytes, or nothing when it does not exist.
std::optional<std::string> readConfigFile(const std::string& path);

} // namespace rigs

#endif
