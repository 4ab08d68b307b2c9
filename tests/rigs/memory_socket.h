#ifndef VESK_TEST_RIGS_MEMORY_SOCKET_H
#define VESK_TEST_RIGS_MEMORY_SOCKET_H

#include "stl/network.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rigs {

// A connected socket without a peer: receives hand out the bytes fed in, in
// pieces of at most `piece` bytes, and once they are used up every receive
// fails as a closed connection would (so no reader ever waits); sends are
// kept. For the frame layer in fuzz targets.
class MemorySocket : public network::ClientSocketBase {
public:
    explicit MemorySocket(std::vector<std::uint8_t> incoming, std::size_t piece = 4096)
        : m_incoming(std::move(incoming)), m_piece(piece == 0 ? 1 : piece)
    {
    }

    network::IOStatusE receive(unsigned char* data, stl::SizeT maxSize, stl::SizeT& received) override
    {
        received = 0;
        if (maxSize == 0) {
            return network::IOStatusE_OK;
        }
        if (m_read == m_incoming.size()) {
            return network::IOStatusE_ConnectionClosed;
        }
        std::size_t n = m_incoming.size() - m_read;
        n = n < m_piece ? n : m_piece;
        n = n < maxSize ? n : static_cast<std::size_t>(maxSize);
        for (std::size_t i = 0; i < n; ++i) {
            data[i] = m_incoming[m_read + i];
        }
        m_read += n;
        received = n;
        return network::IOStatusE_OK;
    }

    network::IOStatusE send(const unsigned char* data, stl::SizeT size, stl::SizeT& sent) override
    {
        m_sent.insert(m_sent.end(), data, data + size);
        sent = size;
        return network::IOStatusE_OK;
    }

    std::size_t consumed() const { return m_read; }
    const std::vector<std::uint8_t>& sent() const { return m_sent; }

private:
    std::vector<std::uint8_t> m_incoming;
    std::size_t m_piece;
    std::size_t m_read = 0;
    std::vector<std::uint8_t> m_sent;
};

} // namespace rigs

#endif
