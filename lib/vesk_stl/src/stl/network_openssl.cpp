#include "stl/network_openssl.h"

#include "stl/error.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

namespace network {

static_assert(SSL_OP_NO_SSLv3 == 0x2000000, "the server context's option value");
static_assert(OPENSSL_INIT_LOAD_CONFIG == 64, "the crypto start loads the system configuration");

namespace {

// The library's notes go out beside the log, each line in one insertion, so
// that no other thread's line (the log's included) is ever split by one.
void printLine(std::initializer_list<const char*> parts)
{
    std::string line;
    for (const char* part : parts) {
        line += part != nullptr ? part : stl::stream::g_nullString;
    }
    line += stl::stream::g_eol;
    stl::cout << line;
}

// The library writes to the socket with plain write(), which raises the
// broken-pipe signal when the peer has gone. For the length of one library
// call the signal is held back on the calling thread and one raised in the
// meantime is taken off again, so that a vanished server is a failed call
// and never the end of the process, whatever the process's signal settings.
class BrokenPipeGuard {
public:
    BrokenPipeGuard()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        m_alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        m_blocked = ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous) == 0;
    }

    ~BrokenPipeGuard()
    {
        const int savedErrno = errno;
        if (m_blocked) {
            if (!m_alreadyPending) {
                sigset_t pending;
                sigemptyset(&pending);
                if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                    const timespec noWait{0, 0};
                    ::sigtimedwait(&m_pipe, nullptr, &noWait);
                }
            }
            ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        }
        errno = savedErrno;
    }

    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_alreadyPending = false;
    bool m_blocked = false;
};

// One library call on a session, starting from an empty error queue and a
// clear error number, so that what is recorded afterwards belongs to it.
template <class Call>
int sessionCall(Call call)
{
    ERR_clear_error();
    errno = 0;
    BrokenPipeGuard guard;
    return call();
}

// The library ends each entry with a bare line feed; in the note it ends as
// the log's lines do, or a reader that splits the log at CR LF would join it
// with whatever line comes next.
int gatherQueueEntry(const char* str, size_t len, void* text)
{
    std::string& note = *static_cast<std::string*>(text);
    for (size_t i = 0; i < len; ++i) {
        if (str[i] == '\n' && (note.empty() || note.back() != '\r')) {
            note += '\r';
        }
        note += str[i];
    }
    return 1;
}

// Codes that say something went wrong are printed with the library's error
// queue; the others (none, want read/write/lookup, and the asynchronous and
// callback codes) are recorded silently.
bool isQuietCode(int code)
{
    return code == 0 || code == 2 || code == 3 || code == 4 || (code >= 7 && code <= 12);
}

void printLibraryError(const char* tag, int code, const char* file, unsigned int line)
{
    if (isQuietCode(code)) {
        return;
    }
    std::string head = tag;
    head += file;
    head += ':';
    head += std::to_string(line);
    head += "] ";
    head += std::to_string(code);
    head += ": ";
    // Head and queue in one insertion, as printLine does, so no other
    // thread's line comes between. A note with an empty queue, or whose last
    // entry came without a line end, still ends its line.
    ERR_print_errors_cb(gatherQueueEntry, &head);
    const std::size_t eolSize = sizeof(stl::stream::g_eol) - 1;
    if (head.size() < eolSize || head.compare(head.size() - eolSize, eolSize, stl::stream::g_eol) != 0) {
        head += stl::stream::g_eol;
    }
    stl::cout << head;
}

int defaultInitSsl()
{
    return OPENSSL_init_ssl(0, nullptr);
}

