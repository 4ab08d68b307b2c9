/*
 * Keeps a loopback listener whose accept queue is filled by one connection that is never accepted,
 * so later connects to that port hang in their handshake. The constructor listens on a free port
 * with a backlog of 0 and waits until its filler connection has completed. The destructor closes
 * the filler first and then the listener. connectPending looks in the kernel's TCP table for a
 * connect in progress to this port.
 */
#include "rigs/stalled_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace rigs {

namespace {


// Port 0 lets bind choose a free port.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

StalledPort::StalledPort()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    // If any of socket, bind, listen or getsockname fails, the constructor throws. getsockname
    // reads back the port the kernel chose.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw std::runtime_error("stalled port cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    // With a queue of length 0 one completed connection fills it; every
    // handshake after it waits.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in target = loopback(m_port);
    ::connect(filler, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    m_queued.push_back(filler);
    // A non-blocking connect turns writable once its handshake is done, which means it already
    // sits in the listener's queue.
    pollfd ready{filler, POLLOUT, 0};
    if (::poll(&ready, 1, 5000) != 1) {
        throw std::runtime_error("stalled port cannot fill its queue");
    }
}

StalledPort::~StalledPort()
{
    for (const int fd : m_queued) {
        ::close(fd);
    }
    if (m_listener >= 0) {
        ::close(m_listener);
    }
}

bool StalledPort::connectPending() const
{
    // Lines of /proc/net/tcp: "sl local_address rem_address st ..." with
    // addresses as hex "IP:PORT" and state 02 for a connect in progress.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column headings.
    std::getline(table, line);
    char wanted[8];
    // The port must be the last five characters of the remote address, in four upper-case hex
    // digits: port 40000 gives ":9C40".
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(m_port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() >= 5 && remote.compare(remote.size() - 5, 5, wanted) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace rigs
