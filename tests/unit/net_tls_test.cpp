/*
 * Exercises the OpenSSL-backed client and server sockets against a test PKI, a scripted TLS
 * server, a manual clock and captured standard output. Each test lays out certificate files for
 * one serial number and drives the socket the way the cloud link does: open, non-blocking connect,
 * then the post-connect handshake. It then checks the returned status and the exact lines the code
 * prints. Failures covered include bad files, FIFOs, unusable serial numbers, refused ports,
 * silent peers, closed sessions and oversized buffers. The server fixture repeats the handshake
 * with the station's own SSLServerSocket, running its accept handshake on a second thread.
 */
#include "stl/network_openssl.h"

#include "log/log.h"

#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/net_test.h"
#include "rigs/stdout_capture.h"
#include "rigs/test_pki.h"
#include "rigs/tls_server.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rigs::eventually;
using rigs::releaseByClock;
using network::ComTypeE;
using network::IOStatusE;
using network::IPProtoE;
using network::IPv4;
using network::IPVerE;
using network::NetworkAddress;
using network::SSLClientSocket;
using Bytes = std::vector<unsigned char>;
using Mode = rigs::TlsServer::Mode;

// Every connection goes to this loopback address, so no test leaves the local host.
const network::IPv4 LOOPBACK = rigs::loopbackIPv4();

// Copies the characters byte for byte, with no terminator, so the result compares directly with
// received buffers.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}



// What the code under test prints, collected call by call: standard output
// is captured only inside run(), so that the test framework's own messages
// (printed when a check fails) stay visible.
class Console {
public:
    // Runs action with standard output captured, appends what it printed, and passes its result
    // back. The non-void branch default-constructs the result first, so the return type must be
    // default-constructible.
    template <class F>
    auto run(F&& action) -> decltype(action())
    {
        if constexpr (std::is_void_v<decltype(action())>) {
            m_text += rigs::captureStdout([&] { action(); });
        } else {
            decltype(action()) result{};
            m_text += rigs::captureStdout([&] { result = action(); });
            return result;
        }
    }
    // Everything collected so far, kept for use as a failure message.
    const std::string& text() const { return m_text; }
    // Hands over the collected text and leaves the console empty, so the next check sees only
    // output from later calls.
    std::string take()
    {
        std::string text;
        text.swap(m_text);
        return text;
    }

private:
    std::string m_text;
};

// Creates any missing parent directories, then replaces the file's content in binary mode so line
// endings stay as given.
void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The same key, PEM-encrypted with the pass phrase.
std::string encryptedKey(const std::string& keyPem, const std::string& passPhrase)
{
    // The source key must be an unencrypted PEM; PEM_read_bio_PrivateKey gets no pass phrase, and
    // a null result fails the check below.
    BIO* in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    EXPECT_NE(key, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    // With no callback, OpenSSL takes the last argument as a NUL-terminated pass phrase; the key
    // is written as PKCS#8 under AES-256-CBC.
    EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                            const_cast<char*>(passPhrase.c_str())),
              1);
    EVP_PKEY_free(key);
    char* data = nullptr;
    // The data pointer points into the BIO's own memory, so the text is copied into pem before the
    // BIO is freed.
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return pem;
}

// One TestPki serves every test of the suite. It is created before the suite's first test and
// deleted after its last, and tests reach it through s_pki.
class NetTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new rigs::TestPki; }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }

    // Server options for the scripted TLS server; client certificates are optional and both
    // protocol versions are allowed unless asked otherwise.
    static rigs::TlsServer::Options options(Mode mode, bool requireClientCert = false, bool tls12Only = false)
    {
        rigs::TlsServer::Options o;
        o.mode = mode;
        o.requireClientCert = requireClientCert;
        o.tls12Only = tls12Only;
        return o;
    }

    // The cloud link's sequence up to the TCP connection.
    static IOStatusE openAndConnect(SSLClientSocket& socket, const std::string& serial, unsigned short port)
    {
        // The serial must be set before open, because open picks the client certificate and key
        // files by it.
        socket.setInfo(serial);
        IOStatusE status = socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP);
        if (status != network::IOStatusE_OK) {
            return status;
        }
        // Non-blocking before connect, as the link uses it. The handshake after it must cope with
        // reads that would block.
        status = socket.blocking(false);
        if (status != network::IOStatusE_OK) {
            return status;
        }
        return socket.connect(LOOPBACK, port);
    }

    // ... and the handshake.
    static IOStatusE establish(SSLClientSocket& socket, const std::string& serial, unsigned short port)
    {
        const IOStatusE status = openAndConnect(socket, serial, port);
        // The handshake runs only after a successful connect; otherwise the connect failure is
        // passed on as it came.
        return status == network::IOStatusE_OK ? socket.postConnectAction() : status;
    }

    // Receives until a receive fails, bounded in real time; gives the failure.
    static IOStatusE receiveUntilFailure(network::ClientSocketBase& socket, Bytes& out)
    {
        // Starts as "would block", so a bound that runs out before any real failure shows up as
        // OpOWouldBlock or OK rather than an invented error.
        IOStatusE status = network::IOStatusE_OpWouldBlock;
        eventually([&] {
            unsigned char buffer[256];
            stl::SizeT received = 0;
            status = socket.receive(buffer, sizeof buffer, received);
            // Bytes from the failing call are kept as well; a call that fails receives nothing, so
            // none are lost either way.
            out.insert(out.end(), buffer, buffer + received);
            // OK and "would block" both mean "try again"; any other status ends the loop and is
            // returned.
            return status != network::IOStatusE_OpWouldBlock && status != network::IOStatusE_OK;
        });
        return status;
    }

    static rigs::TestPki* s_pki;
};

