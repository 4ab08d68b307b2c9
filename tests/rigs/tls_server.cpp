/*
 * Runs a TLS server on a loopback port for tests, in a thread of its own. Loop owns every socket
 * and the SSL objects and serves one connection at a time in a poll loop. The states run
 * handshake, open, draining, dropped. The test thread shares only Shared, under its mutex. It
 * queues requests there and wakes the loop through a self-pipe, and the loop writes counts, bytes
 * and state back and notifies the condition variable that the waitFor methods sleep on.
 * Construction opens the sockets before the thread starts. stop sets the flag, wakes the loop,
 * joins the thread and only then closes everything.
 */
#include "rigs/tls_server.h"

#include "rigs/loopback_socket.h"
#include "rigs/test_pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace rigs {

namespace {

// Throws with a prefix naming this rig.
void require(bool ok, const std::string& what)
{
    if (!ok) {
        throw std::runtime_error("TLS server rig: " + what);
    }
}

// Everything the library has queued on this thread, as one line.
std::string drainErrors()
{
    // Pops every queued error, so the queue is empty afterwards, and joins their texts with "; ".
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text;
}

std::vector<X509*> readCerts(const std::string& pem)
{
    // A read-only BIO over pem's own bytes. pem outlives it inside this function.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    require(bio != nullptr, "no memory for a PEM buffer");
    std::vector<X509*> certs;
    // Reads certificates one after another until none is left. The caller owns every X509*
    // returned and must free each one.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certs.push_back(cert);
    }
    ERR_clear_error(); // the end of the text reads as an error
    require(!certs.empty(), "no certificate in the PEM text");
    return certs;
}

// Returns a context the caller owns. guard frees it if anything below throws.
SSL_CTX* makeContext(const TestPki& pki, const TlsServer::Options& options)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    require(ctx != nullptr, "SSL_CTX_new failed");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> guard(ctx, &SSL_CTX_free);

    if (options.tls12Only) {
        require(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1, "cannot cap the version");
    }
    // SSL_write may return after part of a buffer, which writeRecords counts in conn.written.
    // Retries may pass a different pointer, because pending can be reallocated or erased between
    // calls.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // WrongCertificate mode presents the unrelated CA's server certificate, which a client
    // trusting our chain must refuse.
    const PemPair& identity = options.mode == TlsServer::Mode::WrongCertificate ? pki.foreignServer() : pki.server();
    std::vector<X509*> chain = readCerts(identity.cert);
    // chain[0] is the leaf and the rest go out as chain certificates. The context takes its own
    // references, so the loop below frees these copies in every case.
    bool ok = SSL_CTX_use_certificate(ctx, chain[0]) == 1;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        ok = ok && SSL_CTX_add1_chain_cert(ctx, chain[i]) == 1;
    }
    for (X509* cert : chain) {
        X509_free(cert);
    }
    require(ok, "server certificate rejected: " + drainErrors());

    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(identity.key.data(), static_cast<int>(identity.key.size())), &BIO_free);
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
    require(key != nullptr, "server key unreadable");
    // check_private_key confirms the key belongs to the certificate.
    ok = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    require(ok, "server key rejected: " + drainErrors());

    // Trusts the CA chain for verifying the client and names those CAs as acceptable issuers.
    // FAIL_IF_NO_PEER_CERT fails any handshake in which the client sends no certificate.
    if (options.requireClientCert) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (X509* cert : readCerts(pki.caChainPem())) {
            ok = X509_STORE_add_cert(store, cert) == 1 && SSL_CTX_add_client_CA(ctx, cert) == 1;
            X509_free(cert);
            require(ok, "CA chain rejected: " + drainErrors());
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Ownership passes to the caller here.
    return guard.release();
}

} // namespace

struct TlsServer::Shared {
    // The mutex guards every field. changed is notified when the server thread changes something a
    // wait may be watching.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    // Reported by the server thread.
    int connections = 0;
    // connections counts every accepted socket, silent ones included. handshakes counts completed
    // handshakes, failures counts failed ones.
    int handshakes = 0;
    int failures = 0;
    // True from accept until the connection is finished or dropped. send and closeConnection do
    // nothing while it is false.
    bool current = false;
    // The value of connections when the current connection was accepted: the third accepted
    // connection is 3.
    int currentConnection = 0;
    // Decrypted bytes of the latest connection only. Each accept clears them.
    std::vector<std::uint8_t> received;
    bool peerClosed = false;
    std::string lastError;
    std::string clientCn;
    // Everything the test asked to send on the current connection has been
    // handed to the socket; and the peer's port on that connection.
    bool written = true;
    std::uint16_t peerPort = 0;

