#include "stl/network.h"

#include "rigs/manual_clock.h"
#include "rigs/net_test.h"
#include "rigs/stdout_capture.h"
#include "rigs/tls_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rigs::eventually;
using rigs::releaseByClock;
using network::ClientSocket;
using network::ComTypeE;
using network::IOStatusE;
using network::IPProtoE;
using network::IPv4;
using network::IPVerE;
using network::NetworkAddress;
using network::ServerSocket;
using network::Session;
using network::SockDirE;

// The loopback address as an IPv4 value, used by every connection in this file.
const network::IPv4 LOOPBACK = rigs::loopbackIPv4();

std::string netLine(int error)
{
    // The tail of the line printed for a system error; the part before it is "[file #line". For
    // ECONNREFUSED it reads "] NET Error: [<number>] " followed by the strerror text and CR LF.
    return "] NET Error: [" + std::to_string(error) + "] " + std::strerror(error) + "\r\n";
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The next search starts one past each match, so overlapping matches are counted too.
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}



// A TCP listener of our own server side on 127.0.0.1 at an ephemeral port.
class Listener {
public:
    // Port 0 lets the system pick a free port, which is then read back from the bound address;
    // each step is checked with EXPECT, so a failure is recorded and the test goes on.
    explicit Listener(unsigned long long backlog = 16)
    {
        EXPECT_EQ(m_socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
        EXPECT_EQ(m_socket.bind(NetworkAddress(LOOPBACK, 0)), network::IOStatusE_OK);
        EXPECT_EQ(m_socket.listen(backlog), network::IOStatusE_OK);
        NetworkAddress bound;
        EXPECT_EQ(m_socket.localAddress(bound), network::IOStatusE_OK);
        m_port = bound.getPort();
    }

    unsigned short port() const { return m_port; }
    // Gives tests the server socket itself, e.g. to switch it to non-blocking.
    ServerSocket& socket() { return m_socket; }

    Session accept()
    {
        Session session;
        // An accept that fails is recorded here, and the session is still returned.
        EXPECT_EQ(m_socket.accept(session), network::IOStatusE_OK);
        return session;
    }

private:
    ServerSocket m_socket;
    unsigned short m_port = 0;
};

std::vector<unsigned char> bytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// A client connected to a fresh listener and the accepted end.
struct Pair {
    Listener listener;
    ClientSocket client;
    Session server;

    // Members are built in order, so the listener exists before the body connects to it; the
    // client turns non-blocking only after the connect, so the connect itself always blocks.
    explicit Pair(bool clientBlocking = true)
    {
        EXPECT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
        EXPECT_EQ(client.connect(LOOPBACK, listener.port()), network::IOStatusE_OK);
        // The connect has completed, so the accept finds the connection already queued.
        server = listener.accept();
        if (!clientBlocking) {
            EXPECT_EQ(client.blocking(false), network::IOStatusE_OK);
        }
    }
};

TEST(NetSysError, ErrorNumbersTranslateAndPrintTheNetLine)
{
    struct Case {
        int error;
        IOStatusE status;
        bool printed;
    };
    // 0 and EAGAIN print nothing; errors with no status of their own, such as EPIPE, ETIMEDOUT,
    // EINPROGRESS or EINTR, fall back to IOStatusE_Error.
    const Case cases[] = {
        {0, network::IOStatusE_OK, false},
        {EAGAIN, network::IOStatusE_OpWouldBlock, false},
        {ENETDOWN, network::IOStatusE_NetworkDown, true},
        {ENETUNREACH, network::IOStatusE_NetworkNotReachable, true},
        {ECONNRESET, network::IOStatusE_ConnectionReset, true},
        {ECONNREFUSED, network::IOStatusE_ConnectionRefused, true},
        {EPIPE, network::IOStatusE_Error, true},
        {ETIMEDOUT, network::IOStatusE_Error, true},
        {EINPROGRESS, network::IOStatusE_Error, true},
        {EINTR, network::IOStatusE_Error, true},
    };
    ClientSocket socket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string out = rigs::captureStdout([&] {
            // errno is set right before the call because setSysError reads it; the file and line
            // passed become the printed prefix, "[some/dir/origin.cpp #321".
            errno = c.error;
            socket.setSysError("some/dir/origin.cpp", 321);
        });
        EXPECT_EQ(socket.getLastSysError(), c.error);
        EXPECT_EQ(socket.translateSysError(), c.status);
        // The line is compared whole, so its format is pinned exactly.
        EXPECT_EQ(out, c.printed ? "[some/dir/origin.cpp #321" + netLine(c.error) : "");
    }
}

