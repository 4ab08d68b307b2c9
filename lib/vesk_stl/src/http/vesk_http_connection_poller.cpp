#include "vesk_http_connection_poller.h"

#include "http/vesk_http_socket_arrivals.h"
#include "stl/time.h"
#include "vesk_http_local_server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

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
// Newcomers accepted and waiting for a place, as many as the listening
// socket's queue holds; those beyond wait in that queue.
constexpr stl::SizeT NEWCOMERS_MAX = 64u;

const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

STimeT nowMs()
{
    return stl::time::getUpTime().value();
}

stl::SizeT unreadBytes(int fd)
{
    return socketArrivals().unreadBytes(fd);
}

bool bytesWaiting(int fd)
{
    return unreadBytes(fd) > 0;
}

// The HTTP status of a verdict that refuses its request before the library
// reads it; 0 for a verdict that answers nothing.
int refusalStatus(WaitE verdict)
{
    switch (verdict) {
    case WaitE::Serve:
    case WaitE::Wait:
    case WaitE::Close:
    case WaitE::_Count:
        return 0;
    case WaitE::HeadLate:
    case WaitE::BodyLate:
        return 408;
    case WaitE::HeadTooLarge:
        return 431;
    case WaitE::BadRequest:
        return 400;
    case WaitE::BodyTooLarge:
        return 413;
    case WaitE::Unsupported:
        return 415;
    case WaitE::Busy:
        return 503;
    }
    return 0;
}

GiveWayE giveWayKind(StageE stage)
{
    switch (stage) {
    case StageE::Refused:
        return GiveWayE::Refused;
    case StageE::Idle:
        return GiveWayE::Idle;
    case StageE::Head:
        return GiveWayE::StalledHead;
    case StageE::Body:
    case StageE::AwaitingRoom:
        return GiveWayE::StalledBody;
    default:
        return GiveWayE::Silent;
    }
}

} // namespace

void closeSocket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

ConnectionPoller::ConnectionPoller(LocalServer& server, const ConnectionBounds& bounds)
    : m_server(server), m_bounds(bounds)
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
    m_poller = std::thread(&ConnectionPoller::pollLoop, this);
    const stl::SizeT workers = CPPHTTPLIB_THREAD_POOL_COUNT;
    for (stl::SizeT i = 0; i < workers; ++i) {
        m_workers.emplace_back(&ConnectionPoller::workLoop, this);
    }
}

ConnectionPoller::~ConnectionPoller()
{
    shutdown();
    closeDescriptors();
}

void ConnectionPoller::shutdown()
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
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& entry : m_open) {
            closeSocket(entry.first);
        }
        m_open.clear();
        m_roomQueue.clear();
        closeNewcomersLocked();
    }
    // Not under m_lock: a stop holds the server's lock and then takes it.
    m_server.forget(this);
}

void ConnectionPoller::endAdmission()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_admissionEnded = true;
    closeNewcomersLocked();
    m_evictionsClosed.notify_all();
}

bool ConnectionPoller::admit(int fd)
{
    std::unique_lock<std::mutex> guard(m_lock);
    const auto ended = [this] { return m_stopping || m_admissionEnded || m_pollerGone; };
    if (placesHeldLocked() >= m_bounds.openMax) {
        // A poller behind on a busy machine is no reason to close the
        // newcomer: it may be a served client's next request. Those
        // arriving meanwhile wait in the listening socket's queue. The
        // poller closes what was given up whenever it runs, and runs
        // until after this thread has stopped accepting.
        m_evictionsClosed.wait(guard, [&] { return ended() || m_evicting < EVICTING_MAX; });
    }
    m_evictionsClosed.wait(guard, [&] { return ended() || m_newcomers.size() < NEWCOMERS_MAX; });
    if (ended()) {
        guard.unlock();
        closeSocket(fd);
        return false;
    }
    // In turn behind those already waiting for a place.
    const STimeT now = nowMs();
    m_newcomers.push_back({fd, now});
    admitNewcomersLocked(now);
    if (!m_newcomers.empty()) {
        // The poller looks again at when a place may free, and at the
        // newcomer's bound.
        wakePoller();
    }
    return true;
}

