/*
 * Installs itself as the local API's socket-arrivals hook for its lifetime and counts each look
 * before forwarding it to the system implementation; atomic counters let the polling thread and
 * the test touch them concurrently.
 */
#include "rigs/counting_socket_arrivals.h"

namespace rigs {

CountingSocketArrivals::CountingSocketArrivals()
{
    vesk::http::setSocketArrivals(this);
}

CountingSocketArrivals::~CountingSocketArrivals()
{
    vesk::http::setSocketArrivals(nullptr);
}

stl::SizeT CountingSocketArrivals::unreadBytes(int fd)
{
    ++m_unread;
    return vesk::http::systemSocketArrivals().unreadBytes(fd);
}

STimeT CountingSocketArrivals::lastArrivalMs(int fd, STimeT now)
{
    ++m_arrivals;
    return vesk::http::systemSocketArrivals().lastArrivalMs(fd, now);
}

void CountingSocketArrivals::reset()
{
    m_unread = 0;
    m_arrivals = 0;
}

} // namespace rigs
