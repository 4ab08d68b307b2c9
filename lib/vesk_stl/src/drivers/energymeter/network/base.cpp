/*
 * Polls a network energy meter on a worker thread and lets another thread cut a running request
 * short. start() arms the polling timer and launches worker(), which calls update() each time the
 * timer expires, logs online/offline changes and then sleeps in pause(). Requests go through
 * get(), whose SocketWatch lets httpGet hand its socket to adoptSocket() and take it back with
 * releaseSocket(). m_interruptLock guards m_interrupted, m_socket and the m_wake wait, so
 * interrupt() can shut down an in-flight socket and wake the sleeping worker.
 */
#include "drivers/energymeter/network/base.h"

#include "log/log.h"
#include "stl/atomic.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stl {
namespace driver {
namespace energymeter {

namespace {

constexpr std::chrono::milliseconds kRequestTimeout(10000);

// Shared time-out in milliseconds, read by networkRequestTimeout(); atomic so it can be changed
// from another thread while a worker reads it.
Atomic<STimeT> g_requestTimeoutMs(static_cast<STimeT>(kRequestTimeout.count()));

} // namespace

std::chrono::milliseconds networkRequestTimeout()
{
    return std::chrono::milliseconds(g_requestTimeoutMs.load());
}

// A poll reads the time-out once when it builds its bounds, so a change takes effect from the next
// poll.
void setNetworkRequestTimeout(std::chrono::milliseconds timeout)
{
    g_requestTimeoutMs.store(static_cast<STimeT>(timeout.count()));
}

void resetNetworkRequestTimeout()
{
    setNetworkRequestTimeout(kRequestTimeout);
}

// Routes httpGet's socket callbacks to the owning base, so interrupt() can reach the socket of the
// request under way.
class EnergymeterNetworkBase::SocketWatch : public HttpSocketWatch {
public:
    explicit SocketWatch(EnergymeterNetworkBase& base) : m_base(base) {}
    void adopt(int socket) override { m_base.adoptSocket(socket); }
    void release() override { m_base.releaseSocket(); }

private:
    EnergymeterNetworkBase& m_base;
};

EnergymeterNetworkBase::EnergymeterNetworkBase(const network::NetworkAddress& address,
                                               const time::Millis& pollingPeriod)
    : Runnable(String("EnergymeterNetworkBase")), m_networkAddress(address), m_pollingTimer(pollingPeriod)
{
}

EnergymeterNetworkBase::~EnergymeterNetworkBase()
{
    stop();
    releaseSocket();
}

bool EnergymeterNetworkBase::start()
{
    if (active()) {
        return false;
    }
    // Started here rather than on the new thread: the first poll comes one
    // period after start() returned, however late the thread gets going.
    m_pollingTimer.reset();
    return Runnable::start(&EnergymeterNetworkBase::worker, this) == ErrorE::Ok;
}

void EnergymeterNetworkBase::stop()
{
    if (!active()) {
        return;
    }
    // Interrupting first makes a worker blocked in pause() or in a socket wait return promptly.
    interrupt();
    RunnableBase::stop();
    LockGuard<Mutex> guard(m_interruptLock);
    // Cleared after RunnableBase::stop(); if it stayed set, the worker of a later start() would
    // leave its loop on the first check.
    m_interrupted = false;
}

void EnergymeterNetworkBase::worker(const RunnableBase::Params* params, EnergymeterNetworkBase* self)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(self != nullptr);
    LOG_AT(Info) << "EnergymeterNetwork worker started." << stl::endl;
    while (!params->m_stop.load() && !self->interrupted()) {
        if (self->m_pollingTimer.expired()) {
            // Any error from update() counts as no answer; m_online keeps the last result so only
            // changes are logged.
            const bool answered = self->update() == ErrorE::Ok;
            if (!self->m_online && answered) {
                LOG_AT(Info) << "Energymeter ONLINE" << stl::endl;
            } else if (self->m_online && !answered) {
                LOG_AT(Warning) << "Energymeter OFFLINE" << stl::endl;
            }
            self->m_online = answered;
            // Reset after the poll, so a slow poll does not trigger the next one straight away.
            self->m_pollingTimer.reset();
        }
        self->pause();
    }
}

void EnergymeterNetworkBase::pause()
{
    LockGuard<Mutex> guard(m_interruptLock);
    // The predicate also catches an interrupt() that came before the wait began.
    m_wake.wait_for(m_interruptLock, std::chrono::milliseconds(WORKER_PERIOD_MS), [this] { return m_interrupted; });
}

HttpGetResultE EnergymeterNetworkBase::get(const char* path, const HttpGetBounds& bounds, HttpReply& reply)
{
    SocketWatch watch(*this);
    return httpGet(m_networkAddress, path, bounds, watch, reply);
}

void EnergymeterNetworkBase::adoptSocket(int socket)
{
    LockGuard<Mutex> guard(m_interruptLock);
    if (m_socket != -1) {
        ::close(m_socket);
    }
    // Keeps its own close-on-exec duplicate, because httpGet closes its descriptor itself;
    // shutting down the duplicate still ends the shared connection.
    m_socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    // An interrupt that came before the socket was adopted still cuts this request short.
    if (m_interrupted) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

void EnergymeterNetworkBase::releaseSocket()
{
    LockGuard<Mutex> guard(m_interruptLock);
    if (m_socket != -1) {
        ::close(m_socket);
        m_socket = -1;
    }
}

bool EnergymeterNetworkBase::interrupted() const
{
    LockGuard<Mutex> guard(m_interruptLock);
    return m_interrupted;
}

void EnergymeterNetworkBase::interrupt()
{
    LockGuard<Mutex> guard(m_interruptLock);
    m_interrupted = true;
    if (m_socket != -1) {
        // Wakes a connect or read that waits on the socket; the request then
        // fails as if the meter had not answered.
        ::shutdown(m_socket, SHUT_RDWR);
    }
    m_wake.notify_all();
}

} // namespace energymeter
} // namespace driver
} // namespace stl