void ConnectionPoller::admitNewcomersLocked(STimeT now)
{
    const stl::SizeT waiting = m_newcomers.size();
    while (!m_newcomers.empty() && (placesHeldLocked() < m_bounds.openMax || makeRoomLocked(now))) {
        const Newcomer newcomer = m_newcomers.front();
        m_newcomers.pop_front();
        // Its client has been silent since it was accepted.
        auto made = std::make_unique<Connection>(newcomer.fd, now, newcomer.sinceMs);
        Connection* connection = made.get();
        m_open.emplace(newcomer.fd, std::move(made));
        if (arm(*connection, EPOLL_CTL_ADD)) {
            noteDue(waitingDueMs(connection->waiting(), m_bounds));
        } else {
            closeLocked(*connection);
        }
    }
    if (m_newcomers.size() < waiting) {
        m_evictionsClosed.notify_all();
    }
}

std::vector<Connection*> ConnectionPoller::turnAwayNewcomersLocked(STimeT now)
{
    std::vector<Connection*> turnedAway;
    const stl::SizeT waiting = m_newcomers.size();
    while (!m_newcomers.empty() && now >= m_newcomers.front().sinceMs + m_bounds.admitMs) {
        const int fd = m_newcomers.front().fd;
        m_newcomers.pop_front();
        // Answered and drained as every refusal, beside the places: no
        // newcomer takes its place before its client has read the answer.
        auto made = std::make_unique<Connection>(fd, now, now);
        Connection* connection = made.get();
        connection->turnedAway = true;
        // Held by the poller until its answer is sent.
        connection->stage = StageE::Reading;
        ++m_turnedAway;
        m_open.emplace(fd, std::move(made));
        if (arm(*connection, EPOLL_CTL_ADD)) {
            turnedAway.push_back(connection);
        } else {
            closeLocked(*connection);
        }
    }
    if (m_newcomers.size() < waiting) {
        m_evictionsClosed.notify_all();
    }
    return turnedAway;
}

stl::SizeT ConnectionPoller::placesHeldLocked() const
{
    return m_open.size() - m_evicting - m_turnedAway;
}

void ConnectionPoller::closeNewcomersLocked()
{
    for (const Newcomer& newcomer : m_newcomers) {
        closeSocket(newcomer.fd);
    }
    m_newcomers.clear();
}

void ConnectionPoller::placeMayFreeLocked()
{
    if (!m_newcomers.empty()) {
        wakePoller();
    }
}

bool ConnectionPoller::makeRoomLocked(STimeT now)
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
        const int rank = evictionRank(c.stage, false, c.heardMs, now, m_bounds);
        if (rank >= 0 && !c.turnedAway) {
            candidates.push_back({rank, c.heardMs, &c});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
    });
    for (const Candidate& candidate : candidates) {
        Connection& c = *candidate.connection;
        // Bytes on its socket that the poller has yet to read may be the
        // rest of its request.
        if (evictionRank(c.stage, bytesWaiting(c.fd), c.heardMs, now, m_bounds) < 0) {
            continue;
        }
        m_giveWayLog.gaveWay(giveWayKind(c.stage));
        // Its client sees the end at once, not at the poller's next pass: a
        // careful client looks for it before it sends again on a kept
        // connection, and the moment in which a request it sends is lost
        // unanswered is as short as it can be. The descriptor, and the
        // connection an event in hand may point at, are the poller's to
        // free.
        ::shutdown(c.fd, SHUT_RDWR);
        giveUpLocked(c);
        return true;
    }
    return false;
}

void ConnectionPoller::giveUpLocked(Connection& c)
{
    if (c.stage != StageE::GivenUp) {
        c.stage = StageE::GivenUp;
        ++m_evicting;
        wakePoller();
    }
}

