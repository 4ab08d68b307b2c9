#include "vesk_http_connections.h"

#include "stl/time.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

WaitE judgeWaiting(const Waiting& waiting, STimeT nowMs, const ConnectionBounds& bounds)
{
    if (waiting.headComplete ? waiting.headLength > bounds.headBytesMax : waiting.buffered > bounds.headBytesMax) {
        return WaitE::HeadTooLarge;
    }
    if (waiting.headComplete && waiting.buffered - waiting.headLength >= waiting.bodyAwaited) {
        return WaitE::Serve;
    }
    if (nowMs < waitingDueMs(waiting, bounds)) {
        return WaitE::Wait;
    }
    return waiting.headComplete ? WaitE::BodyLate : WaitE::Close;
}

STimeT waitingDueMs(const Waiting& waiting, const ConnectionBounds& bounds)
{
    if (waiting.headComplete) {
        return waiting.headEndMs + bounds.bodyMs;
    }
    return waiting.sinceMs + (waiting.buffered == 0 ? bounds.idleMs : bounds.headMs);
}

namespace {

char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the line [at, end) names the header `name` (lower case), and where
// its value begins.
bool headerNamed(const char* line, stl::SizeT size, const char* name, stl::SizeT& valueAt)
{
    stl::SizeT i = 0;
    for (; name[i] != '\0'; ++i) {
        if (i >= size || lowered(line[i]) != name[i]) {
            return false;
        }
    }
    if (i >= size || line[i] != ':') {
        return false;
    }
    valueAt = i + 1;
    return true;
}

} // namespace

stl::SizeT bodyToGather(const char* head, stl::SizeT length, stl::SizeT gatheredMax)
{
    stl::UInt64T announced = 0;
    bool lengthSeen = false;
    stl::SizeT lineStart = 0;
    // The request line is no header; the scan starts behind it.
    while (lineStart < length && head[lineStart] != '\n') {
        ++lineStart;
    }
    ++lineStart;
    while (lineStart < length) {
        stl::SizeT lineEnd = lineStart;
        while (lineEnd < length && head[lineEnd] != '\n') {
            ++lineEnd;
        }
        const char* line = head + lineStart;
        const stl::SizeT size = lineEnd - lineStart;
        stl::SizeT valueAt = 0;
        // A client that waits for "100 Continue" before its body gets it from
        // the library, on a request thread.
        if (headerNamed(line, size, "transfer-encoding", valueAt) || headerNamed(line, size, "expect", valueAt)) {
            return 0;
        }
        if (headerNamed(line, size, "content-length", valueAt)) {
            stl::SizeT i = valueAt;
            while (i < size && (line[i] == ' ' || line[i] == '\t')) {
                ++i;
            }
            stl::UInt64T value = 0;
            bool digits = false;
            for (; i < size && line[i] >= '0' && line[i] <= '9'; ++i) {
                digits = true;
                value = value * 10u + static_cast<stl::UInt64T>(line[i] - '0');
                if (value > gatheredMax) {
                    return 0;
                }
            }
            // Two lengths, or one that is no number: the library judges it.
            if (!digits || (lengthSeen && value != announced)) {
                return 0;
            }
            announced = value;
            lengthSeen = true;
        }
        lineStart = lineEnd + 1;
    }
    return static_cast<stl::SizeT>(announced);
}

bool lingerAfterReply(stl::SizeT ready, stl::SizeT idle)
{
    return ready <= idle;
}

