/*
 * Creates a pseudo-terminal pair and gives tests polling read and write helpers for its master
 * side. The constructor opens the master, keeps a descriptor of its own on the slave, switches the
 * slave to raw mode and makes the master non-blocking. hangUp closes only the master, and the
 * destructor closes whatever is still open. writeMaster, readMaster and drainMaster forward to
 * writeAll, readFor and readUntilQuiet, which wait with poll between attempts instead of blocking
 * in read or write.
 */
#include "rigs/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace rigs {

PtyPair::PtyPair()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can only be opened by name once grantpt and unlockpt have both succeeded on the
    // master.
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        throw std::runtime_error("ptsname failed");
    }
    m_slavePath = name;
    // This descriptor keeps the pair alive while the code under test closes and reopens the slave
    // path, and waitingOnSlave asks it how many bytes are queued.
    m_slaveKeepAlive = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slaveKeepAlive < 0) {
        throw std::runtime_error("cannot open the pseudo-terminal's slave side");
    }
    termios tio{};
    tcgetattr(m_slaveKeepAlive, &tio);
    // cfmakeraw turns off echo and line processing, so bytes pass through unchanged in both
    // directions.
    cfmakeraw(&tio);
    tcsetattr(m_slaveKeepAlive, TCSANOW, &tio);
    const int flags = fcntl(m_master, F_GETFL);
    // With a non-blocking master, a read or write that cannot proceed returns at once, and the
    // helpers poll before they retry.
    fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    if (m_slaveKeepAlive >= 0) {
        ::close(m_slaveKeepAlive);
    }
    if (m_master >= 0) {
        ::close(m_master);
    }
}

void PtyPair::hangUp()
{
    if (m_master >= 0) {
        ::close(m_master);
        // Marking it -1 makes a second hangUp and the destructor skip the descriptor that is
        // already closed.
        m_master = -1;
    }
}

std::size_t PtyPair::waitingOnSlave() const
{
    int waiting = 0;
    // FIONREAD counts the bytes queued for reading on the slave; a failing ioctl or a negative
    // count both give 0.
    if (::ioctl(m_slaveKeepAlive, FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return static_cast<std::size_t>(waiting);
}

void writeAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A partial write only advances `done`: with 10 bytes and a first write of 6, the next
        // pass writes the remaining 4. EAGAIN, EINTR and a zero return wait up to 100 ms for
        // POLLOUT and retry; any other error throws.
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error("write to pseudo-terminal failed");
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

std::vector<std::uint8_t> readFor(int fd, std::size_t count, std::chrono::milliseconds timeout)
{
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        // The time left is recomputed on every pass, so the call as a whole ends at `timeout`; a
        // poll that times out or fails loops back to this check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        std::uint8_t buf[512];
        // Never asks for more than is still missing or than the buffer holds: with count 1000 and
        // 600 bytes already read, it asks for 400.
        const std::size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
        const ssize_t n = ::read(fd, buf, want);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
        }
    }
    return out;
}

std::vector<std::uint8_t> readUntilQuiet(int fd, std::chrono::milliseconds quiet,
                                         std::chrono::milliseconds timeout)
{
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Ends at the first gap of `quiet` with no data. The deadline is only checked before each
        // poll, so the call can run up to `quiet` past `timeout`.
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
            break;
        }
        std::uint8_t buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
        }
    }
    return out;
}

void PtyPair::writeMaster(const std::vector<std::uint8_t>& bytes) const
{
    writeAll(m_master, bytes);
}

void PtyPair::writeMaster(const std::string& bytes) const
{
    writeMaster(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> PtyPair::readMaster(std::size_t count, std::chrono::milliseconds timeout) const
{
    return readFor(m_master, count, timeout);
}

std::vector<std::uint8_t> PtyPair::drainMaster(std::chrono::milliseconds quiet,
                                               std::chrono::milliseconds timeout) const
{
    return readUntilQuiet(m_master, quiet, timeout);
}

} // namespace rigs
