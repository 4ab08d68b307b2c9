#ifndef STL_THREAD_H
#define STL_THREAD_H

#include "log/log.h"
#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/string.h"
#include "stl/types.h"
#include "stl/utility.h"

#include <cxxabi.h>

#include <exception>
#include <thread>
#include <type_traits>

namespace stl {

// An owning thread handle. Unlike the standard one it never ends the process
// when it still holds a running thread: destroying or assigning over such a
// handle waits for the thread first, so a forgotten join costs a wait and not
// the whole station.
class Thread {
public:
    Thread() = default;

    template <class Callable, class... Args,
              class = std::enable_if_t<!std::is_same<std::decay_t<Callable>, Thread>::value>>
    explicit Thread(Callable&& callable, Args&&... args)
        : m_thread(stl::forward<Callable>(callable), stl::forward<Args>(args)...)
    {
    }

    Thread(Thread&& other) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    // Waits for the thread to end; nothing when there is no thread. A thread
    // cannot wait for itself (assertion).
    void join();
    void detach();
    bool joinable() const;

private:
    std::thread m_thread;
};

// The non-template part of every worker: its flags, its name and stop().
class RunnableBase {
public:
    // The only data a worker function receives.
    struct Params {
        // Raised by stop(); the worker function reads it at the top of each
        // cycle and returns once it is true.
        Atomic<bool> m_stop;
    };

    RunnableBase();
    explicit RunnableBase(String name);
    // Stops the worker when its owner forgot to: a worker thread must never
    // outlive the object it reports to. Owners still stop it in their own
    // destructor, before their members (which the worker uses) are gone.
    virtual ~RunnableBase();
    RunnableBase(const RunnableBase&) = delete;
    RunnableBase& operator=(const RunnableBase&) = delete;

    // Raises the stop flag, joins the thread and makes the worker startable
    // again. Nothing when the worker is not active. Called from any thread but
    // the worker's own.
    void stop();

    bool active() const { return m_active.load(); }
    bool running() const { return m_running.load(); }
    const String& name() const { return m_name; }

protected:
    // The name as every life-cycle line shows it.
    const char* displayName() const { return m_name.empty() ? "<unnamed>" : m_name.c_str(); }

    Thread m_thread;
    Atomic<bool> m_active;
    Atomic<bool> m_running;
    Params m_params;
    String m_name;
};

// A worker function as every owner writes it.
template <class Owner>
using WorkerFunctionT = void (*)(const RunnableBase::Params*, Owner*);

// A named worker thread that runs its owner's static worker function once.
// An owner derives from Runnable<WorkerFunctionT<Owner>, Owner*>, calls
// start(&Owner::worker, this) and stop(); see RunnableBase for the rules.
template <class F, class... Args>
class Runnable : public RunnableBase {
public:
    Runnable() = default;
    explicit Runnable(String name) : RunnableBase(stl::move(name)) {}
    ~Runnable() override = default;

    // Starting an active worker or with a null function is a broken contract
    // (assertion). A system that cannot create the thread is not: the worker
    // stays inactive and ExecutionError tells the owner, who answers with an
    // error of its own.
    [[nodiscard]] ErrorE start(F&& worker, Args&&... args)
    {
        STL_ASSERT(worker != nullptr);
        STL_ASSERT(!m_active.load());
        m_running.store(true);
        m_active.store(true);
        try {
            m_thread = Thread(&Runnable::privateWorker, this, stl::move(worker), stl::move(args)...);
        } catch (...) {
            LOG_AT(Exception) << "Thread " << displayName() << " cannot be started!" << stl::endl;
            m_running.store(false);
            m_active.store(false);
            return ErrorE::ExecutionError;
        }
        LOG_AT(Info) << "Thread " << displayName() << " created!" << stl::endl;
        return ErrorE::Ok;
    }

private:
    static void privateWorker(Runnable* self, F&& worker, Args&&... args)
    {
        STL_ASSERT(self != nullptr);
        LOG_AT(Info) << "Thread " << self->displayName() << " started!" << stl::endl;
        STL_ASSERT(worker != nullptr);
        try {
            worker(&self->m_params, args...);
        } catch (abi::__forced_unwind&) {
            // Thread cancellation unwinds through here and must not be swallowed.
            throw;
        } catch (const std::exception& e) {
            LOG_AT(Exception) << "Thread " << self->displayName() << " std exception occured: " << e.what()
                              << stl::endl;
        } catch (...) {
            LOG_AT(Exception) << "Thread " << self->displayName() << " exception occured!" << stl::endl;
        }
        LOG_AT(Warning) << "Thread \"" << self->displayName() << "\" stopped." << stl::endl;
        self->m_running.store(false);
    }
};

namespace thread {

// Block the calling thread only.
void sleepFor(STimeT milliseconds);
void sleepForUs(STimeT microseconds);
void sleepForNs(STimeT nanoseconds);

// Keeps a row of events, such as the pin changes of a line driven from
// software, strictly more than a minimum gap apart: each event waits for a
// clock reading more than the gap after the reading the previous one went
// on. Spins, never sleeps or yields; one thread at a time.
//
// A reading that comes too early costs a second one, so a few empty rounds
// go before it, as many as land it just past the gap: one more after a
// reading that came too early, one fewer after one that came later than
// twice the gap. An event whose gap has passed costs one reading.
class MinimumGap {
public:
    // A clock in nanoseconds that never goes back.
    using ClockT = STimeT (*)();
    static STimeT monotonicNs();

    explicit MinimumGap(STimeT gapNs, ClockT clock = &monotonicNs) : m_gapNs(gapNs), m_clock(clock) {}

    // Returns when the next event may happen; at once the first time.
    void wait()
    {
        for (UInt32T round = 0; round < m_rounds; ++round) {
            m_spin = round;
        }
        STimeT now = m_clock();
        if (m_started) {
            if (now - m_last <= m_gapNs) {
                do {
                    now = m_clock();
                } while (now - m_last <= m_gapNs);
                m_rounds += m_rounds < ROUNDS_MAX ? 1 : 0;
            } else if (now - m_last > 2 * m_gapNs && m_rounds > 0) {
                --m_rounds;
            }
        }
        m_last = now;
        m_started = true;
    }

private:
    static constexpr UInt32T ROUNDS_MAX = 1024;

    STimeT m_gapNs;
    ClockT m_clock;
    STimeT m_last = 0;
    bool m_started = false;
    UInt32T m_rounds = 0;
    // Written by every round, so that the rounds are not left out.
    volatile UInt32T m_spin = 0;
};

} // namespace thread

} // namespace stl

#endif
