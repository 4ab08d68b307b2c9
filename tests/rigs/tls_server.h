#ifndef VESK_TEST_RIGS_TLS_SERVER_H
#define VESK_TEST_RIGS_TLS_SERVER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rigs {

class TestPki;

// A TLS server on 127.0.0.1 at an ephemeral port, standing in for the cloud
// server. It runs on its own thread and serves one connection at a time: a
// new connection replaces the current one, which the server then closes.
// Everything the test asks of it goes through the methods below, which are
// safe to call from any thread; the waiting methods block at most for the
// given time so that no test has to sleep.
class TlsServer {
public:
    enum class Mode {
        // Handshake with the certificate signed by the PKI's issuing CA, then
        // exchange records (echo, or what the test sends).
        Normal,
        // As Normal, but with the certificate from the PKI's unrelated CA: a
        // client that verifies against the CA chain must refuse it.
        WrongCertificate,
        // Accepts TCP connections and never reads or writes a byte on them.
        Silent,
        // Completes the handshake, then closes the connection at once with a
        // close notice.
        CloseAfterHandshake,
    };

    struct Options {
        Mode mode = Mode::Normal;
        // Ask for a client certificate and fail the handshake unless one
        // arrives that chains to the PKI's CA.
        bool requireClientCert = false;
        // Send every received byte straight back. Without it the server
        // only sends what the test hands to send().
        bool echo = true;
        // Refuse to speak anything newer than TLS 1.2.
        bool tls12Only = false;
    };

    TlsServer(const TestPki& pki, Options options);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t port() const { return m_port; }

    // Stops the thread and closes every socket; the destructor does it too.
    // Call it from the thread that owns the server.
    void stop();

    // Counters over the server's whole life.
    int connections() const;        // TCP connections accepted
    int handshakes() const;         // handshakes completed
    int handshakeFailures() const;  // handshakes the server or the peer aborted

    bool waitForConnections(int count, std::chrono::milliseconds timeout) const;
    bool waitForHandshakes(int count, std::chrono::milliseconds timeout) const;
    bool waitForHandshakeFailures(int count, std::chrono::milliseconds timeout) const;

    // Bytes received on the current connection (a new connection starts
    // empty). waitForBytes returns once at least `count` bytes arrived or the
    // time ran out, with what arrived.
    std::vector<std::uint8_t> received() const;
    std::vector<std::uint8_t> waitForBytes(std::size_t count, std::chrono::milliseconds timeout) const;

    // The same bytes with the number of the connection they came on (the
    // count of connections accepted when it was accepted), read together so
    // that a reader can tell a new connection from more bytes on the old one.
    struct Received {
        int connection = 0;
        std::vector<std::uint8_t> bytes;
    };
    Received waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops (false) or resumes reading the current connection's records: a
    // peer that stops reading, whose socket buffers then fill up. Applies to
    // the next connections too, once their handshake is done.
    void setReading(bool reading);

    // Whether the peer ended the current connection (a close notice, end of
    // stream or a reset), and a wait for it.
    bool peerClosed() const;
    bool waitForPeerClosed(std::chrono::milliseconds timeout) const;

    // The library's account of the last failed handshake, empty if none.
    std::string lastHandshakeError() const;
    // Common name of the certificate the client presented on the current
    // connection, empty when it sent none (the server asks for one only with
    // requireClientCert).
    std::string clientCommonName() const;

    // Queues bytes for the current connection, written as soon as the
    // handshake is done. Dropped when no connection is current.
    void send(const std::vector<std::uint8_t>& bytes);
    void send(const std::string& bytes);

    // Waits until everything sent on the current connection has been written
    // and the client end (a socket of this process) holds no unread byte: the
    // client has read it. True at once when no connection is current.
    bool waitForPeerRead(std::chrono::milliseconds timeout) const;

    // Ends the current connection from the server side, with a close notice
    // or (notify=false) with the bare end of the TCP stream.
    void closeConnection(bool notify = true);

private:
    struct Shared;
    struct Loop;

    template <typename Pred>
    bool waitFor(std::chrono::milliseconds timeout, Pred pred) const;

    std::unique_ptr<Shared> m_shared;
    std::unique_ptr<Loop> m_loop;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// A loopback port where a connection attempt is refused: the port is bound
// without listening for as long as this object lives, so no other program
// can take it in the meantime.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

} // namespace rigs

#endif
