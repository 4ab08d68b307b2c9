#ifndef NETWORK_PACKET_H
#define NETWORK_PACKET_H

#include "stl/endian.h"
#include "stl/error.h"
#include "stl/string.h"
#include "stl/types.h"

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace stl {
namespace network {

using PacketDataT = std::vector<UInt8T>;

// An outgoing byte packet built by appending values, every multi-byte value
// in the packet's byte order. Appends return the packet so that they chain:
//   (packet <<= UInt8T(0x01)) <<= UInt16T(0x1234);
template <EndianE Endianess>
class Packet {
public:
    Packet() = default;
    Packet(const Packet&) = default;
    Packet(Packet&&) = default;
    Packet& operator=(const Packet&) = default;
    Packet& operator=(Packet&&) = default;

    Packet& operator<<=(UInt8T value)
    {
        m_data.push_back(value);
        return *this;
    }

    // Its two's-complement bit pattern.
    Packet& operator<<=(Int8T value) { return *this <<= static_cast<UInt8T>(value); }

    // Wider unsigned integers; signed ones are left out on purpose, so that a
    // plain int literal has to say which width it means.
    template <class T,
              std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                                   (sizeof(T) > 1),
                               int> = 0>
    Packet& operator<<=(T value)
    {
        const T ordered = Endian::hostSync(Endianess, value);
        UInt8T bytes[sizeof(T)];
        std::memcpy(bytes, &ordered, sizeof(T));
        m_data.insert(m_data.end(), bytes, bytes + sizeof(T));
        return *this;
    }

    // Texts go in as their bytes, without a terminator or a length.
    Packet& operator<<=(const String& text)
    {
        m_data.insert(m_data.end(), text.data(), text.data() + text.size());
        return *this;
    }

    // Up to the NUL; a null pointer is a broken contract (assertion).
    Packet& operator<<=(const char* text)
    {
        if (text == nullptr) {
            STL_ASSERT(false);
            return *this;
        }
        m_data.insert(m_data.end(), text, text + std::strlen(text));
        return *this;
    }

    Packet& operator<<=(const PacketDataT& bytes)
    {
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        return *this;
    }

    SizeT size() const { return m_data.size(); }
    // Room for `bytes` in all, so that a packet of known size is built in
    // one allocation.
    void reserve(SizeT bytes) { m_data.reserve(static_cast<typename PacketDataT::size_type>(bytes)); }
    // Valid until the packet changes or is destroyed.
    const UInt8T* data() const { return m_data.data(); }

    // Hands the bytes over and leaves the packet empty, ready to build anew.
    operator PacketDataT()
    {
        PacketDataT out = std::move(m_data);
        m_data.clear();
        return out;
    }

private:
    PacketDataT m_data;
};

} // namespace network
} // namespace stl

#endif
