#include "vesk_http_connections.h"

#include "stl/time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vesk {
namespace http {

WaitE judgeWaiting(bool headComplete, stl::SizeT buffered, STimeT sinceMs, STimeT nowMs,
                   const ConnectionBounds& bounds)
{
    if (headComplete) {
        return WaitE::Serve;
    }
    if (buffered > bounds.headBytesMax) {
        return WaitE::Close;
    }
    return nowMs >= waitingDueMs(buffered, sinceMs, bounds) ? WaitE::Close : WaitE::Wait;
}

STimeT waitingDueMs(stl::SizeT buffered, STimeT sinceMs, const ConnectionBounds& bounds)
{
    return sinceMs + (buffered == 0 ? bounds.idleMs : bounds.headMs);
}

bool lingerAfterReply(stl::SizeT ready, stl::SizeT idle)
{
    return ready <= idle;
}

bool HeadScan::feed(const char* data, stl::SizeT size)
{
    for (stl::SizeT i = 0; i < size && m_state != State::Done; ++i) {
        const char c = data[i];
        switch (m_state) {
        case State::InLine:
            m_state = c == '\n' ? State::LineStart : State::InLine;
            break;
        case State::LineStart:
            m_state = c == '\r' ? State::LineStartCR : (c == '\n' ? State::LineStart : State::InLine);
            break;
        case State::LineStartCR:
            m_state = c == '\n' ? State::Done : State::InLine;
            break;
        case State::Done:
            break;
        }
    }
    return m_state == State::Done;
}

namespace {

// What a request thread reads ahead of the library at a time.
constexpr stl::SizeT READ_AHEAD = 16u * 1024u;
// What the poller reads at a time.
constexpr stl::SizeT POLL_READ = 4096u;
constexpr int LISTEN_BACKLOG = 64;
// How long a request thread looks for the next request of the connection it
// has just answered.
constexpr int FOLLOW_MS = 2;
// How often the poller looks at a clock that a test moves by hand.
constexpr int MANUAL_CLOCK_TICK_MS = 20;

STimeT nowMs()
{
    return stl::time::getUpTime().value();
}

void closeSocket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

struct Connection {
    enum class Place { Polled, Ready, Working };

    explicit Connection(int socket, STimeT since) : fd(socket), sinceMs(since) {}

    const int fd;
    // Bytes read from the socket; those before `taken` went to the library.
    std::string in;
    stl::SizeT taken = 0;
    HeadScan scan;
    STimeT sinceMs;
    stl::SizeT served = 0;
    bool closeAfterReply = false;
    Place place = Place::Polled;

    stl::SizeT buffered() const { return in.size() - taken; }
};

thread_local Connection* t_serving = nullptr;

bool waitFor(int fd, short events, time_t seconds, int extraMs = 0)
{
    pollfd one{fd, events, 0};
    const int timeoutMs = static_cast<int>(std::min<time_t>(seconds, 3600) * 1000) + extraMs;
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

// The connection as the library reads and writes it: first what has been
// read already, then the socket, with the library's time-outs.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, time_t readSec, time_t writeSec)
        : m_connection(connection), m_readSec(readSec), m_writeSec(writeSec)
    {
    }

    bool is_readable() const override
    {
        return m_connection.buffered() > 0 || waitFor(m_connection.fd, POLLIN, m_readSec);
    }

    bool is_writable() const override { return waitFor(m_connection.fd, POLLOUT, m_writeSec); }

    ssize_t read(char* ptr, size_t size) override
    {
        Connection& c = m_connection;
        if (c.buffered() == 0) {
            c.in.clear();
            c.taken = 0;
            if (!waitFor(c.fd, POLLIN, m_readSec)) {
                return -1;
            }
            c.in.resize(READ_AHEAD);
            ssize_t got = 0;
            do {
                got = ::recv(c.fd, &c.in[0], READ_AHEAD, 0);
            } while (got < 0 && errno == EINTR);
            c.in.resize(got > 0 ? static_cast<stl::SizeT>(got) : 0u);
            if (got <= 0) {
                return got < 0 ? -1 : 0;
            }
        }
        const stl::SizeT count = std::min<stl::SizeT>(size, c.buffered());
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
    const time_t m_readSec;
    const time_t m_writeSec;
};

} // namespace

void closeConnectionAfterReply()
{
    if (t_serving != nullptr) {
        t_serving->closeAfterReply = true;
    }
}

// The connections of one run of the server's listen, handed to the library
// as its task queue: the library's accept loop gives it each socket (run at
// once, on the accept thread), and stops it when listen ends.
class Connections : public httplib::TaskQueue {
public:
    Connections(LocalServer& server, const ConnectionBounds& bounds) : m_server(server), m_bounds(bounds)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_lingerEnd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.ptr = nullptr;
        if (m_epoll < 0 || m_wake < 0 || m_lingerEnd < 0 ||
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
            closeDescriptors();
            throw std::runtime_error("the local API's connections cannot be watched");
        }
        m_poller = std::thread(&Connections::pollLoop, this);
        const stl::SizeT workers = CPPHTTPLIB_THREAD_POOL_COUNT;
        for (stl::SizeT i = 0; i < workers; ++i) {
            m_workers.emplace_back(&Connections::workLoop, this);
        }
    }

