/*
 * Tests the TLS server rig and the PKI file layout with a plain OpenSSL client that uses the
 * station's cipher settings. PlainClient runs on a non-blocking socket, and its handshake, writes
 * and reads all pass through one drive loop. That loop retries on want-read or want-write by
 * polling the socket until a deadline. The TlsRig fixture creates one TestPki per suite, shared by
 * every test. Each test builds its own PkiLayout and TlsServer. The tests cover the layout files,
 * handshakes at two protocol versions, a large echo, refused certificates, a silent server, closes
 * from either side, server stop and a refused port.
 */
#include "stl/network_openssl.h"

#include "rigs/test_pki.h"
#include "rigs/tls_server.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The station's own TLS settings, so that a handshake here shows that the rig
// accepts what the station offers.
const char* const kStationSuites = network::g_sslCiphersuites;
// The suites set the TLS 1.3 choices and the cipher list the TLS 1.2 ones, so a handshake only
// succeeds if the rig accepts one of them.
const char* const kStationCipherList = network::g_sslCipherList;

// A plain library client on a non-blocking socket, every wait bounded by poll.
class PlainClient {
public:
    // The key file is loaded only when a certificate file is given.
    struct Settings {
        std::string caFile;   // empty: the server is not verified
        std::string certFile; // empty: no client certificate
        std::string keyFile;
    };
    enum class Outcome { Done, Failed, TimedOut };

    // Setup failures are non-fatal expectations, so a broken context shows up as a failure while
    // the test goes on. Peer verification is switched on only when a CA file is named, and
    // SSL_VERIFY_PEER with no callback makes the handshake fail when the server's chain does not
    // verify.
    explicit PlainClient(const Settings& settings)
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_NE(m_ctx, nullptr);
        EXPECT_EQ(SSL_CTX_set_ciphersuites(m_ctx, kStationSuites), 1);
        EXPECT_EQ(SSL_CTX_set_cipher_list(m_ctx, kStationCipherList), 1);
        if (!settings.caFile.empty()) {
            EXPECT_EQ(SSL_CTX_load_verify_locations(m_ctx, settings.caFile.c_str(), nullptr), 1);
            SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        }
        if (!settings.certFile.empty()) {
            EXPECT_EQ(SSL_CTX_use_certificate_file(m_ctx, settings.certFile.c_str(), SSL_FILETYPE_PEM), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(m_ctx, settings.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
        }
    }

    // Both SSL_free and SSL_CTX_free do nothing on null, so a client that never connected is
    // cleaned up too. The descriptor is closed only if closeWithNotice has not already closed it.
    ~PlainClient()
    {
        SSL_free(m_ssl);
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        SSL_CTX_free(m_ctx);
    }

    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // Blocking connect to loopback; the receive buffer is set before connecting so that it applies
    // to the connection. On failure the socket is closed, and connect's errno is restored after
    // close so callers can read it, as RefusedPort does.
    static int connectTcp(std::uint16_t port, int receiveBuffer = 0)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }

    // The TCP connect stays blocking. The socket is switched to non-blocking only for TLS, so the
    // handshake is paced by poll within the bound. The result is Failed if TCP fails, or TimedOut
    // if no handshake completes in time.
    Outcome connect(std::uint16_t port, std::chrono::milliseconds bound, int receiveBuffer = 0)
    {
        m_fd = connectTcp(port, receiveBuffer);
        if (m_fd < 0) {
            return Outcome::Failed;
        }
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        return drive(bound, [this] { return SSL_connect(m_ssl); });
    }

