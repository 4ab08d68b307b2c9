/*
 * Implements the socket classes on POSIX sockets. SocketBase owns a SocketContainer holding the
 * descriptor, records errno in m_lastSysError through setSysError and maps it to an IOStatusE
 * through translateSysError; NET_FAILURE does both for a failed call. Non-blocking transfers and
 * connects wait in short poll slices bounded by a countdown. TCPServer::begin opens, configures,
 * binds and listens on a ServerSocket, and each update accepts at most one client, wraps its
 * descriptor in a ClientSocketBase inside a Session and passes it to handleConnection, which
 * derived servers provide.
 */
#include "stl/network.h"

#include "stl/error.h"
#include "stl/thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace network {

// Each table is indexed by its enum's numeric value, so its entries must follow the enum's order;
// open and shutdown assert or check that the value is in range first.
const stl::UInt16T _afLUT[static_cast<stl::UInt32T>(IPVerE::_Count)] = {AF_INET, AF_INET6};
const int _typeLUT[static_cast<stl::UInt32T>(ComTypeE::_Count)] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
const int _protoLUT[static_cast<stl::UInt32T>(IPProtoE::_Count)] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_RAW};
const int _dirLUT[static_cast<stl::UInt32T>(SockDirE::_Count)] = {SHUT_RD, SHUT_WR, SHUT_RDWR};

namespace {

// Transfers above INT_MAX bytes are refused with InvalidParam before any system call.
constexpr stl::SizeT IO_SIZE_MAX = INT_MAX;
// readReady waits at most this long for data.
constexpr int READ_READY_WAIT_MS = 10;
// How long one pass of a bounded wait lasts before the countdown is looked
// at again: short, because a test's clock moves only between passes.
constexpr int WAIT_SLICE_MS = 10;

// Sends never raise the broken-pipe signal: a peer that went away is an
// error of the call, not the end of the process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

template <class E>
stl::UInt32T indexOf(E value)
{
    return static_cast<stl::UInt32T>(value);
}

} // namespace

// Both print the caller's file and line with the error; NET_FAILURE also returns the translated
// status.
#define NET_SYS_ERROR() setSysError(__FILE_NAME__, __LINE__)
#define NET_FAILURE() sysFailure(__FILE_NAME__, __LINE__)

// ---- SocketBase ----

SocketBase::SocketBase() : m_socketContainer(stl::makeUnique<SocketContainer>()) {}

SocketBase::SocketBase(SocketContainerPtr&& container) : m_socketContainer(stl::move(container)) {}

// The container is taken, so the moved-from socket has none: its destructor closes nothing and its
// calls report NotInitialized.
SocketBase::SocketBase(SocketBase&& other)
    : m_socketContainer(stl::move(other.m_socketContainer)),
      m_ipVer(other.m_ipVer),
      m_comType(other.m_comType),
      m_ipProto(other.m_ipProto),
      m_activeDirections(other.m_activeDirections),
      m_lastSysError(other.m_lastSysError),
      m_rTimeout(other.m_rTimeout),
      m_wTimeout(other.m_wTimeout),
      m_blocking(other.m_blocking)
{
}

SocketBase& SocketBase::operator=(SocketBase&& other)
{
    if (this != &other) {
        // The assertion requires this socket to be closed before another socket is moved into it.
        STL_ASSERT(!isOpen());
        m_socketContainer = stl::move(other.m_socketContainer);
        m_ipVer = other.m_ipVer;
        m_comType = other.m_comType;
        m_ipProto = other.m_ipProto;
        m_activeDirections = other.m_activeDirections;
        m_lastSysError = other.m_lastSysError;
        m_rTimeout = other.m_rTimeout;
        m_wTimeout = other.m_wTimeout;
        m_blocking = other.m_blocking;
    }
    return *this;
}

SocketBase::~SocketBase()
{
    // Both directions are shut down before the close, so the peer sees the end of the stream.
    if (isOpen()) {
        shutdown(SockDirE::Both);
        close();
    }
}

int SocketBase::fd() const
{
    return m_socketContainer ? m_socketContainer->m_socket : -1;
}

bool SocketBase::isOpen() const
{
    return m_socketContainer && m_socketContainer->m_socket != -1;
}