int defaultInitCrypto()
{
    return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

std::atomic<int (*)()> g_initSsl{&defaultInitSsl};
std::atomic<int (*)()> g_initCrypto{&defaultInitCrypto};

// The pass phrase of an encrypted key comes only from the socket's setting.
// Without one the load fails instead of the library asking on a terminal.
int pkPassCB(char* buf, int size, int, void* userdata)
{
    const std::string* passPhrase = static_cast<const std::string*>(userdata);
    if (passPhrase == nullptr || passPhrase->empty() || size <= 0 ||
        passPhrase->size() >= static_cast<std::size_t>(size)) {
        return 0;
    }
    std::memcpy(buf, passPhrase->data(), passPhrase->size());
    buf[passPhrase->size()] = '\0';
    return static_cast<int>(passPhrase->size());
}

// The library's own verdict on the peer's certificate stands.
int certVerifyCB(int preverifyOk, X509_STORE_CTX*)
{
    return preverifyOk;
}

// A failed step of a context set-up: the server side records it in its
// context holder, which prints the library's queue; both give the Error line.
IOStatusE setUpFailed(SSLSocketBase* recorder, IOStatusE status, const char* text, const char* path = "")
{
    if (recorder != nullptr) {
        recorder->setLastSSLCtxError(SSL_ERROR_SSL, __FILE_NAME__, __LINE__);
    }
    LOG_AT(Error) << text << path << stl::endl;
    return status;
}

// The set-up steps that the client and the server contexts share.
IOStatusE setCiphers(SSL_CTX* ctx, SSLSocketBase* recorder)
{
    if (SSL_CTX_set_ciphersuites(ctx, g_sslCiphersuites) != 1) {
        return setUpFailed(recorder, IOStatusE_SSLCipherError, "SSL CTX ciphersuite not set");
    }
    if (SSL_CTX_set_cipher_list(ctx, g_sslCipherList) != 1) {
        return setUpFailed(recorder, IOStatusE_SSLCipherError, "SSL CTX cipher list not set");
    }
    return IOStatusE_OK;
}

// The library reads these files with a blocking open and read: anything but
// a regular file in their place (a FIFO would hold the caller for ever) is
// refused before it is handed over.
bool notRegular(const char* path)
{
    struct stat status {};
    return ::stat(path, &status) == 0 && !S_ISREG(status.st_mode);
}

IOStatusE loadKeyPair(SSL_CTX* ctx, const std::string& certPath, bool certChain, const std::string& keyPath,
                      SSLSocketBase* recorder)
{
    const int certLoaded = notRegular(certPath.c_str())
                               ? 0
                               : certChain ? SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str())
                                           : SSL_CTX_use_certificate_file(ctx, certPath.c_str(), SSL_FILETYPE_PEM);
    if (certLoaded != 1) {
        return setUpFailed(recorder, IOStatusE_SSLError, "Could not add certificate file ", certPath.c_str());
    }
    if (notRegular(keyPath.c_str()) || SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        return setUpFailed(recorder, IOStatusE_SSLError, "Could not use private kez given ", keyPath.c_str());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return setUpFailed(recorder, IOStatusE_SSLError, "Private key check failed");
    }
    return IOStatusE_OK;
}

// Drives the handshake (SSL_connect or SSL_accept) to its end. Between
// attempts it waits for the descriptor to turn readable or writable, as the
// library asks, all within the socket's read countdown, which the caller has
// started. A blocking descriptor is made non-blocking for the handshake, so
// that a silent peer cannot hold it beyond the countdown, and made blocking
// again afterwards.
IOStatusE driveHandshake(SocketBase& socket, SSLContainer& container, int (*step)(SSL*), const char* timeoutText)
{
    const bool wasBlocking = socket.isBlocking();
    if (wasBlocking) {
        const IOStatusE status = socket.blocking(false);
        if (status != IOStatusE_OK) {
            return status;
        }
    }
    IOStatusE result = IOStatusE_SSLError;
    for (;;) {
        const int r = sessionCall([&] { return step(container.get()); });
        container.setLastSSLError(r, __FILE_NAME__, __LINE__);
        socket.setSysError(__FILE_NAME__, __LINE__);
        if (r == 1) {
            result = IOStatusE_OK;
            break;
        }
        const int code = container.getLastSSLError();
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            result = IOStatusE_SSLError;
            break;
        }
        result = socket.awaitReady(code == SSL_ERROR_WANT_WRITE, socket.readTimeout());
        if (result == IOStatusE_OpTimeout) {
            LOG_AT(Error) << timeoutText << stl::endl;
        }
        if (result != IOStatusE_OK) {
            break;
        }
    }
    if (wasBlocking) {
        socket.blocking(true);
    }
    return result;
}

} // namespace