    // Asked for by the test.
    bool stop = false;
    // Bytes the test queued. takeRequests moves them into conn.pending.
    std::vector<std::uint8_t> outbox;
    bool closeRequested = false;
    // Whether a requested close sends a TLS close notice first.
    bool closeNotify = true;
    // False makes the loop stop reading, so the client's writes pile up in the socket.
    bool reading = true;
};

struct TlsServer::Loop {
    // A connection moves from Handshake to Open to Draining and is then dropped. fd is -1 when
    // there is none.
    struct Conn {
        enum class State { Handshake, Open, Draining };
        int fd = -1;
        SSL* ssl = nullptr;
        State state = State::Handshake;
        // True when the last library call needs the socket writable before it can go on.
        bool wantWrite = false;
        // Bytes to write; the first `written` of them are gone already.
        std::vector<std::uint8_t> pending;
        std::size_t written = 0;
        bool flushed() const { return written == pending.size(); }
        // Set by a close request. Once pending is flushed, finish runs with notifyOnClose.
        bool closeWhenFlushed = false;
        bool notifyOnClose = true;
    };

    Loop(const TestPki& pki, const Options& opts, Shared& sh)
        : options(opts)
        , shared(sh)
    {
        // A throwing constructor gets no destructor call, so release closes whatever open managed
        // to create.
        try {
            open(pki);
        } catch (...) {
            release();
            throw;
        }
    }

    ~Loop() { release(); }

    void open(const TestPki& pki)
    {
        int pipeFds[2];
        // Both pipe ends are non-blocking. wake can never block, and run empties the pipe until it
        // would block.
        require(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0, "pipe2 failed");
        wakeRead = pipeFds[0];
        wakeWrite = pipeFds[1];

        ctx = makeContext(pki, options);

        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        require(listener >= 0, "socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets bind choose. getsockname reads the chosen port back.
        addr.sin_port = 0;
        require(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind failed");
        require(::listen(listener, 16) == 0, "listen failed");
        socklen_t len = sizeof addr;
        require(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname failed");
        port = ntohs(addr.sin_port);
    }

    // Idempotent, because each descriptor is reset to -1 and the context to null. stop and the
    // destructor both call it.
    void release()
    {
        dropConnection();
        for (int fd : silent) {
            ::close(fd);
        }
        silent.clear();
        for (int* fd : {&listener, &wakeRead, &wakeWrite}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }

    void wake() const
    {
        const char byte = 1;
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    }

    void run()
    {
        // The library writes with plain write(): a peer that has gone must
        // give this thread EPIPE, not end the test process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

        // The stop flag is checked once per turn. stop writes to the pipe after setting it, so a
        // blocked poll returns and sees it.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                if (shared.stop) {
                    return;
                }
            }
            // With no connection, fds[2] stays -1 and poll ignores it.
            pollfd fds[3] = {{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}, {-1, 0, 0}};
            if (conn.fd >= 0) {
                fds[2].fd = conn.fd;
                fds[2].events = interest();
            }
            // No time-out. Only the pipe, the listener or the connection wakes the loop.
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Nothing sensible is left to serve; the waits of the test
                // run out and report the failure.
                return;
            }
            if (fds[0].revents != 0) {
                char buf[64];
                // Several wake-ups collapse into one. Reading until empty lets the next poll block
                // again.
                while (::read(wakeRead, buf, sizeof buf) > 0) {
                }
            }
            if (fds[1].revents != 0) {
                acceptOne();
            }
            // Requests are taken before step, so bytes and close requests queued now are acted on
            // in this same turn. reportWritten then reflects what step managed to write.
            takeRequests();
            step();
            reportWritten();
        }
    }

    short interest() const
    {
        switch (conn.state) {
        case Conn::State::Handshake:
            return conn.wantWrite ? POLLOUT : POLLIN;
        case Conn::State::Open:
            // For example, with reading off and unwritten bytes pending, only POLLOUT is asked
            // for.
            return static_cast<short>((reading ? POLLIN : 0) | (conn.wantWrite || !conn.flushed() ? POLLOUT : 0));
        case Conn::State::Draining:
            break;
        }
        return POLLIN;
    }