    // Each wait for the socket to take more is bounded by `bound`.
    bool writeAll(const Bytes& bytes, std::chrono::milliseconds bound = 5000ms)
    {
        // The offset advances by the byte count each successful call reports. The bound applies to
        // each call, not to the whole transfer.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const Outcome o = drive(bound, [&] {
                return SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            });
            if (o != Outcome::Done) {
                return false;
            }
            done += static_cast<std::size_t>(m_lastResult);
        }
        return true;
    }

    // Reads until `count` bytes arrived, the connection ended or the bound passed.
    Bytes read(std::size_t count, std::chrono::milliseconds bound)
    {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (out.size() < count) {
            std::uint8_t buf[4096];
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The spent-time check comes first, so drive is never given a bound of zero or less.
            if (left.count() <= 0 || drive(left, [&] { return SSL_read(m_ssl, buf, sizeof buf); }) != Outcome::Done) {
                break;
            }
            out.insert(out.end(), buf, buf + m_lastResult);
        }
        return out;
    }

    // The library's error code of the last call that did not succeed.
    int lastError() const { return m_lastError; }
    const std::string& errorText() const { return m_errorText; }
    // Both this and verifyResult need the SSL object that connect creates.
    std::string version() const { return SSL_get_version(m_ssl); }
    long verifyResult() const { return SSL_get_verify_result(m_ssl); }

    // Sends the close notice once and closes the socket without waiting for the peer's answer.
    // Setting the descriptor to -1 keeps the destructor from closing it again.
    void closeWithNotice()
    {
        SSL_shutdown(m_ssl);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    // Repeats the call until it returns a positive count, leaving that value in m_lastResult. A
    // want-read result polls for input and a want-write result polls for output. Any other error
    // drains the library's error queue into m_errorText and gives Failed. A poll that ends with
    // nothing ready gives TimedOut. For example, a handshake bounded to 300 ms against a server
    // that never answers keeps wanting to read, poll waits the 300 ms, and the result is TimedOut.
    template <typename Call>
    Outcome drive(std::chrono::milliseconds bound, Call call)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // Clearing the queue first lets SSL_get_error judge only this call's result.
            ERR_clear_error();
            m_lastResult = call();
            // Zero counts as an error here too: after a close notice, SSL_get_error turns it into
            // SSL_ERROR_ZERO_RETURN.
            if (m_lastResult > 0) {
                return Outcome::Done;
            }
            m_lastError = SSL_get_error(m_ssl, m_lastResult);
            if (m_lastError != SSL_ERROR_WANT_READ && m_lastError != SSL_ERROR_WANT_WRITE) {
                char buf[256];
                while (const unsigned long e = ERR_get_error()) {
                    ERR_error_string_n(e, buf, sizeof buf);
                    m_errorText += buf;
                    m_errorText += '\n';
                }
                return Outcome::Failed;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, static_cast<short>(m_lastError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                return Outcome::TimedOut;
            }
        }
    }

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    int m_lastResult = 0;
    // Updated only by calls that did not succeed, so it still holds the last failure after later
    // successes.
    int m_lastError = SSL_ERROR_NONE;
    // Added to on every failure and never cleared.
    std::string m_errorText;
};

// Uses the whole std::string, so any NUL bytes built into it with an explicit length are kept.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

class TlsRig : public ::testing::Test {
protected:
    // One PKI for the whole suite. Each test keeps its files apart by using a different name for
    // its layout.
    static void SetUpTestSuite() { s_pki = new rigs::TestPki; }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }

    // The layout's CA chain lets the client verify the server, and the client certificate and key
    // let it present itself.
    static PlainClient::Settings stationSettings(const rigs::PkiLayout& layout)
    {
        return {layout.caChainPath(), layout.clientCertPath(), layout.clientKeyPath()};
    }

    // Only the mode changes; every other option keeps its default.
    static rigs::TlsServer::Options inMode(rigs::TlsServer::Mode mode)
    {
        rigs::TlsServer::Options options;
        options.mode = mode;
        return options;
    }

    static rigs::TestPki* s_pki;
};

rigs::TestPki* TlsRig::s_pki = nullptr;