// errno is read first, before any call here can change it; 0 and EAGAIN are stored but not
// printed, since non-blocking sockets meet EAGAIN in normal use.
void SocketBase::setSysError(const char* filename, unsigned int line)
{
    m_lastSysError = errno;
    if (m_lastSysError == 0 || m_lastSysError == EAGAIN) {
        return;
    }
    char text[1024];
    // The GNU form: the text may live in the buffer or be a fixed string.
    const char* description = ::strerror_r(m_lastSysError, text, sizeof text);
    // One insertion, so that the line is never split by another thread's output.
    std::string out = "[";
    out += filename;
    out += " #";
    out += std::to_string(line);
    out += "] NET Error: [";
    out += std::to_string(m_lastSysError);
    out += "] ";
    out += description;
    out += stl::stream::g_eol;
    stl::cout << out;
}

// A missing container is reported as a status, whereas a container without a descriptor fails the
// assertion.
IOStatusE SocketBase::requireOpen() const
{
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    STL_ASSERT(isOpen());
    return IOStatusE_OK;
}

// Must run right after the failing system call, while errno still belongs to it.
IOStatusE SocketBase::sysFailure(const char* filename, unsigned int line)
{
    setSysError(filename, line);
    return translateSysError();
}

IOStatusE SocketBase::translateSysError() const
{
    // EAGAIN maps to OpWouldBlock, which transferAll answers by waiting; on Linux EWOULDBLOCK has
    // the same value. Any code not listed, EINPROGRESS included, becomes the generic Error.
    switch (m_lastSysError) {
    case 0:
        return IOStatusE_OK;
    case EAGAIN:
        return IOStatusE_OpWouldBlock;
    case ENETDOWN:
        return IOStatusE_NetworkDown;
    case ENETUNREACH:
        return IOStatusE_NetworkNotReachable;
    case ECONNRESET:
        return IOStatusE_ConnectionReset;
    case ECONNREFUSED:
        return IOStatusE_ConnectionRefused;
    default:
        return IOStatusE_Error;
    }
}

IOStatusE SocketBase::shutdown(SockDirE dir)
{
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    // Values past Both are refused before they can index the tables.
    if (indexOf(dir) > indexOf(SockDirE::Both)) {
        return IOStatusE_InvalidParam;
    }
    STL_ASSERT(isOpen());
    // The direction bits are cleared before the call, so they stay cleared even if shutdown fails.
    m_activeDirections = static_cast<stl::UInt8T>(m_activeDirections & ~m_dirBitLUT[indexOf(dir)]);
    if (::shutdown(fd(), _dirLUT[indexOf(dir)]) != 0) {
        return NET_FAILURE();
    }
    return IOStatusE_OK;
}

IOStatusE SocketBase::close()
{
    LOG_AT(Warning) << "Socket closed" << stl::endl;
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    // Closing a socket that is already closed passes -1, which close rejects with EBADF, reported
    // as Error.
    const int result = ::close(m_socketContainer->m_socket);
    // The descriptor is gone even when close reports an error: retrying
    // could close a descriptor that another part of the process has
    // received in the meantime.
    m_socketContainer->m_socket = -1;
    if (result != 0) {
        return NET_FAILURE();
    }
    return IOStatusE_OK;
}

IOStatusE SocketBase::bind(const NetworkAddress& networkAddress)
{
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    // The address is remembered before the version check, so a rejected address is still recorded
    // as the bound one.
    m_boundAddress = networkAddress;
    // The address family must match the version the socket was opened with.
    if (networkAddress.getIPVer() != m_ipVer) {
        return IOStatusE_InconsistentAddress;
    }
    STL_ASSERT(isOpen());
    if (::bind(fd(), reinterpret_cast<const sockaddr*>(networkAddress.sockAddr()),
               static_cast<socklen_t>(networkAddress.size())) != 0) {
        return NET_FAILURE();
    }
    return IOStatusE_OK;
}

IOStatusE SocketBase::blocking(bool blocking)
{
    const IOStatusE usable = requireOpen();
    if (usable != IOStatusE_OK) {
        return usable;
    }
    const int flags = ::fcntl(fd(), F_GETFL);
    if (flags < 0) {
        return NET_FAILURE();
    }
    // Read, change one bit, write back: the other status flags stay as they were, and m_blocking
    // changes only when both calls succeed.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd(), F_SETFL, wanted) != 0) {
        return NET_FAILURE();
    }
    m_blocking = blocking;
    return IOStatusE_OK;
}