    void reportWritten()
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // No connection counts as written. Waiters are notified only when the value changes.
        const bool written = conn.fd < 0 || conn.flushed();
        if (written != shared.written) {
            shared.written = written;
            shared.changed.notify_all();
        }
    }

    void acceptOne()
    {
        // One accept per turn. The listener is level-triggered, so any further pending connection
        // shows up at the next poll.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Silent mode keeps the socket open and never answers it, so the client's handshake
        // stalls. The connection is counted but never becomes current.
        if (options.mode == Mode::Silent) {
            silent.push_back(fd);
            std::lock_guard<std::mutex> lock(shared.mutex);
            ++shared.connections;
            shared.changed.notify_all();
            return;
        }
        // A new connection replaces the old one abruptly: it is closed without a close notice and
        // without draining.
        dropConnection();
        conn = Conn{};
        conn.fd = fd;
        conn.ssl = SSL_new(ctx);
        // If the SSL object cannot be set up, the socket is closed before it is counted.
        if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1) {
            dropConnection();
            return;
        }
        SSL_set_accept_state(conn.ssl);
        std::lock_guard<std::mutex> lock(shared.mutex);
        ++shared.connections;
        shared.currentConnection = shared.connections;
        shared.current = true;
        // Per-connection results and requests are reset, so nothing left over from an earlier
        // connection is read as this one's.
        shared.written = true;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        shared.peerPort = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 ? ntohs(peer.sin_port) : 0;
        shared.received.clear();
        shared.peerClosed = false;
        shared.clientCn.clear();
        shared.outbox.clear();
        shared.closeRequested = false;
        shared.changed.notify_all();
    }

    void takeRequests()
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        reading = shared.reading;
        // With no connection, or one already draining, queued bytes are thrown away.
        if (conn.fd < 0 || conn.state == Conn::State::Draining) {
            shared.outbox.clear();
            return;
        }
        conn.pending.insert(conn.pending.end(), shared.outbox.begin(), shared.outbox.end());
        shared.outbox.clear();
        shared.written = conn.flushed();
        // A close request is consumed once. Later sends still join pending until finish clears it.
        if (shared.closeRequested) {
            conn.closeWhenFlushed = true;
            conn.notifyOnClose = shared.closeNotify;
            shared.closeRequested = false;
        }
    }

    // Each stage rechecks the state, because the one before may have changed it. A handshake that
    // completes is read from in the same turn, and an error that finishes the connection starts
    // draining at once.
    void step()
    {
        if (conn.fd < 0) {
            return;
        }
        if (conn.state == Conn::State::Handshake) {
            handshake();
        }
        if (conn.state == Conn::State::Open && reading) {
            // Cleared before reading. readRecords and writeRecords set it again if the library
            // asks for writability.
            conn.wantWrite = false;
            readRecords();
        }
        if (conn.state == Conn::State::Open) {
            writeRecords();
        }
        if (conn.state == Conn::State::Open && conn.closeWhenFlushed && conn.flushed()) {
            finish(conn.notifyOnClose);
        }
        if (conn.state == Conn::State::Draining) {
            drain();
        }
    }

    void handshake()
    {
        ERR_clear_error();
        const int r = SSL_accept(conn.ssl);
        if (r == 1) {
            std::string cn;
            // get0 takes no reference, so nothing is freed here. A common name longer than 255
            // bytes is cut short.
            if (X509* peer = SSL_get0_peer_certificate(conn.ssl)) {
                char buf[256] = {};
                if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf) > 0) {
                    cn = buf;
                }
            }
            conn.state = Conn::State::Open;
            conn.wantWrite = false;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                ++shared.handshakes;
                shared.clientCn = cn;
                shared.changed.notify_all();
            }
            // CloseAfterHandshake counts the handshake, then closes at once with a close notice.
            if (options.mode == Mode::CloseAfterHandshake) {
                finish(true);
            }
            return;
        }
        const int err = SSL_get_error(conn.ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // The handshake resumes when poll reports the readiness the library asked for.
            conn.wantWrite = err == SSL_ERROR_WANT_WRITE;
            return;
        }
        std::string why = drainErrors();
        // A rejected client certificate adds its verification reason to the library's errors.
        const long verify = SSL_get_verify_result(conn.ssl);
        if (verify != X509_V_OK) {
            why += std::string(why.empty() ? "" : "; ") + X509_verify_cert_error_string(verify);
        }
        if (why.empty()) {
            why = err == SSL_ERROR_SYSCALL ? "connection ended during the handshake" : "handshake failed";
        }
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            ++shared.failures;
            shared.lastError = why;
            shared.changed.notify_all();
        }
        // The library has sent its alert already, if it had one to send.
        finish(false);
    }

    void readRecords()
    {
        // Reads until the library wants more input. Records it has already decrypted into its own
        // buffer would not wake poll again.
        for (;;) {
            std::uint8_t buf[4096];
            ERR_clear_error();
            const int r = SSL_read(conn.ssl, buf, sizeof buf);
            if (r > 0) {
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.received.insert(shared.received.end(), buf, buf + r);
                shared.changed.notify_all();
                // Echoed bytes join pending and are sent by writeRecords later in this same step.
                if (options.echo) {
                    conn.pending.insert(conn.pending.end(), buf, buf + r);
                }
                continue;
            }
            const int err = SSL_get_error(conn.ssl, r);
            if (err == SSL_ERROR_WANT_READ) {
                return;
            }
            // The library needs to write before it can read on, so poll waits for writability.
            if (err == SSL_ERROR_WANT_WRITE) {
                conn.wantWrite = true;
                return;
            }
            markPeerClosed();
            // Answer a close notice with ours; after anything else the
            // stream is beyond saving.
            finish(err == SSL_ERROR_ZERO_RETURN);
            return;
        }
    }

    void writeRecords()
    {
        while (!conn.flushed()) {
            ERR_clear_error();
            const int r = SSL_write(conn.ssl, conn.pending.data() + conn.written,
                                    static_cast<int>(conn.pending.size() - conn.written));
            // With partial writes enabled, r may cover only part of the remainder, and the loop
            // goes on from conn.written.
            if (r > 0) {
                conn.written += static_cast<std::size_t>(r);
                continue;
            }
            const int err = SSL_get_error(conn.ssl, r);
            // Any error other than wanting the socket readable or writable ends the connection
            // without a close notice.
            if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
                markPeerClosed();
                finish(false);
                return;
            }
            conn.wantWrite = err == SSL_ERROR_WANT_WRITE;
            break;
        }
        // Drop what is written now and then, not after every record: erasing
        // the front of a long backlog each time would copy it over and over.
        if (conn.flushed() || conn.written >= 1024 * 1024) {
            conn.pending.erase(conn.pending.begin(), conn.pending.begin() + static_cast<std::ptrdiff_t>(conn.written));
            conn.written = 0;
        }
    }

    // Ends the TLS side and half-closes the stream, then reads until the peer
    // closes too: closing with unread bytes in the socket would make the
    // system answer with a reset, which could overtake the close notice.
    void finish(bool notify)
    {
        // Only a notified close sends the close notice. The SSL object is freed either way, so
        // nothing TLS runs in Draining.
        if (notify) {
            ERR_clear_error();
            SSL_shutdown(conn.ssl);
        }
        ERR_clear_error();
        SSL_free(conn.ssl);
        conn.ssl = nullptr;
        conn.pending.clear();
        conn.written = 0;
        conn.wantWrite = false;
        ::shutdown(conn.fd, SHUT_WR);
        conn.state = Conn::State::Draining;
        std::lock_guard<std::mutex> lock(shared.mutex);
        // The connection stops being current as soon as finish runs, so later send and
        // closeConnection calls are ignored.
        shared.current = false;
        shared.changed.notify_all();
    }

    void drain()
    {
        for (;;) {
            char buf[4096];
            // Discards whatever the peer still sends. EAGAIN or EINTR waits for the next poll.
            const ssize_t n = ::read(conn.fd, buf, sizeof buf);
            if (n > 0) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            // End of stream, or any other read error, counts as the peer having closed, and the
            // socket is closed.
            markPeerClosed();
            dropConnection();
            return;
        }
    }

    void markPeerClosed()
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.peerClosed = true;
        shared.changed.notify_all();
    }

    // Safe to call with no connection. It is used when a connection is replaced, when setup fails,
    // after draining, and from release.
    void dropConnection()
    {
        if (conn.ssl != nullptr) {
            SSL_free(conn.ssl);
        }
        if (conn.fd >= 0) {
            ::close(conn.fd);
        }
        // Back to defaults: fd -1, no SSL object, state Handshake.
        conn = Conn{};
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.current = false;
        shared.changed.notify_all();
    }

    // A copy, fixed for the server's life.
    const Options options;
    Shared& shared;
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::uint16_t port = 0;
    Conn conn;
    // Sockets of Silent mode, kept open until release.
    std::vector<int> silent;
    // A copy of the test's wish, taken with its other requests.
    bool reading = true;
};