TEST(NetSocket, CloseLogsEveryTimeAndFailsOnAClosedDescriptor)
{
    ClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    EXPECT_TRUE(socket.isOpen());

    IOStatusE first = network::IOStatusE_Error;
    // close logs "Socket closed" on every call, whether or not the descriptor was still open.
    std::string out = rigs::captureStdout([&] { first = socket.close(); });
    EXPECT_EQ(first, network::IOStatusE_OK);
    EXPECT_EQ(count(out, "Socket closed"), 1u) << out;
    EXPECT_EQ(count(out, "NET Error"), 0u) << out;
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(socket.fd(), -1);

    IOStatusE second = network::IOStatusE_OK;
    // The second close still goes to the system, which answers EBADF; the status is Error and fd
    // stays -1.
    out = rigs::captureStdout([&] { second = socket.close(); });
    EXPECT_EQ(second, network::IOStatusE_Error);
    EXPECT_EQ(count(out, "Socket closed"), 1u) << out;
    EXPECT_NE(out.find(netLine(EBADF)), std::string::npos) << out;
    EXPECT_EQ(socket.fd(), -1);
}

TEST(NetSocket, OpenOnAnOpenSocketClosesItFirst)
{
    ClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    const int firstFd = socket.fd();
    // Only the first descriptor is made non-blocking, so the check below shows the flag starts
    // over with the new one.
    ASSERT_EQ(socket.blocking(false), network::IOStatusE_OK);

    IOStatusE status = network::IOStatusE_Error;
    const std::string out =
        rigs::captureStdout([&] { status = socket.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP); });
    EXPECT_EQ(status, network::IOStatusE_OK);
    EXPECT_EQ(count(out, "Socket closed"), 1u) << out;
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(socket.comType(), ComTypeE::Datagram);
    // 3 means both directions: Download and Upload each hold one bit.
    EXPECT_EQ(socket.activeDirections(), 3);
    // The new descriptor starts blocking, and the flag says so.
    EXPECT_TRUE(socket.isBlocking());
    // The old descriptor is really gone: the number is free or reused by the new one.
    EXPECT_TRUE(::fcntl(firstFd, F_GETFD) == -1 || firstFd == socket.fd());
}