rigs::TestPki* NetTls::s_pki = nullptr;

// One protocol setting for the parameterised handshake test; name becomes the test's suffix and
// tls12Only restricts the server.
struct VersionCase {
    const char* name;
    bool tls12Only;
    const char* version;
};

class NetTlsVersions : public NetTls, public ::testing::WithParamInterface<VersionCase> {};

// Checks each step's printed lines in order: open reports the library version and readiness,
// connect the session settings, and the handshake the client's view. It also checks that the
// server saw the serial as the client certificate's common name.
TEST_P(NetTlsVersions, HandshakeWithTheStationFilesThenRecordsBothWays)
{
    const std::string serial = "VSK0001001";
    rigs::PkiLayout layout(*s_pki, serial, true);
    rigs::TlsServer server(*s_pki, options(Mode::Normal, true, GetParam().tls12Only));
    SSLClientSocket socket;
    Console console;

    socket.setInfo(serial);
    ASSERT_EQ(console.run([&] { return socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP); }),
              network::IOStatusE_OK)
        << console.text();
    std::string out = console.take();
    // Only a 3.x library version line at the very start of the output passes.
    EXPECT_TRUE(std::regex_search(out, std::regex("^\\[OPENSSL\\]: 3\\.[0-9]+\\.[0-9]+"))) << out;
    EXPECT_TRUE(contains(out, "SSL socket ready!")) << out;

    ASSERT_EQ(socket.blocking(false), network::IOStatusE_OK);
    ASSERT_EQ(console.run([&] { return socket.connect(NetworkAddress(LOOPBACK, server.port())); }),
              network::IOStatusE_OK)
        << console.text();
    out = console.take();
    EXPECT_TRUE(contains(out, "\r\n[SSL Version]: TLS")) << out;
    EXPECT_TRUE(contains(out, "\r\nCipherList: TLS_AES_256_GCM_SHA384\r\n")) << out;

    ASSERT_EQ(console.run([&] { return socket.postConnectAction(); }), network::IOStatusE_OK) << console.text();
    out = console.take();
    // rfind with position 0 is a starts-with test: the handshake's output must open with this
    // line.
    EXPECT_EQ(out.rfind("[Client] SSL Version: ", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "\r\n[Client] CipherList: TLS_AES_256_GCM_SHA384\r\n")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\r\n\\[Client\\] SSL Client Version-?[0-9]+\r\n"))) << out;
    EXPECT_FALSE(contains(out, "SSLError")) << out;
    ASSERT_TRUE(server.waitForHandshakes(1, 5000ms)) << server.lastHandshakeError();
    EXPECT_EQ(server.clientCommonName(), serial);

    // Nothing to read yet: silently "would block".
    unsigned char buffer[64];
    // Preset to a nonzero value so the check below proves that receive clears the count when it
    // would block.
    stl::SizeT received = 9;
    EXPECT_EQ(console.run([&] { return socket.receive(buffer, sizeof buffer, received); }),
              network::IOStatusE_OpWouldBlock);
    EXPECT_EQ(received, 0u);
    // readReady does not fail on an idle session.
    EXPECT_EQ(socket.readReady(), network::IOStatusE_OK);

    // Includes zero and 0xFF bytes so that binary data must pass unchanged in both directions.
    const Bytes hello = {0x00, 0x01, 0xFF, 'h', 'i', 0x00};
    stl::SizeT sent = 0;
    ASSERT_EQ(console.run([&] { return socket.send(hello.data(), hello.size(), sent); }), network::IOStatusE_OK);
    EXPECT_EQ(sent, hello.size());
    // The server gets the exact bytes first; the echo read next then comes back from it.
    EXPECT_EQ(server.waitForBytes(hello.size(), 5000ms), std::vector<std::uint8_t>(hello.begin(), hello.end()));
    Bytes echo(hello.size());
    ASSERT_EQ(console.run([&] { return socket.receiveAll(echo.data(), echo.size(), received); }),
              network::IOStatusE_OK);
    EXPECT_EQ(echo, hello);
    // Sending, receiving and echoing print nothing at all.
    EXPECT_EQ(console.take(), "");
}