#define SSL_RECORD(ret) setLastSSLError((ret), __FILE_NAME__, __LINE__)

// ---- Library start ----

bool isSafeSerialNumber(const std::string& serial)
{
    if (serial.empty() || serial[0] == '.') {
        return false;
    }
    for (const char c : serial) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

IOStatusE initSecurityLayer()
{
    if (g_initSsl.load()() != 1) {
        return IOStatusE_SSLInitError;
    }
    if (g_initCrypto.load()() != 1) {
        return IOStatusE_SSLInitError;
    }
    return IOStatusE_OK;
}

SecurityLayerHooks securityLayerHooks()
{
    return SecurityLayerHooks{g_initSsl.load(), g_initCrypto.load()};
}

void setSecurityLayerHooks(const SecurityLayerHooks& hooks)
{
    g_initSsl.store(hooks.initSsl != nullptr ? hooks.initSsl : &defaultInitSsl);
    g_initCrypto.store(hooks.initCrypto != nullptr ? hooks.initCrypto : &defaultInitCrypto);
}

void resetSecurityLayerHooks()
{
    setSecurityLayerHooks(SecurityLayerHooks{nullptr, nullptr});
}

// ---- Holders ----

void SSLDeleter::operator()(ssl_st* ssl) const
{
    SSL_free(ssl);
}

void SSLCTXDeleter::operator()(ssl_ctx_st* ctx) const
{
    SSL_CTX_free(ctx);
}

SSLContainer::SSLContainer(SSLPtr&& ssl) : m_ssl(stl::move(ssl))
{
    STL_ASSERT(m_ssl != nullptr);
}

void SSLContainer::setLastSSLError(int ret, const char* file, unsigned int line)
{
    if (!m_ssl) {
        return;
    }
    m_lastSSLError = SSL_get_error(m_ssl.get(), ret);
    printLibraryError("[SSLError:", m_lastSSLError, file, line);
}

void SSLCtxContainer::reset(const ssl_method_st* method, SSLCtxPtr&& ctx)
{
    m_sslMethod = method;
    m_sslCtx = stl::move(ctx);
}

void SSLCtxContainer::setLastSSLError(int value, const char* file, unsigned int line)
{
    if (!m_sslCtx) {
        return;
    }
    m_lastSSLCtxError = value;
    printLibraryError("[SSLCtxError:", value, file, line);
}

// ---- SSLSocketBase ----

SSLSocketBase::SSLSocketBase() : m_sslCtxContainer(stl::makeUnique<SSLCtxContainer>()) {}

SSLSocketBase::SSLSocketBase(SSLCtxContainerPtr&& ctxContainer) : m_sslCtxContainer(stl::move(ctxContainer)) {}

SSLSocketBase::~SSLSocketBase() = default;

int SSLSocketBase::getLastSSLCtxError() const
{
    return m_sslCtxContainer ? m_sslCtxContainer->getLastSSLCtxError() : -1;
}

void SSLSocketBase::setLastSSLCtxError(int value, const char* file, unsigned int line)
{
    if (m_sslCtxContainer) {
        m_sslCtxContainer->setLastSSLError(value, file, line);
    }
}

// ---- SSLClientSocketBase ----

SSLClientSocketBase::SSLClientSocketBase() : m_sslContainer(stl::makeUnique<SSLContainer>()) {}

SSLClientSocketBase::SSLClientSocketBase(SocketContainerPtr&& socketContainer, SSLCtxContainerPtr&& ctxContainer)
    : SocketBase(stl::move(socketContainer)),
      ClientSocketBase(),
      SSLSocketBase(stl::move(ctxContainer)),
      m_sslContainer(stl::makeUnique<SSLContainer>())
{
}

SSLClientSocketBase::SSLClientSocketBase(ClientSocketBase&& client, SSLContainerPtr&& sslContainer)
    : SocketBase(stl::move(static_cast<SocketBase&>(client))),
      ClientSocketBase(),
      SSLSocketBase(),
      m_sslContainer(stl::move(sslContainer))
{
}

SSLClientSocketBase::SSLClientSocketBase(SSLClientSocketBase&& other)
    : SocketBase(stl::move(static_cast<SocketBase&>(other))),
      ClientSocketBase(),
      SSLSocketBase(stl::move(static_cast<SSLSocketBase&>(other))),
      m_sslContainer(stl::move(other.m_sslContainer)),
      m_networkAddr(other.m_networkAddr)
{
}

SSLClientSocketBase::~SSLClientSocketBase() = default;

int SSLClientSocketBase::getLastSSLError() const
{
    return m_sslContainer ? m_sslContainer->getLastSSLError() : -1;
}

void SSLClientSocketBase::setLastSSLError(int ret, const char* file, unsigned int line)
{
    if (!m_sslContainer) {
        return;
    }
    if (m_sslContainer->get() == nullptr) {
        m_sslContainer->setLastSSLErrorCode(-1);
        return;
    }
    m_sslContainer->setLastSSLError(ret, file, line);
}

void SSLClientSocketBase::shutdownPlain()
{
    if (isOpen()) {
        SocketBase::shutdown(SockDirE::Both);
    }
}

ssl_st* SSLClientSocketBase::session(bool reportMissing)
{
    if (!m_sslContainer) {
        if (reportMissing) {
            LOG_AT(Error) << "SSL container not created" << stl::endl;
        }
        shutdownPlain();
        return nullptr;
    }
    if (m_sslContainer->get() == nullptr && reportMissing) {
        LOG_AT(Error) << "SSL handle not created" << stl::endl;
    }
    return m_sslContainer->get();
}

IOStatusE SSLClientSocketBase::recordTransfer(int ret, stl::SizeT& count)
{
    SSL_RECORD(ret);
    setSysError(__FILE_NAME__, __LINE__);
    if (ret > 0) {
        count = static_cast<stl::SizeT>(ret);
        return IOStatusE_OK;
    }
    const int code = getLastSSLError();
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        return IOStatusE_OpWouldBlock;
    }
    return IOStatusE_SSLError;
}