TEST_F(TlsRig, LayoutResolvesTheStationPathsFromTheWorkingDirectory)
{
    const std::string before = std::filesystem::current_path().string();
    std::string base;
    {
        rigs::PkiLayout layout(*s_pki, "VSK0001234", true);
        base = layout.base();
        // While the layout lives, the working directory is its work directory; the last two checks
        // show it is restored and the base removed afterwards.
        EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), layout.workDir()));

        auto slurp = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            return ss.str();
        };
        EXPECT_EQ(slurp(rigs::PkiLayout::caChainRelative()), s_pki->caChainPem());
        const std::string cert = slurp(rigs::PkiLayout::clientCertRelative("VSK0001234"));
        const std::string key = slurp(rigs::PkiLayout::clientKeyRelative("VSK0001234"));
        EXPECT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
        EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);

        // The files must load together as the station loads them.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // The relative paths resolve against the working directory the layout switched to.
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, rigs::PkiLayout::clientCertRelative("VSK0001234").c_str(),
                                               SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, rigs::PkiLayout::clientKeyRelative("VSK0001234").c_str(),
                                              SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
        SSL_CTX_free(ctx);

        struct stat st {};
        ASSERT_EQ(::stat(layout.clientKeyPath().c_str(), &st), 0);
        // 077 masks the group and other permission bits, and the key must have none of them set.
        EXPECT_EQ(st.st_mode & 077, 0u) << "private key readable by others";
    }
    EXPECT_EQ(std::filesystem::current_path().string(), before);
    EXPECT_FALSE(std::filesystem::exists(base));
}

struct HandshakeCase {
    const char* name;
    bool tls12Only;
    const char* version;
};

class TlsRigHandshake : public TlsRig, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TlsRigHandshake, StationSettingsCompleteTheHandshakeAndCarryRecordsBothWays)
{
    rigs::PkiLayout layout(*s_pki, "VSK0000042", true);
    rigs::TlsServer::Options options;
    options.requireClientCert = true;
    options.echo = false;
    // With tls12Only the server caps the protocol, so that case expects "TLSv1.2".
    options.tls12Only = GetParam().tls12Only;
    rigs::TlsServer server(*s_pki, options);

    // Relative paths, from the working directory, as the station names them.
    PlainClient client({rigs::PkiLayout::caChainRelative(), rigs::PkiLayout::clientCertRelative("VSK0000042"),
                        rigs::PkiLayout::clientKeyRelative("VSK0000042")});
    ASSERT_EQ(client.connect(server.port(), 5000ms), PlainClient::Outcome::Done) << client.errorText();
    EXPECT_EQ(client.version(), GetParam().version);
    ASSERT_TRUE(server.waitForHandshakes(1, 5000ms)) << server.lastHandshakeError();
    EXPECT_EQ(server.clientCommonName(), "VSK0000042");

    // Zero and 0xFF bytes make sure records are carried byte for byte, not as C strings.
    const Bytes hello = {0x00, 0x01, 0xFF, 'h', 'i', 0x00};
    ASSERT_TRUE(client.writeAll(hello));
    EXPECT_EQ(server.waitForBytes(hello.size(), 5000ms), hello);

