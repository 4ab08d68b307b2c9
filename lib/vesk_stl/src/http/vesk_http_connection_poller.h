#ifndef HTTP_VESK_HTTP_CONNECTION_POLLER_H
#define HTTP_VESK_HTTP_CONNECTION_POLLER_H

#include "http/vesk_http_connection_rules.h"
#include "http/vesk_http_give_way_log.h"
#include "stl/types.h"
#include "vesk_http_connection.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vesk {
namespace http {

class LocalServer;

// Closes a connection's socket both ways at once.
void closeSocket(int fd);

// The connections of one run of the server's listen, handed to the library
// as its task queue: the library's accept loop gives it each socket (run at
// once, on the accept thread), and stops it when listen ends.
//
// A connection waits in the poller until its whole request has arrived, head
// and body, within the bounds; only then does a request thread take it. A
// body longer than a connection may hold on its own is read only once it has
// room in the bodies' budget, in the order they asked, and holds that room
// until a request thread takes it.
class ConnectionPoller : public httplib::TaskQueue {
public:
    ConnectionPoller(LocalServer& server, const ConnectionBounds& bounds);
    ~ConnectionPoller() override;
    ConnectionPoller(const ConnectionPoller&) = delete;
    ConnectionPoller& operator=(const ConnectionPoller&) = delete;

    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override;

    // A socket the accept thread has just accepted: watched until its first
    // request is whole. When every place is held by a connection that may
    // not give way, it waits, unwatched, for one to free, in turn behind
    // the newcomers waiting before it, and is answered 503 when none has
    // freed within the bound; while as many newcomers wait as the listening
    // queue holds, the accept thread waits too.
    bool admit(int fd);

    // The listen is stopping: newcomers are closed from now on, and those
    // waiting for a place at once.
    void endAdmission();

private:
    // With m_lock held: at the bound, a connection gives its place to a
    // newcomer (see evictionRank): its socket is shut at once, told in the
    // give-way log, and the poller closes it. False when none may.
    bool makeRoomLocked(STimeT now);

    // With m_lock held: the poller closes the connection whatever it waited
    // for.
    void giveUpLocked(Connection& c);

    // With m_lock held: the newcomers waiting for a place take the places
    // free and those that may be made, in the order they came.
    void admitNewcomersLocked(STimeT now);
    // With m_lock held: newcomers that have waited the bound for a place,
    // held by the poller, for it to answer that the station is busy.
    std::vector<Connection*> turnAwayNewcomersLocked(STimeT now);
    void closeNewcomersLocked();
    // With m_lock held: the places held, those given up and the newcomers
    // turned away not counted.
    stl::SizeT placesHeldLocked() const;
    // With m_lock held: a connection has closed or may now give way: the
    // poller looks for a place for the newcomers waiting.
    void placeMayFreeLocked();

    // The client that waits to be asked for its body is asked once the body
    // can be taken. A fresh answer of a few bytes fits the socket's buffer;
    // were it full, the client sends after its own wait all the same.
    void askForBody(Connection& c);

    // With m_lock held: what the rules see of a connection, beside the
    // others; its socket is not looked at.
    Waiting waitingOf(const Connection& c) const;

    // With m_lock held: a body that needs room asks for it, and waits
    // unwatched for its turn unless it is given room at once.
    void askRoomLocked(Connection& c);

    // With m_lock held: a connection's body no longer needs the room it held
    // or waited for.
    void releaseRoomLocked(Connection& c);

    // With m_lock held: the bodies waiting for room take their turns while
    // the room lasts, those that have come furthest first (bodyArrival),
    // then in the order they asked.
    void grantRoomLocked();

    // A connection this thread holds, its request refused with `verdict`
    // before it reached the library: its reply is built by the server with
    // `guard` on m_lock let go meanwhile, then sent as refuseLocked does.
    void refuse(Connection& c, WaitE verdict, std::unique_lock<std::mutex>& guard);

