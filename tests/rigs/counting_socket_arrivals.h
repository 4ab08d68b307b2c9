#ifndef VESK_TEST_RIGS_COUNTING_SOCKET_ARRIVALS_H
#define VESK_TEST_RIGS_COUNTING_SOCKET_ARRIVALS_H

#include "http/vesk_http_socket_arrivals.h"

#include <atomic>
#include <cstdint>

namespace rigs {

// Stands behind the local API's looks at its sockets for its lifetime,
// answering as the system does and counting each look, so that a test sees
// the system calls the poller makes. One at a time.
class CountingSocketArrivals : public vesk::http::SocketArrivals {
public:
    CountingSocketArrivals();
    ~CountingSocketArrivals() override;
    CountingSocketArrivals(const CountingSocketArrivals&) = delete;
    CountingSocketArrivals& operator=(const CountingSocketArrivals&) = delete;

    stl::SizeT unreadBytes(int fd) override;
    STimeT lastArrivalMs(int fd, STimeT now) override;

    // Looks of either kind since the start or the last reset.
    std::uint64_t looks() const { return m_unread.load() + m_arrivals.load(); }
    void reset();

private:
    std::atomic<std::uint64_t> m_unread{0};
    std::atomic<std::uint64_t> m_arrivals{0};
};

} // namespace rigs

#endif