IOStatusE SocketBase::readReady()
{
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    // Urgent data is asked for, yet only POLLIN, POLLERR or POLLHUP count as ready; nothing within
    // 10 ms gives OpTimeout.
    pollfd p{fd(), POLLIN | POLLPRI, 0};
    const int result = ::poll(&p, 1, READ_READY_WAIT_MS);
    if (result < 0) {
        return NET_FAILURE();
    }
    // An error or the peer's end count as readable: the read reports them.
    if (result > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        return IOStatusE_OK;
    }
    return IOStatusE_OpTimeout;
}

IOStatusE SocketBase::setBool(BoolE option, bool value)
{
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    if (option != BoolE::ReuseAddr) {
        return IOStatusE_UnsupportedParam;
    }
    // Only SO_REUSEADDR is supported; a setsockopt failure returns Error without recording errno.
    const int flag = value ? 1 : 0;
    if (::setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &flag, sizeof flag) != 0) {
        return IOStatusE_Error;
    }
    return IOStatusE_OK;
}

IOStatusE SocketBase::select()
{
    return IOStatusE_UnsupportedFunction;
}

IOStatusE SocketBase::poll()
{
    return IOStatusE_UnsupportedFunction;
}

IOStatusE SocketBase::localAddress(NetworkAddress& out)
{
    const IOStatusE usable = requireOpen();
    if (usable != IOStatusE_OK) {
        return usable;
    }
    // The address is filled into a local copy, so out stays untouched when getsockname fails.
    NetworkAddress address;
    socklen_t length = static_cast<socklen_t>(NetworkAddress::sizeMax());
    if (::getsockname(fd(), reinterpret_cast<sockaddr*>(address.sockAddr()), &length) != 0) {
        return NET_FAILURE();
    }
    out = address;
    return IOStatusE_OK;
}

IOStatusE SocketBase::awaitReady(bool forWrite, stl::timer::Countdown& bound)
{
    const IOStatusE usable = requireOpen();
    if (usable != IOStatusE_OK) {
        return usable;
    }
    // The countdown starts only if it is not running, so successive waits within one transfer
    // share the deadline that transferAll started.
    if (!bound.running()) {
        bound.reset();
    }
    const short events = forWrite ? POLLOUT : POLLIN;
    for (;;) {
        // The deadline is checked before each 10 ms poll, and a signal (EINTR) just starts another
        // pass. Any ready event, an error or hang-up included, returns OK, and the next transfer
        // reports the error.
        if (bound.expired()) {
            return IOStatusE_OpTimeout;
        }
        pollfd p{fd(), events, 0};
        const int result = ::poll(&p, 1, WAIT_SLICE_MS);
        if (result > 0) {
            return IOStatusE_OK;
        }
        if (result < 0 && errno != EINTR) {
            return NET_FAILURE();
        }
    }
}

// ---- SocketOpenerBase ----

SocketOpenerBase::~SocketOpenerBase() = default;

IOStatusE SocketOpenerBase::open(IPVerE ipVer, ComTypeE comType, IPProtoE proto)
{
    // A socket already open is closed first; the fields are set before the container check, so
    // they change even when NotInitialized is returned.
    if (isOpen()) {
        close();
    }
    m_ipVer = ipVer;
    m_comType = comType;
    m_ipProto = proto;
    // A fresh socket may send and receive in both directions.
    m_activeDirections = m_dirBitLUT[indexOf(SockDirE::Both)];
    STL_ASSERT(indexOf(ipVer) < indexOf(IPVerE::_Count));
    STL_ASSERT(indexOf(comType) < indexOf(ComTypeE::_Count));
    STL_ASSERT(indexOf(proto) < indexOf(IPProtoE::_Count));
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    // Not inherited by programs the process may start.
    const int socket = ::socket(_afLUT[indexOf(ipVer)], _typeLUT[indexOf(comType)] | SOCK_CLOEXEC,
                                _protoLUT[indexOf(proto)]);
    if (socket < 0) {
        return NET_FAILURE();
    }
    m_socketContainer->m_socket = socket;
    // A descriptor opened anew starts blocking, whatever the old one was.
    m_blocking = true;
    // postOpenAction, which does nothing here, lets derived sockets finish setting up; its status
    // becomes the result of open.
    return postOpenAction();
}

IOStatusE SocketOpenerBase::postOpenAction()
{
    return IOStatusE_OK;
}