IOStatusE SSLClientSocketBase::postConnectAction()
{
    STL_ASSERT(m_socketContainer != nullptr);
    SSL* ssl = session(false);
    if (ssl == nullptr) {
        return IOStatusE_SSLNotReady;
    }
    const int bound = sessionCall([&] { return SSL_set_fd(ssl, fd()); });
    SSL_RECORD(bound);
    if (bound != 1) {
        return IOStatusE_SSLFDError;
    }
    m_rTimeout.reset();
    printLine({"[Client] SSL Version: ", SSL_get_version(ssl)});
    printLine({"[Client] CipherList: ", SSL_get_cipher_list(ssl, 0)});
    printLine({"[Client] SSL Client Version", std::to_string(SSL_client_version(ssl)).c_str()});
    return driveHandshake(*this, *m_sslContainer, SSL_connect, "Could not perform SSL connect, operation timed out");
}

IOStatusE SSLClientSocketBase::readReady()
{
    return IOStatusE_OK;
}

bool SSLClientSocketBase::hasReceivable() const
{
    return m_sslContainer && m_sslContainer->get() != nullptr && SSL_pending(m_sslContainer->get()) > 0;
}

IOStatusE SSLClientSocketBase::send(const unsigned char* data, stl::SizeT size, stl::SizeT& sent)
{
    sent = 0;
    STL_ASSERT(data != nullptr);
    SSL* ssl = session(false);
    if (ssl == nullptr) {
        return IOStatusE_SSLNotReady;
    }
    if (size > IO_SIZE_MAX) {
        return IOStatusE_InvalidParam;
    }
    // The library reports a write of nothing as a failure.
    if (size == 0) {
        return IOStatusE_OK;
    }
    return recordTransfer(sessionCall([&] { return SSL_write(ssl, data, static_cast<int>(size)); }), sent);
}