// Loop opens the listener before the thread starts. The port is therefore known at once, and
// clients that connect early wait in the listen queue.
TlsServer::TlsServer(const TestPki& pki, Options options)
    : m_shared(new Shared)
    , m_loop(new Loop(pki, options, *m_shared))
    , m_port(m_loop->port)
{
    m_thread = std::thread([this] { m_loop->run(); });
}

TlsServer::~TlsServer()
{
    stop();
}

// Sets the flag, wakes the loop and joins it before release, so no descriptor closes under the
// running loop. A second call finds nothing to join, and release does nothing more.
void TlsServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stop = true;
    }
    m_loop->wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_loop->release();
}

// Tests pred under the mutex whenever changed is notified. It returns false if time runs out with
// pred still false.
template <typename Pred>
bool TlsServer::waitFor(std::chrono::milliseconds timeout, Pred pred) const
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, timeout, [&] { return pred(*m_shared); });
}

int TlsServer::connections() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->connections;
}

int TlsServer::handshakes() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->handshakes;
}

int TlsServer::handshakeFailures() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->failures;
}

bool TlsServer::waitForConnections(int count, std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [count](const Shared& s) { return s.connections >= count; });
}

bool TlsServer::waitForHandshakes(int count, std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [count](const Shared& s) { return s.handshakes >= count; });
}

