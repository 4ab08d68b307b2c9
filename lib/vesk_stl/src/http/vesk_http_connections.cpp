#include "vesk_http_connections.h"

#include "http/vesk_http_service.h"
#include "stl/time.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

namespace {

// What a request thread reads of its connection's next request while it
// lingers after a reply.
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
// Connections given up for newcomers that the poller has yet to close: each
// still holds a descriptor, so past this many a newcomer waits for the
// poller to close one rather than let them pile up.
constexpr stl::SizeT EVICTING_MAX = 64u;

static_assert(CONNECTION_BOUNDS.idleMs == CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND * 1000,
              "idle connections are kept for the keep-alive time that every reply advertises");
static_assert(CONNECTION_BOUNDS.bodyMax == HTTP_REQUEST_BODY_MAX, "the bound a request announces is the routes' bound");

const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

STimeT nowMs()
{
    return stl::time::getUpTime().value();
}

void closeSocket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Bytes that have arrived on the socket and are not yet read.
bool bytesWaiting(int fd)
{
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

struct Connection {
    explicit Connection(int socket, STimeT since) : fd(socket), sinceMs(since) {}

    const int fd;
    // Bytes read from the socket; those before `taken` are done with.
    std::string in;
    stl::SizeT taken = 0;

    // The next request, from `taken` on: what the scans have looked at, its
    // head and its framing once whole, and its body. Only the thread that
    // holds the connection touches them.
    stl::SizeT looked = 0;
    HeadScan scan;
    stl::SizeT headLength = 0;
    RequestFraming framing;
    ChunkScan chunks;
    // Head and body on the wire once the request is whole, and 0 until then:
    // a whole request holds at least its head's blank line.
    stl::SizeT requestLength = 0;
    // A body longer than a connection may hold on its own asks for this much
    // of the bodies' budget, and holds `reserved` of it once given.
    stl::SizeT roomWanted = 0;
    stl::SizeT reserved = 0;
    STimeT bodySinceMs = 0;

    // Written only under the connections' lock: what a newcomer and the
    // accept thread see of it.
    StageE stage = StageE::Silent;
    STimeT sinceMs;
    // A refused connection is closed by then, if its client has not closed
    // it before.
    STimeT drainDueMs = 0;

    stl::SizeT served = 0;
    bool closeAfterReply = false;

    stl::SizeT buffered() const { return in.size() - taken; }
    bool whole() const { return requestLength > 0; }
    bool needsRoom() const { return roomWanted > 0 && reserved == 0; }
    // A chunked body that has filled the room it was given without ending.
    bool overRoom() const
    {
        return framing.framing == FramingE::Chunked && reserved > 0 && !chunks.done() && chunks.length() >= reserved;
    }

    Waiting waiting() const
    {
        Waiting w;
        w.buffered = buffered();
        w.headComplete = scan.complete();
        w.headLength = scan.length();
        w.framing = framing.framing;
        w.bodyComplete = whole();
        w.awaitingRoom = needsRoom();
        w.bodyOverRoom = overRoom();
        w.bodySinceMs = bodySinceMs;
        w.sinceMs = sinceMs;
        return w;
    }

    RequestE request(const ConnectionBounds& bounds) const { return requestSoFar(waiting(), bounds); }

    // Where it stands while it waits in the poller for the rest of its
    // request.
    StageE waitingStage() const
    {
        if (scan.complete()) {
            return StageE::Body;
        }
        if (buffered() > 0) {
            return StageE::Head;
        }
        return served > 0 ? StageE::Idle : StageE::Silent;
    }

    // Looks at the bytes of the next request that the scans have not yet
    // seen: the end of its head, its framing, the end of its body.
    void look(STimeT now, const ConnectionBounds& bounds)
    {
        if (!scan.complete()) {
            const stl::SizeT fresh = buffered() - looked;
            if (!scan.feed(in.data() + taken + looked, fresh)) {
                looked += fresh;
                return;
            }
            headEnded(now, bounds);
        }
        if (request(bounds) != RequestE::Body) {
            return;
        }
        const stl::SizeT body = buffered() - headLength;
        if (framing.framing == FramingE::Length) {
            if (body >= framing.length) {
                requestLength = headLength + static_cast<stl::SizeT>(framing.length);
            }
            return;
        }
        // Chunked.
        const stl::SizeT seen = static_cast<stl::SizeT>(chunks.length());
        (void)chunks.feed(in.data() + taken + headLength + seen, body - seen);
        if (chunks.broken()) {
            framing.framing = FramingE::BadRequest;
        } else if (chunks.announced() > bounds.bodyMax) {
            framing.framing = FramingE::TooLarge;
        } else if (chunks.done()) {
            requestLength = headLength + static_cast<stl::SizeT>(chunks.length());
        } else if (reserved == 0 && buffered() >= bounds.headBytesMax) {
            roomWanted = bounds.chunkedBytesMax;
        }
    }

    // The bytes it is still to be read for: up to its head's end and one
    // byte past the head's bound, then its body within the room it has.
    stl::SizeT stillWanted(const ConnectionBounds& bounds) const
    {
        switch (request(bounds)) {
        case RequestE::Head:
            return bounds.headBytesMax + 1 - buffered();
        case RequestE::Body:
            break;
        default:
            return 0;
        }
        if (needsRoom()) {
            return 0;
        }
        if (framing.framing == FramingE::Length) {
            return headLength + static_cast<stl::SizeT>(framing.length) - buffered();
        }
        const stl::SizeT room = reserved > 0 ? headLength + reserved : bounds.headBytesMax;
        return room > buffered() ? room - buffered() : 0;
    }

    // Forgets the request just served; what followed it stays.
    void nextRequest()
    {
        looked = 0;
        scan.reset();
        headLength = 0;
        framing = RequestFraming();
        chunks.reset();
        requestLength = 0;
        roomWanted = 0;
        bodySinceMs = 0;
    }

private:
    // A head has just been found whole.
    void headEnded(STimeT now, const ConnectionBounds& bounds)
    {
        looked = scan.length();
        headLength = scan.length();
        if (headLength > bounds.headBytesMax) {
            return;
        }
        framing = frameRequest(in.data() + taken, headLength, bounds.bodyMax);
        if (framing.expectLines) {
            const stl::SizeT kept = dropExpect(&in[taken], headLength);
            in.erase(taken + kept, headLength - kept);
            headLength = kept;
        }
        bodySinceMs = now;
        switch (framing.framing) {
        case FramingE::Empty:
            requestLength = headLength;
            break;
        case FramingE::Length:
            if (headLength + framing.length > bounds.headBytesMax) {
                roomWanted = static_cast<stl::SizeT>(framing.length);
            }
            break;
        default:
            break;
        }
    }
};

thread_local Connection* t_serving = nullptr;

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

// The answer of a request refused before the library read it.
std::string refusalReply(WaitE verdict)
{
    static const char* const BODY = "{\n    \"status\": 9\n}";
    const char* status = "408 Request Timeout";
    switch (verdict) {
    case WaitE::HeadTooLarge:
        status = "431 Request Header Fields Too Large";
        break;
    case WaitE::BadRequest:
        status = "400 Bad Request";
        break;
    case WaitE::BodyTooLarge:
        status = "413 Payload Too Large";
        break;
    case WaitE::Unsupported:
        status = "415 Unsupported Media Type";
        break;
    default:
        break;
    }
    return std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(std::strlen(BODY)) + "\r\n\r\n" + BODY;
}

// A reply that refuses its request ends the connection: after a head the
// library could not read, what follows it is no request. A request that no
// route takes was read whole, and the connection goes on.
bool endsConnection(const httplib::Response& response)
{
    return response.status >= 400 && response.status != 404;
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

// The connections of one run of the server's listen, handed to the library
// as its task queue: the library's accept loop gives it each socket (run at
// once, on the accept thread), and stops it when listen ends.
//
// A connection waits in the poller until its whole request has arrived, head
// and body, within the bounds; only then does a request thread take it. A
// body longer than a connection may hold on its own is read only once it has
// room in the bodies' budget, in the order they asked, and holds that room
// until a request thread takes it.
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
            // A request thread writing to its client returns at once.
            for (auto& entry : m_open) {
                if (entry.second->stage == StageE::Working) {
                    ::shutdown(entry.first, SHUT_RDWR);
                }
            }
        }
        wakePoller();
        m_work.notify_all();
        m_evictionsClosed.notify_all();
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
        m_roomQueue.clear();
        m_server.forget(this);
    }

