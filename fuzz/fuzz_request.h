#ifndef VESK_FUZZ_FUZZ_REQUEST_H
#define VESK_FUZZ_FUZZ_REQUEST_H

// What the targets over the local API's request readers share: a plain
// reading of "args" members by arithmetic of its own, to compare the
// readers against, and the one question every reader answers: did it
// refuse the input?

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace fuzz {

inline std::size_t depthOf(const nlohmann::json& value)
{
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const nlohmann::json& element : value) {
            const std::size_t d = depthOf(element);
            deepest = d > deepest ? d : deepest;
        }
        return deepest + 1;
    }
    return 0;
}

inline const nlohmann::json* member(const nlohmann::json* object, const char* key)
{
    if (object == nullptr || !object->is_object() || !object->contains(key)) {
        return nullptr;
    }
    return &(*object)[key];
}

inline const nlohmann::json* argsMember(const nlohmann::json& body, const char* key)
{
    return member(member(&body, "args"), key);
}

// The number as 32 unsigned bits.
inline std::optional<std::uint32_t> plainNumber(const nlohmann::json* value)
{
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1u : 0u;
    }
    if (value->is_number_unsigned()) {
        return static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xFFFFFFFFu);
    }
    if (value->is_number_integer()) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()) & 0xFFFFFFFFu);
    }
    if (value->is_number_float()) {
        const double cut = std::trunc(value->get<double>());
        if (!(std::fabs(cut) < 9223372036854775808.0) && cut != -9223372036854775808.0) {
            return std::nullopt;
        }
        if (cut == -9223372036854775808.0) {
            return 0u;
        }
        double rest = std::fmod(cut, 4294967296.0);
        if (rest < 0) {
            rest += 4294967296.0;
        }
        return static_cast<std::uint32_t>(rest);
    }
    return std::nullopt;
}

inline std::optional<bool> plainBool(const nlohmann::json* value)
{
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

// True when `read` refuses with a standard exception; anything else that
// leaves a reader ends the run.
template <class Read>
bool refuses(Read&& read)
{
    try {
        read();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

} // namespace fuzz

#endif