// Runs the handshake test once without and once with the TLS 1.2-only server; names give
// Versions/NetTlsVersions.Tls13 and .Tls12.
INSTANTIATE_TEST_SUITE_P(Versions, NetTlsVersions,
                         ::testing::Values(VersionCase{"Tls13", false, "TLSv1.3"},
                                           VersionCase{"Tls12", true, "TLSv1.2"}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

// Four mebibytes are far more than one TLS record or socket buffer, so sendAll and receiveAll must
// loop over partial writes and reads on the non-blocking socket.
TEST_F(NetTls, LargeTransferWaitsForTheSessionBothWays)
{
    rigs::PkiLayout layout(*s_pki, "VSK0001002", true);
    rigs::TlsServer server(*s_pki, options(Mode::Normal));
    SSLClientSocket socket;
    Console console;
    ASSERT_EQ(console.run([&] { return establish(socket, "VSK0001002", server.port()); }), network::IOStatusE_OK)
        << console.text();

    Bytes payload(4 * 1024 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Byte i is (i*31 + i/512) mod 256; for i = 1000 that is (31000 + 1) mod 256 = 25. The
        // pattern repeats only every 131072 bytes, so a chunk that is dropped, repeated or
        // reordered breaks the comparison.
        payload[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
    }
    stl::SizeT sent = 0;
    ASSERT_EQ(console.run([&] { return socket.sendAll(payload.data(), payload.size(), sent); }),
              network::IOStatusE_OK)
        << console.text();
    EXPECT_EQ(sent, payload.size());
    Bytes echo(payload.size());
    stl::SizeT received = 0;
    ASSERT_EQ(console.run([&] { return socket.receiveAll(echo.data(), echo.size(), received); }),
              network::IOStatusE_OK)
        << console.text();
    // Compared with EXPECT_TRUE so a mismatch does not print four mebibytes of bytes.
    EXPECT_TRUE(echo == payload);
}

TEST_F(NetTls, ServerCertificateFromAnotherCaFailsTheHandshake)
{
    rigs::PkiLayout layout(*s_pki, "VSK0001003", true);
    // This server presents a certificate the client's CA chain does not vouch for, so verification
    // fails on the client's side.
    rigs::TlsServer server(*s_pki, options(Mode::WrongCertificate));
    SSLClientSocket socket;
    Console console;
    ASSERT_EQ(console.run([&] { return openAndConnect(socket, "VSK0001003", server.port()); }),
              network::IOStatusE_OK)
        << console.text();
    // Only the handshake's own output is judged below.
    console.take();
    EXPECT_EQ(console.run([&] { return socket.postConnectAction(); }), network::IOStatusE_SSLError);
    // A log line written straight after the failure; the checks below prove the library note has
    // ended its last line first.
    console.run([] { LOG_AT(Error) << "The line after the note" << stl::endl; });
    const std::string out = console.take();
    EXPECT_TRUE(contains(out, "[SSLError:network_openssl.cpp:")) << out;
    EXPECT_TRUE(contains(out, "] 1: ")) << out;
    EXPECT_TRUE(contains(out, "certificate verify failed")) << out;
    // The library's note, its queue entries included, ends its lines as the
    // log does: split as the log is read, the next line stands alone.
    const std::vector<std::string> lines = rigs::plainLogLines(out);
    ASSERT_FALSE(lines.empty()) << out;
    // The last plain log line must be exactly the test's own Error line, with nothing from the
    // note glued to it.
    EXPECT_EQ(rigs::afterPrefix(lines.back(), "net_tls_test.cpp"), "[Error] The line after the note") << out;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    EXPECT_TRUE(server.waitForHandshakeFailures(1, 5000ms));
    // The server counts a failed handshake and no successful one.
    EXPECT_EQ(server.handshakes(), 0);
    // Nothing can be sent over the refused session.
    const unsigned char byte = 1;
    stl::SizeT sent = 0;
    // sent must stay zero: no byte goes out over a session whose handshake failed.
    EXPECT_NE(console.run([&] { return socket.send(&byte, 1, sent); }), network::IOStatusE_OK);
    EXPECT_EQ(sent, 0u);
}

TEST_F(NetTls, ClientCertificateThatTheServerRejectsEndsTheSession)
{
    rigs::PkiLayout layout(*s_pki, "VSK0001004", true);
    // Replaces the client files with a certificate the server will not accept, while the server
    // demands one.
    layout.writeClient(s_pki->foreignClient("VSK0001004"));
    rigs::TlsServer server(*s_pki, options(Mode::Normal, true));
    SSLClientSocket socket;
    Console console;
    // Under TLS 1.3 the client's side of the handshake may end before the
    // server has judged the certificate: the refusal comes with the first read.
    IOStatusE status = console.run([&] { return establish(socket, "VSK0001004", server.port()); });
    if (status == network::IOStatusE_OK) {
        Bytes ignored;
        status = console.run([&] { return receiveUntilFailure(socket, ignored); });
        EXPECT_TRUE(contains(console.text(), "SSL read operation failed ")) << console.text();
    }
    // Whichever side reports it, handshake or first read, the refusal surfaces as an SSL error.
    EXPECT_EQ(status, network::IOStatusE_SSLError);
    EXPECT_TRUE(server.waitForHandshakeFailures(1, 5000ms));
    EXPECT_EQ(server.handshakes(), 0);
}

// Each case damages one file of a good layout. open must then fail with an SSL error, name that
// file in its error line, skip the ready line, and keep the descriptor open for an explicit close.
TEST_F(NetTls, ContextSetUpFailuresNameTheirFileAndLeaveTheDescriptorOpen)
{
    struct Case {
        const char* what;
        std::function<void(rigs::PkiLayout&)> spoil;
        std::string line;
    };
    const std::string serial = "VSK0001005";
    const std::string certPath = rigs::PkiLayout::clientCertRelative(serial);
    const std::string keyPath = rigs::PkiLayout::clientKeyRelative(serial);
    // Relative paths in the messages are taken from the layout's helpers, so the expected text
    // follows the layout's naming.
    const Case cases[] = {
        {"missing client certificate", [](rigs::PkiLayout& l) { std::filesystem::remove(l.clientCertPath()); },
         "Could not add certificate file " + certPath},
        {"missing client key", [](rigs::PkiLayout& l) { std::filesystem::remove(l.clientKeyPath()); },
         "Could not use private kez given " + keyPath},
        // The library checks the pair while it loads the key.
        {"key of another certificate",
         [&](rigs::PkiLayout& l) {
             // The certificate stays valid but the key belongs to another certificate, so only the
             // pairing check can catch it.
             l.writeClient({s_pki->client(serial).cert, s_pki->foreignClient(serial).key});
         },
         "Could not use private kez given " + keyPath},
        // Without a pass phrase an encrypted key fails instead of the library
        // asking for one on a terminal.
        {"encrypted key",
         [&](rigs::PkiLayout& l) {
             const rigs::PemPair client = s_pki->client(serial);
             // The key itself is right, but it is encrypted and no pass phrase is given.
             l.writeClient({client.cert, encryptedKey(client.key, "secret")});
         },
         "Could not use private kez given " + keyPath},
        {"missing CA chain", [](rigs::PkiLayout& l) { std::filesystem::remove(l.caChainPath()); },
         "Could not add verify location"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh layout per case, so each case sees only its own damage.
        rigs::PkiLayout layout(*s_pki, serial, true);
        c.spoil(layout);
        SSLClientSocket socket;
        socket.setInfo(serial);
        Console console;
        EXPECT_EQ(console.run([&] { return socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP); }),
                  network::IOStatusE_SSLError);
        const std::string out = console.take();
        // The error must end its line exactly after the file name, with the log's own line ending.
        EXPECT_TRUE(contains(out, "Error\033[0m\033[37m] " + c.line + "\r\n")) << out;
        EXPECT_FALSE(contains(out, "SSL socket ready!")) << out;
        EXPECT_TRUE(socket.isOpen());
        // Closed inside the console so the close's output does not reach the real standard output.
        console.run([&] { socket.close(); });
    }
}

// Each of the three files in turn is replaced by a FIFO with no writer. Opening it for reading
// could block for ever, so the set-up must fail with an SSL error instead.
TEST_F(NetTls, AFifoInPlaceOfACertificateFileFailsTheSetUpWithoutWaiting)
{
    const std::string serial = "VSK0001006";
    const std::function<std::string(const rigs::PkiLayout&)> files[] = {
        [](const rigs::PkiLayout& l) { return l.caChainPath(); },
        [](const rigs::PkiLayout& l) { return l.clientCertPath(); },
        [](const rigs::PkiLayout& l) { return l.clientKeyPath(); },
    };
    for (const auto& file : files) {
        rigs::PkiLayout layout(*s_pki, serial, true);
        const std::string path = file(layout);
        SCOPED_TRACE(path);
        std::filesystem::remove(path);
        // The same path as the removed file, so the socket finds a FIFO exactly where it expects
        // the file.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // In a child that a hang cannot hold for ever: nobody ever writes to
        // the FIFO.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(10);
            // The child's standard output goes to /dev/null so its log lines do not mix with the
            // parent's.
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            SSLClientSocket socket;
            socket.setInfo(serial);
            // _exit leaves without running the test framework's exit handlers in the child. The
            // exit status carries the verdict: 0 means open returned an SSL error.
            _exit(socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP) == network::IOStatusE_SSLError ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by the alarm has not exited normally, so a hang fails here as well as a
        // wrong status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

TEST_F(NetTls, SerialNumberMustBeAPlainFileNamePart)
{
    // Holds a dash, an underscore and a dot, showing that these are allowed within a serial.
    const std::string serial = "VSK-01_a.b";
    rigs::PkiLayout layout(*s_pki, serial, true);
    Console console;
    {
        // Scoped so this socket is closed and gone before the refused serials are tried.
        SSLClientSocket socket;
        socket.setInfo(serial);
        EXPECT_EQ(console.run([&] { return socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP); }),
                  network::IOStatusE_OK);
        EXPECT_TRUE(contains(console.take(), "SSL socket ready!"));
        console.run([&] { socket.close(); });
    }
    // "../client/VSK-01_a.b" would lead to the same, existing files.
    const std::string refused[] = {
        "",      ".hidden", "../client/" + serial, "..", "VSK 1", "VSK/1", "VSK\\1", "VSK\n1", "VSK:1",
        std::string("VSK-01_a.b\0x", 12), "VSK\xc3\xa9",
    };
    // Each serial must be refused before any file is touched: no "Could not" line and no ready
    // line. The twelve-character entry is the valid serial followed by a NUL and "x", so a check
    // that stopped at the NUL would pass it.
    for (const std::string& bad : refused) {
        SCOPED_TRACE("serial \"" + bad + "\"");
        SSLClientSocket socket;
        socket.setInfo(bad);
        EXPECT_EQ(console.run([&] { return socket.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP); }),
                  network::IOStatusE_InvalidParam);
        console.run([&] { socket.close(); });
        const std::string out = console.take();
        EXPECT_TRUE(contains(out, "Error\033[0m\033[37m] Serial number not usable in certificate file names\r\n"))
            << out;
        EXPECT_FALSE(contains(out, "Could not")) << out;
        EXPECT_FALSE(contains(out, "SSL socket ready!")) << out;
    }
    // isSafeSerialNumber is also called directly, to confirm that letters, digits, dot, dash and
    // underscore pass.
    for (const char* good : {"A", "0", "abc.DEF", "x-y_z", "VSK0001234"}) {
        EXPECT_TRUE(network::isSafeSerialNumber(good)) << good;
    }
}

TEST_F(NetTls, SilentServerEndsTheHandshakeAtTheReadCountdown)
{
    // The serial of the FIFO test is reused; that test's layouts are gone by now.
    rigs::PkiLayout layout(*s_pki, "VSK0001006", true);
    rigs::TlsServer server(*s_pki, options(Mode::Silent));
    SSLClientSocket socket;
    Console console;
    ASSERT_EQ(console.run([&] { return openAndConnect(socket, "VSK0001006", server.port()); }),
              network::IOStatusE_OK)
        << console.text();
    // The server must hold the TCP connection before the handshake starts, so the handshake's wait
    // is on a server that never answers.
    ASSERT_TRUE(server.waitForConnections(1, 5000ms));

    // The countdown runs on this clock, so the test, not wall time, decides when the bound passes.
    rigs::ManualClock clock;
    // The line follows the start of the countdown.
    const auto probe = rigs::probeCountdown<IOStatusE>(clock, 10s, "[Client] SSL Client Version",
                                                       [&] { return socket.postConnectAction(); });
    ASSERT_TRUE(probe.started) << probe.output;
    // Stopping while the clock stands short of the 10 s bound would be a timeout taken from the
    // wrong clock or set too short.
    EXPECT_FALSE(probe.endedEarly) << "gave up before the countdown ran out";
    EXPECT_TRUE(probe.endedAtBound) << "still waiting after the countdown ran out";
    ASSERT_TRUE(probe.ended);
    // Running out of time is reported as a timeout, not as an SSL error.
    EXPECT_EQ(probe.result, network::IOStatusE_OpTimeout);
    EXPECT_TRUE(contains(probe.output,
                         "Error\033[0m\033[37m] Could not perform SSL connect, operation timed out\r\n"))
        << probe.output;
    // The server never completed a handshake.
    EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(NetTls, RefusedPortIsReportedAsSuch)
{
    rigs::PkiLayout layout(*s_pki, "VSK0001007", true);
    // A port on which connecting is refused; no TLS server listens there.
    rigs::RefusedPort refused;
    SSLClientSocket socket;
    Console console;
    EXPECT_EQ(console.run([&] { return openAndConnect(socket, "VSK0001007", refused.port()); }),
              network::IOStatusE_ConnectionRefused);
    const std::string out = console.text();
    // The network error line carries the system error number in brackets.
    EXPECT_TRUE(contains(out, "] NET Error: [111] ")) << out;
    EXPECT_TRUE(contains(out, "Could not connect to server ConnectionRefused\r\n")) << out;
    // No session line is printed when the TCP connection itself fails.
    EXPECT_FALSE(contains(out, "[SSL Version]")) << out;
}

// Both kinds of close end in a failed read with an SSL error. The expected library error code
// differs: the close notice gives the code listed for it, and a bare end of stream gives the
// other.
TEST_F(NetTls, ServerClosingTheConnectionIsAFailedRead)
{
    struct Case {
        const char* what;
        Mode mode;
        bool notify;
        int code;
    };
    const Case cases[] = {
        {"close notice right after the handshake", Mode::CloseAfterHandshake, true, 6},
        {"bare end of the stream", Mode::Normal, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::PkiLayout layout(*s_pki, "VSK0001008", true);
        // In CloseAfterHandshake mode the server closes by itself; in Normal mode the test closes
        // it below.
        rigs::TlsServer server(*s_pki, options(c.mode));
        SSLClientSocket socket;
        Console console;
        ASSERT_EQ(console.run([&] { return establish(socket, "VSK0001008", server.port()); }),
                  network::IOStatusE_OK)
            << console.text();
        ASSERT_TRUE(server.waitForHandshakes(1, 5000ms));
        if (c.mode == Mode::Normal) {
            // Data sent just before the close must still be delivered ahead of the failure.
            server.send("last words");
            server.closeConnection(c.notify);
        }
        // Drops the handshake's output so the checks below see only the read's lines.
        console.take();
        Bytes got;
        EXPECT_EQ(console.run([&] { return receiveUntilFailure(socket, got); }), network::IOStatusE_SSLError);
        if (c.mode == Mode::Normal) {
            EXPECT_EQ(got, bytesOf("last words"));
        }
        const std::string out = console.take();
        EXPECT_TRUE(contains(out, "[SSLError:network_openssl.cpp:")) << out;
        // The library error code is printed after the position in the error line and again in the
        // read failure line.
        EXPECT_TRUE(contains(out, "] " + std::to_string(c.code) + ": ")) << out;
        EXPECT_TRUE(contains(out, "SSL read operation failed 0 " + std::to_string(c.code) + "\r\n")) << out;
        // The library's note ends its line even with nothing in its queue:
        // the log line after it stands on a line of its own.
        const std::size_t failed = out.find("SSL read operation failed");
        // Start of the line that holds the read failure; with no earlier line break the text
        // starts at 0.
        const std::size_t lineStart = out.rfind('\n', failed);
        // The read failure line must begin with the log's own prefix, the 22 characters compared,
        // so the note before it has ended its line.
        EXPECT_EQ(out.compare(lineStart == std::string::npos ? 0 : lineStart + 1, 22, "[network_openssl.cpp #"), 0)
            << out;
        EXPECT_EQ(socket.getLastSSLError(), c.code);

        // Once the server has gone altogether, writing fails, and the
        // process lives on although nothing here ignores the broken-pipe signal.
        server.stop();
        // A few sends may still report OK after the server is gone; up to 100 tries of 512 bytes,
        // 1 ms apart, let the loss show.
        IOStatusE status = network::IOStatusE_OK;
        for (int i = 0; i < 100 && status == network::IOStatusE_OK; ++i) {
            const Bytes data(512, 0x42);
            stl::SizeT sent = 0;
            status = console.run([&] { return socket.send(data.data(), data.size(), sent); });
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(status, network::IOStatusE_SSLError);
    }
}

TEST_F(NetTls, MisuseAndLimitsAreAnsweredWithoutTouchingTheSession)
{
    rigs::PkiLayout layout(*s_pki, "VSK0001009", true);
    SSLClientSocket socket;
    Console console;
    unsigned char buffer[8] = {};
    stl::SizeT count = 5;
    // Connecting by host name text is not offered by this socket type.
    EXPECT_EQ(socket.connect("127.0.0.1", 443), network::IOStatusE_UnsupportedFunction);
    // Before open there is no SSL handle: each call is refused without touching a session and
    // clears the count.
    EXPECT_EQ(console.run([&] { return socket.send(buffer, 1, count); }), network::IOStatusE_SSLNotReady);
    EXPECT_EQ(console.run([&] { return socket.receive(buffer, 1, count); }), network::IOStatusE_SSLNotReady);
    EXPECT_EQ(console.run([&] { return socket.shutdown(network::SockDirE::Both); }), network::IOStatusE_SSLNotReady);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(contains(console.take(), "SSL handle not created"));
    // With no SSL call made yet, the last SSL error stays at -1.
    EXPECT_EQ(socket.getLastSSLError(), -1);

    rigs::TlsServer server(*s_pki, options(Mode::Normal));
    ASSERT_EQ(console.run([&] { return establish(socket, "VSK0001009", server.port()); }), network::IOStatusE_OK)
        << console.text();
    console.take();
    // 2147483648 is one more than the largest 32-bit int. Sizes that large are refused with
    // InvalidParam, and the error line states the size.
    EXPECT_EQ(console.run([&] { return socket.receive(buffer, 2147483648ull, count); }),
              network::IOStatusE_InvalidParam);
    EXPECT_EQ(console.run([&] { return socket.send(buffer, 2147483648ull, count); }),
              network::IOStatusE_InvalidParam);
    EXPECT_TRUE(contains(console.take(), "Invalid max size 2147483648\r\n"));

    // Neither an address without a version nor the IPv6 placeholder is
    // connected, not even to the server of the last connection.
    EXPECT_EQ(console.run([&] { return socket.connect(NetworkAddress()); }), network::IOStatusE_InvalidParam);
    // The server of the earlier connection must not see a second one from either of these calls.
    EXPECT_NE(console.run([&] { return socket.connect(network::IPv6(), server.port()); }), network::IOStatusE_OK);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(NetTls, TheSameSocketReconnectsWithAFreshContextAndSession)
{
    rigs::PkiLayout layout(*s_pki, "VSK0001010", true);
    rigs::TlsServer server(*s_pki, options(Mode::Normal));
    SSLClientSocket socket;
    Console console;
    // Three rounds on one socket object: each closes the previous session, then opens, connects
    // and handshakes again, and echoes a ping that carries the round number.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        console.run([&] {
            if (socket.isOpen()) {
                socket.close();
            }
        });
        ASSERT_EQ(console.run([&] { return establish(socket, "VSK0001010", server.port()); }),
                  network::IOStatusE_OK)
            << console.take();
        // The count of finished handshakes grows by one per round.
        ASSERT_TRUE(server.waitForHandshakes(round, 5000ms));
        const Bytes ping = bytesOf("ping " + std::to_string(round));
        stl::SizeT count = 0;
        ASSERT_EQ(socket.sendAll(ping.data(), ping.size(), count), network::IOStatusE_OK);
        Bytes echo(ping.size());
        ASSERT_EQ(socket.receiveAll(echo.data(), echo.size(), count), network::IOStatusE_OK);
        EXPECT_EQ(echo, ping);
    }
    // Three TCP connections and no failed handshake: every round made a new connection and no
    // session was reused.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.handshakeFailures(), 0);
}

// The server side, against the station's own client.
class NetTlsServer : public NetTls {
protected:
    // The station server reads its certificate and key from these fixed global paths, so each test
    // rewrites both before opening a server.
    void writeServerFiles(const std::string& keyPem)
    {
        writeFile(network::g_sslServerCertFile, s_pki->server().cert);
        writeFile(network::g_sslServerKeyFile, keyPem);
    }

    // Binds to port 0 so the system picks a free port, then reads the bound address back to learn
    // which port it chose.
    static IOStatusE listen(network::SSLServerSocket& server, unsigned short& port)
    {
        IOStatusE status = server.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP);
        if (status != network::IOStatusE_OK) {
            return status;
        }
        EXPECT_EQ(server.bind(NetworkAddress(LOOPBACK, 0)), network::IOStatusE_OK);
        // A backlog of 4 is enough for the single client of each test.
        EXPECT_EQ(server.listen(4), network::IOStatusE_OK);
        NetworkAddress bound;
        EXPECT_EQ(server.localAddress(bound), network::IOStatusE_OK);
        port = bound.getPort();
        return network::IOStatusE_OK;
    }
};

TEST_F(NetTlsServer, AcceptedConnectionBecomesATlsSession)
{
    struct Case {
        const char* what;
        bool encrypted;
        std::string passPhrase;
    };
    // Two cases: the server key as plain PEM, and the same key encrypted with the pass phrase the
    // server socket is given.
    for (const Case& c : {Case{"plain key", false, ""}, Case{"encrypted key", true, "correct horse"}}) {
        SCOPED_TRACE(c.what);
        rigs::PkiLayout layout(*s_pki, "VSK0001011", true);
        writeServerFiles(c.encrypted ? encryptedKey(s_pki->server().key, c.passPhrase) : s_pki->server().key);
        Console console;

        network::SSLServerSocket server;
        server.setKeyPassPhrase(c.passPhrase);
        unsigned short port = 0;
        ASSERT_EQ(console.run([&] { return listen(server, port); }), network::IOStatusE_OK) << console.text();

        SSLClientSocket client;
        ASSERT_EQ(console.run([&] { return openAndConnect(client, "VSK0001011", port); }), network::IOStatusE_OK)
            << console.text();
        network::Session session;
        // accept only takes the TCP connection; the TLS handshake follows in postAcceptAction.
        ASSERT_EQ(server.accept(session), network::IOStatusE_OK);
        IOStatusE clientResult = network::IOStatusE_Error;
        IOStatusE serverResult = network::IOStatusE_Error;
        console.run([&] {
            // Each side's handshake waits for the other's messages, so the server's runs on a
            // second thread while the client's runs here.
            auto accepted = std::async(std::launch::async, [&] { return server.postAcceptAction(session); });
            clientResult = client.postConnectAction();
            serverResult = accepted.get();
        });
        ASSERT_EQ(clientResult, network::IOStatusE_OK) << console.text();
        ASSERT_EQ(serverResult, network::IOStatusE_OK) << console.text();
        // The server side reports a finished handshake in its output.
        EXPECT_TRUE(contains(console.text(), "SSL handshake done")) << console.text();

        network::ClientSocketBase& serverEnd = session.socket();
        // After the handshake, the session's socket is an SSL socket rather than the plain
        // accepted one.
        ASSERT_NE(dynamic_cast<network::SSLClientSocketBase*>(&serverEnd), nullptr);
        // The accepted descriptor is blocking again after the handshake.
        EXPECT_TRUE(serverEnd.isBlocking());

        const Bytes question = bytesOf("question");
        const Bytes answer = bytesOf("answer!");
        stl::SizeT count = 0;
        // A question from the client and an answer from the server prove data flows both ways
        // through the accepted session.
        ASSERT_EQ(client.sendAll(question.data(), question.size(), count), network::IOStatusE_OK);
        Bytes got(question.size());
        ASSERT_EQ(serverEnd.receiveAll(got.data(), got.size(), count), network::IOStatusE_OK);
        EXPECT_EQ(got, question);
        ASSERT_EQ(serverEnd.sendAll(answer.data(), answer.size(), count), network::IOStatusE_OK);
        got.assign(answer.size(), 0);
        ASSERT_EQ(client.receiveAll(got.data(), got.size(), count), network::IOStatusE_OK);
        EXPECT_EQ(got, answer);
        console.run([&] {
            // Replacing the session with an empty one releases the accepted connection before
            // client and server close; this runs under the console so their output is captured.
            session = network::Session();
            client.close();
            server.close();
        });
    }
}

TEST_F(NetTlsServer, EncryptedKeyNeedsItsPassPhrase)
{
    // Both an empty and a wrong pass phrase must make open fail, without falling back to a prompt.
    for (const char* given : {"", "wrong"}) {
        SCOPED_TRACE(std::string("pass phrase \"") + given + "\"");
        rigs::PkiLayout layout(*s_pki, "VSK0001012", true);
        writeServerFiles(encryptedKey(s_pki->server().key, "right"));
        network::SSLServerSocket server;
        server.setKeyPassPhrase(given);
        Console console;
        EXPECT_EQ(console.run([&] { return server.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP); }),
                  network::IOStatusE_SSLError);
        console.run([&] { server.close(); });
        const std::string out = console.take();
        EXPECT_TRUE(contains(out, "[SSLCtxError:network_openssl.cpp:")) << out;
        EXPECT_TRUE(contains(out, std::string("Could not use private kez given ") + network::g_sslServerKeyFile))
            << out;
        // The context error code for the failed key is kept and can be read after the socket is
        // closed.
        EXPECT_EQ(server.getLastSSLCtxError(), 1);
        // However many entries the library's queue holds, each ends as the
        // log's lines do: the Error line after the note stands alone.
        const std::string failed = std::string("Could not use private kez given ") + network::g_sslServerKeyFile;
        const std::vector<std::string> lines = rigs::plainLogLines(out);
        // The line ending with the key failure must be the plain Error line, so nothing from the
        // library's note is glued to it.
        EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, failed), "network_openssl.cpp"), "[Error] " + failed)
            << out;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        }
    }
}