    ~Connections() override
    {
        shutdown();
        closeDescriptors();
    }

    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    void enqueue(std::function<void()> fn) override { fn(); }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping) {
                return;
            }
            m_stopping = true;
            // A request thread waiting on its client returns at once.
            for (auto& entry : m_open) {
                if (entry.second->place == Connection::Place::Working) {
                    ::shutdown(entry.first, SHUT_RDWR);
                }
            }
        }
        wakePoller();
        m_work.notify_all();
        if (m_poller.joinable()) {
            m_poller.join();
        }
        for (std::thread& worker : m_workers) {
            worker.join();
        }
        m_workers.clear();
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& entry : m_open) {
            closeSocket(entry.first);
        }
        m_open.clear();
        m_server.forget(this);
    }

    bool admit(int fd)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_stopping || m_open.size() >= m_bounds.openMax) {
            guard.unlock();
            closeSocket(fd);
            return false;
        }
        auto made = std::make_unique<Connection>(fd, nowMs());
        Connection* connection = made.get();
        m_open.emplace(fd, std::move(made));
        if (!arm(*connection, EPOLL_CTL_ADD)) {
            closeLocked(*connection);
            return false;
        }
        noteDue(connection->sinceMs + m_bounds.idleMs);
        return true;
    }

private:
    bool arm(Connection& connection, int operation)
    {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.ptr = &connection;
        connection.place = Connection::Place::Polled;
        return ::epoll_ctl(m_epoll, operation, connection.fd, &event) == 0;
    }

    // With m_lock held: wakes the poller when it would sleep past `dueMs`.
    void noteDue(STimeT dueMs)
    {
        if (dueMs < m_pollerUntilMs) {
            m_pollerUntilMs = dueMs;
            wakePoller();
        }
    }

    void wakePoller()
    {
        const stl::UInt64T one = 1;
        const ssize_t written = ::write(m_wake, &one, sizeof one);
        (void)written; // a full counter wakes the poller all the same
    }

    // With m_lock held.
    void closeLocked(Connection& connection)
    {
        const int fd = connection.fd;
        closeSocket(fd);
        m_open.erase(fd);
    }

    void closeDescriptors()
    {
        if (m_epoll >= 0) {
            ::close(m_epoll);
            m_epoll = -1;
        }
        if (m_wake >= 0) {
            ::close(m_wake);
            m_wake = -1;
        }
        if (m_lingerEnd >= 0) {
            ::close(m_lingerEnd);
            m_lingerEnd = -1;
        }
    }

    // The poller: reads what waiting connections send until a request's head
    // is whole, and closes those that wait too long.
    void pollLoop()
    {
        std::vector<epoll_event> events(64);
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_stopping) {
                    return;
                }
                timeoutMs = nextTimeoutMs();
            }
            const int count = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
            if (count < 0 && errno != EINTR) {
                return;
            }
            for (int i = 0; i < count; ++i) {
                if (events[static_cast<stl::SizeT>(i)].data.ptr == nullptr) {
                    stl::UInt64T drained = 0;
                    while (::read(m_wake, &drained, sizeof drained) > 0) {
                    }
                    continue;
                }
                receive(*static_cast<Connection*>(events[static_cast<stl::SizeT>(i)].data.ptr));
            }
            expire();
        }
    }

    // With m_lock held: how long the poller may sleep.
    int nextTimeoutMs()
    {
        STimeT due = std::numeric_limits<STimeT>::max();
        for (const auto& entry : m_open) {
            const Connection& c = *entry.second;
            if (c.place == Connection::Place::Polled) {
                due = std::min(due, waitingDueMs(c.buffered(), c.sinceMs, m_bounds));
            }
        }
        m_pollerUntilMs = due;
        if (due == std::numeric_limits<STimeT>::max()) {
            return -1;
        }
        const STimeT left = std::max<STimeT>(0, due - nowMs());
        const STimeT cap = stl::time::upTimeIsSystemClock() ? 60000 : MANUAL_CLOCK_TICK_MS;
        return static_cast<int>(std::min(left, cap));
    }

    // A polled connection that the poller was woken for: only the poller
    // touches it until it is armed again or handed on.
    void receive(Connection& c)
    {
        {
            // Orders this thread after the one that armed the connection.
            std::lock_guard<std::mutex> guard(m_lock);
            if (c.place != Connection::Place::Polled) {
                return;
            }
        }
        const bool wasEmpty = c.buffered() == 0;
        bool ended = false;
        bool complete = false;
        // Up to the head's end (and what came with it), or its bound.
        while (!complete && c.buffered() <= m_bounds.headBytesMax) {
            char piece[POLL_READ];
            const ssize_t got = ::recv(c.fd, piece, sizeof piece, MSG_DONTWAIT);
            if (got > 0) {
                c.in.append(piece, static_cast<stl::SizeT>(got));
                complete = c.scan.feed(piece, static_cast<stl::SizeT>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        const STimeT now = nowMs();
        if (wasEmpty && c.buffered() > 0) {
            c.sinceMs = now;
        }
        const WaitE verdict = judgeWaiting(complete, c.buffered(), c.sinceMs, now, m_bounds);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping || verdict == WaitE::Close || (ended && verdict != WaitE::Serve)) {
            closeLocked(c);
        } else if (verdict == WaitE::Serve) {
            c.place = Connection::Place::Ready;
            m_ready.push_back(&c);
            queued();
        } else if (!arm(c, EPOLL_CTL_MOD)) {
            closeLocked(c);
        }
    }

    void expire()
    {
        const STimeT now = nowMs();
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Connection*> late;
        for (const auto& entry : m_open) {
            Connection& c = *entry.second;
            if (c.place == Connection::Place::Polled &&
                judgeWaiting(false, c.buffered(), c.sinceMs, now, m_bounds) == WaitE::Close) {
                late.push_back(&c);
            }
        }
        for (Connection* c : late) {
            closeLocked(*c);
        }
    }

    void workLoop()
    {
        for (;;) {
            Connection* c = nullptr;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                ++m_idle;
                m_work.wait(guard, [this] { return m_stopping || !m_ready.empty(); });
                --m_idle;
                if (m_stopping) {
                    return;
                }
                c = m_ready.front();
                m_ready.pop_front();
                c->place = Connection::Place::Working;
            }
            serve(*c);
        }
    }

    // The requests of a connection whose head has arrived, one after the
    // other while the next follows at once; then the connection waits for
    // its next request in the poller, or is closed.
    void serve(Connection& c)
    {
        for (;;) {
            ConnectionStream stream(c, m_server.readTimeoutSec(), m_server.writeTimeoutSec());
            const bool last = c.served + 1 >= m_server.keepAliveMax();
            bool clientCloses = false;
            t_serving = &c;
            const bool carryOn = m_server.serveRequest(stream, last, clientCloses);
            t_serving = nullptr;
            ++c.served;
            const bool done = !carryOn || clientCloses || last || c.closeAfterReply;

            c.in.erase(0, c.taken);
            c.taken = 0;
            c.scan.reset();
            bool complete = c.scan.feed(c.in.data(), c.in.size());
            if (!done && !complete && c.buffered() == 0 && beginLinger()) {
                complete = followsAtOnce(c);
                endLinger();
            }
            c.sinceMs = nowMs();
            std::lock_guard<std::mutex> guard(m_lock);
            if (done || m_stopping) {
                closeLocked(c);
                return;
            }
            if (complete && m_ready.empty()) {
                continue;
            }
            if (complete) {
                // Others wait for a request thread: this one queues behind them.
                c.place = Connection::Place::Ready;
                m_ready.push_back(&c);
                queued();
            } else if (arm(c, EPOLL_CTL_MOD)) {
                noteDue(waitingDueMs(c.buffered(), c.sinceMs, m_bounds));
            } else {
                closeLocked(c);
            }
            return;
        }
    }

    // With m_lock held: a connection has joined m_ready. Lingering threads
    // give way when no free thread is left to take it.
    void queued()
    {
        m_work.notify_one();
        if (m_lingering > 0 && !lingerAfterReply(m_ready.size(), m_idle)) {
            const stl::UInt64T one = 1;
            const ssize_t written = ::write(m_lingerEnd, &one, sizeof one);
            (void)written; // a full counter ends the lingering all the same
        }
    }

    bool beginLinger()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping || !lingerAfterReply(m_ready.size(), m_idle)) {
            return false;
        }
        ++m_lingering;
        return true;
    }

    void endLinger()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (--m_lingering == 0) {
            stl::UInt64T drained = 0;
            while (::read(m_lingerEnd, &drained, sizeof drained) > 0) {
            }
        }
    }

    // A client that sends its next request as soon as it has read the reply
    // is served on without a detour through the poller: true when its whole
    // head is there within a moment, unless a queued connection ends the wait.
    bool followsAtOnce(Connection& c)
    {
        pollfd both[2] = {{c.fd, POLLIN, 0}, {m_lingerEnd, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(both, 2, FOLLOW_MS);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || both[0].revents == 0) {
            return false;
        }
        c.in.resize(READ_AHEAD);
        const ssize_t got = ::recv(c.fd, &c.in[0], READ_AHEAD, MSG_DONTWAIT);
        c.in.resize(got > 0 ? static_cast<stl::SizeT>(got) : 0u);
        return c.scan.feed(c.in.data(), c.in.size());
    }

    LocalServer& m_server;
    const ConnectionBounds m_bounds;
    int m_epoll = -1;
    int m_wake = -1;
    // Readable while lingering request threads are to give way.
    int m_lingerEnd = -1;

    std::mutex m_lock;
    std::condition_variable m_work;
    bool m_stopping = false;
    std::unordered_map<int, std::unique_ptr<Connection>> m_open;
    std::deque<Connection*> m_ready;
    // Request threads waiting for a ready connection, and those lingering.
    stl::SizeT m_idle = 0;
    stl::SizeT m_lingering = 0;
    // When the poller wakes at the latest.
    STimeT m_pollerUntilMs = std::numeric_limits<STimeT>::max();

    std::thread m_poller;
    std::vector<std::thread> m_workers;
};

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
        Connections* connections = new Connections(*this, CONNECTION_BOUNDS);
        m_connections.store(connections);
        return connections;
    };
}

LocalServer::~LocalServer() = default;

bool LocalServer::listenLoopback(const char* host, int port)
{
    if (!bind_to_port(host, port, 0)) {
        return false;
    }
    ::listen(svr_sock_, LISTEN_BACKLOG);
    return listen_after_bind();
}

bool LocalServer::serveRequest(httplib::Stream& stream, bool lastOfConnection, bool& clientCloses)
{
    return process_request(stream, lastOfConnection, clientCloses, nullptr);
}

void LocalServer::forget(Connections* connections)
{
    Connections* expected = connections;
    m_connections.compare_exchange_strong(expected, nullptr);
}

bool LocalServer::process_and_close_socket(socket_t sock)
{
    Connections* connections = m_connections.load();
    if (connections == nullptr) {
        closeSocket(sock);
        return false;
    }
    return connections->admit(sock);
}

} // namespace http
} // namespace vesk
