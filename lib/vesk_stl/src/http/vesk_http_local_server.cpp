#include "vesk_http_local_server.h"

#include "http/vesk_http_connection_rules.h"
#include "http/vesk_http_service.h"
#include "vesk_http_connection.h"
#include "vesk_http_connection_poller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace vesk {
namespace http {

namespace {

constexpr int LISTEN_BACKLOG = 64;

static_assert(CONNECTION_BOUNDS.idleMs == CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND * 1000,
              "idle connections are kept for the keep-alive time that every reply advertises");
static_assert(CONNECTION_BOUNDS.headerLineBytesMax == CPPHTTPLIB_HEADER_MAX_LENGTH,
              "a header line the library would refuse is answered as a head too large");
static_assert(CONNECTION_BOUNDS.bodyMax == HTTP_REQUEST_BODY_MAX, "the bound a request announces is the routes' bound");

thread_local Connection* t_serving = nullptr;
// The error handler has run for the request this thread serves.
thread_local bool t_errorHandled = false;

bool waitFor(int fd, short events, time_t seconds)
{
    pollfd one{fd, events, 0};
    const int timeoutMs = static_cast<int>(std::min<time_t>(seconds, 3600) * 1000);
    for (;;) {
        const int ready = ::poll(&one, 1, timeoutMs);
        if (ready >= 0) {
            return ready > 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void addressText(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// One request as the library reads it, already whole in memory: the library
// reads up to its end and no further, so that it never waits on the socket
// and never takes what follows for part of it. Replies go to the socket with
// the library's time-out.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, stl::SizeT end, time_t writeSec)
        : m_connection(connection), m_end(end), m_writeSec(writeSec)
    {
    }

    bool is_readable() const override { return m_connection.taken < m_end; }

    bool is_writable() const override { return waitFor(m_connection.fd, POLLOUT, m_writeSec); }

    ssize_t read(char* ptr, size_t size) override
    {
        Connection& c = m_connection;
        const stl::SizeT count = std::min<stl::SizeT>(size, m_end - c.taken);
        c.in.copy(ptr, count, c.taken);
        c.taken += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!waitFor(m_connection.fd, POLLOUT, m_writeSec)) {
            return -1;
        }
        ssize_t sent = 0;
        do {
            sent = ::send(m_connection.fd, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent < 0 ? -1 : sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(m_connection.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            addressText(address, ip, port);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(m_connection.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            addressText(address, ip, port);
        }
    }

    socket_t socket() const override { return m_connection.fd; }

private:
    Connection& m_connection;
    const stl::SizeT m_end;
    const time_t m_writeSec;
};

// A reply that refuses its request ends the connection: after a head the
// library could not read, what follows it is no request. A request that no
// route takes was read whole, and the connection goes on.
bool endsConnection(const httplib::Response& response)
{
    return response.status >= 400 && response.status != 404;
}

// The reason phrases of the statuses the station refuses a request with
// before the library reads it.
const char* reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

bool clientCloses(const httplib::Request& request)
{
    std::vector<std::string> connection;
    const auto named = request.headers.equal_range("Connection");
    for (auto header = named.first; header != named.second; ++header) {
        connection.push_back(header->second);
    }
    return clientAsksClose(request.version, connection);
}

} // namespace

void closeConnectionAfterReply()
{
    if (t_serving != nullptr) {
        t_serving->closeAfterReply = true;
    }
}

LocalServer::LocalServer()
{
    // Replies go out as the library writes them, head and body, without
    // waiting for the client's acknowledgement of the head.
    set_tcp_nodelay(true);
    // A second station must not bind the port beside this one and take
    // half of its requests; a restart binds it again at once.
    set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    new_task_queue = [this] {
        ConnectionPoller* connections = new ConnectionPoller(*this, CONNECTION_BOUNDS);
        m_connections.store(connections);
        return connections;
    };
    set_post_routing_handler(nullptr);
}

LocalServer::~LocalServer() = default;

LocalServer& LocalServer::set_post_routing_handler(Handler handler)
{
    m_postRouting = handler;
    httplib::Server::set_post_routing_handler(
        [this, handler](const httplib::Request& request, httplib::Response& response) {
            if (t_serving != nullptr && !t_errorHandled && response.status >= 400 && m_errorHandler) {
                // The library turns an answer into an error after the error
                // handler's turn when a range names no part of it: the
                // answer is an error all the same, and logged as one.
                m_errorHandler(request, response);
                response.headers.erase("Content-Range");
                response.headers.erase("Content-Length");
                response.set_header("Content-Length", std::to_string(response.body.size()));
            }
            if (t_serving != nullptr &&
                (t_serving->closeAfterReply || endsConnection(response) || clientCloses(request))) {
                t_serving->closeAfterReply = true;
                // The library announced a keep-alive before this was known.
                response.headers.erase("Keep-Alive");
                response.headers.erase("Connection");
                response.set_header("Connection", "close");
            }
            if (handler) {
                handler(request, response);
            }
        });
    return *this;
}

LocalServer& LocalServer::set_error_handler(Handler handler)
{
    m_errorHandler = handler;
    httplib::Server::set_error_handler([handler](const httplib::Request& request, httplib::Response& response) {
        t_errorHandled = true;
        if (handler) {
            handler(request, response);
        }
    });
    return *this;
}

LocalServer& LocalServer::set_default_headers(httplib::Headers headers)
{
    m_defaultHeaders = headers;
    httplib::Server::set_default_headers(std::move(headers));
    return *this;
}

void LocalServer::beginRun()
{
    std::lock_guard<std::mutex> guard(m_listenLock);
    m_stopped = false;
}

bool LocalServer::listenLoopback(const char* host, int port)
{
    {
        std::lock_guard<std::mutex> guard(m_listenLock);
        if (m_stopped) {
            return true;
        }
        if (!bind_to_port(host, port, 0)) {
            return false;
        }
        ::listen(svr_sock_, LISTEN_BACKLOG);
        m_listening = true;
    }
    const bool listened = listen_after_bind();
    std::lock_guard<std::mutex> guard(m_listenLock);
    m_listening = false;
    return listened;
}

void LocalServer::stop()
{
    std::lock_guard<std::mutex> guard(m_listenLock);
    m_stopped = true;
    // The library's own stop acts only once its listen runs, and would be
    // lost between the set-up and then. Its listen ends as on that stop.
    if (m_listening) {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            closeSocket(sock);
        }
    }
    // The accept thread may be holding a newcomer for a place.
    std::lock_guard<std::mutex> connections(m_connectionsLock);
    if (ConnectionPoller* poller = m_connections.load()) {
        poller->endAdmission();
    }
}

std::string LocalServer::refusal(int status, const std::string& target) const
{
    httplib::Request request;
    // Nor does the library read a longer request line.
    if (target.size() <= CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) {
        request.target = target;
        request.path = httplib::detail::decode_url(target.substr(0, target.find('?')), false);
    }
    httplib::Response response;
    response.status = status;
    response.headers = m_defaultHeaders;
    if (m_errorHandler) {
        m_errorHandler(request, response);
    }
    response.headers.erase("Connection");
    response.set_header("Connection", "close");
    response.headers.erase("Content-Length");
    response.set_header("Content-Length", std::to_string(response.body.size()));
    if (m_postRouting) {
        m_postRouting(request, response);
    }
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto& header : response.headers) {
        reply += header.first + ": " + header.second + "\r\n";
    }
    return reply + "\r\n" + response.body;
}

bool LocalServer::serveRequest(Connection& connection, stl::SizeT end, bool lastOfConnection, bool& clientCloses)
{
    ConnectionStream stream(connection, end, write_timeout_sec_);
    t_serving = &connection;
    t_errorHandled = false;
    const bool carryOn = process_request(stream, lastOfConnection, clientCloses, nullptr);
    t_serving = nullptr;
    return carryOn;
}

void LocalServer::forget(ConnectionPoller* connections)
{
    std::lock_guard<std::mutex> guard(m_connectionsLock);
    ConnectionPoller* expected = connections;
    m_connections.compare_exchange_strong(expected, nullptr);
}

bool LocalServer::process_and_close_socket(socket_t sock)
{
    ConnectionPoller* connections = m_connections.load();
    if (connections == nullptr) {
        closeSocket(sock);
        return false;
    }
    return connections->admit(sock);
}

} // namespace http
} // namespace vesk