// ---- ClientSocketBase ----

ClientSocketBase::~ClientSocketBase() = default;

IOStatusE ClientSocketBase::postConnectAction()
{
    return IOStatusE_OK;
}

// Checked in this order: container, size against INT_MAX, data pointer, then the open descriptor;
// a null data pointer fails the assertion even for a size of 0.
IOStatusE ClientSocketBase::transferPreconditions(const void* data, stl::SizeT size) const
{
    if (!m_socketContainer) {
        return IOStatusE_NotInitialized;
    }
    if (size > IO_SIZE_MAX) {
        return IOStatusE_InvalidParam;
    }
    STL_ASSERT(data != nullptr);
    return requireOpen();
}

IOStatusE ClientSocketBase::send(const unsigned char* data, stl::SizeT size, stl::SizeT& sent)
{
    const IOStatusE usable = transferPreconditions(data, size);
    if (usable != IOStatusE_OK) {
        return usable;
    }
    // sent stays 0 on every path past the checks unless bytes went out.
    sent = 0;
    // Nothing to send is no failure; the system would answer 0 and leave an
    // unrelated error number to be reported.
    if (size == 0) {
        return IOStatusE_OK;
    }
    // A single send may move fewer bytes than asked; sendAll loops over the rest.
    const ssize_t n = ::send(fd(), data, static_cast<std::size_t>(size), SEND_FLAGS);
    if (n > 0) {
        sent = static_cast<stl::SizeT>(n);
        return IOStatusE_OK;
    }
    return NET_FAILURE();
}

IOStatusE ClientSocketBase::receive(unsigned char* data, stl::SizeT maxSize, stl::SizeT& received)
{
    const IOStatusE usable = transferPreconditions(data, maxSize);
    if (usable != IOStatusE_OK) {
        return usable;
    }
    received = 0;
    // A read of nothing would look like the peer's end of the stream.
    if (maxSize == 0) {
        return IOStatusE_OK;
    }
    const ssize_t n = ::recv(fd(), data, static_cast<std::size_t>(maxSize), 0);
    if (n > 0) {
        received = static_cast<stl::SizeT>(n);
        return IOStatusE_OK;
    }
    if (n == 0) {
        // recv returning 0 is the peer's orderly end, reported as ConnectionClosed rather than OK
        // with a zero count.
        return IOStatusE_ConnectionClosed;
    }
    return NET_FAILURE();
}

IOStatusE ClientSocketBase::sendTo(const NetworkAddress& networkAddress, const unsigned char* data, stl::SizeT size,
                                   stl::SizeT& sent)
{
    const IOStatusE usable = transferPreconditions(data, size);
    if (usable != IOStatusE_OK) {
        return usable;
    }
    sent = 0;
    // MSG_DONTROUTE sends only to hosts on directly attached networks, bypassing the routing
    // table.
    const ssize_t n = ::sendto(fd(), data, static_cast<std::size_t>(size), MSG_DONTROUTE | SEND_FLAGS,
                               reinterpret_cast<const sockaddr*>(networkAddress.sockAddr()),
                               static_cast<socklen_t>(networkAddress.size()));
    // An empty datagram is a datagram: 0 bytes sent is a success here.
    if (n >= 0) {
        sent = static_cast<stl::SizeT>(n);
        return IOStatusE_OK;
    }
    return NET_FAILURE();
}

IOStatusE ClientSocketBase::receiveFrom(unsigned char* data, stl::SizeT maxSize, NetworkAddress& networkAddress,
                                        stl::SizeT& received)
{
    const IOStatusE usable = transferPreconditions(data, maxSize);
    if (usable != IOStatusE_OK) {
        return usable;
    }
    // The sender's address is written straight into the raw buffer of networkAddress, up to the
    // size of the largest form.
    socklen_t length = static_cast<socklen_t>(NetworkAddress::sizeMax());
    const ssize_t n = ::recvfrom(fd(), data, static_cast<std::size_t>(maxSize), 0,
                                 reinterpret_cast<sockaddr*>(networkAddress.sockAddr()), &length);
    if (n > 0) {
        received = static_cast<stl::SizeT>(n);
        return IOStatusE_OK;
    }
    // An empty datagram, or the peer's end: the count is left as it was.
    if (n == 0) {
        return IOStatusE_ConnectionClosed;
    }
    received = 0;
    return NET_FAILURE();
}