TEST(NetSocket, ShutdownClearsTheChosenDirectionsAndRefusesOthers)
{
    Pair pair;
    ClientSocket& socket = pair.client;
    EXPECT_EQ(socket.activeDirections(), 3);
    // 3 names no single direction, so it is refused and the bits stay as they were.
    EXPECT_EQ(socket.shutdown(static_cast<SockDirE>(3)), network::IOStatusE_InvalidParam);
    EXPECT_EQ(socket.activeDirections(), 3);

    // Download is the bit of value 1: 3 becomes 2; Upload is the bit of value 2: 2 becomes 0.
    EXPECT_EQ(socket.shutdown(SockDirE::Download), network::IOStatusE_OK);
    EXPECT_EQ(socket.activeDirections(), 2);
    EXPECT_EQ(socket.shutdown(SockDirE::Upload), network::IOStatusE_OK);
    EXPECT_EQ(socket.activeDirections(), 0);

    // The peer sees the end of our upload.
    unsigned char buffer[4];
    stl::SizeT received = 99;
    // The peer reads the end of stream, and its count goes from 99 to 0.
    EXPECT_EQ(pair.server.socket().receive(buffer, sizeof buffer, received), network::IOStatusE_ConnectionClosed);
    EXPECT_EQ(received, 0u);

    // An unconnected socket clears its bits, then reports the system's refusal.
    ClientSocket fresh;
    ASSERT_EQ(fresh.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    IOStatusE status = network::IOStatusE_OK;
    // The bit is cleared before the system refuses with ENOTCONN, so the flags show Download off
    // even though the call failed.
    const std::string out = rigs::captureStdout([&] { status = fresh.shutdown(SockDirE::Download); });
    EXPECT_EQ(status, network::IOStatusE_Error);
    EXPECT_EQ(fresh.activeDirections(), 2);
    EXPECT_NE(out.find(netLine(ENOTCONN)), std::string::npos) << out;
}

TEST(NetSocket, BindChecksTheVersionBeforeTheSystem)
{
    ClientSocket socket;
    // An IPv6 socket may be unavailable here; the version is recorded either way.
    rigs::captureStdout([&] { socket.open(IPVerE::IPv6, ComTypeE::Stream, IPProtoE::TCP); });
    const NetworkAddress address(LOOPBACK, 4321);
    // The socket was opened for IPv6, so the IPv4 address is refused as inconsistent, yet the
    // address is kept, as boundAddress shows.
    EXPECT_EQ(socket.bind(address), network::IOStatusE_InconsistentAddress);
    EXPECT_EQ(socket.boundAddress().getPort(), 4321);

    ClientSocket v4;
    ASSERT_EQ(v4.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    // Port 0 asks for a free port; localAddress reads the real one back, so it is not 0.
    EXPECT_EQ(v4.bind(NetworkAddress(LOOPBACK, 0)), network::IOStatusE_OK);
    NetworkAddress local;
    ASSERT_EQ(v4.localAddress(local), network::IOStatusE_OK);
    EXPECT_STREQ(local.getIPStr().c_str(), "127.0.0.1");
    EXPECT_NE(local.getPort(), 0);
}

TEST(NetSocket, OptionsAndUnimplementedWaits)
{
    ClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    EXPECT_EQ(socket.setBool(network::SocketBase::BoolE::ReuseAddr, true), network::IOStatusE_OK);
    int flag = 0;
    socklen_t length = sizeof flag;
    // The option is read back through the system itself, not through the class.
    ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &flag, &length), 0);
    EXPECT_EQ(flag, 1);
    // _Count names no option.
    EXPECT_EQ(socket.setBool(network::SocketBase::BoolE::_Count, true), network::IOStatusE_UnsupportedParam);
    // select and poll are not implemented and answer so.
    EXPECT_EQ(socket.select(), network::IOStatusE_UnsupportedFunction);
    EXPECT_EQ(socket.poll(), network::IOStatusE_UnsupportedFunction);
}

TEST(NetConnect, AddressWithoutAKnownVersionIsRefusedBeforeAnySystemCall)
{
    ClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    IOStatusE status = network::IOStatusE_OK;
    const std::string out = rigs::captureStdout([&] { status = socket.connect(NetworkAddress()); });
    // A default address has no version, so connect refuses it and prints nothing.
    EXPECT_EQ(status, network::IOStatusE_InvalidParam);
    EXPECT_EQ(out, "");

    // An address whose last set failed is not used with its old bytes.
    Listener listener;
    NetworkAddress stale(LOOPBACK, listener.port());
    rigs::captureStdout([&] { stale.set("not an address", 1); });
    // The stale object still holds the listener's bytes, but its cleared flag makes connect refuse
    // it.
    EXPECT_EQ(socket.connect(stale), network::IOStatusE_InvalidParam);
}

