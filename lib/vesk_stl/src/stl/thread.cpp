/*
 * Wraps a std::thread so that a joinable handle is joined, or detached when it belongs to the
 * running thread itself, instead of being left to end the process. RunnableBase's stop raises a
 * flag, waits for the thread, then resets. The file also holds sleep helpers and a monotonic
 * nanosecond clock.
 */
#include "stl/thread.h"

#include <time.h>

#include <chrono>

namespace stl {

Thread& Thread::operator=(Thread&& other) noexcept
{
    if (this != &other) {
        // Assigning over a joinable std::thread would call std::terminate, so the held thread is
        // waited for first.
        join();
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

Thread::~Thread()
{
    if (!m_thread.joinable()) {
        return;
    }
    // A thread that destroys its own handle cannot wait for itself; letting it
    // go is the only way that does not end the process.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void Thread::join()
{
    if (!m_thread.joinable()) {
        return;
    }
    STL_ASSERT(m_thread.get_id() != std::this_thread::get_id());
    m_thread.join();
}

void Thread::detach()
{
    if (m_thread.joinable()) {
        m_thread.detach();
    }
}

bool Thread::joinable() const
{
    return m_thread.joinable();
}

RunnableBase::RunnableBase() = default;

RunnableBase::RunnableBase(String name) : m_name(stl::move(name)) {}

RunnableBase::~RunnableBase()
{
    stop();
}

void RunnableBase::stop()
{
    // An inactive runnable returns at once, so the destructor's call after an explicit stop does
    // nothing.
    if (!m_active.load()) {
        return;
    }
    m_params.m_stop.store(true);
    m_thread.join();
    // Cleared only after the join, so the flag reads false again once the thread has ended.
    m_params.m_stop.store(false);
    m_active.store(false);
}

namespace thread {

void sleepFor(STimeT milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void sleepForUs(STimeT microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void sleepForNs(STimeT nanoseconds)
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
}

STimeT MinimumGap::monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 500 ns give 2000000500.
    return static_cast<STimeT>(now.tv_sec) * 1000000000 + static_cast<STimeT>(now.tv_nsec);
}

} // namespace thread

} // namespace stl