    // With m_lock held: answers a request refused before it reached the
    // library with `reply`, and keeps the connection only to drain what its
    // client still sends.
    void refuseLocked(Connection& c, const std::string& reply);

    // With `guard` on m_lock: what becomes of a connection that this thread
    // holds and that is not on a request thread from now on.
    void settle(Connection& c, WaitE verdict, std::unique_lock<std::mutex>& guard);

    bool arm(Connection& connection, int operation);
    // With m_lock held: wakes the poller when it would sleep past `dueMs`.
    void noteDue(STimeT dueMs);
    void wakePoller();
    // With m_lock held.
    void closeLocked(Connection& connection);
    void closeDescriptors();

    // The poller: reads what waiting connections send until their requests
    // are whole, and answers or closes those that wait too long.
    void pollLoop();

    // With m_lock held: how long the poller may sleep.
    int nextTimeoutMs();

    // A polled connection that the poller was woken for: only the poller
    // touches it until it is armed again or handed on.
    void receive(Connection& c);

    // A refused connection: what its client still sends is dropped, and it is
    // closed once the client has closed its side.
    void drain(Connection& c);
    // Closes or answers what has waited too long.
    void expire();

    // A request thread: takes ready connections one at a time.
    void workLoop();

    // The requests of a connection whose request has arrived whole, one after
    // the other while the next follows at once; then the connection waits
    // for its next request in the poller, or is closed.
    void serve(Connection& c);

    // Where a connection goes once its reply is sent: true when this thread
    // serves its next request at once; otherwise it is no longer this
    // thread's (closed, queued, or waiting in the poller).
    bool afterReply(Connection& c, bool done);

    // With m_lock held: a connection has joined m_ready. Lingering threads
    // give way when no free thread is left to take it.
    void queued();
    bool beginLinger();
    void endLinger();

    // A client that sends its next request as soon as it has read the reply
    // is served on without a detour through the poller, when the request is
    // there within a moment, unless a queued connection ends the wait.
    void followsAtOnce(Connection& c);

    LocalServer& m_server;
    const ConnectionBounds m_bounds;
    int m_epoll = -1;
    int m_wake = -1;
    // Readable while lingering request threads are to give way.
    int m_lingerEnd = -1;

    std::mutex m_lock;
    std::condition_variable m_work;
    // The accept thread waits on it for room among the connections given up
    // and among the newcomers waiting for a place.
    std::condition_variable m_evictionsClosed;
    bool m_pollerGone = false;
    bool m_stopping = false;
    bool m_admissionEnded = false;
    // Accepted sockets waiting for a place, in the order they came, each
    // since it was accepted.
    struct Newcomer {
        int fd;
        STimeT sinceMs;
    };
    std::deque<Newcomer> m_newcomers;
    std::unordered_map<int, std::unique_ptr<Connection>> m_open;
    std::deque<Connection*> m_ready;
    // Connections marked to give their place to a newcomer, not yet closed.
    stl::SizeT m_evicting = 0;
    // Newcomers answered that the station is busy, not yet closed.
    stl::SizeT m_turnedAway = 0;
    // Body bytes that connections hold room for in the budget, and the
    // connections waiting for room, in the order they asked.
    stl::SizeT m_gathered = 0;
    std::deque<Connection*> m_roomQueue;
    // When the room queue last ceased to be empty.
    STimeT m_roomWantedSinceMs = 0;
    // Request threads waiting for a ready connection, and those lingering.
    stl::SizeT m_idle = 0;
    stl::SizeT m_lingering = 0;
    // When the poller wakes at the latest.
    STimeT m_pollerUntilMs = std::numeric_limits<STimeT>::max();

    // What gives way at the bound, told in the log.
    GiveWayLog m_giveWayLog;

    std::thread m_poller;
    std::vector<std::thread> m_workers;
};

} // namespace http
} // namespace vesk

#endif