TEST(NetConnect, RefusedPortGivesConnectionRefusedInBothModes)
{
    // Provides a loopback port whose connects are refused.
    rigs::RefusedPort refused;
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        ClientSocket socket;
        ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
        ASSERT_EQ(socket.blocking(blocking), network::IOStatusE_OK);
        IOStatusE status = network::IOStatusE_OK;
        const std::string out = rigs::captureStdout([&] { status = socket.connect(LOOPBACK, refused.port()); });
        EXPECT_EQ(status, network::IOStatusE_ConnectionRefused);
        EXPECT_EQ(socket.getLastSysError(), ECONNREFUSED);
        EXPECT_EQ(count(out, netLine(ECONNREFUSED)), 1u) << out;
        // Only the non-blocking connect passes through "in progress" first.
        EXPECT_EQ(count(out, netLine(EINPROGRESS)), blocking ? 0u : 1u) << out;
        if (!blocking) {
            EXPECT_LT(out.find(netLine(EINPROGRESS)), out.find(netLine(ECONNREFUSED)));
        }
        // All NET Error lines: the refusal, plus the in-progress line in non-blocking mode.
        EXPECT_EQ(count(out, "NET Error"), blocking ? 1u : 2u) << out;
        std::smatch m;
        // Without a multiline flag ^ anchors at the start of the output, so the very first line
        // must be a network_linux.cpp NET Error.
        EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(^\[network_linux\.cpp #[0-9]+\] NET Error: )")))
            << out;
    }
}

TEST(NetConnect, ListeningPortConnectsInBothModes)
{
    Listener listener;
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        ClientSocket socket;
        ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
        ASSERT_EQ(socket.blocking(blocking), network::IOStatusE_OK);
        IOStatusE status = network::IOStatusE_Error;
        const std::string out = rigs::captureStdout([&] { status = socket.connect(LOOPBACK, listener.port()); });
        EXPECT_EQ(status, network::IOStatusE_OK);
        const std::string connected = "Connected to 127.0.0.1:" + std::to_string(listener.port());
        // A blocking connect waits and logs "Connected to"; a non-blocking one returns OK while
        // still in progress and logs only the EINPROGRESS line.
        if (blocking) {
            EXPECT_NE(out.find(connected), std::string::npos) << out;
            EXPECT_EQ(count(out, "NET Error"), 0u) << out;
        } else {
            EXPECT_EQ(out.find(connected), std::string::npos) << out;
            EXPECT_EQ(count(out, "NET Error"), 1u) << out;
            EXPECT_EQ(count(out, netLine(EINPROGRESS)), 1u) << out;
        }
        // Each mode leaves one connection to accept, which also empties the listener's queue for
        // the next round.
        Session session = listener.accept();
        EXPECT_TRUE(session.hasSocket());
    }
}