void ConnectionPoller::askForBody(Connection& c)
{
    if (c.framing.expectsContinue && !c.whole()) {
        // Asked once: the client waits no more.
        c.framing.expectsContinue = false;
        (void)::send(c.fd, CONTINUE, sizeof CONTINUE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

Waiting ConnectionPoller::waitingOf(const Connection& c) const
{
    Waiting w = c.waiting();
    w.roomWanted = !m_roomQueue.empty();
    w.roomWantedSinceMs = m_roomWantedSinceMs;
    return w;
}

void ConnectionPoller::askRoomLocked(Connection& c)
{
    // Not watched until its turn: its body stays on its socket.
    c.stage = StageE::AwaitingRoom;
    placeMayFreeLocked();
    if (m_roomQueue.empty()) {
        // The bodies holding room are now to keep pace, from now on.
        m_roomWantedSinceMs = nowMs();
        wakePoller();
    }
    m_roomQueue.push_back(&c);
    grantRoomLocked();
}

void ConnectionPoller::releaseRoomLocked(Connection& c)
{
    // The queue is searched, not the stage read: one given up while it
    // waited for room is still in it.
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

void ConnectionPoller::grantRoomLocked()
{
    const STimeT now = nowMs();
    while (!m_roomQueue.empty()) {
        // Which body goes first needs a look at the sockets, two system calls
        // each: none is made while no body waiting could fit in the room
        // free, which is most asks and releases while bodies queue.
        const bool anyFits = std::any_of(m_roomQueue.begin(), m_roomQueue.end(), [this](const Connection* c) {
            return c->stage == StageE::AwaitingRoom && m_gathered + c->roomWanted <= m_bounds.bodiesGatheredMax;
        });
        if (!anyFits) {
            return;
        }
        // The first of those that have come furthest; one given up while it
        // waited is left for the poller to close.
        auto chosen = m_roomQueue.end();
        ArrivalE furthest = ArrivalE::_Count;
        Waiting look;
        for (auto queued = m_roomQueue.begin(); queued != m_roomQueue.end() && furthest != ArrivalE::Whole;
             ++queued) {
            if ((*queued)->stage != StageE::AwaitingRoom) {
                continue;
            }
            Waiting w = waitingOf(**queued);
            w.unread = unreadBytes((*queued)->fd);
            // Read as if it all came with its head: whole, behind, or sending
            // at a pace only the time of its last arrival tells. That time is
            // looked at only when it may put this body before the one chosen.
            w.arrivedMs = w.headEndMs;
            ArrivalE arrival = bodyArrival(w, m_bounds);
            if (arrival == ArrivalE::Sending && w.framing == FramingE::Length && furthest > ArrivalE::Sending) {
                w.arrivedMs = socketArrivals().lastArrivalMs((*queued)->fd, now);
                arrival = bodyArrival(w, m_bounds);
            }
            if (arrival < furthest) {
                chosen = queued;
                furthest = arrival;
                look = w;
            }
        }
        if (chosen == m_roomQueue.end() || m_gathered + (*chosen)->roomWanted > m_bounds.bodiesGatheredMax) {
            return;
        }
        Connection& next = **chosen;
        m_roomQueue.erase(chosen);
        next.reserved = next.roomWanted;
        m_gathered += next.reserved;
        next.bodySinceMs = bodyClockMs(look, now, m_bounds);
        next.paceSinceMs = now;
        next.paceBytes = 0;
        // Its pace is what its client sends from now on: what lies on its
        // socket came while it waited.
        next.roomSinceMs = now;
        next.roomFromBytes = next.buffered() + look.unread;
        next.stage = StageE::Body;
        askForBody(next);
        // Left for the poller to close if it cannot be watched.
        if (arm(next, EPOLL_CTL_MOD)) {
            noteDue(waitingDueMs(waitingOf(next), m_bounds));
        } else {
            giveUpLocked(next);
        }
    }
}

void ConnectionPoller::refuse(Connection& c, WaitE verdict, std::unique_lock<std::mutex>& guard)
{
    guard.unlock();
    // Logged as the library's refusals are, on no lock of the connections.
    const std::string reply =
        m_server.refusal(refusalStatus(verdict), requestTarget(c.in.data() + c.taken, c.buffered()));
    guard.lock();
    if (m_stopping) {
        closeLocked(c);
    } else {
        refuseLocked(c, reply);
    }
}

void ConnectionPoller::refuseLocked(Connection& c, const std::string& reply)
{
    releaseRoomLocked(c);
    // A fresh reply of a few hundred bytes fits the socket's buffer.
    (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    c.stage = StageE::Refused;
    placeMayFreeLocked();
    c.drainDueMs = nowMs() + REFUSAL_LINGER_MS;
    std::string().swap(c.in);
    c.taken = 0;
    if (arm(c, EPOLL_CTL_MOD)) {
        noteDue(c.drainDueMs);
    } else {
        closeLocked(c);
    }
}

void ConnectionPoller::settle(Connection& c, WaitE verdict, std::unique_lock<std::mutex>& guard)
{
    if (refusalStatus(verdict) != 0) {
        refuse(c, verdict, guard);
        return;
    }
    switch (verdict) {
    case WaitE::Serve:
        c.stage = StageE::Ready;
        m_ready.push_back(&c);
        queued();
        break;
    case WaitE::Wait:
        if (c.needsRoom()) {
            askRoomLocked(c);
            break;
        }
        c.stage = c.waitingStage();
        placeMayFreeLocked();
        askForBody(c);
        if (arm(c, EPOLL_CTL_MOD)) {
            noteDue(waitingDueMs(waitingOf(c), m_bounds));
        } else {
            closeLocked(c);
        }
        break;
    case WaitE::Close:
    default:
        closeLocked(c);
        break;
    }
}

bool ConnectionPoller::arm(Connection& connection, int operation)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = &connection;
    return ::epoll_ctl(m_epoll, operation, connection.fd, &event) == 0;
}

void ConnectionPoller::noteDue(STimeT dueMs)
{
    if (dueMs < m_pollerUntilMs) {
        m_pollerUntilMs = dueMs;
        wakePoller();
    }
}

void ConnectionPoller::wakePoller()
{
    const stl::UInt64T one = 1;
    const ssize_t written = ::write(m_wake, &one, sizeof one);
    (void)written; // a full counter wakes the poller all the same
}

void ConnectionPoller::closeLocked(Connection& connection)
{
    const int fd = connection.fd;
    releaseRoomLocked(connection);
    if (connection.stage == StageE::GivenUp) {
        --m_evicting;
        m_evictionsClosed.notify_one();
    } else if (connection.turnedAway) {
        --m_turnedAway;
    } else {
        placeMayFreeLocked();
    }
    closeSocket(fd);
    m_open.erase(fd);
}

void ConnectionPoller::closeDescriptors()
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

void ConnectionPoller::pollLoop()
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
            closeNewcomersLocked();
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
        // On no lock of the connections: a log that is slow to write holds
        // none of them.
        m_giveWayLog.flush();
    }
}

int ConnectionPoller::nextTimeoutMs()
{
    const STimeT now = nowMs();
    STimeT due = std::numeric_limits<STimeT>::max();
    for (const auto& entry : m_open) {
        const Connection& c = *entry.second;
        if (!m_newcomers.empty()) {
            // A newcomer waiting takes the place of one that may give way
            // as soon as it may, not at its own bound.
            const STimeT givesWay = givesWayFromMs(c.stage, c.heardMs, m_bounds);
            if (givesWay > now) {
                due = std::min(due, givesWay);
            }
        }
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
            due = std::min(due, waitingDueMs(waitingOf(c), m_bounds));
            break;
        }
    }
    if (!m_newcomers.empty()) {
        due = std::min(due, m_newcomers.front().sinceMs + m_bounds.admitMs);
    }
    due = std::min(due, m_giveWayLog.dueMs());
    m_pollerUntilMs = due;
    if (due == std::numeric_limits<STimeT>::max()) {
        return -1;
    }
    const STimeT left = std::max<STimeT>(0, due - now);
    const STimeT cap = stl::time::upTimeIsSystemClock() ? 60000 : MANUAL_CLOCK_TICK_MS;
    return static_cast<int>(std::min(left, cap));
}

void ConnectionPoller::receive(Connection& c)
{
    bool refused = false;
    {
        // Orders this thread after the one that armed the connection.
        std::lock_guard<std::mutex> guard(m_lock);
        // Handed on, given up, or its body waiting its turn for room (and in
        // the queue for it): not the poller's to read.
        if (c.stage == StageE::Ready || c.stage == StageE::Working || c.stage == StageE::GivenUp ||
            c.stage == StageE::AwaitingRoom) {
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
    // What arrives now arrived before this reading of the clock.
    const STimeT began = nowMs();
    const bool wasEmpty = c.buffered() == 0;
    bool heard = false;
    bool ended = false;
    for (stl::SizeT wanted = c.stillWanted(m_bounds); wanted > 0; wanted = c.stillWanted(m_bounds)) {
        char piece[POLL_READ];
        const ssize_t got = ::recv(c.fd, piece, std::min<stl::SizeT>(sizeof piece, wanted), MSG_DONTWAIT);
        if (got > 0) {
            const STimeT now = nowMs();
            heard = true;
            c.in.append(piece, static_cast<stl::SizeT>(got));
            c.arrived(static_cast<stl::SizeT>(got), now, m_bounds);
            c.look(now, m_bounds);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    const STimeT now = nowMs();
    std::unique_lock<std::mutex> guard(m_lock);
    if (wasEmpty && c.buffered() > 0) {
        c.sinceMs = began;
    }
    if (heard) {
        c.heardMs = now;
    }
    const WaitE verdict = judgeWaiting(waitingOf(c), now, m_bounds);
    // A client that has stopped sending gets an answer to a request it
    // has sent whole, or to one refused, and nothing to one it has not.
    const bool unanswerable = verdict == WaitE::Wait || verdict == WaitE::Close || verdict == WaitE::HeadLate ||
                              verdict == WaitE::BodyLate;
    if (m_stopping || (ended && unanswerable)) {
        closeLocked(c);
    } else {
        settle(c, verdict, guard);
    }
}

void ConnectionPoller::drain(Connection& c)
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

void ConnectionPoller::expire()
{
    const STimeT now = nowMs();
    std::unique_lock<std::mutex> guard(m_lock);
    std::vector<std::pair<Connection*, WaitE>> due;
    for (const auto& entry : m_open) {
        Connection& c = *entry.second;
        if (c.stage == StageE::Ready || c.stage == StageE::Working) {
            continue;
        }
        if (c.stage == StageE::GivenUp || (c.stage == StageE::Refused && now >= c.drainDueMs)) {
            due.emplace_back(&c, WaitE::Close);
        } else if (c.stage == StageE::AwaitingRoom) {
            // Not watched: what its client has sent is judged where it lies.
            Waiting w = waitingOf(c);
            if (now >= waitingDueMs(w, m_bounds)) {
                w.unread = unreadBytes(c.fd);
                const WaitE verdict = judgeWaiting(w, now, m_bounds);
                if (verdict == WaitE::Wait) {
                    c.bodySinceMs = bodyClockMs(w, now, m_bounds);
                } else {
                    due.emplace_back(&c, verdict);
                }
            }
        } else if (c.stage != StageE::Refused) {
            const WaitE verdict = judgeWaiting(waitingOf(c), now, m_bounds);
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
            // Held by the poller until its refusal is sent: no newcomer
            // takes its place while the refusal is built without the lock.
            one.first->stage = StageE::Reading;
        }
    }
    for (const auto& one : due) {
        if (one.second != WaitE::Close) {
            refuse(*one.first, one.second, guard);
        }
    }
    // A place freed, or one that may give way, goes to the newcomer waiting
    // longest; those that waited too long are told the station is busy.
    admitNewcomersLocked(now);
    for (Connection* turnedAway : turnAwayNewcomersLocked(now)) {
        refuse(*turnedAway, WaitE::Busy, guard);
    }
}

void ConnectionPoller::workLoop()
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

void ConnectionPoller::serve(Connection& c)
{
    for (;;) {
        const stl::SizeT start = c.taken;
        const stl::SizeT end = start + c.requestLength;
        const bool last = c.served + 1 >= m_server.keepAliveMax();
        bool clientCloses = false;
        const bool carryOn = m_server.serveRequest(c, end, last, clientCloses);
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

bool ConnectionPoller::afterReply(Connection& c, bool done)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (done || m_stopping) {
        closeLocked(c);
        return false;
    }
    const STimeT now = nowMs();
    c.sinceMs = now;
    c.heardMs = now;
    const WaitE verdict = judgeWaiting(waitingOf(c), now, m_bounds);
    if (verdict == WaitE::Serve && m_ready.empty()) {
        return true;
    }
    // Others wait for a request thread: this one queues behind them; or
    // the rest of its request is awaited in the poller.
    settle(c, verdict, guard);
    return false;
}

void ConnectionPoller::queued()
{
    m_work.notify_one();
    if (m_lingering > 0 && !lingerAfterReply(m_ready.size(), m_idle)) {
        const stl::UInt64T one = 1;
        const ssize_t written = ::write(m_lingerEnd, &one, sizeof one);
        (void)written; // a full counter ends the lingering all the same
    }
}

bool ConnectionPoller::beginLinger()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping || !lingerAfterReply(m_ready.size(), m_idle)) {
        return false;
    }
    ++m_lingering;
    return true;
}

void ConnectionPoller::endLinger()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_lingering == 0) {
        stl::UInt64T drained = 0;
        while (::read(m_lingerEnd, &drained, sizeof drained) > 0) {
        }
    }
}

void ConnectionPoller::followsAtOnce(Connection& c)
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

} // namespace http
} // namespace vesk
