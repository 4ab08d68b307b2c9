/*
 * Reports, per socket, how many received bytes wait unread and when data last arrived, through a
 * replaceable source. socketArrivals returns the source set with setSocketArrivals, or the one
 * reading the kernel's counters when none is set.
 */
#include "http/vesk_http_socket_arrivals.h"

#include "stl/time.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <limits>

namespace vesk {
namespace http {

namespace {

class SystemSocketArrivals : public SocketArrivals {
public:
    stl::SizeT unreadBytes(int fd) override
    {
        int waiting = 0;
        // A failed ioctl or a count of zero or less gives 0.
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<stl::SizeT>(waiting) : 0u;
    }

    STimeT lastArrivalMs(int fd, STimeT now) override
    {
        if (!stl::time::upTimeIsSystemClock()) {
            // The minimum value means no arrival time is known.
            return std::numeric_limits<STimeT>::min();
        }
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
            return std::numeric_limits<STimeT>::min();
        }
        // tcpi_last_data_recv counts milliseconds since data last arrived; for example, now 5000
        // with 1200 elapsed gives 3800.
        return now - static_cast<STimeT>(info.tcpi_last_data_recv);
    }
};

std::atomic<SocketArrivals*> g_source{nullptr};

} // namespace

SocketArrivals& systemSocketArrivals()
{
    static SystemSocketArrivals system;
    return system;
}

SocketArrivals& socketArrivals()
{
    SocketArrivals* source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? *source : systemSocketArrivals();
}

void setSocketArrivals(SocketArrivals* source)
{
    // Passing nullptr restores the system source; the caller keeps ownership and must keep the
    // source alive while it is set.
    g_source.store(source, std::memory_order_release);
}

} // namespace http
} // namespace vesk