TEST_F(NetTlsServer, SilentClientEndsTheAcceptAtTheReadCountdown)
{
    rigs::PkiLayout layout(*s_pki, "VSK0001013", true);
    writeServerFiles(s_pki->server().key);
    Console console;
    network::SSLServerSocket server;
    unsigned short port = 0;
    ASSERT_EQ(console.run([&] { return listen(server, port); }), network::IOStatusE_OK) << console.text();

    // A plain TCP client that never speaks TLS, so the server's accept handshake waits for a first
    // message that never comes.
    network::ClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), network::IOStatusE_OK);
    ASSERT_EQ(console.run([&] { return client.connect(LOOPBACK, port); }), network::IOStatusE_OK);
    network::Session session;
    ASSERT_EQ(server.accept(session), network::IOStatusE_OK);

    rigs::ManualClock clock;
    std::future_status early = std::future_status::ready;
    bool released = false;
    IOStatusE result = network::IOStatusE_OK;
    console.run([&] {
        auto accepted = std::async(std::launch::async, [&] { return server.postAcceptAction(session); });
        // While the manual clock has not moved, the handshake must still be waiting after 100 ms
        // of real time.
        early = accepted.wait_for(100ms);
        // Moves the manual clock on until the handshake gives up. Only if it did is its result
        // fetched, so a hang cannot block the test on get.
        released = releaseByClock(clock, accepted);
        if (released) {
            result = accepted.get();
        }
    });
    EXPECT_EQ(early, std::future_status::timeout) << "gave up while time stood still";
    ASSERT_TRUE(released);
    // Running out of time is reported as a timeout.
    EXPECT_EQ(result, network::IOStatusE_OpTimeout);
    EXPECT_TRUE(contains(console.text(), "Could not perform SSL accept, operation timed out\r\n")) << console.text();
    // The session keeps its plain socket, blocking as it was.
    EXPECT_EQ(dynamic_cast<network::SSLClientSocketBase*>(&session.socket()), nullptr);
    // The failed handshake leaves the accepted socket blocking, as accept gave it.
    EXPECT_TRUE(session.socket().isBlocking());
    // The session is emptied before the sockets close, inside the console, as in the successful
    // case.
    console.run([&] {
        session = network::Session();
        client.close();
        server.close();
    });
}

} // namespace