IOStatusE SSLClientSocketBase::receive(unsigned char* data, stl::SizeT maxSize, stl::SizeT& received)
{
    received = 0;
    STL_ASSERT(data != nullptr);
    SSL* ssl = session(true);
    if (ssl == nullptr) {
        return IOStatusE_SSLNotReady;
    }
    if (maxSize > IO_SIZE_MAX) {
        LOG_AT(Error) << "Invalid max size " << maxSize << stl::endl;
        return IOStatusE_InvalidParam;
    }
    // The library reports a read of nothing as a failure.
    if (maxSize == 0) {
        return IOStatusE_OK;
    }
    const int r = sessionCall([&] { return SSL_read(ssl, data, static_cast<int>(maxSize)); });
    const IOStatusE status = recordTransfer(r, received);
    if (status == IOStatusE_SSLError) {
        LOG_AT(Error) << "SSL read operation failed " << r << " " << getLastSSLError() << stl::endl;
    }
    return status;
}

IOStatusE SSLClientSocketBase::shutdown(SockDirE dir)
{
    SSL* ssl = session(false);
    if (ssl == nullptr) {
        return IOStatusE_SSLNotReady;
    }
    SSL_RECORD(sessionCall([&] { return SSL_shutdown(ssl); }));
    return SocketBase::shutdown(dir);
}

IOStatusE SSLClientSocketBase::awaitProgress(bool writing, stl::timer::Countdown& bound)
{
    // A record may need the other direction first (a renegotiation, a key
    // update): the session's last error tells which one.
    const int code = getLastSSLError();
    if (code == SSL_ERROR_WANT_READ) {
        writing = false;
    } else if (code == SSL_ERROR_WANT_WRITE) {
        writing = true;
    }
    return awaitReady(writing, bound);
}

// ---- SSLClientSocket ----

SSLClientSocket::SSLClientSocket() = default;

SSLClientSocket::~SSLClientSocket() = default;

IOStatusE SSLClientSocket::postOpenAction()
{
    printLine({"[OPENSSL]: ", OpenSSL_version(OPENSSL_FULL_VERSION_STRING)});
    if (!m_sslContainer) {
        shutdownPlain();
        LOG_AT(Error) << "SSL container not created" << stl::endl;
        return IOStatusE_SSLNotReady;
    }
    if (!m_sslCtxContainer) {
        shutdownPlain();
        LOG_AT(Error) << "SSL CTX container not created" << stl::endl;
        return IOStatusE_SSLNotReady;
    }
    // The serial number becomes part of two file paths.
    if (!isSafeSerialNumber(m_info)) {
        LOG_AT(Error) << "Serial number not usable in certificate file names" << stl::endl;
        return IOStatusE_InvalidParam;
    }

    const SSL_METHOD* method = TLS_client_method();
    m_sslCtxContainer->reset(method, SSLCtxPtr(SSL_CTX_new(method)));
    SSL_CTX* ctx = m_sslCtxContainer->get();
    if (ctx == nullptr) {
        return setUpFailed(nullptr, IOStatusE_SSLError, "SSL CTX not created");
    }
    // The client has no pass phrase: an encrypted key fails to load.
    SSL_CTX_set_default_passwd_cb(ctx, pkPassCB);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

    IOStatusE status = setCiphers(ctx, nullptr);
    if (status != IOStatusE_OK) {
        return status;
    }
    if (notRegular(g_sslCaChainFile) || SSL_CTX_load_verify_locations(ctx, g_sslCaChainFile, nullptr) != 1) {
        return setUpFailed(nullptr, IOStatusE_SSLError, "Could not add verify location");
    }
    // The server must prove itself with a certificate of the CA chain.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    status = loadKeyPair(ctx, std::string(g_sslClientCertDir) + m_info + g_sslCertSuffix, false,
                         std::string(g_sslClientCertDir) + m_info + g_sslKeySuffix, nullptr);
    if (status != IOStatusE_OK) {
        return status;
    }
    LOG_AT(Success) << "SSL socket ready!" << stl::endl;
    return IOStatusE_OK;
}

IOStatusE SSLClientSocket::connect(const NetworkAddress& networkAddress)
{
    return connectByVersion(*this, networkAddress);
}

IOStatusE SSLClientSocket::connect(const IPv4& ip, unsigned short port)
{
    m_networkAddr.set(ip, port);
    return connectInternal();
}

IOStatusE SSLClientSocket::connect(const IPv6& ip, unsigned short port)
{
    m_networkAddr.set(ip, port);
    return connectInternal();
}