    server.send("answer");
    server.send(Bytes{0x00, 0x7F});
    // The two sends arrive as one stream: six bytes of "answer" plus two more make 8, and the
    // explicit length keeps the NUL.
    EXPECT_EQ(client.read(8, 5000ms), bytesOf(std::string("answer\0\x7F", 8)));
    EXPECT_EQ(server.handshakeFailures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsRigHandshake,
                         ::testing::Values(HandshakeCase{"Tls13", false, "TLSv1.3"},
                                           HandshakeCase{"Tls12", true, "TLSv1.2"}),
                         [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST_F(TlsRig, EchoReturnsALargeTransferIntact)
{
    rigs::PkiLayout layout(*s_pki, "VSK0000043");
    // Default options, under which the server echoes what it receives, as this test expects.
    rigs::TlsServer server(*s_pki, {});
    PlainClient client(stationSettings(layout));
    // More than the socket buffers usually take, written whole before
    // anything is read back: the server has to hold its echo back and resume.
    ASSERT_EQ(client.connect(server.port(), 5000ms), PlainClient::Outcome::Done) << client.errorText();
    // 16 * 1024 * 1024 = 16777216 bytes. The formula varies the bytes; for i = 513, 513 * 31 + 1 =
    // 15904, which is 32 after truncation to eight bits.
    Bytes payload(16 * 1024 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    }
    // Sixteen megabytes through two TLS ends take a while on a machine busy
    // with other tests: the bounds only end a transfer that stalled.
    ASSERT_TRUE(client.writeAll(payload, 60000ms));
    EXPECT_EQ(client.read(payload.size(), 60000ms), payload);
    EXPECT_EQ(server.waitForBytes(payload.size(), 60000ms).size(), payload.size());
}

TEST_F(TlsRig, ServerFromTheOtherCaIsRefusedOnlyByAVerifyingClient)
{
    rigs::PkiLayout layout(*s_pki, "VSK0000044");
    rigs::TlsServer server(*s_pki, inMode(rigs::TlsServer::Mode::WrongCertificate));

    PlainClient verifying(stationSettings(layout));
    // The server's certificate comes from the other CA, so the client cannot find its issuer, and
    // the server counts one failure and no handshake.
    EXPECT_EQ(verifying.connect(server.port(), 5000ms), PlainClient::Outcome::Failed);
    EXPECT_EQ(verifying.verifyResult(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_TRUE(server.waitForHandshakeFailures(1, 5000ms));
    EXPECT_EQ(server.handshakes(), 0);

    // The certificate itself is sound: without verification the same server
    // completes the handshake and answers.
    PlainClient trusting({"", layout.clientCertPath(), layout.clientKeyPath()});
    ASSERT_EQ(trusting.connect(server.port(), 5000ms), PlainClient::Outcome::Done) << trusting.errorText();
    ASSERT_TRUE(trusting.writeAll(bytesOf("ping")));
    EXPECT_EQ(trusting.read(4, 5000ms), bytesOf("ping"));
    EXPECT_EQ(server.handshakes(), 1);
}

TEST_F(TlsRig, RequiredClientCertificateMustChainToTheCa)
{
    struct Case {
        const char* what;
        bool withCert;
        bool foreign;
    };
    for (const Case& c : {Case{"no certificate", false, false}, Case{"certificate of the other CA", true, true}}) {
        SCOPED_TRACE(c.what);
        rigs::PkiLayout layout(*s_pki, "VSK0000045");
        if (c.foreign) {
            // Replaces the layout's client files with a certificate issued by the other CA.
            layout.writeClient(s_pki->foreignClient("VSK0000045"));
        }
        rigs::TlsServer::Options options;
        options.requireClientCert = true;
        rigs::TlsServer server(*s_pki, options);

        PlainClient client({layout.caChainPath(), c.withCert ? layout.clientCertPath() : "",
                            c.withCert ? layout.clientKeyPath() : ""});
        // With TLS 1.3 the client may finish its side before the server has
        // judged its certificate; the refusal then arrives on the first read.
        if (client.connect(server.port(), 5000ms) == PlainClient::Outcome::Done) {
            client.writeAll(bytesOf("x"));
            EXPECT_TRUE(client.read(1, 5000ms).empty());
            EXPECT_NE(client.lastError(), SSL_ERROR_WANT_READ);
        }
        EXPECT_TRUE(server.waitForHandshakeFailures(1, 5000ms));
        EXPECT_EQ(server.handshakes(), 0);
        EXPECT_FALSE(server.lastHandshakeError().empty());
        // No application data got through on the refused connection.
        EXPECT_TRUE(server.received().empty());
    }
}

TEST_F(TlsRig, SilentServerAcceptsButNeverAnswersTheHandshake)
{
    rigs::PkiLayout layout(*s_pki, "VSK0000046");
    rigs::TlsServer server(*s_pki, inMode(rigs::TlsServer::Mode::Silent));

    PlainClient client(stationSettings(layout));
    // The short bound suffices: the silent server accepts the TCP connection but never replies, so
    // the handshake can only time out.
    EXPECT_EQ(client.connect(server.port(), 300ms), PlainClient::Outcome::TimedOut);
    EXPECT_TRUE(server.waitForConnections(1, 5000ms));
    // A handshake that never progressed counts as neither a success nor a failure.
    EXPECT_EQ(server.handshakes() + server.handshakeFailures(), 0);
}

TEST_F(TlsRig, ServerSideCloseReachesTheClient)
{
    struct Case {
        const char* what;
        rigs::TlsServer::Mode mode;
        bool notify;
        int clientSees;
    };
    // A close notice appears to the client as SSL_ERROR_ZERO_RETURN. Only the Normal mode cases
    // send data and close on request; the first case's server closes by itself.
    for (const Case& c : {
             Case{"close right after the handshake", rigs::TlsServer::Mode::CloseAfterHandshake, true,
                  SSL_ERROR_ZERO_RETURN},
             Case{"close notice on request", rigs::TlsServer::Mode::Normal, true, SSL_ERROR_ZERO_RETURN},
             // The library reports a stream cut without notice as a protocol error.
             Case{"bare end of stream on request", rigs::TlsServer::Mode::Normal, false, SSL_ERROR_SSL},
         }) {
        SCOPED_TRACE(c.what);
        rigs::PkiLayout layout(*s_pki, "VSK0000047");
        rigs::TlsServer server(*s_pki, inMode(c.mode));

        PlainClient client(stationSettings(layout));
        ASSERT_EQ(client.connect(server.port(), 5000ms), PlainClient::Outcome::Done) << client.errorText();
        ASSERT_TRUE(server.waitForHandshakes(1, 5000ms));
        if (c.mode == rigs::TlsServer::Mode::Normal) {
            server.send("last words");
            server.closeConnection(c.notify);
            EXPECT_EQ(client.read(10, 5000ms), bytesOf("last words"));
        }
        // After the close, a further read gets nothing, and lastError keeps the code from that
        // final call.
        EXPECT_TRUE(client.read(1, 5000ms).empty());
        EXPECT_EQ(client.lastError(), c.clientSees) << client.errorText();
    }
}

TEST_F(TlsRig, ServerNoticesThePeerClosingAndServesTheNextConnection)
{
    rigs::PkiLayout layout(*s_pki, "VSK0000048");
    rigs::TlsServer server(*s_pki, {});
    {
        PlainClient first(stationSettings(layout));
        ASSERT_EQ(first.connect(server.port(), 5000ms), PlainClient::Outcome::Done) << first.errorText();
        ASSERT_TRUE(first.writeAll(bytesOf("first")));
        EXPECT_EQ(server.waitForBytes(5, 5000ms), bytesOf("first"));
        EXPECT_FALSE(server.peerClosed());
        first.closeWithNotice();
        EXPECT_TRUE(server.waitForPeerClosed(5000ms));
        // Sending after the end is dropped, not queued for the next peer.
        server.send("stale");
    }

    PlainClient second(stationSettings(layout));
    ASSERT_EQ(second.connect(server.port(), 5000ms), PlainClient::Outcome::Done) << second.errorText();
    // The handshake count includes the first connection, hence 2.
    ASSERT_TRUE(server.waitForHandshakes(2, 5000ms));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_FALSE(server.peerClosed());
    // Nothing from the first peer, nor the stale send, shows up for the second connection.
    EXPECT_TRUE(server.received().empty());
    ASSERT_TRUE(second.writeAll(bytesOf("second")));
    EXPECT_EQ(second.read(6, 5000ms), bytesOf("second"));
}

TEST_F(TlsRig, StopClosesEveryConnection)
{
    rigs::PkiLayout layout(*s_pki, "VSK0000049");
    // Plain TCP without any TLS, in both a mode that answers and one that does not.
    for (const auto mode : {rigs::TlsServer::Mode::Normal, rigs::TlsServer::Mode::Silent}) {
        rigs::TlsServer server(*s_pki, inMode(mode));
        const int fd = PlainClient::connectTcp(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(server.waitForConnections(1, 5000ms));
        server.stop();

        pollfd p{fd, POLLIN, 0};
        // Closing the connection makes the socket readable, so poll reports it; the read then gets
        // end of stream (0) or an error (-1).
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char byte = 0;
        EXPECT_LE(::read(fd, &byte, 1), 0) << "the stopped server still holds the connection";
        ::close(fd);
        server.stop(); // a second stop, and the destructor's, are harmless
    }
}

TEST(RefusedPort, RefusesConnectionsOnLoopback)
{
    // The rig supplies a nonzero loopback port on which connections are refused.
    rigs::RefusedPort refused;
    EXPECT_NE(refused.port(), 0);
    const int fd = PlainClient::connectTcp(refused.port());
    // Taken straight away, because connectTcp restored connect's errno before returning.
    const int err = errno;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, ECONNREFUSED);
}

} // namespace
