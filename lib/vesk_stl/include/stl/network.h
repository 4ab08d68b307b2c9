#ifndef STL_NETWORK_H
#define STL_NETWORK_H

#include "log/log.h"
#include "stl/memory.h"
#include "stl/stream.h"
#include "stl/string.h"
#include "stl/timer.h"
#include "stl/types.h"

#include <string>

namespace network {

// Scoped: the enumerators repeat the names of the address classes and each
// other's `_Count`.
enum class IPVerE : stl::UInt32T { IPv4 = 0, IPv6 = 1, _Count = 2 };
enum class ComTypeE : stl::UInt32T { Stream = 0, Datagram = 1, Raw = 2, _Count = 3 };
enum class IPProtoE : stl::UInt32T { TCP = 0, UDP = 1, RAW = 2, _Count = 3 };
enum class SockDirE : stl::UInt32T { Download = 0, Upload = 1, Both = 2, _Count = 3 };

// The platform's value of each enumerator above, indexed by the enumerator.
extern const stl::UInt16T _afLUT[static_cast<stl::UInt32T>(IPVerE::_Count)];
extern const int _typeLUT[static_cast<stl::UInt32T>(ComTypeE::_Count)];
extern const int _protoLUT[static_cast<stl::UInt32T>(IPProtoE::_Count)];
extern const int _dirLUT[static_cast<stl::UInt32T>(SockDirE::_Count)];

// Every status with its value, in value order.
#define VESK_NETWORK_IO_STATUSES(X)                                                                                \
    X(Error, 0)                                                                                                    \
    X(SSLError, 1)                                                                                                 \
    X(SSLInitError, 2)                                                                                             \
    X(SSLNotReady, 3)                                                                                              \
    X(SSLMethodError, 4)                                                                                           \
    X(SSLContextError, 5)                                                                                          \
    X(SSLCipherError, 6)                                                                                           \
    X(SSLCertError, 7)                                                                                             \
    X(SSLFDError, 8)                                                                                               \
    X(AllocError, 9)                                                                                               \
    X(NotInitialized, 10)                                                                                          \
    X(SocketInErrorState, 11)                                                                                      \
    X(InvalidParam, 12)                                                                                            \
    X(InvalidSocket, 13)                                                                                           \
    X(UnsupportedParamCombination, 14)                                                                             \
    X(UnsupportedParam, 15)                                                                                        \
    X(ConnectionClosed, 16)                                                                                        \
    X(ConnectionRefused, 17)                                                                                       \
    X(ConnectionReset, 18)                                                                                         \
    X(OpTimeout, 19)                                                                                               \
    X(ConnectionForciblyClosed, 20)                                                                                \
    X(OpWouldBlock, 21)                                                                                            \
    X(NoNetwork, 22)                                                                                               \
    X(OK, 23)                                                                                                      \
    X(SocketAlreadyExist, 24)                                                                                      \
    X(UnsupportedFunction, 25)                                                                                     \
    X(InconsistentAddress, 26)                                                                                     \
    X(NetworkDown, 27)                                                                                             \
    X(NetworkNotReachable, 28)                                                                                     \
    X(HostNotFound, 29)                                                                                            \
    X(NoSocket, 30)

// The result of every socket and TLS operation. Scoped, so that no stream
// takes a status for a number: written anywhere, a status shows its name.
// The constants below keep the plain spelling `network::IOStatusE_OK`.
enum class IOStatusE : stl::UInt32T {
#define VESK_NETWORK_IO_STATUS_ENUMERATOR(name, value) IOStatusE_##name = value,
    VESK_NETWORK_IO_STATUSES(VESK_NETWORK_IO_STATUS_ENUMERATOR)
#undef VESK_NETWORK_IO_STATUS_ENUMERATOR
};

#define VESK_NETWORK_IO_STATUS_CONSTANT(name, value) \
    inline constexpr IOStatusE IOStatusE_##name = IOStatusE::IOStatusE_##name;
VESK_NETWORK_IO_STATUSES(VESK_NETWORK_IO_STATUS_CONSTANT)
#undef VESK_NETWORK_IO_STATUS_CONSTANT

inline constexpr stl::UInt32T IO_STATUS_COUNT = 31;

// An IPv4 address and its dotted-decimal text.
class IPv4 {
public:
    static constexpr stl::SizeT IP_STR_CAPACITY = 16;

