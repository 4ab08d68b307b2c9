#ifndef DRIVERS_ENERGYMETER_NETWORK_BASE_H
#define DRIVERS_ENERGYMETER_NETWORK_BASE_H

#include "drivers/energymeter/network/http_get.h"
#include "drivers/energymeter/network/http_reply.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/network.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/timer.h"
#include "stl/types.h"

#include <chrono>
#include <condition_variable>

namespace stl {
namespace driver {
namespace energymeter {

// The port a network meter answers on.
constexpr UInt16T NETWORK_METER_PORT = 80;

// The bound of each wait of a poll to connect, write and read (10 s). Tests
// shorten it; the setting is process-wide and read at the start of every
// poll.
std::chrono::milliseconds networkRequestTimeout();
void setNetworkRequestTimeout(std::chrono::milliseconds timeout);
void resetNetworkRequestTimeout();

// A worker that polls a meter on the local network once per polling period
// and keeps track of whether it answers. A poll runs on the worker only; the
// first comes one period after the start, each later one a period after the
// previous one ended.
//
// Stopping interrupts a poll in flight: its connection is shut down, so a
// silent meter never holds up a reconfiguration or the shutdown for the
// request time-outs. Such a poll is abandoned and counts as no answer.
class EnergymeterNetworkBase : public Runnable<WorkerFunctionT<EnergymeterNetworkBase>, EnergymeterNetworkBase*> {
public:
    static constexpr STimeT WORKER_PERIOD_MS = 100;

    EnergymeterNetworkBase(const network::NetworkAddress& address, const time::Millis& pollingPeriod);
    // A derived driver stops the worker in its own destructor, before the
    // poll it implements is gone.
    ~EnergymeterNetworkBase() override;

    virtual ErrorE configureHardware() = 0;
    // One poll of the meter.
    virtual ErrorE update() = 0;

    // False when the worker is active already, or its thread cannot be
    // created.
    bool start();
    // Interrupts a poll in flight, raises the stop flag and waits for the
    // worker to end. Nothing when it is not active.
    void stop();
    bool running() const { return RunnableBase::running(); }
    const network::NetworkAddress& address() const { return m_networkAddress; }

    static void worker(const RunnableBase::Params* params, EnergymeterNetworkBase* self);

protected:
    // One GET of `path` from the meter within `bounds`; stop() shuts its
    // connection down meanwhile.
    HttpGetResultE get(const char* path, const HttpGetBounds& bounds, HttpReply& reply);
    // stop() has begun: a poll makes no further attempt.
    bool interrupted() const;

private:
    class SocketWatch;

    // Each socket of a poll is handed over before it connects, and given back
    // once the request is over, so that stop() can shut it down meanwhile.
    void adoptSocket(int socket);
    void releaseSocket();
    void interrupt();
    // Waits one worker period, or less when stop() begins.
    void pause();

    network::NetworkAddress m_networkAddress;
    // Used by the worker only.
    timer::Countdown m_pollingTimer;
    bool m_online = false;

    mutable Mutex m_interruptLock;
    std::condition_variable_any m_wake;
    bool m_interrupted = false;
    // Our own descriptor of the poll's socket: it keeps the socket alive until
    // released, so a shutdown can never reach a descriptor number reused by
    // something else.
    int m_socket = -1;
};

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
