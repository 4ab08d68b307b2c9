#ifndef VESK_FUZZ_FUZZ_FILES_H
#define VESK_FUZZ_FUZZ_FILES_H

// Files as the targets that check what lands on disk lay them out and read
// them back, and the reference reading of a JSON configuration copy.

#include <nlohmann/json.hpp>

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

} // namespace fuzz

#endif