bool HeadScan::feed(const char* data, stl::SizeT size)
{
    for (stl::SizeT i = 0; i < size && m_state != State::Done; ++i) {
        const char c = data[i];
        ++m_length;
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
// Every ordinary request is far smaller. A larger one leaves its body, the
// body's copies and its document freed into the allocator's arenas, which
// would keep them resident: they are given back to the system after it.
constexpr stl::SizeT LARGE_REQUEST_BYTES = 64u * 1024u;
constexpr int LISTEN_BACKLOG = 64;
// How long a request thread looks for the next request of the connection it
// has just answered.
constexpr int FOLLOW_MS = 2;
// How often the poller looks at a clock that a test moves by hand.
constexpr int MANUAL_CLOCK_TICK_MS = 20;
// How long a refused connection is kept, its reading side drained, so that
// its client reads the refusal before the close (a close with unread bytes
// would reset the connection and lose the answer).
constexpr STimeT REFUSAL_LINGER_MS = 1000;
// What a draining connection's bytes are read in at a time.
constexpr stl::SizeT DRAIN_READ = 64u * 1024u;

static_assert(CONNECTION_BOUNDS.idleMs == CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND * 1000,
              "idle connections are kept for the keep-alive time that every reply advertises");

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
    // Once the head is whole: when it ended, and the body bytes gathered
    // behind it (`gathered` of them counted in the poller's budget).
    STimeT headEndMs = 0;
    stl::SizeT bodyAwaited = 0;
    stl::SizeT gathered = 0;
    stl::SizeT served = 0;
    bool closeAfterReply = false;
    // The body of the request being served did not arrive in time.
    bool late = false;
    // Its place was given to a newcomer: the poller closes it.
    bool evict = false;
    // Refused: only read and dropped until its client closes, or `drainDueMs`.
    bool draining = false;
    STimeT drainDueMs = 0;
    Place place = Place::Polled;

    stl::SizeT buffered() const { return in.size() - taken; }

    Waiting waiting() const
    {
        Waiting w;
        w.buffered = buffered();
        w.headComplete = scan.complete();
        w.headLength = scan.length();
        w.bodyAwaited = bodyAwaited;
        w.headEndMs = headEndMs;
        w.sinceMs = sinceMs;
        return w;
    }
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
    // `bodyDueMs`: when the request's body must have arrived.
    ConnectionStream(Connection& connection, time_t readSec, time_t writeSec, STimeT bodyDueMs)
        : m_connection(connection), m_readSec(readSec), m_writeSec(writeSec), m_bodyDueMs(bodyDueMs)
    {
    }

    bool is_readable() const override { return m_connection.buffered() > 0 || awaitBytes(); }

    bool is_writable() const override { return waitFor(m_connection.fd, POLLOUT, m_writeSec); }

    ssize_t read(char* ptr, size_t size) override
    {
        Connection& c = m_connection;
        if (c.buffered() == 0) {
            c.in.clear();
            c.taken = 0;
            if (!awaitBytes()) {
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
        m_read += count;
        return static_cast<ssize_t>(count);
    }

    // Bytes the library has read of the connection through this stream.
    stl::SizeT bytesRead() const { return m_read; }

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
    // The library's time-out for each read, and the body's deadline over all
    // of them; false when either has passed (the deadline marks the
    // connection late).
    bool awaitBytes() const
    {
        const STimeT readEndMs = nowMs() + static_cast<STimeT>(std::min<time_t>(m_readSec, 3600)) * 1000;
        for (;;) {
            const STimeT now = nowMs();
            if (now >= m_bodyDueMs) {
                m_connection.late = true;
                return false;
            }
            if (now >= readEndMs) {
                return false;
            }
            STimeT left = std::min(m_bodyDueMs, readEndMs) - now;
            if (!stl::time::upTimeIsSystemClock()) {
                left = std::min<STimeT>(left, MANUAL_CLOCK_TICK_MS);
            }
            if (waitFor(m_connection.fd, POLLIN, 0, static_cast<int>(left))) {
                return true;
            }
        }
    }

    Connection& m_connection;
    const time_t m_readSec;
    const time_t m_writeSec;
    const STimeT m_bodyDueMs;
    stl::SizeT m_read = 0;
};

// The answer of a request refused before the library read it.
std::string refusalReply(WaitE verdict)
{
    static const char* const BODY = "{\n    \"status\": 9\n}";
    const char* status = verdict == WaitE::HeadTooLarge ? "431 Request Header Fields Too Large" : "408 Request Timeout";
    return std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(std::strlen(BODY)) + "\r\n\r\n" + BODY;
}

} // namespace

void closeConnectionAfterReply()
{
    if (t_serving != nullptr) {
        t_serving->closeAfterReply = true;
    }
}

bool requestBodyLate()
{
    return t_serving != nullptr && t_serving->late;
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
        if (m_stopping || (m_open.size() - m_evicting >= m_bounds.openMax && !makeRoomLocked())) {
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
        noteDue(waitingDueMs(connection->waiting(), m_bounds));
        return true;
    }

private:
    // With m_lock held: at the bound, the connection that has waited longest
    // for its next request gives its place to a newcomer (one already
    // refused first, then an idle one, then one whose request is arriving);
    // the poller closes it. False when every connection is being served.
    bool makeRoomLocked()
    {
        Connection* longest = nullptr;
        const auto rank = [](const Connection& c) { return c.draining ? 0 : (c.buffered() == 0 ? 1 : 2); };
        for (const auto& entry : m_open) {
            Connection& c = *entry.second;
            if (c.place != Connection::Place::Polled || c.evict) {
                continue;
            }
            if (longest == nullptr || rank(c) < rank(*longest) ||
                (rank(c) == rank(*longest) && c.sinceMs < longest->sinceMs)) {
                longest = &c;
            }
        }
        if (longest == nullptr) {
            return false;
        }
        longest->evict = true;
        ++m_evicting;
        wakePoller();
        return true;
    }

    // With m_lock held: a head has just been found whole; the body behind it
    // is gathered while the connection waits, if it fits the budget.
    void headEndedLocked(Connection& c, STimeT now)
    {
        c.headEndMs = now;
        const stl::SizeT awaited = bodyToGather(c.in.data() + c.taken, c.scan.length(), m_bounds.bodyGatheredMax);
        c.bodyAwaited = m_gathered + awaited <= m_bounds.bodiesGatheredMax ? awaited : 0;
        c.gathered = c.bodyAwaited;
        m_gathered += c.gathered;
    }

    // With m_lock held: the gathered body goes to a request thread.
    void releaseGatheredLocked(Connection& c)
    {
        m_gathered -= c.gathered;
        c.gathered = 0;
    }

    // With m_lock held: answers a request refused before it reached the
    // library, and keeps the connection only to drain what its client still
    // sends.
    void refuseLocked(Connection& c, WaitE verdict)
    {
        releaseGatheredLocked(c);
        const std::string reply = refusalReply(verdict);
        // A fresh reply of a few hundred bytes fits the socket's buffer.
        (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(c.fd, SHUT_WR);
        c.draining = true;
        c.drainDueMs = nowMs() + REFUSAL_LINGER_MS;
        std::string().swap(c.in);
        c.taken = 0;
        if (arm(c, EPOLL_CTL_MOD)) {
            noteDue(c.drainDueMs);
        } else {
            closeLocked(c);
        }
    }

    // With m_lock held: what becomes of a polled connection.
    void settleLocked(Connection& c, WaitE verdict)
    {
        switch (verdict) {
        case WaitE::Serve:
            releaseGatheredLocked(c);
            c.place = Connection::Place::Ready;
            m_ready.push_back(&c);
            queued();
            break;
        case WaitE::Wait:
            if (arm(c, EPOLL_CTL_MOD)) {
                noteDue(waitingDueMs(c.waiting(), m_bounds));
            } else {
                closeLocked(c);
            }
            break;
        case WaitE::HeadTooLarge:
        case WaitE::BodyLate:
            refuseLocked(c, verdict);
            break;
        default:
            closeLocked(c);
            break;
        }
    }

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
        releaseGatheredLocked(connection);
        if (connection.evict) {
            --m_evicting;
        }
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
                due = std::min(due, c.evict ? 0 : (c.draining ? c.drainDueMs : waitingDueMs(c.waiting(), m_bounds)));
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
        if (c.draining) {
            drain(c);
            return;
        }
        const bool wasEmpty = c.buffered() == 0;
        bool ended = false;
        // Up to the head's end and the body gathered behind it, or one byte
        // past the head's bound.
        for (stl::SizeT wanted = stillWanted(c); wanted > 0; wanted = stillWanted(c)) {
            char piece[POLL_READ];
            const ssize_t got = ::recv(c.fd, piece, std::min<stl::SizeT>(sizeof piece, wanted), MSG_DONTWAIT);
            if (got > 0) {
                c.in.append(piece, static_cast<stl::SizeT>(got));
                if (!c.scan.complete() && c.scan.feed(piece, static_cast<stl::SizeT>(got))) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    headEndedLocked(c, nowMs());
                }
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
        const WaitE verdict = judgeWaiting(c.waiting(), now, m_bounds);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping || c.evict || (ended && verdict != WaitE::Serve)) {
            closeLocked(c);
        } else {
            settleLocked(c, verdict);
        }
    }

    // The bytes a polled connection is still to be read for.
    stl::SizeT stillWanted(const Connection& c) const
    {
        if (!c.scan.complete()) {
            return c.buffered() <= m_bounds.headBytesMax ? m_bounds.headBytesMax + 1 - c.buffered() : 0;
        }
        const stl::SizeT whole = c.scan.length() + c.bodyAwaited;
        return c.buffered() < whole ? whole - c.buffered() : 0;
    }

    // A refused connection: what its client still sends is dropped, and it is
    // closed once the client has closed its side.
    void drain(Connection& c)
    {
        bool ended = false;
        for (stl::SizeT read = 0; read < DRAIN_READ;) {
            char piece[POLL_READ];
            const ssize_t got = ::recv(c.fd, piece, sizeof piece, MSG_DONTWAIT);
            if (got > 0) {
                read += static_cast<stl::SizeT>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (ended || m_stopping || c.evict || !arm(c, EPOLL_CTL_MOD)) {
            closeLocked(c);
        }
    }

    void expire()
    {
        const STimeT now = nowMs();
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::pair<Connection*, WaitE>> due;
        for (const auto& entry : m_open) {
            Connection& c = *entry.second;
            if (c.place != Connection::Place::Polled) {
                continue;
            }
            if (c.evict || (c.draining && now >= c.drainDueMs)) {
                due.emplace_back(&c, WaitE::Close);
            } else if (!c.draining) {
                const WaitE verdict = judgeWaiting(c.waiting(), now, m_bounds);
                if (verdict == WaitE::Close || verdict == WaitE::BodyLate) {
                    due.emplace_back(&c, verdict);
                }
            }
        }
        for (const auto& one : due) {
            settleLocked(*one.first, one.second);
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
            c.late = false;
            ConnectionStream stream(c, m_server.readTimeoutSec(), m_server.writeTimeoutSec(),
                                    c.headEndMs + m_bounds.bodyMs);
            const bool last = c.served + 1 >= m_server.keepAliveMax();
            bool clientCloses = false;
            t_serving = &c;
            const bool carryOn = m_server.serveRequest(stream, last, clientCloses);
            t_serving = nullptr;
            ++c.served;
            const bool done = !carryOn || clientCloses || last || c.closeAfterReply;

            const bool large = stream.bytesRead() >= LARGE_REQUEST_BYTES || c.in.capacity() > 2u * READ_AHEAD;
            c.in.erase(0, c.taken);
            c.taken = 0;
            if (large) {
                // What is left, without the room a gathered body took.
                std::string(c.in).swap(c.in);
            }
            c.scan.reset();
            bool complete = c.scan.feed(c.in.data(), c.in.size());
            if (!done && !complete && c.buffered() == 0 && beginLinger()) {
                complete = followsAtOnce(c);
                endLinger();
            }
            c.sinceMs = nowMs();
            const bool servesOn = afterReply(c, done, complete);
            if (large) {
                (void)::malloc_trim(0);
            }
            if (!servesOn) {
                return;
            }
        }
    }

    // Where a connection goes once its reply is sent: true when this thread
    // serves its next request at once; otherwise it is no longer this
    // thread's (closed, queued, or waiting in the poller).
    bool afterReply(Connection& c, bool done, bool complete)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (done || m_stopping) {
            closeLocked(c);
            return false;
        }
        if (complete) {
            headEndedLocked(c, c.sinceMs);
        }
        const WaitE verdict = judgeWaiting(c.waiting(), c.sinceMs, m_bounds);
        if (verdict == WaitE::Serve && m_ready.empty()) {
            releaseGatheredLocked(c);
            return true;
        }
        // Others wait for a request thread: this one queues behind them; or
        // the rest of its request is awaited in the poller.
        settleLocked(c, verdict);
        return false;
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
    // Connections marked to give their place to a newcomer, not yet closed.
    stl::SizeT m_evicting = 0;
    // Body bytes gathered, or to be gathered, by the poller.
    stl::SizeT m_gathered = 0;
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