    IPv4();
    explicit IPv4(stl::UInt32T netAddr);

    // netAddr in network byte order: the first octet is the lowest byte in memory.
    void set(stl::UInt32T netAddr);
    // Four decimal fields of one to three digits, each at most 255, joined by
    // "."; the text is kept as given. Anything else resets to 0.0.0.0.
    bool parse(const char* ipStr);
    bool parse(const stl::String& ipStr);
    void reset();

    stl::UInt32T netAddr() const { return m_netAddr; }
    const char* ipStr() const { return m_ipStr; }
    stl::SizeT ipStrLen() const { return m_ipStrLen; }

private:
    stl::UInt32T m_netAddr = 0;
    char m_ipStr[IP_STR_CAPACITY] = {};
    stl::SizeT m_ipStrLen = 0;
};

// A placeholder: nothing in the station speaks IPv6, so no address can be
// parsed or set and every value reads "::0".
class IPv6 {
public:
    static constexpr stl::SizeT IP_STR_CAPACITY = 40;

    IPv6();
    explicit IPv6(const unsigned char* bytes);

    void set(const unsigned char* bytes);
    bool parse(const char* ipStr);

    const unsigned char* netAddr() const { return nullptr; }
    const char* ipStr() const { return m_ipStr; }
    stl::SizeT ipStrLen() const { return m_ipStrLen; }

private:
    stl::UInt32T m_netAddr = 0;
    char m_ipStr[IP_STR_CAPACITY] = {};
    stl::SizeT m_ipStrLen = 0;
};

// The platform's socket address (family, port and address, as the system
// calls take it) with a flag telling whether the last set succeeded.
class NetworkAddress {
public:
    static constexpr stl::SizeT SOCK_ADDR_SIZE = 28;

    // All zero (no known family) and valid.
    NetworkAddress();
    NetworkAddress(const char* ipStr, unsigned short port);
    NetworkAddress(const IPv4& ip, unsigned short port);

    // Parses ipStr as IPv4 (no name lookup). On failure logs a Warning,
    // marks the address invalid and leaves the raw bytes as they were.
    bool set(const char* ipStr, unsigned short port);
    bool set(const IPv4& ip, unsigned short port);
    // IPv6 cannot be set: marks the address invalid and returns false.
    bool set(const IPv6& ip, unsigned short port);

    bool valid() const { return m_valid; }
    IPVerE getIPVer() const;
    // Length of the platform address of its version: 16, 28, or 0.
    stl::SizeT size() const;
    static stl::SizeT sizeMax() { return SOCK_ADDR_SIZE; }
    // Host order; 0 without a known version.
    unsigned short getPort() const;
    stl::UInt32T getIPv4NetworkAddr() const;
    const unsigned char* getIPv6NetworkAddr() const;
    IPv4 getAsIPv4() const;
    void getAsIPv4(IPv4& out) const;
    IPv6 getAsIPv6() const;
    void getAsIPv6(IPv6& out) const;
    stl::String getIPStr() const;

    stl::UInt8T* sockAddr() { return m_sockAddr; }
    const stl::UInt8T* sockAddr() const { return m_sockAddr; }

private:
    stl::UInt16T family() const;