TEST(NetConnect, HostGivenAsTextIsResolvedToItsIPv4Address)
{
    Listener listener;
    ClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    IOStatusE status = network::IOStatusE_Error;
    // A host given as text is resolved before connecting.
    const std::string out = rigs::captureStdout([&] { status = socket.connect("127.0.0.1", listener.port()); });
    EXPECT_EQ(status, network::IOStatusE_OK);
    EXPECT_NE(out.find("Connected to 127.0.0.1:"), std::string::npos) << out;

    // A name with no IPv4 address is not connected at all.
    ClientSocket other;
    ASSERT_EQ(other.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    // "::1" has no IPv4 address, so connect fails with Error and prints nothing, not even a NET
    // Error line.
    const std::string none = rigs::captureStdout([&] { status = other.connect("::1", listener.port()); });
    EXPECT_EQ(status, network::IOStatusE_Error);
    EXPECT_EQ(none, "");
}

TEST(NetConnect, IPv6IsAPlaceholderThatTheSystemRefuses)
{
    ClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    IOStatusE status = network::IOStatusE_OK;
    const std::string out = rigs::captureStdout([&] { status = socket.connect(network::IPv6(), 80); });
    // The placeholder IPv6 address reaches the system, which rejects it with EINVAL.
    EXPECT_EQ(status, network::IOStatusE_Error);
    EXPECT_EQ(socket.getLastSysError(), EINVAL);
    EXPECT_EQ(count(out, "NET Error"), 1u) << out;
    EXPECT_NE(out.find(netLine(EINVAL)), std::string::npos) << out;
}

// A listener with no room left in its queue drops new connection requests,
// so that a non-blocking connect stays in progress until it gives up.
TEST(NetConnect, ConnectionThatNeverCompletesEndsAtTheConnectCountdown)
{
    // The filler's connection takes the queue of this backlog-0 listener, so the next request goes
    // unanswered.
    Listener listener(0);
    ClientSocket filler;
    ASSERT_EQ(filler.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    ASSERT_EQ(filler.connect(LOOPBACK, listener.port()), network::IOStatusE_OK);

    rigs::ManualClock clock;
    ClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    ASSERT_EQ(socket.blocking(false), network::IOStatusE_OK);
    // The connect runs against the manual clock with a 10 s bound; started means the in-progress
    // line appeared, and endedEarly and endedAtBound tell whether the call ended before or after
    // the countdown ran out.
    const auto probe = rigs::probeCountdown<IOStatusE>(
        clock, 10s, netLine(EINPROGRESS), [&] { return socket.connect(LOOPBACK, listener.port()); });
    ASSERT_TRUE(probe.started) << probe.output;
    EXPECT_FALSE(probe.endedEarly) << "gave up before the countdown ran out";
    EXPECT_TRUE(probe.endedAtBound) << "still waiting after the countdown ran out";
    ASSERT_TRUE(probe.ended);
    // The timeout status comes with a "Could not connect ... operation timed out" line naming the
    // address.
    EXPECT_EQ(probe.result, network::IOStatusE_OpTimeout);
    EXPECT_NE(probe.output.find("Could not connect to 127.0.0.1:" + std::to_string(listener.port()) +
                                " operation timed out"),
              std::string::npos)
        << probe.output;
}

TEST(NetTransfer, BytesTravelBothWaysAndTheServerKnowsItsPeer)
{
    Pair pair;
    network::ClientSocketBase& server = pair.server.socket();
    NetworkAddress clientLocal;
    ASSERT_EQ(pair.client.localAddress(clientLocal), network::IOStatusE_OK);
    // The accepted session records the client's address, so its port equals the client's local
    // port.
    EXPECT_EQ(pair.server.remoteAddress().getPort(), clientLocal.getPort());
    EXPECT_STREQ(pair.server.remoteAddress().getIPStr().c_str(), "127.0.0.1");
    // Accepted sockets have no kinds of their own.
    EXPECT_EQ(server.ipVer(), IPVerE::_Count);

    // 11 bytes with a NUL inside, so every length comes from a count, never from text.
    const auto hello = bytes(std::string("hello\0world", 11));
    stl::SizeT sent = 0;
    ASSERT_EQ(pair.client.send(hello.data(), hello.size(), sent), network::IOStatusE_OK);
    EXPECT_EQ(sent, hello.size());
    // available can lag behind the send, so it is polled until all 11 bytes are there.
    ASSERT_TRUE(eventually([&] { return server.available() == hello.size(); }));
    EXPECT_EQ(server.readReady(), network::IOStatusE_OK);

    std::vector<unsigned char> buffer(64);
    stl::SizeT received = 0;
    ASSERT_EQ(server.receive(buffer.data(), buffer.size(), received), network::IOStatusE_OK);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + static_cast<long>(received)), hello);

    // Back the other way: the first 5 bytes, "hello".
    ASSERT_EQ(server.send(hello.data(), 5, sent), network::IOStatusE_OK);
    ASSERT_EQ(pair.client.receive(buffer.data(), buffer.size(), received), network::IOStatusE_OK);
    EXPECT_EQ(received, 5u);

    // Nothing to send is done at once, without a system error.
    sent = 7;
    // errno holds ECONNRESET beforehand; a zero-length send still gives OK and sets sent from 7 to
    // 0.
    errno = ECONNRESET;
    EXPECT_EQ(pair.client.send(hello.data(), 0, sent), network::IOStatusE_OK);
    EXPECT_EQ(sent, 0u);
}

TEST(NetTransfer, IdleNonBlockingSocketAnswersWouldBlockSilently)
{
    Pair pair(false);
    unsigned char buffer[8];
    stl::SizeT received = 5;
    IOStatusE status = network::IOStatusE_OK;
    IOStatusE ready = network::IOStatusE_OK;
    const std::string out = rigs::captureStdout([&] {
        // Nothing was sent, so receive answers would-block with count 0 and readReady answers
        // timeout; neither prints, though EAGAIN is kept as the last system error.
        status = pair.client.receive(buffer, sizeof buffer, received);
        ready = pair.client.readReady();
    });
    EXPECT_EQ(status, network::IOStatusE_OpWouldBlock);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(ready, network::IOStatusE_OpTimeout);
    EXPECT_EQ(out, "");
    EXPECT_EQ(pair.client.getLastSysError(), EAGAIN);
}

