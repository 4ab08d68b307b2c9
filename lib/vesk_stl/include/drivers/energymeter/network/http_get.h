#ifndef DRIVERS_ENERGYMETER_NETWORK_HTTP_GET_H
#define DRIVERS_ENERGYMETER_NETWORK_HTTP_GET_H

#include "drivers/energymeter/network/http_reply.h"
#include "stl/network.h"
#include "stl/time.h"
#include "stl/types.h"

#include <chrono>

namespace stl {
namespace driver {
namespace energymeter {

// What one GET came to.
enum class HttpGetResultE : UInt32T {
    Answered = 0, // a whole reply, whatever its status
    NoAnswer = 1, // no connection, no reply, a reply cut short or malformed, or out of time
    TooLarge = 2, // a reply longer than the limit
};

// The bounds of one GET: each wait for the connection, the request or the
// next part of the reply at most `waitTimeout`, nothing past `deadline`
// (uptime, getUpTime()), and at most `replyLimit` bytes of reply kept.
struct HttpGetBounds {
    std::chrono::milliseconds waitTimeout;
    time::Millis deadline;
    SizeT replyLimit;
};

// Told of the connection's socket before it connects and once it is done
// with, so that another thread can shut it down meanwhile.
class HttpSocketWatch {
public:
    virtual void adopt(int socket) = 0;
    virtual void release() = 0;

protected:
    ~HttpSocketWatch() = default;
};

// One "GET <path> HTTP/1.1" over a new TCP connection to `address`, which
// is closed afterwards. Every wait reads the time through getUpTime(); under
// a clock that is not the system's, the waits look at it every few
// milliseconds.
HttpGetResultE httpGet(const network::NetworkAddress& address, const char* path, const HttpGetBounds& bounds,
                       HttpSocketWatch& watch, HttpReply& reply);

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
