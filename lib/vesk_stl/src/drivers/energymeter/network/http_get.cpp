/*
 * Performs one bounded HTTP/1.1 GET over a non-blocking TCP socket. httpGet() opens the socket,
 * hands it to the watch, then connects, sends the request and reads the reply. Each step waits in
 * waitFor() under both the per-wait time-out and the overall deadline from HttpGetBounds. Received
 * bytes go to an HttpReplyReader, whose final state decides the result: a complete reply is copied
 * out as Answered, an oversize one is TooLarge, and anything else, including a time-out or socket
 * error, is NoAnswer.
 */
#include "drivers/energymeter/network/http_get.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stl {
namespace driver {
namespace energymeter {

namespace {

// How often a wait looks at a clock that is not the system's.
constexpr STimeT kManualClockStepMs = 10;
constexpr SizeT kReadSize = 4096;

enum class WaitE { Ready, TimedOut, Failed };

// Waits until the socket is ready for `events`, at most the wait time-out
// from now and never past the deadline.
WaitE waitFor(int socket, short events, const HttpGetBounds& bounds)
{
    const STimeT start = time::getUpTime().value();
    // E.g. a wait started at 1000 with a 10000 ms time-out and a deadline of 5000 ends at 5000.
    const STimeT end = std::min<STimeT>(start + static_cast<STimeT>(bounds.waitTimeout.count()),
                                        bounds.deadline.value());
    for (;;) {
        const STimeT now = time::getUpTime().value();
        if (now >= end) {
            return WaitE::TimedOut;
        }
        STimeT wait = end - now;
        // When up-time is not the system clock, poll's own timer would not follow it, so the wait
        // runs in 10 ms slices and the clock is read again after each.
        if (!time::upTimeIsSystemClock()) {
            wait = std::min(wait, kManualClockStepMs);
        }
        pollfd ready{socket, events, 0};
        // Clamped because poll takes an int time-out; a zero result loops back so the clock is
        // checked again.
        const int result = ::poll(&ready, 1, static_cast<int>(std::min<STimeT>(wait, INT_MAX)));
        if (result > 0) {
            return WaitE::Ready;
        }
        // Any reported event, error or hang-up included, counts as Ready; the caller's next socket
        // call then reports the failure.
        if (result < 0 && errno != EINTR) {
            return WaitE::Failed;
        }
    }
}

bool connectTo(int socket, const network::NetworkAddress& address, const HttpGetBounds& bounds)
{
    const int result = ::connect(socket, reinterpret_cast<const sockaddr*>(address.sockAddr()),
                                 static_cast<socklen_t>(address.size()));
    if (result == 0) {
        return true;
    }
    // A non-blocking connect usually returns EINPROGRESS; the socket turning writable then means
    // the attempt has finished, whether it succeeded or not.
    if (errno != EINPROGRESS || waitFor(socket, POLLOUT, bounds) != WaitE::Ready) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the outcome of the finished connect; zero means connected.
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool sendAll(int socket, const std::string& text, const HttpGetBounds& bounds)
{
    SizeT sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; send fails with an error instead.
        const ssize_t now = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (now > 0) {
            sent += static_cast<SizeT>(now);
        } else if (now < 0 && errno == EINTR) {
            continue;
        } else if (now < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(socket, POLLOUT, bounds) != WaitE::Ready) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Reads until the reply is whole, too large, malformed or out of time.
HttpReplyStateE receive(int socket, const HttpGetBounds& bounds, HttpReplyReader& reader)
{
    char buffer[kReadSize];
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got > 0) {
            const HttpReplyStateE state = reader.add(buffer, static_cast<SizeT>(got));
            if (state != HttpReplyStateE::Incomplete) {
                return state;
            }
        } else if (got == 0) {
            // The peer closed; close() completes only a body that runs until close.
            return reader.close();
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return HttpReplyStateE::Malformed;
        } else if (waitFor(socket, POLLIN, bounds) != WaitE::Ready) {
            // A time-out or poll failure while waiting for data ends as Malformed, which httpGet
            // reports as NoAnswer.
            return HttpReplyStateE::Malformed;
        }
    }
}

std::string requestText(const network::NetworkAddress& address, const char* path)
{
    std::string host(address.getIPStr().c_str());
    // Port 80 is left out of the Host header; any other port is appended, e.g. ":8080".
    if (address.getPort() != 80) {
        host += ":" + std::to_string(address.getPort());
    }
    // Connection: close asks the server to end the connection after the reply, which is what ends
    // a body sent without a length.
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

} // namespace

HttpGetResultE httpGet(const network::NetworkAddress& address, const char* path, const HttpGetBounds& bounds,
                       HttpSocketWatch& watch, HttpReply& reply)
{
    // Cleared first, so a failed call never leaves an earlier reply behind.
    reply = HttpReply();
    if (!address.valid() || address.size() == 0 || time::getUpTime().value() >= bounds.deadline.value()) {
        return HttpGetResultE::NoAnswer;
    }
    const int socket = ::socket(reinterpret_cast<const sockaddr*>(address.sockAddr())->sa_family,
                                SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return HttpGetResultE::NoAnswer;
    }
    // Adopted before connecting, so interrupt() can cut even the connect short.
    watch.adopt(socket);
    HttpReplyReader reader(bounds.replyLimit);
    HttpReplyStateE state = HttpReplyStateE::Malformed;
    if (connectTo(socket, address, bounds) && sendAll(socket, requestText(address, path), bounds)) {
        state = receive(socket, bounds, reader);
    }
    watch.release();
    ::close(socket);
    switch (state) {
    case HttpReplyStateE::Complete: reply = reader.reply(); return HttpGetResultE::Answered;
    case HttpReplyStateE::TooLarge: return HttpGetResultE::TooLarge;
    default: return HttpGetResultE::NoAnswer;
    }
}

} // namespace energymeter
} // namespace driver
} // namespace stl