TEST(NetTransfer, SizesAboveTheLargestIntAreRefused)
{
    Pair pair;
    unsigned char buffer[4] = {};
    stl::SizeT count = 77;
    // 2147483648 is one above the largest 32-bit int, so both calls refuse it and leave the count
    // at 77.
    EXPECT_EQ(pair.client.send(buffer, 2147483648ull, count), network::IOStatusE_InvalidParam);
    EXPECT_EQ(pair.client.receive(buffer, 2147483648ull, count), network::IOStatusE_InvalidParam);
    EXPECT_EQ(count, 77u);
}

TEST(NetTransfer, PeerClosingIsReportedAndASendAfterwardsDoesNotEndTheProcess)
{
    Pair pair;
    // The accepted end goes away entirely.
    pair.server = Session();
    unsigned char buffer[16];
    stl::SizeT received = 3;
    // The client sees the end of stream at once, with the count cleared from 3.
    EXPECT_EQ(pair.client.receive(buffer, sizeof buffer, received), network::IOStatusE_ConnectionClosed);
    EXPECT_EQ(received, 0u);

    // The first send may still be taken by the system; the peer's reset makes
    // a later one fail. None raises the broken-pipe signal.
    const std::vector<unsigned char> data(1024, 0x55);
    IOStatusE status = network::IOStatusE_OK;
    rigs::captureStdout([&] {
        // Up to 100 sends 1 ms apart until one fails; a raised broken-pipe signal would end the
        // whole test process here.
        for (int i = 0; i < 100 && status == network::IOStatusE_OK; ++i) {
            stl::SizeT sent = 0;
            status = pair.client.send(data.data(), data.size(), sent);
            if (status == network::IOStatusE_OK) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    EXPECT_TRUE(status == network::IOStatusE_Error || status == network::IOStatusE_ConnectionReset)
        << network::SocketBase::ioStatusString(status);
    // Which error appears depends on when the peer's reset arrives.
    EXPECT_TRUE(pair.client.getLastSysError() == EPIPE || pair.client.getLastSysError() == ECONNRESET);
}

TEST(NetTransfer, ExactTransfersWaitForTheSocketUpToTheirCountdowns)
{
    Pair pair(false);
    network::ClientSocketBase& server = pair.server.socket();

    // A payload far larger than the socket buffers, read by the peer while it is sent.
    std::vector<unsigned char> payload(8 * 1024 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The value changes with position and again every 4096 bytes, so a lost or repeated chunk
        // would not compare equal.
        payload[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    }
    std::vector<unsigned char> arrived(payload.size());
    // The reader runs on its own thread; otherwise the sender would wait on full buffers with
    // nobody reading.
    auto reader = std::async(std::launch::async, [&] {
        stl::SizeT received = 0;
        return server.receiveAll(arrived.data(), arrived.size(), received);
    });
    stl::SizeT sent = 0;
    EXPECT_EQ(pair.client.sendAll(payload.data(), payload.size(), sent), network::IOStatusE_OK);
    EXPECT_EQ(sent, payload.size());
    // Ten seconds of real time as the upper bound for the whole exchange.
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), network::IOStatusE_OK);
    EXPECT_TRUE(arrived == payload);

    // The peer's end stops an exact receive at once.
    pair.server = Session();
    unsigned char buffer[4];
    stl::SizeT received = 0;
    // receiveAll stops with ConnectionClosed instead of waiting out its countdown.
    EXPECT_EQ(pair.client.receiveAll(buffer, sizeof buffer, received), network::IOStatusE_ConnectionClosed);
}

TEST(NetTransfer, ExactTransfersToASilentPeerEndAtTheirCountdowns)
{
    Pair pair(false);
    rigs::ManualClock clock;

    auto receiving = std::async(std::launch::async, [&] {
        unsigned char buffer[4];
        stl::SizeT received = 0;
        return pair.client.receiveAll(buffer, sizeof buffer, received);
    });
    // With the manual clock standing still, receiveAll must still be waiting after 100 ms of real
    // time.
    EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout) << "gave up while time stood still";
    // releaseByClock moves the manual clock, after which the call must have ended with OpTimeout.
    ASSERT_TRUE(releaseByClock(clock, receiving));
    EXPECT_EQ(receiving.get(), network::IOStatusE_OpTimeout);

    // The peer reads nothing, so the buffers fill and the send has to wait.
    auto sending = std::async(std::launch::async, [&] {
        // 32 MiB, far more than the socket buffers hold while nobody reads.
        std::vector<unsigned char> payload(32 * 1024 * 1024, 0xA5);
        stl::SizeT sent = 0;
        const IOStatusE status = pair.client.sendAll(payload.data(), payload.size(), sent);
        return std::make_pair(status, sent);
    });
    EXPECT_EQ(sending.wait_for(200ms), std::future_status::timeout) << "gave up while time stood still";
    ASSERT_TRUE(releaseByClock(clock, sending));
    const auto [status, sent] = sending.get();
    EXPECT_EQ(status, network::IOStatusE_OpTimeout);
    // Some bytes went out and not all, so on timeout sent reports the partial count.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 32u * 1024 * 1024);
}

TEST(NetTransfer, DatagramsCarryTheirSendersAddress)
{
    ClientSocket a;
    ClientSocket b;
    for (ClientSocket* s : {&a, &b}) {
        ASSERT_EQ(s->open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), network::IOStatusE_OK);
        // Both sockets are bound to loopback at ports the system picks.
        ASSERT_EQ(s->bind(NetworkAddress(LOOPBACK, 0)), network::IOStatusE_OK);
    }
    NetworkAddress aAddress;
    NetworkAddress bAddress;
    ASSERT_EQ(a.localAddress(aAddress), network::IOStatusE_OK);
    ASSERT_EQ(b.localAddress(bAddress), network::IOStatusE_OK);

    const auto datagram = bytes("ping");
    stl::SizeT sent = 0;
    ASSERT_EQ(a.sendTo(bAddress, datagram.data(), datagram.size(), sent), network::IOStatusE_OK);
    EXPECT_EQ(sent, datagram.size());

    unsigned char buffer[16];
    stl::SizeT received = 0;
    NetworkAddress from;
    ASSERT_EQ(b.receiveFrom(buffer, sizeof buffer, from, received), network::IOStatusE_OK);
    EXPECT_EQ(received, datagram.size());
    EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
    EXPECT_EQ(from.getIPVer(), IPVerE::IPv4);
    // The datagram arrives with its sender's address and port.
    EXPECT_EQ(from.getPort(), aAddress.getPort());

    // An empty datagram reads as the end, and the count is left as it was.
    ASSERT_EQ(a.sendTo(bAddress, datagram.data(), 0, sent), network::IOStatusE_OK);
    EXPECT_EQ(sent, 0u);
    received = 77;
    // An empty datagram reads as ConnectionClosed, and received keeps 77.
    EXPECT_EQ(b.receiveFrom(buffer, sizeof buffer, from, received), network::IOStatusE_ConnectionClosed);
    EXPECT_EQ(received, 77u);
}