stl::SizeT ClientSocketBase::available()
{
    if (!m_socketContainer) {
        return 0;
    }
    STL_ASSERT(isOpen());
    int count = 0;
    // FIONREAD gives the number of bytes waiting to be read; an error is recorded and reads as 0.
    if (::ioctl(fd(), FIONREAD, &count) != 0) {
        NET_SYS_ERROR();
        return 0;
    }
    return count > 0 ? static_cast<stl::SizeT>(count) : 0;
}

IOStatusE ClientSocketBase::awaitProgress(bool writing, stl::timer::Countdown& bound)
{
    return awaitReady(writing, bound);
}

template <class Step>
IOStatusE ClientSocketBase::transferAll(bool writing, stl::timer::Countdown& bound, stl::SizeT size,
                                        stl::SizeT& done, Step step)
{
    done = 0;
    // Reset once per transfer, the countdown bounds the whole transfer, not each step.
    bound.reset();
    while (done < size) {
        stl::SizeT n = 0;
        // Example for size 100: a step moving 60 makes done 60; a step reporting OpWouldBlock
        // waits for readiness and the loop retries; a step moving 40 ends with done 100. Any other
        // status, or a timeout while waiting, returns at once with done holding what moved so far.
        IOStatusE status = step(done, n);
        if (status == IOStatusE_OK) {
            done += n;
            continue;
        }
        if (status == IOStatusE_OpWouldBlock) {
            status = awaitProgress(writing, bound);
        }
        if (status != IOStatusE_OK) {
            return status;
        }
    }
    return IOStatusE_OK;
}

IOStatusE ClientSocketBase::sendAll(const unsigned char* data, stl::SizeT size, stl::SizeT& sent)
{
    // Each step sends the rest, starting at data + done, and the write countdown bounds the whole.
    return transferAll(true, m_wTimeout, size, sent,
                       [&](stl::SizeT done, stl::SizeT& n) { return send(data + done, size - done, n); });
}

IOStatusE ClientSocketBase::receiveAll(unsigned char* data, stl::SizeT size, stl::SizeT& received)
{
    // The read countdown bounds the whole; a peer that closes early ends it with ConnectionClosed
    // and a partial count.
    return transferAll(false, m_rTimeout, size, received,
                       [&](stl::SizeT done, stl::SizeT& n) { return receive(data + done, size - done, n); });
}

// ---- ClientSocket ----

ClientSocket::~ClientSocket() = default;

void ClientSocket::setInfo(const std::string& info)
{
    LOG_AT(Debug) << "Serial number " << info.c_str() << " set for communication" << stl::endl;
    m_info = info;
}

IOStatusE ClientSocket::connect(const NetworkAddress& networkAddress)
{
    return connectByVersion(*this, networkAddress);
}

IOStatusE ClientSocket::connect(const IPv4& ip, unsigned short port)
{
    const IOStatusE usable = requireOpen();
    if (usable != IOStatusE_OK) {
        return usable;
    }
    const NetworkAddress address(ip, port);
    // The connect countdown starts here and bounds only the wait for a non-blocking connect.
    m_cTimeout.reset();
    // A blocking socket, or a connection that completes at once, succeeds here.
    if (::connect(fd(), reinterpret_cast<const sockaddr*>(address.sockAddr()), static_cast<socklen_t>(address.size())) ==
        0) {
        LOG_AT(Success) << "Connected to " << ip << ":" << port << stl::endl;
        return IOStatusE_OK;
    }
    // EINPROGRESS is printed by setSysError like any other error, since only 0 and EAGAIN stay
    // silent.
    NET_SYS_ERROR();
    if (m_lastSysError != EINPROGRESS) {
        return translateSysError();
    }
    // Non-blocking: the connection goes on in the background until the
    // descriptor turns writable, bounded by the connect countdown.
    const IOStatusE waited = awaitReady(true, m_cTimeout);
    if (waited == IOStatusE_OpTimeout) {
        LOG_AT(Error) << "Could not connect to " << ip << ":" << port << " operation timed out" << stl::endl;
        return waited;
    }
    if (waited != IOStatusE_OK) {
        return waited;
    }
    // Writable only means the attempt ended; SO_ERROR holds its outcome, 0 for success.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        return NET_FAILURE();
    }
    if (pending == 0) {
        return IOStatusE_OK;
    }
    // The pending error is put into errno so that NET_FAILURE records and translates it, e.g.
    // ECONNREFUSED becomes ConnectionRefused.
    errno = pending;
    return NET_FAILURE();
}

