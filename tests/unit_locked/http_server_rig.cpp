#include "unit_locked/http_server_rig.h"

#include "http/vesk_http_service.h"
#include "rigs/net_test.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace rigs {

namespace {

using vesk::http::VESKHTTPService;

// The service's ends of this process's connections to it.
std::vector<int> serviceSideSockets()
{
    // Only sockets with a peer are kept: the listening socket on the port has none, so getpeername
    // fails for it and it drops out.
    std::vector<int> found;
    for (const int fd : socketsOnServicePort()) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
            found.push_back(fd);
        }
    }
    return found;
}

} // namespace

httplib::Client loopbackClient()
{
    httplib::Client client("127.0.0.1", 25430);
    client.set_keep_alive(true);
    // A body of megabytes is logged whole; under a sanitizer that takes time.
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    return client;
}

RawClient::RawClient()
{
    // A failed socket or connect only leaves m_connected false; the object is still built, and the
    // failure shows through connected() or a send that returns false.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25430);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() { ::close(m_fd); }

bool RawClient::connected() const { return m_connected; }

bool RawClient::send(const std::string& bytes)
{
    // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a
    // connection the service has closed into a false return rather than a SIGPIPE that would end
    // the test process.
    stl::SizeT sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<stl::SizeT>(n);
    }
    return true;
}

// Half-closes: the service reads end-of-stream, while replies can still be read on this end.
void RawClient::endSending() { ::shutdown(m_fd, SHUT_WR); }

int RawClient::reply(std::string* body)
{
    // The head is read one byte at a time so that nothing past its blank line is consumed; with
    // pipelined requests, the next reply's bytes stay in the socket for the next call.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        char c = 0;
        if (!readSome(&c, 1)) {
            return 0;
        }
        head += c;
    }
    // Without a Content-Length the body is taken as empty. The 16 characters skipped are
    // "Content-Length: ", so strtoul starts at the digits: "Content-Length: 42" gives a 42-byte
    // body, read in full.
    const std::string::size_type length = head.find("Content-Length: ");
    std::string content(length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 16, nullptr, 10),
                        '\0');
    if (!content.empty() && !readSome(&content[0], content.size())) {
        return 0;
    }
    if (body != nullptr) {
        *body = content;
    }
    // Kept only for a reply read whole; a reply that ends early leaves the previous head for
    // header().
    m_lastHead = head;
    // The code starts after "HTTP/1.1 ", nine characters: "HTTP/1.1 431 Request Header Fields Too
    // Large" gives 431.
    return std::atoi(head.c_str() + 9);
}

std::string RawClient::header(const std::string& name) const
{
    // Searching with the CRLF before the name matches a whole name at a line start, never the
    // status line or the tail of a longer name.
    const std::string::size_type at = m_lastHead.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    // Skips the CRLF, the name and ": ". For "Connection" (10 characters) the value starts 14 past
    // the match and runs to the next CRLF, which exists because the head ends in a blank line.
    const std::string::size_type from = at + name.size() + 4;
    return m_lastHead.substr(from, m_lastHead.find("\r\n", from) - from);
}

bool RawClient::answeredWithin(std::chrono::milliseconds bound)
{
    pollfd one{m_fd, POLLIN, 0};
    // POLLIN is also reported at end-of-stream, so a close counts as an answer.
    return ::poll(&one, 1, static_cast<int>(bound.count())) > 0;
}

bool RawClient::acknowledged() const
{
    int unacknowledged = 0;
    // TIOCOUTQ counts bytes in this socket's send queue that the peer has not acknowledged. A
    // failed ioctl counts as not acknowledged.
    return ::ioctl(m_fd, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

int RawClient::port() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : -1;
}

bool RawClient::closedWithin(std::chrono::milliseconds bound)
{
    pollfd one{m_fd, POLLIN, 0};
    // Nothing readable within the bound means not closed; a bound of 0 polls once without waiting.
    if (::poll(&one, 1, static_cast<int>(bound.count())) <= 0) {
        return false;
    }
    char c = 0;
    // A non-blocking read of 0 (end-of-stream) or an error (such as a reset) means closed. A byte
    // that arrives instead is consumed and means the connection is still open.
    return ::recv(m_fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool RawClient::readSome(char* into, stl::SizeT size)
{
    stl::SizeT got = 0;
    while (got < size) {
        pollfd one{m_fd, POLLIN, 0};
        // Each wait is capped at 60 s, so a service that never answers fails the read instead of
        // hanging the test.
        if (::poll(&one, 1, 60000) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(m_fd, into + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<stl::SizeT>(n);
    }
    return true;
}

std::string requestHead(const std::string& path, const std::string& framing)
{
    // framing holds whole header lines, each ending in CRLF. The CRLF added here ends the head, so
    // an empty framing gives a request with neither length nor chunks.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n";
}

std::string request(const std::string& path, const std::string& body)
{
    // Always sends a Content-Length, 0 for an empty body.
    return requestHead(path, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::vector<int> socketsOnServicePort()
{
    std::vector<int> found;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(fds)) {
        // "." and ".." parse as 0 and are dropped by fd <= 2 along with the standard streams.
        // Descriptors that are not sockets fail getsockopt and are skipped.
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int type = 0;
        socklen_t typeLength = sizeof type;
        // Only IPv4 stream sockets whose own port is 25430 pass: the listening socket and its
        // accepted ends, not a client's end with its ephemeral port.
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != 25430) {
            continue;
        }
        found.push_back(fd);
    }
    ::closedir(fds);
    return found;
}

bool serviceHas(const RawClient& client, stl::SizeT unreadAtMost)
{
    // Everything the client sent must be acknowledged first, so it is in the service's receive
    // queue or already read.
    if (!client.acknowledged()) {
        return false;
    }
    for (const int fd : serviceSideSockets()) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        int unread = 0;
        // Matches the service's end to this client by its peer port; FIONREAD then gives the bytes
        // received but not yet read.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            ntohs(peer.sin_port) == client.port()) {
            return ::ioctl(fd, FIONREAD, &unread) == 0 && static_cast<stl::SizeT>(unread) <= unreadAtMost;
        }
    }
    return false;
}

std::vector<int> serviceSideNoDelay()
{
    std::vector<int> found;
    for (const int fd : serviceSideSockets()) {
        int noDelay = 0;
        socklen_t noDelayLength = sizeof noDelay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength);
        found.push_back(noDelay);
    }
    return found;
}

// A failed load ends the test before any service starts.
void HttpServer::SetUp() { ASSERT_EQ(m_device.configLoad(), stl::ErrorE::Ok); }

void HttpServer::TearDown()
{
    // Frees port 25430 for the next test; tests that stopped the service themselves skip this.
    if (VESKHTTPService::instance()->running()) {
        VESKHTTPService::instance()->stop();
    }
}

void HttpServer::startListening()
{
    ASSERT_TRUE(VESKHTTPService::instance()->start(m_device));
    // start can return before the socket listens, so a status request is retried through
    // rigs::eventually until one gets any reply.
    ASSERT_TRUE(rigs::eventually([] {
        httplib::Client client = loopbackClient();
        return static_cast<bool>(client.Post("/device/status/get", "", "application/json"));
    })) << "the server never listened";
}

httplib::Result HttpServer::post(const std::string& path, const std::string& body, const httplib::Headers& headers)
{
    httplib::Client client = loopbackClient();
    // Each call opens its own client, so calls from several threads share no connection.
    return client.Post(path.c_str(), headers, body, "application/json");
}

} // namespace rigs
