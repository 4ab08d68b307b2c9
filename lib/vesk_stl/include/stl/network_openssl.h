#ifndef STL_NETWORK_OPENSSL_H
#define STL_NETWORK_OPENSSL_H

#include "stl/memory.h"
#include "stl/network.h"
#include "stl/types.h"

#include <string>

// The TLS library's own types, named here only through pointers.
struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;

namespace network {

// TLS 1.3 suites offered by the station, as its server expects them (some
// names are repeated and some are not TLS 1.3 suites: the library takes the
// ones it knows).
inline constexpr char g_sslCiphersuites[] =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256:"
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384:TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256:"
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384:TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256:"
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384:TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256:"
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384:TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256:"
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384:TLS_DHE_RSA_WITH_AES_128_GCM_SHA256:"
    "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384:TLS_DHE_RSA_WITH_AES_128_CBC_SHA:TLS_DHE_RSA_WITH_AES_256_CBC_SHA:"
    "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256:TLS_DHE_RSA_WITH_AES_256_CBC_SHA256:"
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256:TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305:"
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256:TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305:TLS_AES_256_GCM_SHA384:"
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256:TLS_AES_128_GCM_SHA256";
static_assert(sizeof(g_sslCiphersuites) == 933, "27 suite names, 932 characters");

// Ciphers for TLS 1.2 and below.
inline constexpr char g_sslCipherList[] = "TLSv1.3:kRSA:!eNULL:!aNULL";

// The suites of a session accepted by the server side.
inline constexpr char g_sslServerSessionCiphersuites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256:"
    "TLS_AES_128_GCM_SHA256";

// Files, relative to the working directory. The client's certificate and
// key are named by the device serial number: directory, serial, suffix.
inline constexpr char g_sslCaChainFile[] = "../cert/ca/Calvorin_DS.ca-chain.cert.pem";
inline constexpr char g_sslClientCertDir[] = "../cert/client/";
inline constexpr char g_sslCertSuffix[] = ".cert.pem";
inline constexpr char g_sslKeySuffix[] = ".key.pem";
inline constexpr char g_sslServerCertFile[] = "./certs/Calvorin_DSServer.bundle.cert.pem";
inline constexpr char g_sslServerKeyFile[] = "./certs/Calvorin_DSServer.key.pem";

// Whether a serial number may become part of a file name: letters, digits,
// '.', '_' and '-', not empty and not starting with '.', so that it can
// neither leave the certificate directory nor name a hidden file.
bool isSafeSerialNumber(const std::string& serial);

// Starts the TLS library (the library's SSL part, then its crypto part with
// the system configuration). OK, or SSLInitError when either call fails.
IOStatusE initSecurityLayer();

// Seam for tests: the two start calls, each giving the library's result
// (1 for success).
struct SecurityLayerHooks {
    int (*initSsl)();
    int (*initCrypto)();
};
SecurityLayerHooks securityLayerHooks();
void setSecurityLayerHooks(const SecurityLayerHooks& hooks);
void resetSecurityLayerHooks();

struct SSLDeleter {
    void operator()(ssl_st* ssl) const;
};
struct SSLCTXDeleter {
    void operator()(ssl_ctx_st* ctx) const;
};

using SSLPtr = stl::UniquePtr<ssl_st, SSLDeleter>;
using SSLCtxPtr = stl::UniquePtr<ssl_ctx_st, SSLCTXDeleter>;

// A TLS session and the library's error code of its last operation.
class SSLContainer {
public:
    SSLContainer() = default;
    explicit SSLContainer(SSLPtr&& ssl);

    ssl_st* get() const { return m_ssl.get(); }
    // Frees the session held before.
    void reset(SSLPtr&& ssl) { m_ssl = stl::move(ssl); }

    int getLastSSLError() const { return m_lastSSLError; }
    // Records the library's error code for the result `ret` of the last
    // operation on the session. Codes that mean a failure (1, 5, 6 and those
    // above 12) are also printed with the library's error queue:
    // "[SSLError:<file>:<line>] <code>: <queue>". Without a session nothing
    // is recorded.
    void setLastSSLError(int ret, const char* file, unsigned int line);
    void setLastSSLErrorCode(int code) { m_lastSSLError = code; }

private:
    SSLPtr m_ssl;
    int m_lastSSLError = -1;
};

// A TLS context with the method it was made from.
class SSLCtxContainer {
public:
    SSLCtxContainer() = default;

    ssl_ctx_st* get() const { return m_sslCtx.get(); }
    const ssl_method_st* method() const { return m_sslMethod; }
    // Frees the context held before.
    void reset(const ssl_method_st* method, SSLCtxPtr&& ctx);