IOStatusE ClientSocket::connect(const IPv6& ip, unsigned short port)
{
    const IOStatusE usable = requireOpen();
    if (usable != IOStatusE_OK) {
        return usable;
    }
    NetworkAddress address;
    address.set(ip, port);
    m_cTimeout.reset();
    // Retries while connect reports EAGAIN, polling up to 10 ms for writability between attempts,
    // until the countdown expires.
    for (;;) {
        if (::connect(fd(), reinterpret_cast<const sockaddr*>(address.sockAddr()),
                      static_cast<socklen_t>(address.size())) == 0) {
            LOG_AT(Success) << "Connected to " << ip << ":" << port << stl::endl;
            return IOStatusE_OK;
        }
        if (m_cTimeout.expired()) {
            LOG_AT(Error) << "Could not connect to " << ip << ":" << port << " operation timed out" << stl::endl;
            return IOStatusE_OpTimeout;
        }
        NET_SYS_ERROR();
        if (m_lastSysError != EAGAIN) {
            return translateSysError();
        }
        // Before the next attempt, rather than spinning.
        pollfd p{fd(), POLLOUT, 0};
        ::poll(&p, 1, WAIT_SLICE_MS);
    }
}

IOStatusE ClientSocket::connect(const char* host, unsigned short port)
{
    STL_ASSERT(host != nullptr);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Asking only for stream sockets lists each address once rather than once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The re-entrant lookup: other threads may resolve names meanwhile.
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return IOStatusE_HostNotFound;
    }
    // The lookup may list IPv6 addresses before the IPv4 ones: the first
    // IPv4 address counts, wherever it stands.
    const addrinfo* ipv4 = found;
    while (ipv4 != nullptr && ipv4->ai_family != AF_INET) {
        ipv4 = ipv4->ai_next;
    }
    IOStatusE status = IOStatusE_Error;
    // A result with no IPv4 address gives Error.
    if (ipv4 != nullptr) {
        sockaddr_in sa;
        // The address is copied out before freeaddrinfo releases the list; the port comes from the
        // argument, since no service was looked up.
        std::memcpy(&sa, ipv4->ai_addr, sizeof sa);
        status = connect(IPv4(sa.sin_addr.s_addr), port);
    }
    ::freeaddrinfo(found);
    return status;
}

// ---- Session ----

Session::Session() = default;

Session::Session(stl::UniquePtr<ClientSocketBase>&& clientSocket, const NetworkAddress& clientAddress)
    : m_clientSocket(stl::move(clientSocket)), m_clientAddress(clientAddress)
{
    STL_ASSERT(m_clientSocket != nullptr);
}

ClientSocketBase& Session::socket() const
{
    STL_ASSERT(m_clientSocket != nullptr);
    return *m_clientSocket;
}

void Session::replaceSocket(stl::UniquePtr<ClientSocketBase>&& clientSocket)
{
    STL_ASSERT(clientSocket != nullptr);
    m_clientSocket = stl::move(clientSocket);
}

// ---- ServerSocket ----

ServerSocket::~ServerSocket() = default;

IOStatusE ServerSocket::listen(unsigned long long backlog)
{
    // A larger backlog fails the assertion; the value is then narrowed to int for listen.
    STL_ASSERT(backlog <= BACKLOG_MAX);
    const IOStatusE usable = requireOpen();
    if (usable != IOStatusE_OK) {
        return usable;
    }
    if (::listen(fd(), static_cast<int>(backlog)) != 0) {
        return NET_FAILURE();
    }
    return IOStatusE_OK;
}

IOStatusE ServerSocket::accept(Session& newSession)
{
    const IOStatusE usable = requireOpen();
    if (usable != IOStatusE_OK) {
        return usable;
    }
    NetworkAddress peer;
    socklen_t length = static_cast<socklen_t>(NetworkAddress::sizeMax());
    // SOCK_CLOEXEC keeps the new descriptor from programs the process starts. On Linux the
    // accepted socket does not inherit O_NONBLOCK from the listening one, so it starts blocking.
    const int socket = ::accept4(fd(), reinterpret_cast<sockaddr*>(peer.sockAddr()), &length, SOCK_CLOEXEC);
    if (socket < 0) {
        return NET_FAILURE();
    }
    stl::UniquePtr<ClientSocketBase> client;
    try {
        SocketContainerPtr container = stl::makeUnique<SocketContainer>(socket);
        // The client gets only the descriptor; the peer address goes into the Session.
        client = new ClientSocketBase(stl::move(container));
    } catch (const std::bad_alloc&) {
        // No socket object owns the descriptor yet.
        ::close(socket);
        return IOStatusE_AllocError;
    }
    newSession = Session(stl::move(client), peer);
    return IOStatusE_OK;
}