IOStatusE SSLClientSocket::connect(const char*, unsigned short)
{
    return IOStatusE_UnsupportedFunction;
}

IOStatusE SSLClientSocket::connectInternal()
{
    const IOStatusE status = ClientSocket::connect(m_networkAddr);
    if (status != IOStatusE_OK) {
        LOG_AT(Error) << "Could not connect to server " << status << stl::endl;
        return status;
    }
    if (!m_sslContainer || !m_sslCtxContainer) {
        return IOStatusE_SSLNotReady;
    }
    m_sslContainer->reset(SSLPtr(SSL_new(m_sslCtxContainer->get())));
    SSL* ssl = m_sslContainer->get();
    if (ssl == nullptr) {
        shutdownPlain();
        return IOStatusE_SSLError;
    }
    printLine({"[SSL Version]: ", SSL_get_version(ssl)});
    printLine({"CipherList: ", SSL_get_cipher_list(ssl, 0)});
    return IOStatusE_OK;
}

// ---- SSLServerSocket ----

SSLServerSocket::SSLServerSocket() = default;

SSLServerSocket::~SSLServerSocket()
{
    OPENSSL_cleanse(m_keyPassPhrase.data(), m_keyPassPhrase.size());
}

void SSLServerSocket::setKeyPassPhrase(const std::string& passPhrase)
{
    OPENSSL_cleanse(m_keyPassPhrase.data(), m_keyPassPhrase.size());
    m_keyPassPhrase = passPhrase;
}

IOStatusE SSLServerSocket::postOpenAction()
{
    if (!m_sslCtxContainer) {
        if (isOpen()) {
            SocketBase::shutdown(SockDirE::Both);
        }
        LOG_AT(Error) << "SSL CTX container not created" << stl::endl;
        return IOStatusE_SSLNotReady;
    }
    const SSL_METHOD* method = TLS_server_method();
    m_sslCtxContainer->reset(method, SSLCtxPtr(SSL_CTX_new(method)));
    SSL_CTX* ctx = m_sslCtxContainer->get();
    if (ctx == nullptr) {
        return setUpFailed(nullptr, IOStatusE_SSLError, "SSL CTX not created");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    SSL_CTX_set_default_passwd_cb(ctx, pkPassCB);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &m_keyPassPhrase);

    IOStatusE status = setCiphers(ctx, this);
    if (status != IOStatusE_OK) {
        return status;
    }
    status = loadKeyPair(ctx, g_sslServerCertFile, true, g_sslServerKeyFile, this);
    if (status != IOStatusE_OK) {
        return status;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, certVerifyCB);
    LOG_AT(Success) << "SSL socket ready!" << stl::endl;
    return IOStatusE_OK;
}

IOStatusE SSLServerSocket::postAcceptAction(Session& session)
{
    ClientSocketBase& plain = session.socket();
    if (!m_sslCtxContainer || m_sslCtxContainer->get() == nullptr) {
        return IOStatusE_SSLNotReady;
    }
    SSLPtr ssl(SSL_new(m_sslCtxContainer->get()));
    if (!ssl) {
        return IOStatusE_SSLError;
    }
    if (SSL_set_ciphersuites(ssl.get(), g_sslServerSessionCiphersuites) != 1) {
        LOG_AT(Error) << "SSL ciphersuite not set" << stl::endl;
        return IOStatusE_SSLCipherError;
    }
    if (SSL_set_fd(ssl.get(), plain.fd()) != 1) {
        return IOStatusE_SSLFDError;
    }
    SSLContainerPtr container = stl::makeUnique<SSLContainer>(stl::move(ssl));
    plain.readTimeout().reset();
    const IOStatusE status =
        driveHandshake(plain, *container, SSL_accept, "Could not perform SSL accept, operation timed out");
    if (status != IOStatusE_OK) {
        return status;
    }
    session.replaceSocket(
        stl::UniquePtr<ClientSocketBase>(new SSLClientSocketBase(stl::move(plain), stl::move(container))));
    LOG_AT(Info) << "SSL handshake done" << stl::endl;
    return IOStatusE_OK;
}

} // namespace network