bool TlsServer::waitForHandshakeFailures(int count, std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [count](const Shared& s) { return s.failures >= count; });
}

std::vector<std::uint8_t> TlsServer::received() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->received;
}

std::vector<std::uint8_t> TlsServer::waitForBytes(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    // Returns what has arrived even on time-out, so the caller compares the size itself.
    m_shared->changed.wait_for(lock, timeout, [&] { return m_shared->received.size() >= count; });
    return m_shared->received;
}

TlsServer::Received TlsServer::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->changed.wait_for(lock, timeout, [&] { return m_shared->received.size() >= count; });
    // The bytes and the connection number are read under one lock, so they belong to the same
    // connection.
    return Received{m_shared->currentConnection, m_shared->received};
}

void TlsServer::setReading(bool reading)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->reading = reading;
    }
    // Woken so the loop recomputes what it polls for.
    m_loop->wake();
}

bool TlsServer::peerClosed() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->peerClosed;
}

bool TlsServer::waitForPeerClosed(std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [](const Shared& s) { return s.peerClosed; });
}

std::string TlsServer::lastHandshakeError() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->lastError;
}

std::string TlsServer::clientCommonName() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->clientCn;
}

bool TlsServer::waitForPeerRead(std::chrono::milliseconds timeout) const
{
    // Checks shared state every millisecond until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint16_t peerPort = 0;
        bool current = false;
        bool written = false;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            current = m_shared->current;
            // Bytes still in the outbox have not reached pending yet, so they count as unwritten
            // too.
            written = m_shared->outbox.empty() && m_shared->written;
            peerPort = m_shared->peerPort;
        }
        if (!current) {
            return true;
        }
        if (written) {
            // A client that has let its end go has nothing left to read.
            const int fd = connectedSocket(peerPort, m_port);
            int unread = 0;
            // A negative descriptor, a failed FIONREAD or zero unread bytes on the client's socket
            // all count as the client having read everything.
            if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TlsServer::send(const std::vector<std::uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // With no current connection the bytes are dropped.
        if (!m_shared->current) {
            return;
        }
        m_shared->outbox.insert(m_shared->outbox.end(), bytes.begin(), bytes.end());
    }
    m_loop->wake();
}

void TlsServer::send(const std::string& bytes)
{
    send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void TlsServer::closeConnection(bool notify)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // Ignored when there is no current connection. Otherwise the loop closes once everything
        // queued is written.
        if (!m_shared->current) {
            return;
        }
        m_shared->closeRequested = true;
        m_shared->closeNotify = notify;
    }
    m_loop->wake();
}

// Bound but never listening, so connects to this port are refused. Holding the port keeps any
// other socket from taking it.
RefusedPort::RefusedPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(m_fd >= 0, "socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_fd);
        throw std::runtime_error("refused port: bind failed");
    }
    m_port = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort()
{
    ::close(m_fd);
}

} // namespace rigs
