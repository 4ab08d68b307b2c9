#ifndef HTTP_VESK_HTTP_LOCAL_SERVER_H
#define HTTP_VESK_HTTP_LOCAL_SERVER_H

#include "stl/types.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>

// The local API's server. The HTTP library parses each request, routes it
// and writes its reply; what a connection may hold of the station is decided
// by the connection poller: a connection waits for its next request on one
// poller thread and reaches a request thread only once the whole request,
// head and body, has arrived, so that connections that are idle or slow to
// send cost no request thread, and each may hold a descriptor and a little
// memory only for a bounded time.
namespace vesk {
namespace http {

// Marks the connection that the calling request thread serves to be closed
// once its reply is sent. Nothing when the thread serves none.
void closeConnectionAfterReply();

class ConnectionPoller;
struct Connection;

// The HTTP library's server with the connection handling above, TCP_NODELAY
// on every accepted socket, and a listening socket that is not shared with
// another process (SO_REUSEADDR only, so that a restart binds the port again
// while the last connections linger).
class LocalServer : public httplib::Server {
public:
    LocalServer();
    ~LocalServer() override;
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // A run of the server begins: its listen is to come, and a stop from now
    // on ends it, even one that comes before the listen begins. A stop of an
    // earlier run is forgotten.
    void beginRun();

    // listen() on the loopback address with a backlog that takes a burst of
    // connections; the library's own is 5, beyond which a connecting client
    // waits a second for its next try. Returns at once when the run was
    // stopped before.
    bool listenLoopback(const char* host, int port);

    // Ends the run: the listen returns, or returns at once when it has yet
    // to begin.
    void stop();

    // The hook runs after the connection's own: a reply that refuses its
    // request, or one marked by closeConnectionAfterReply(), says
    // "Connection: close" and ends the connection.
    LocalServer& set_post_routing_handler(Handler handler);
    // Kept also for the replies that the connection poller writes itself.
    LocalServer& set_error_handler(Handler handler);
    LocalServer& set_default_headers(httplib::Headers headers);

private:
    friend class ConnectionPoller;

    // The reply that refuses a request before the library has read it, with
    // HTTP `status`, as the library writes its own refusals: the default
    // headers, the error handler's body and log lines, then the post-routing
    // hook's, and the close. `target` is the request line's target as sent,
    // empty when that line was not read. The request shows no body: a
    // refused request's body is never read.
    std::string refusal(int status, const std::string& target) const;

    // One request of a connection, whole in memory up to `end`, parsed,
    // routed and answered by the library. False when the connection cannot
    // go on.
    bool serveRequest(Connection& connection, stl::SizeT end, bool lastOfConnection, bool& clientCloses);
    stl::SizeT keepAliveMax() const { return keep_alive_max_count_; }

    // Called by the library's accept loop for every accepted socket.
    bool process_and_close_socket(socket_t sock) override;
    // The connections of a listen that has ended.
    void forget(ConnectionPoller* connections);

    std::atomic<ConnectionPoller*> m_connections{nullptr};
    // Held while a stop reaches the poller, so that it is not forgotten and
    // deleted meanwhile.
    std::mutex m_connectionsLock;
    // Orders the listening socket's set-up before a stop that closes it, and
    // guards the two below.
    std::mutex m_listenLock;
    bool m_stopped = false;
    // The listening socket is set up and its listen has not returned.
    bool m_listening = false;

    // Set before the listen, read only after.
    httplib::Headers m_defaultHeaders;
    Handler m_errorHandler;
    Handler m_postRouting;
};

} // namespace http
} // namespace vesk

#endif