IOStatusE ServerSocket::postAcceptAction(Session&)
{
    return IOStatusE_OK;
}

// ---- TCPServer ----

TCPServer::~TCPServer() = default;

IOStatusE TCPServer::begin(const NetworkAddress& bindAddress)
{
    STL_ASSERT(m_socketPtr != nullptr);
    ServerSocket& socket = *m_socketPtr;

    LOG_AT(Info) << "Opening TCP socket: " << bindAddress.getIPVer() << stl::endl;
    IOStatusE status = socket.open(bindAddress.getIPVer(), ComTypeE::Stream, IPProtoE::TCP);
    LOG_AT(Info) << "Starting TCP server -> " << stl::endl;
    if (status != IOStatusE_OK) {
        LOG_AT(Fail) << stl::endl;
        LOG_AT(Error) << "Could not open socket {" << status << "}" << stl::endl;
        return status;
    }
    // SO_REUSEADDR must be set before bind to take effect; it lets a restarted server bind a port
    // still held in TIME_WAIT.
    status = socket.setBool(SocketBase::BoolE::ReuseAddr, true);
    if (status != IOStatusE_OK) {
        LOG_AT(Fail) << stl::endl;
        LOG_AT(Error) << "Could not set socket option {" << status << "}" << stl::endl;
        return status;
    }
    LOG_AT(Info) << "Binding address .. ";
    status = socket.bind(bindAddress);
    if (status != IOStatusE_OK) {
        LOG_AT(Fail) << stl::endl;
        LOG_AT(Error) << "Could not bind address " << bindAddress << " {" << status << "}" << stl::endl;
        return status;
    }
    LOG_AT(Success) << stl::endl;
    LOG_AT(Info) << "Opening server socket for listening .. ";
    status = socket.listen(BACKLOG);
    if (status != IOStatusE_OK) {
        LOG_AT(Fail) << stl::endl;
        LOG_AT(Error) << "Could not enable listening on socket {" << status << "}" << stl::endl;
        return status;
    }
    LOG_AT(Success) << stl::endl;
    LOG_AT(Info) << "Setting server socket as non-blocking .. ";
    // Non-blocking comes last, so the accept in update returns OpWouldBlock at once when no client
    // waits instead of stalling the caller.
    status = socket.blocking(false);
    if (status != IOStatusE_OK) {
        LOG_AT(Fail) << stl::endl;
        LOG_AT(Error) << "Could not set socket as non-blocking {" << status << "}" << stl::endl;
        return status;
    }
    LOG_AT(Success) << stl::endl;
    LOG_AT(Success) << "TCP server ready!" << stl::endl;
    return IOStatusE_OK;
}

IOStatusE TCPServer::update()
{
    STL_ASSERT(m_socketPtr != nullptr);
    Session session;
    // At most one client is accepted per call, so the caller calls update repeatedly.
    const IOStatusE status = m_socketPtr->accept(session);
    if (status == IOStatusE_OK) {
        LOG_AT(Info) << "Client " << session.remoteAddress() << " accepted!" << stl::endl;
        handleConnection(stl::move(session));
    } else if (status != IOStatusE_OpWouldBlock) {
        LOG_AT(Error) << "Accept failed {" << status << ":" << m_socketPtr->getLastSysError() << "}" << stl::endl;
        // A failure other than OpWouldBlock is logged and followed by a pause, so a lasting error
        // does not spin the caller; update returns OK either way.
        stl::thread::sleepFor(ACCEPT_FAILURE_PAUSE_MS);
    }
    return IOStatusE_OK;
}

IOStatusE TCPServer::end()
{
    STL_ASSERT(m_socketPtr != nullptr);
    return IOStatusE_OK;
}

void TCPServer::handleConnection(Session&&)
{
    // Every server derives from this one and handles its connections itself.
    STL_ASSERT(false);
}

} // namespace network