TEST(NetTransfer, MovedSocketTakesTheDescriptorAndLeavesAnEmptyShell)
{
    Pair pair;
    network::ClientSocketBase& accepted = pair.server.socket();
    const int fd = accepted.fd();
    // Move construction takes the descriptor, leaving the source as an object without a socket.
    network::ClientSocketBase moved(std::move(accepted));
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_FALSE(accepted.isOpen());
    unsigned char byte = 1;
    stl::SizeT sent = 0;
    // The shell answers NotInitialized and reports 0 bytes available.
    EXPECT_EQ(accepted.send(&byte, 1, sent), network::IOStatusE_NotInitialized);
    EXPECT_EQ(accepted.available(), 0u);
    // Dropping the shell leaves the moved-to socket working.
    pair.server = Session();
    // The send still works after the shell is destroyed, so the shell did not close the moved
    // descriptor.
    ASSERT_EQ(moved.send(&byte, 1, sent), network::IOStatusE_OK);
    stl::SizeT received = 0;
    unsigned char in = 0;
    ASSERT_EQ(pair.client.receive(&in, 1, received), network::IOStatusE_OK);
    EXPECT_EQ(in, 1);
}

TEST(NetServer, AcceptWithNothingPendingWouldBlockSilently)
{
    Listener listener;
    ASSERT_EQ(listener.socket().blocking(false), network::IOStatusE_OK);
    Session session;
    IOStatusE status = network::IOStatusE_OK;
    // A non-blocking accept with no client answers would-block, leaves no session and prints
    // nothing.
    const std::string out = rigs::captureStdout([&] { status = listener.socket().accept(session); });
    EXPECT_EQ(status, network::IOStatusE_OpWouldBlock);
    EXPECT_FALSE(session.hasSocket());
    EXPECT_EQ(out, "");
}

