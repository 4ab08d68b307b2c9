/*
 * Finds this process's connected IPv4 sockets by listing /proc/self/fd and asking each descriptor
 * for its local and peer address. The two public helpers are visitors over that scan.
 * connectedSocket stops at the first matching pair of ports, while unreadFromServer sums the
 * receive queues of every socket whose peer uses the server port.
 */
#include "rigs/loopback_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>

namespace rigs {

namespace {

// Calls `visit` with each IPv4 socket of this process, its local and its
// peer's port, until it returns false.
void eachConnectedSocket(const std::function<bool(int, std::uint16_t, std::uint16_t)>& visit)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", any name that is not wholly numeric, and the descriptor of the
        // directory stream itself.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t localSize = sizeof local;
        socklen_t remoteSize = sizeof remote;
        // Non-socket descriptors fail getsockname, other address families fail the family check,
        // and unconnected sockets fail getpeername. All of these are skipped.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            local.sin_family == AF_INET &&
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteSize) == 0 &&
            !visit(static_cast<int>(fd), ntohs(local.sin_port), ntohs(remote.sin_port))) {
            break;
        }
    }
    ::closedir(dir);
}

} // namespace

int connectedSocket(std::uint16_t localPort, std::uint16_t peerPort)
{
    int found = -1;
    eachConnectedSocket([&](int fd, std::uint16_t local, std::uint16_t peer) {
        if (local == localPort && peer == peerPort) {
            // Returning false ends the scan at the first match.
            found = fd;
            return false;
        }
        return true;
    });
    // The descriptor is returned as found, not duplicated, so it stays owned by whoever opened it.
    return found;
}

std::size_t unreadFromServer(std::uint16_t serverPort)
{
    std::size_t unread = 0;
    eachConnectedSocket([&](int fd, std::uint16_t, std::uint16_t peer) {
        int queued = 0;
        // FIONREAD gives the bytes waiting in the socket's receive queue. Failed calls and empty
        // queues add nothing.
        if (peer == serverPort && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
            unread += static_cast<std::size_t>(queued);
        }
        return true;
    });
    return unread;
}

} // namespace rigs
