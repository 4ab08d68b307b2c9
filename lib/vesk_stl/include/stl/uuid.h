#ifndef STL_UUID_H
#define STL_UUID_H

#include "stl/types.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>

namespace uuids {

class uuid {
public:
    // The nil UUID: all 16 bytes zero.
    uuid() = default;

    // The bytes of a range that holds exactly 16 of them; nil for any other size.
    template <typename ForwardIterator>
    uuid(ForwardIterator first, ForwardIterator last)
    {
        if (std::distance(first, last) == static_cast<std::ptrdiff_t>(m_bytes.size())) {
            std::copy(first, last, m_bytes.begin());
        }
    }

    bool is_nil() const
    {
        return std::all_of(m_bytes.begin(), m_bytes.end(), [](stl::UInt8T b) { return b == 0; });
    }
    const std::array<stl::UInt8T, 16>& bytes() const { return m_bytes; }

    bool operator==(const uuid& other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const uuid& other) const { return m_bytes != other.m_bytes; }

private:
    std::array<stl::UInt8T, 16> m_bytes{};
};

// Random (version 4) UUIDs drawn from an engine the caller owns and keeps
// alive for as long as the generator; not to be shared between threads.
template <typename Engine>
class basic_uuid_random_generator {
public:
    using engine_type = Engine;

    explicit basic_uuid_random_generator(Engine& engine) : m_engine(&engine, [](Engine*) {}) {}

    uuid operator()()
    {
        stl::UInt8T bytes[16];
        for (unsigned i = 0; i < sizeof bytes; i += 4) {
            const stl::UInt32T draw = m_distribution(*m_engine);
            std::memcpy(bytes + i, &draw, sizeof draw);
        }
        bytes[8] = static_cast<stl::UInt8T>((bytes[8] & 0xBF) | 0x80); // RFC 4122 variant
        bytes[6] = static_cast<stl::UInt8T>((bytes[6] & 0x4F) | 0x40); // version 4
        return uuid(std::begin(bytes), std::end(bytes));
    }

private:
    // Shared and non-owning: copies of the generator draw from the same engine,
    // and none of them ever frees it.
    std::shared_ptr<Engine> m_engine;
    std::uniform_int_distribution<stl::UInt32T> m_distribution;
};

// 36 lowercase characters, groups of 8-4-4-4-12 hexadecimal digits.
std::string to_string(const uuid& id);

} // namespace uuids

#endif
