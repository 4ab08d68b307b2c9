#ifndef VESK_FUZZ_FUZZ_FILES_H
#define VESK_FUZZ_FUZZ_FILES_H

// Files as the targets that check what lands on disk lay them out and read
// them back, and the reference reading of a JSON configuration copy.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace fuzz {

// A file's whole content; nullopt: there is no such file.
using Content = std::optional<std::string>;

inline void place(const std::string& name, const Content& content)
{
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
    if (content) {
        std::ofstream(name, std::ios::binary) << *content;
    }
}

inline Content read(const std::string& name)
{
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// One copy loads when it is there, not empty and JSON without comments.
inline std::optional<nlohmann::json> loads(const Content& content)
{
    if (!content || content->empty()) {
        return std::nullopt;
    }
    nlohmann::json value = nlohmann::json::parse(content->begin(), content->end(), nullptr, false, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// The plain reading of a configuration file's number: a whole number (an
// integer, or a fraction whose value is whole) from `lowest` to `highest`,
// as its two's-complement bits; nothing for anything else. Long doubles
// hold every 64-bit integer exactly on the machines the targets run on.
inline std::optional<std::uint64_t> whole(const nlohmann::json& value, long double lowest, long double highest)
{
    long double number = 0;
    if (value.is_number_unsigned()) {
        number = static_cast<long double>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        number = static_cast<long double>(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        number = static_cast<long double>(value.get<double>());
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number) || std::floor(number) != number || number < lowest || number > highest) {
        return std::nullopt;
    }
    return number < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(number))
                      : static_cast<std::uint64_t>(number);
}

inline constexpr long double kU8 = 255.0L;
inline constexpr long double kU16 = 65535.0L;
inline constexpr long double kU32 = 4294967295.0L;
inline constexpr long double kU64 = 18446744073709551615.0L;
inline constexpr long double kI64Min = -9223372036854775808.0L;
inline constexpr long double kI64Max = 9223372036854775807.0L;

} // namespace fuzz

#endif