    int getLastSSLCtxError() const { return m_lastSSLCtxError; }
    // Stores the value itself; prints as the session holder does, tagged
    // "[SSLCtxError:". Without a context nothing is recorded.
    void setLastSSLError(int value, const char* file, unsigned int line);

private:
    const ssl_method_st* m_sslMethod = nullptr;
    SSLCtxPtr m_sslCtx;
    int m_lastSSLCtxError = 1;
};

using SSLContainerPtr = stl::UniquePtr<SSLContainer>;
using SSLCtxContainerPtr = stl::UniquePtr<SSLCtxContainer>;

// What every TLS socket has: its context.
class SSLSocketBase {
public:
    SSLSocketBase();
    explicit SSLSocketBase(SSLCtxContainerPtr&& ctxContainer);
    SSLSocketBase(SSLSocketBase&& other) = default;
    virtual ~SSLSocketBase();

    int getLastSSLCtxError() const;
    void setLastSSLCtxError(int value, const char* file, unsigned int line);

protected:
    SSLCtxContainerPtr m_sslCtxContainer;
};

// A TLS session over a connected socket: record-layer send and receive.
// Sends and receives never wait: a record that cannot go on yet gives
// OpWouldBlock and is repeated by the caller (sendAll and receiveAll wait).
class SSLClientSocketBase : public SSLSocketBase, public virtual ClientSocketBase {
public:
    static constexpr stl::SizeT IO_SIZE_MAX = 2147483647;

    SSLClientSocketBase();
    // Over a plain socket's descriptor, with a context.
    SSLClientSocketBase(SocketContainerPtr&& socketContainer, SSLCtxContainerPtr&& ctxContainer);
    // Over a whole plain client (an accepted connection), with its session.
    SSLClientSocketBase(ClientSocketBase&& client, SSLContainerPtr&& sslContainer);
    SSLClientSocketBase(SSLClientSocketBase&& other);
    ~SSLClientSocketBase() override;

    // The handshake on a socket whose session exists (see SSLClientSocket).
    IOStatusE postConnectAction() override;
    // Always OK: receive tells whether anything is there.
    IOStatusE readReady() override;
    IOStatusE send(const unsigned char* data, stl::SizeT size, stl::SizeT& sent) override;
    IOStatusE receive(unsigned char* data, stl::SizeT maxSize, stl::SizeT& received) override;
    // Bytes of a record already taken off the socket and not yet received:
    // a wait for the descriptor would not see them.
    bool hasReceivable() const;

    // Sends the TLS close notice, then shuts the socket down in `dir`.
    IOStatusE shutdown(SockDirE dir);

    int getLastSSLError() const;
    // As SSLContainer::setLastSSLError; without a session records -1.
    void setLastSSLError(int ret, const char* file, unsigned int line);

protected:
    IOStatusE awaitProgress(bool writing, stl::timer::Countdown& bound) override;
    // Shuts the plain socket down in both directions, if it is open.
    void shutdownPlain();
    // The session, or null when there is none (the caller answers
    // SSLNotReady). Without a session holder the plain socket is shut down.
    ssl_st* session(bool reportMissing);
    // Records the result of a record read or write and gives its status.
    IOStatusE recordTransfer(int ret, stl::SizeT& count);

    SSLContainerPtr m_sslContainer;
    NetworkAddress m_networkAddr;
};

// The station's TLS client. Per connection: open (builds the context from
// the files named by the serial number set with setInfo), blocking(false),
// connect (TCP and a new session), postConnectAction (the handshake), then
// send and receive. The server's certificate must chain to the CA file.
class SSLClientSocket : public SSLClientSocketBase, public virtual ClientSocket {
public:
    SSLClientSocket();
    ~SSLClientSocket() override;
    SSLClientSocket(const SSLClientSocket&) = delete;
    SSLClientSocket& operator=(const SSLClientSocket&) = delete;

    IOStatusE postOpenAction() override;

    IOStatusE connect(const NetworkAddress& networkAddress);
    IOStatusE connect(const IPv4& ip, unsigned short port);
    IOStatusE connect(const IPv6& ip, unsigned short port);
    // Names are not looked up: UnsupportedFunction.
    IOStatusE connect(const char* host, unsigned short port);
    IOStatusE connectInternal();
};

// The server side: a listening TLS socket. Its certificate chain and key
// come from g_sslServerCertFile and g_sslServerKeyFile.
class SSLServerSocket : public SSLSocketBase, public ServerSocket {
public:
    SSLServerSocket();
    ~SSLServerSocket() override;

    // The pass phrase of an encrypted key; empty (the default) for a key
    // that is not encrypted.
    void setKeyPassPhrase(const std::string& passPhrase);

    IOStatusE postOpenAction() override;
    // The handshake on the accepted connection; on success the session's
    // socket becomes a TLS socket owning the new session.
    IOStatusE postAcceptAction(Session& session) override;

private:
    std::string m_keyPassPhrase;
};

} // namespace network

#endif
