#ifndef HTTP_VESK_HTTP_SOCKET_ARRIVALS_H
#define HTTP_VESK_HTTP_SOCKET_ARRIVALS_H

#include "stl/types.h"

// What the local API's poller learns of a socket it has not read: each look
// is a system call, made only where its answer may change a decision. Tests
// put a source of their own behind it to count the looks.
namespace vesk {
namespace http {

class SocketArrivals {
public:
    virtual ~SocketArrivals() = default;
    // Bytes that have arrived on the socket and are not yet read.
    virtual stl::SizeT unreadBytes(int fd) = 0;
    // When bytes last arrived on the socket, by the clock that reads `now`;
    // the smallest STimeT when the system cannot tell, or `now` is on a clock
    // moved by hand, which the system's has nothing to do with.
    virtual STimeT lastArrivalMs(int fd, STimeT now) = 0;
};

// The system's answers.
SocketArrivals& systemSocketArrivals();

// The source the poller asks; the system's unless one is set. Safe to swap
// while the poller runs; a source must itself be safe to call from any
// thread and outlive its use. Null restores the system's.
SocketArrivals& socketArrivals();
void setSocketArrivals(SocketArrivals* source);

} // namespace http
} // namespace vesk

#endif