// A TCPServer that keeps each connection it is handed instead of serving it, so the test can count
// them.
class RecordingServer : public network::TCPServer {
public:
    std::vector<Session> sessions;

protected:
    // Each session is moved into the vector and stays open as long as the vector holds it.
    void handleConnection(Session&& session) override { sessions.push_back(std::move(session)); }
};

TEST(NetServer, PollingServerStartsAndHandsOverEachConnection)
{
    ServerSocket socket;
    RecordingServer server;
    // The server works through this socket, which the test inspects afterwards.
    server.setEndpoint(socket);
    IOStatusE status = network::IOStatusE_Error;
    // begin opens the socket, binds to a free loopback port, listens and turns non-blocking,
    // logging each step.
    std::string out = rigs::captureStdout([&] { status = server.begin(NetworkAddress(LOOPBACK, 0)); });
    ASSERT_EQ(status, network::IOStatusE_OK) << out;
    for (const char* line : {"Opening TCP socket: IPv4", "Starting TCP server -> ", "Binding address .. ",
                             "Opening server socket for listening .. ", "Setting server socket as non-blocking .. ",
                             "TCP server ready!"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_FALSE(socket.isBlocking());

    NetworkAddress bound;
    ASSERT_EQ(socket.localAddress(bound), network::IOStatusE_OK);
    // With no client pending, update returns OK silently and hands nothing over.
    out = rigs::captureStdout([&] { status = server.update(); });
    EXPECT_EQ(status, network::IOStatusE_OK);
    EXPECT_TRUE(server.sessions.empty());
    EXPECT_EQ(out, "");

    ClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    ASSERT_EQ(client.connect(bound), network::IOStatusE_OK);
    out = rigs::captureStdout([&] {
        // update is called repeatedly until the connection arrives, since a single non-blocking
        // accept may miss it.
        eventually([&] {
            server.update();
            return !server.sessions.empty();
        });
    });
    ASSERT_EQ(server.sessions.size(), 1u);
    NetworkAddress clientLocal;
    ASSERT_EQ(client.localAddress(clientLocal), network::IOStatusE_OK);
    EXPECT_NE(out.find("Client 127.0.0.1:" + std::to_string(clientLocal.getPort()) + " accepted!"), std::string::npos)
        << out;
    EXPECT_EQ(server.end(), network::IOStatusE_OK);

    // A second server cannot take the same address.
    ServerSocket otherSocket;
    RecordingServer other;
    other.setEndpoint(otherSocket);
    out = rigs::captureStdout([&] { status = other.begin(bound); });
    // The bind fails with EADDRINUSE, and begin returns Error with a "Could not bind" line naming
    // the address.
    EXPECT_EQ(status, network::IOStatusE_Error);
    EXPECT_NE(out.find("Could not bind address 127.0.0.1:" + std::to_string(bound.getPort()) + " {Error}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(netLine(EADDRINUSE)), std::string::npos) << out;
}

} // namespace