    bool admit(int fd)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_open.size() - m_evicting >= m_bounds.openMax) {
            // A poller behind on a busy machine is no reason to close the
            // newcomer: it may be a served client's next request. Those
            // arriving meanwhile wait in the listening socket's queue. The
            // poller closes what was given up whenever it runs, and runs
            // until after this thread has stopped accepting.
            m_evictionsClosed.wait(guard, [this] { return m_stopping || m_pollerGone || m_evicting < EVICTING_MAX; });
        }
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
    // With m_lock held: at the bound, a connection gives its place to a
    // newcomer (see evictionRank); the poller closes it. False when none may.
    bool makeRoomLocked()
    {
        if (m_evicting >= EVICTING_MAX) {
            return false;
        }
        struct Candidate {
            int rank;
            STimeT since;
            Connection* connection;
        };
        std::vector<Candidate> candidates;
        for (const auto& entry : m_open) {
            Connection& c = *entry.second;
            const int rank = evictionRank(c.stage, false);
            if (rank >= 0) {
                candidates.push_back({rank, c.sinceMs, &c});
            }
        }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
        });
        for (const Candidate& candidate : candidates) {
            Connection& c = *candidate.connection;
            // Bytes on its socket that the poller has yet to read may be the
            // rest of its request.
            if (evictionRank(c.stage, bytesWaiting(c.fd)) < 0) {
                continue;
            }
            giveUpLocked(c);
            return true;
        }
        return false;
    }

    // With m_lock held: the poller closes the connection whatever it waited
    // for.
    void giveUpLocked(Connection& c)
    {
        if (c.stage != StageE::GivenUp) {
            c.stage = StageE::GivenUp;
            ++m_evicting;
            wakePoller();
        }
    }

    // The client that waits to be asked for its body is asked once the body
    // can be taken. A fresh answer of a few bytes fits the socket's buffer;
    // were it full, the client sends after its own wait all the same.
    void askForBody(Connection& c)
    {
        if (c.framing.expectsContinue && !c.whole()) {
            // Asked once: the client waits no more.
            c.framing.expectsContinue = false;
            (void)::send(c.fd, CONTINUE, sizeof CONTINUE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    // With m_lock held: a body that needs room gets it now, if no earlier one
    // waits and it fits, and its clock begins; otherwise it waits its turn.
    bool takeRoomLocked(Connection& c, STimeT now)
    {
        const bool queued = c.stage == StageE::AwaitingRoom;
        if (!queued && m_roomQueue.empty() && m_gathered + c.roomWanted <= m_bounds.bodiesGatheredMax) {
            c.reserved = c.roomWanted;
            m_gathered += c.reserved;
            c.bodySinceMs = now;
            return true;
        }
        if (!queued) {
            m_roomQueue.push_back(&c);
        }
        return false;
    }

    // With m_lock held: a connection's body no longer needs the room it held
    // or waited for.
    void releaseRoomLocked(Connection& c)
    {
        // One given up while it waited for room is still in the queue.
        const auto queued = c.needsRoom() ? std::find(m_roomQueue.begin(), m_roomQueue.end(), &c) : m_roomQueue.end();
        const bool changed = queued != m_roomQueue.end() || c.reserved > 0;
        if (queued != m_roomQueue.end()) {
            m_roomQueue.erase(queued);
        }
        m_gathered -= c.reserved;
        c.reserved = 0;
        if (changed) {
            grantRoomLocked();
        }
    }

    // With m_lock held: the bodies waiting for room take their turns, in the
    // order they asked, while the room lasts.
    void grantRoomLocked()
    {
        const STimeT now = nowMs();
        while (!m_roomQueue.empty() &&
               m_gathered + m_roomQueue.front()->roomWanted <= m_bounds.bodiesGatheredMax) {
            Connection& next = *m_roomQueue.front();
            m_roomQueue.pop_front();
            next.reserved = next.roomWanted;
            m_gathered += next.reserved;
            next.bodySinceMs = now;
            // One given up while it waited stays so: the poller closes it.
            if (next.stage == StageE::AwaitingRoom) {
                next.stage = StageE::Body;
            }
            askForBody(next);
            // Left for the poller to close if it cannot be watched.
            if (arm(next, EPOLL_CTL_MOD)) {
                noteDue(waitingDueMs(next.waiting(), m_bounds));
            } else {
                giveUpLocked(next);
            }
        }
    }

    // With m_lock held: answers a request refused before it reached the
    // library, and keeps the connection only to drain what its client still
    // sends.
    void refuseLocked(Connection& c, WaitE verdict)
    {
        releaseRoomLocked(c);
        const std::string reply = refusalReply(verdict);
        // A fresh reply of a few hundred bytes fits the socket's buffer.
        (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(c.fd, SHUT_WR);
        c.stage = StageE::Refused;
        c.drainDueMs = nowMs() + REFUSAL_LINGER_MS;
        std::string().swap(c.in);
        c.taken = 0;
        if (arm(c, EPOLL_CTL_MOD)) {
            noteDue(c.drainDueMs);
        } else {
            closeLocked(c);
        }
    }

    // With m_lock held: what becomes of a connection that is not on a
    // request thread.
    void settleLocked(Connection& c, WaitE verdict, STimeT now)
    {
        switch (verdict) {
        case WaitE::Serve:
            c.stage = StageE::Ready;
            m_ready.push_back(&c);
            queued();
            break;
        case WaitE::Wait:
            if (c.needsRoom() && !takeRoomLocked(c, now)) {
                // Not watched until its turn: its body stays on its socket.
                c.stage = StageE::AwaitingRoom;
                break;
            }
            c.stage = c.waitingStage();
            askForBody(c);
            if (arm(c, EPOLL_CTL_MOD)) {
                noteDue(waitingDueMs(c.waiting(), m_bounds));
            } else {
                closeLocked(c);
            }
            break;
        case WaitE::Close:
            closeLocked(c);
            break;
        default:
            refuseLocked(c, verdict);
            break;
        }
    }

    bool arm(Connection& connection, int operation)
    {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.ptr = &connection;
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
        releaseRoomLocked(connection);
        if (connection.stage == StageE::GivenUp) {
            --m_evicting;
            m_evictionsClosed.notify_one();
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

    // The poller: reads what waiting connections send until their requests
    // are whole, and answers or closes those that wait too long.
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
                // Nothing given up is closed any more: newcomers are refused.
                std::lock_guard<std::mutex> guard(m_lock);
                m_pollerGone = true;
                m_evictionsClosed.notify_all();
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
            switch (c.stage) {
            case StageE::Ready:
            case StageE::Working:
                break;
            case StageE::GivenUp:
                due = std::min<STimeT>(due, 0);
                break;
            case StageE::Refused:
                due = std::min(due, c.drainDueMs);
                break;
            default:
                due = std::min(due, waitingDueMs(c.waiting(), m_bounds));
                break;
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
        bool refused = false;
        {
            // Orders this thread after the one that armed the connection.
            std::lock_guard<std::mutex> guard(m_lock);
            if (c.stage == StageE::Ready || c.stage == StageE::Working || c.stage == StageE::GivenUp) {
                return;
            }
            refused = c.stage == StageE::Refused;
            if (!refused) {
                // Its stage tells a newcomer nothing until the bytes are read.
                c.stage = StageE::Reading;
            }
        }
        if (refused) {
            drain(c);
            return;
        }
        const bool wasEmpty = c.buffered() == 0;
        bool ended = false;
        for (stl::SizeT wanted = c.stillWanted(m_bounds); wanted > 0; wanted = c.stillWanted(m_bounds)) {
            char piece[POLL_READ];
            const ssize_t got = ::recv(c.fd, piece, std::min<stl::SizeT>(sizeof piece, wanted), MSG_DONTWAIT);
            if (got > 0) {
                c.in.append(piece, static_cast<stl::SizeT>(got));
                c.look(nowMs(), m_bounds);
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        const STimeT now = nowMs();
        std::lock_guard<std::mutex> guard(m_lock);
        if (wasEmpty && c.buffered() > 0) {
            c.sinceMs = now;
        }
        const WaitE verdict = judgeWaiting(c.waiting(), now, m_bounds);
        // A client that has stopped sending gets an answer to a request it
        // has sent whole, or to one refused, and nothing to one it has not.
        const bool unanswerable = verdict == WaitE::Wait || verdict == WaitE::Close || verdict == WaitE::HeadLate ||
                                  verdict == WaitE::BodyLate;
        if (m_stopping || (ended && unanswerable)) {
            closeLocked(c);
        } else {
            settleLocked(c, verdict, now);
        }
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
        if (ended || m_stopping || c.stage == StageE::GivenUp || !arm(c, EPOLL_CTL_MOD)) {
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
            if (c.stage == StageE::Ready || c.stage == StageE::Working) {
                continue;
            }
            if (c.stage == StageE::GivenUp || (c.stage == StageE::Refused && now >= c.drainDueMs)) {
                due.emplace_back(&c, WaitE::Close);
            } else if (c.stage != StageE::Refused) {
                const WaitE verdict = judgeWaiting(c.waiting(), now, m_bounds);
                // Bytes on its socket mean its client has not kept it
                // waiting: the poller reads them before it judges.
                if ((verdict == WaitE::Close || verdict == WaitE::HeadLate || verdict == WaitE::BodyLate) &&
                    !bytesWaiting(c.fd)) {
                    due.emplace_back(&c, verdict);
                }
            }
        }
        for (const auto& one : due) {
            if (one.second == WaitE::Close) {
                closeLocked(*one.first);
            } else {
                refuseLocked(*one.first, one.second);
            }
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
                c->stage = StageE::Working;
                // The body is this thread's now, and out of the budget.
                releaseRoomLocked(*c);
            }
            serve(*c);
        }
    }

    // The requests of a connection whose request has arrived whole, one after
    // the other while the next follows at once; then the connection waits
    // for its next request in the poller, or is closed.
    void serve(Connection& c)
    {
        for (;;) {
            const stl::SizeT start = c.taken;
            const stl::SizeT end = start + c.requestLength;
            ConnectionStream stream(c, end, m_server.writeTimeoutSec());
            const bool last = c.served + 1 >= m_server.keepAliveMax();
            bool clientCloses = false;
            t_serving = &c;
            const bool carryOn = m_server.serveRequest(stream, last, clientCloses);
            t_serving = nullptr;
            ++c.served;
            // A head the library did not read to its end was refused: what
            // follows is no request. A body it did not read is passed over.
            const bool headRefused = c.taken - start < c.headLength;
            const bool done = !carryOn || clientCloses || last || c.closeAfterReply || headRefused;
            const bool large = c.requestLength >= LARGE_REQUEST_BYTES || c.in.capacity() > 2u * READ_AHEAD;
            c.in.erase(0, end);
            c.taken = 0;
            if (large) {
                // What is left, without the room a large body took.
                std::string(c.in).swap(c.in);
            }
            c.nextRequest();
            if (!done) {
                c.look(nowMs(), m_bounds);
                if (!c.scan.complete() && c.buffered() == 0 && beginLinger()) {
                    followsAtOnce(c);
                    endLinger();
                }
            }
            const bool servesOn = afterReply(c, done);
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
    bool afterReply(Connection& c, bool done)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (done || m_stopping) {
            closeLocked(c);
            return false;
        }
        const STimeT now = nowMs();
        c.sinceMs = now;
        const WaitE verdict = judgeWaiting(c.waiting(), now, m_bounds);
        if (verdict == WaitE::Serve && m_ready.empty()) {
            return true;
        }
        // Others wait for a request thread: this one queues behind them; or
        // the rest of its request is awaited in the poller.
        settleLocked(c, verdict, now);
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
    // is served on without a detour through the poller, when the request is
    // there within a moment, unless a queued connection ends the wait.
    void followsAtOnce(Connection& c)
    {
        pollfd both[2] = {{c.fd, POLLIN, 0}, {m_lingerEnd, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(both, 2, FOLLOW_MS);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || both[0].revents == 0) {
            return;
        }
        c.in.resize(READ_AHEAD);
        const ssize_t got = ::recv(c.fd, &c.in[0], READ_AHEAD, MSG_DONTWAIT);
        c.in.resize(got > 0 ? static_cast<stl::SizeT>(got) : 0u);
        c.look(nowMs(), m_bounds);
    }

    LocalServer& m_server;
    const ConnectionBounds m_bounds;
    int m_epoll = -1;
    int m_wake = -1;
    // Readable while lingering request threads are to give way.
    int m_lingerEnd = -1;

    std::mutex m_lock;
    std::condition_variable m_work;
    // The accept thread waits on it for room among the connections given up.
    std::condition_variable m_evictionsClosed;
    bool m_pollerGone = false;
    bool m_stopping = false;
    std::unordered_map<int, std::unique_ptr<Connection>> m_open;
    std::deque<Connection*> m_ready;
    // Connections marked to give their place to a newcomer, not yet closed.
    stl::SizeT m_evicting = 0;
    // Body bytes that connections hold room for in the budget, and the
    // connections waiting for room, in the order they asked.
    stl::SizeT m_gathered = 0;
    std::deque<Connection*> m_roomQueue;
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
    set_post_routing_handler(nullptr);
}

LocalServer::~LocalServer() = default;

LocalServer& LocalServer::set_post_routing_handler(Handler handler)
{
    httplib::Server::set_post_routing_handler(
        [handler](const httplib::Request& request, httplib::Response& response) {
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

bool LocalServer::listenLoopback(const char* host, int port)
{
    {
        std::lock_guard<std::mutex> guard(m_listenLock);
        if (!bind_to_port(host, port, 0)) {
            return false;
        }
        ::listen(svr_sock_, LISTEN_BACKLOG);
    }
    return listen_after_bind();
}

void LocalServer::stop()
{
    std::lock_guard<std::mutex> guard(m_listenLock);
    httplib::Server::stop();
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