    // Aligned for the platform's address structures that the system calls
    // read through this buffer.
    alignas(8) stl::UInt8T m_sockAddr[SOCK_ADDR_SIZE] = {};
    bool m_valid = true;
};

// The texts of the values, into any output stream and into the log (where
// they pass the log's gate like every other insertion).
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const IPv4& ip);
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const IPv6& ip);
// "<address>:<port>", or "<unknown address version>".
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const NetworkAddress& address);
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const IOStatusE& status);
logging::Logger& operator<<(logging::Logger& logger, const IPv4& ip);
logging::Logger& operator<<(logging::Logger& logger, const IPv6& ip);
logging::Logger& operator<<(logging::Logger& logger, const NetworkAddress& address);
logging::Logger& operator<<(logging::Logger& logger, const IOStatusE& status);
// "IPv4", "IPv6" or "<unknown IP version>".
logging::Logger& operator<<(logging::Logger& logger, const IPVerE& ipVer);

// The descriptor of a socket, -1 when there is none.
struct SocketContainer {
    SocketContainer() = default;
    explicit SocketContainer(int socket) : m_socket(socket) {}
    int m_socket = -1;
};

using SocketContainerPtr = stl::UniquePtr<SocketContainer>;

// Owns the descriptor and records the socket's kinds and last system error.
// Sockets hold no lock: one socket is used by one thread at a time.
class SocketBase {
public:
    enum class BoolE : stl::UInt32T { ReuseAddr = 0, _Count = 1 };

    static constexpr stl::UInt8T m_dirBitLUT[static_cast<stl::UInt32T>(SockDirE::_Count)] = {1, 2, 3};
    static constexpr stl::time::Sec DEFAULT_TIMEOUT{10};

    SocketBase();
    explicit SocketBase(SocketContainerPtr&& container);
    // Takes the descriptor, kinds, directions, last error, countdowns and
    // mode; the bound address stays behind.
    SocketBase(SocketBase&& other);
    // This socket must not hold an open descriptor of its own.
    SocketBase& operator=(SocketBase&& other);
    // Shuts down and closes an open descriptor.
    virtual ~SocketBase();

    int fd() const;
    bool isOpen() const;

    IOStatusE shutdown(SockDirE dir);
    // Logs "Socket closed" (Warning) on every call; the descriptor is -1
    // afterwards whether or not the system's close succeeded.
    IOStatusE close();
    IOStatusE bind(const NetworkAddress& networkAddress);
    // true: blocking, false: non-blocking.
    IOStatusE blocking(bool blocking);
    bool isBlocking() const { return m_blocking; }
    // OK when something can be read within 10 ms, else OpTimeout.
    virtual IOStatusE readReady();
    IOStatusE setBool(BoolE option, bool value);
    IOStatusE select();
    IOStatusE poll();

    // The address the system gave the socket (after bind to port 0, connect
    // or accept).
    IOStatusE localAddress(NetworkAddress& out);

    // Waits until the descriptor can be written (forWrite) or read, or shows
    // an error that the next operation will report. Looks at the countdown
    // between short waits, so that it sees a clock replaced by a test, and
    // gives OpTimeout once it has expired; a countdown that is not running
    // is started with its time-out first, so the wait is never unbounded.
    IOStatusE awaitReady(bool forWrite, stl::timer::Countdown& bound);

    IPVerE ipVer() const { return m_ipVer; }
    ComTypeE comType() const { return m_comType; }
    IPProtoE ipProto() const { return m_ipProto; }
    stl::UInt8T activeDirections() const { return m_activeDirections; }
    const NetworkAddress& boundAddress() const { return m_boundAddress; }
    stl::timer::Countdown& readTimeout() { return m_rTimeout; }
    stl::timer::Countdown& writeTimeout() { return m_wTimeout; }

    int getLastSysError() const { return m_lastSysError; }
    // Records errno; unless it is 0 or EAGAIN, writes the NET error line to
    // standard output: "[<file> #<line>] NET Error: [<errno>] <text>".
    void setSysError(const char* filename, unsigned int line);
    IOStatusE translateSysError() const;
    // The status's name without the "IOStatusE_" prefix; "" for no status.
    static const char* ioStatusString(IOStatusE status);

protected:
    // OK for a socket with an open descriptor, NotInitialized without a
    // holder. Using a closed descriptor is a broken contract (assertion).
    IOStatusE requireOpen() const;
    // Records a failed system call (with its NET line) and translates it.
    IOStatusE sysFailure(const char* filename, unsigned int line);

