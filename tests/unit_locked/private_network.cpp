// These tests listen on the station's fixed loopback ports (the display
// service's, the local API's). Each run of the executable takes a network
// namespace of its own, before any thread starts, so that two runs on one
// machine (two checkouts, a developer beside CI) never meet on a port.
// Without the privilege for it the run stays in the machine's namespace and
// the tests take their turns through ctest's resource lock only.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

bool loopbackUp()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(sock);
    return up;
}

bool enterPrivateNetwork()
{
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0 || ::unshare(CLONE_NEWNET) != 0) {
        if (own >= 0) {
            ::close(own);
        }
        return false;
    }
    const bool up = loopbackUp();
    if (!up) {
        // A namespace without loopback serves no test: back to the machine's.
        (void)::setns(own, CLONE_NEWNET);
    }
    ::close(own);
    return up;
}

[[maybe_unused]] const bool t_private = enterPrivateNetwork();

} // namespace