    SocketContainerPtr m_socketContainer;
    IPVerE m_ipVer = IPVerE::_Count;
    ComTypeE m_comType = ComTypeE::_Count;
    IPProtoE m_ipProto = IPProtoE::_Count;
    stl::UInt8T m_activeDirections = 0;
    int m_lastSysError = 0;
    NetworkAddress m_boundAddress;
    stl::timer::Countdown m_rTimeout{DEFAULT_TIMEOUT};
    stl::timer::Countdown m_wTimeout{DEFAULT_TIMEOUT};
    bool m_blocking = true;
};

// A socket that creates its own descriptor.
class SocketOpenerBase : public virtual SocketBase {
public:
    SocketOpenerBase() = default;
    SocketOpenerBase(SocketOpenerBase&& other) : SocketBase(stl::move(other)) {}
    ~SocketOpenerBase() override;

    // Closes an open descriptor first, creates a new one and returns the
    // result of postOpenAction(). The descriptor stays open whatever that is.
    IOStatusE open(IPVerE ipVer, ComTypeE comType, IPProtoE proto);
    virtual IOStatusE postOpenAction();
};

// The transfer side of a connected (or datagram) socket.
class ClientSocketBase : public virtual SocketBase {
public:
    ClientSocketBase() = default;
    explicit ClientSocketBase(SocketContainerPtr&& container) : SocketBase(stl::move(container)) {}
    ClientSocketBase(ClientSocketBase&& other) : SocketBase(stl::move(other)) {}
    ~ClientSocketBase() override;

    // Called by the owner after a successful connect.
    virtual IOStatusE postConnectAction();
    // One system call each; a part of the data may be sent or received.
    // Sends never raise the broken-pipe signal.
    virtual IOStatusE send(const unsigned char* data, stl::SizeT size, stl::SizeT& sent);
    virtual IOStatusE receive(unsigned char* data, stl::SizeT maxSize, stl::SizeT& received);
    virtual IOStatusE sendTo(const NetworkAddress& networkAddress, const unsigned char* data, stl::SizeT size,
                             stl::SizeT& sent);
    // The sender's address goes into networkAddress's raw bytes. Nothing
    // received (an empty datagram) is ConnectionClosed, `received` untouched.
    virtual IOStatusE receiveFrom(unsigned char* data, stl::SizeT maxSize, NetworkAddress& networkAddress,
                                  stl::SizeT& received);
    // Bytes waiting to be read; 0 when unknown.
    stl::SizeT available();

    // Sends all of data, waiting for the socket whenever a send would block;
    // gives up with OpTimeout once the write countdown, started here, expires.
    // `sent` counts what went out, also on failure.
    IOStatusE sendAll(const unsigned char* data, stl::SizeT size, stl::SizeT& sent);
    // Receives exactly size bytes, likewise bounded by the read countdown.
    IOStatusE receiveAll(unsigned char* data, stl::SizeT size, stl::SizeT& received);

protected:
    // Waits until an operation that would block may go on; the TLS client
    // knows better which direction its session waits for.
    virtual IOStatusE awaitProgress(bool writing, stl::timer::Countdown& bound);

private:
    // The checks every transfer starts with; OK when it may go on.
    IOStatusE transferPreconditions(const void* data, stl::SizeT size) const;
    // Repeats step(done, n) until size bytes are done, waiting whenever it
    // would block, up to the countdown (started here).
    template <class Step>
    IOStatusE transferAll(bool writing, stl::timer::Countdown& bound, stl::SizeT size, stl::SizeT& done, Step step);
};

// The plain TCP client.
class ClientSocket : public SocketOpenerBase, public virtual ClientSocketBase {
public:
    ClientSocket() = default;
    ~ClientSocket() override;

    // The device serial number, from which the TLS client names its
    // certificate files.
    void setInfo(const std::string& info);
    const std::string& info() const { return m_info; }

    // A connection in progress on a non-blocking socket is waited for
    // until the connect countdown (10 s) expires: OpTimeout.
    IOStatusE connect(const NetworkAddress& networkAddress);
    IOStatusE connect(const IPv4& ip, unsigned short port);
    IOStatusE connect(const IPv6& ip, unsigned short port);
    // Resolves host; connects to its first IPv4 address.
    IOStatusE connect(const char* host, unsigned short port);

    stl::timer::Countdown& connectTimeout() { return m_cTimeout; }

protected:
    // Hands the address to the socket's connect for its version. After a
    // failed set the bytes are those of an earlier address, which is not
    // where the caller asked to go: an invalid address is refused.
    template <class Socket>
    static IOStatusE connectByVersion(Socket& socket, const NetworkAddress& address)
    {
        if (!address.valid()) {
            return IOStatusE_InvalidParam;
        }
        switch (address.getIPVer()) {
        case IPVerE::IPv4:
            return socket.connect(address.getAsIPv4(), address.getPort());
        case IPVerE::IPv6:
            return socket.connect(address.getAsIPv6(), address.getPort());
        default:
            return IOStatusE_InvalidParam;
        }
    }

    std::string m_info;
    stl::timer::Countdown m_cTimeout{DEFAULT_TIMEOUT};
};

// An accepted connection.
class Session {
public:
    static constexpr stl::time::Sec DEFAULT_TIMEOUT{15};

    Session();
    Session(stl::UniquePtr<ClientSocketBase>&& clientSocket, const NetworkAddress& clientAddress);
    Session(Session&& other) = default;
    Session& operator=(Session&& other) = default;

    bool hasSocket() const { return m_clientSocket != nullptr; }
    ClientSocketBase& socket() const;
    // Puts another socket (a TLS one over the same connection) in its place.
    void replaceSocket(stl::UniquePtr<ClientSocketBase>&& clientSocket);
    const NetworkAddress& remoteAddress() const { return m_clientAddress; }
    // For the owner's use.
    stl::timer::Countdown& timeout() { return m_timeout; }

private:
    stl::UniquePtr<ClientSocketBase> m_clientSocket;
    NetworkAddress m_clientAddress;
    stl::timer::Countdown m_timeout{DEFAULT_TIMEOUT};
};

// A listening socket.
class ServerSocket : public SocketOpenerBase {
public:
    static constexpr unsigned long long BACKLOG_MAX = 4096;

    ServerSocket() = default;
    ~ServerSocket() override;

    IOStatusE listen(unsigned long long backlog);
    // One pending connection into newSession (postAcceptAction is not
    // called); OpWouldBlock, silently, when none is pending.
    IOStatusE accept(Session& newSession);
    virtual IOStatusE postAcceptAction(Session& session);
};

// A small polling server over a ServerSocket that it does not own.
class TCPServer {
public:
    static constexpr unsigned long long BACKLOG = 255;
    static constexpr STimeT ACCEPT_FAILURE_PAUSE_MS = 1000;

    TCPServer() = default;
    virtual ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    void setEndpoint(ServerSocket& socket) { m_socketPtr = &socket; }
    // Opens, binds, listens and turns non-blocking, logging each step.
    IOStatusE begin(const NetworkAddress& bindAddress);
    // Accepts at most one connection and hands it to handleConnection.
    IOStatusE update();
    IOStatusE end();

protected:
    virtual void handleConnection(Session&& session);

    ServerSocket* m_socketPtr = nullptr;
};

// Start and stop of the network library (the TLS library underneath).
IOStatusE init();
IOStatusE deinit();

} // namespace network

#endif
