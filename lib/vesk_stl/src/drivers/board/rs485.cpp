#include "drivers/board/rs485.h"

#include "log/log.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>

namespace stl {
namespace driver {
namespace board {

// --- RS485 -------------------------------------------------------------------

RS485::RS485()
    : Runnable(String("RS485")), m_lock(String("rs485")), m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    controlDirectionPin(true);
    if (m_wakeFd < 0) {
        LOG_AT(Warning) << "RS485 worker cannot rest between polls: it steps every " << PASS_PERIOD_MS << " ms"
                        << stl::endl;
    }
}

RS485::~RS485()
{
    // The worker uses the members below: it must be gone before they are.
    stop();
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

bool RS485::start(const std::filesystem::path& path, const UARTConfig& config)
{
    STL_ASSERT(!active());
    try {
        if (!UART::open(path, PORT_FLAGS, config)) {
            LOG_AT(Error) << "Could not open serial port " << path << stl::endl;
            return false;
        }
        if (Runnable::start(&RS485::worker, this) != ErrorE::Ok) {
            close();
            return false;
        }
        return true;
    } catch (...) {
        STL_ASSERT(false);
        return false;
    }
}

void RS485::stop()
{
    try {
        m_stopping.store(true);
        wake();
        RunnableBase::stop();
        m_stopping.store(false);
        // A worker started later begins without the wakes of this one.
        std::uint64_t count = 0;
        while (m_wakeFd >= 0 && ::read(m_wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        }
        m_wakePending = false;
        if (isOpen()) {
            close();
        }
    } catch (...) {
        // Stopping is called on the way out: there is nothing left to do.
    }
}

bool RS485::attachSlave(RS485SlaveBase* slave)
{
    STL_ASSERT(slave != nullptr);
    LockGuard<Mutex> guard(m_lock);
    if (!m_slaveContainer.insert(slave).second) {
        LOG_AT(Error) << "RS485 slave NOT attached (" << m_slaveContainer.size() << ")" << stl::endl;
        return false;
    }
    slave->m_pollingTimer.reset();
    {
        LockGuard<Mutex> slaveGuard(slave->m_lock);
        slave->m_attached = true;
    }
    LOG_AT(Info) << "RS485 slave attached" << stl::endl;
    // The worker may be resting until a later device falls due.
    wake();
    return true;
}

void RS485::worker(const RunnableBase::Params* params, RS485* bus)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(bus != nullptr);
    bus->beginService();
    try {
        while (!params->m_stop.load() && !bus->m_stopping.load()) {
            bus->rest(bus->pass());
        }
    } catch (...) {
        // Whatever ends the worker early, no owner may be left waiting for
        // a detach that nobody would complete any more.
        bus->endService();
        throw;
    }
    bus->endService();
}

void RS485::beginService()
{
    SizeT count = 0;
    {
        LockGuard<Mutex> guard(m_lock);
        m_serving.store(true);
        count = m_slaveContainer.size();
    }
    LOG_AT(Info) << "RS485 worker started with " << count << " slaves attached." << stl::endl;
}

void RS485::endService()
{
    {
        LockGuard<Mutex> guard(m_lock);
        detachAllSlaveInternal();
        m_serving.store(false);
    }
}

STimeT RS485::pass()
{
    LockGuard<Mutex> guard(m_lock);
    for (auto it = m_slaveContainer.begin(); it != m_slaveContainer.end();) {
        RS485SlaveBase* slave = *it;
        if (slave->detachSet()) {
            it = m_slaveContainer.erase(it);
            slave->detached();
            continue;
        }
        if (slave->m_pollingTimer.expired()) {
            if (!slave->configured()) {
                LOG_AT(Info) << "Device not configured yet. Configuring.." << stl::endl;
                guarded([slave] { slave->configureHardwareInternal(); });
            } else {
                LOG_AT(Info) << "Polling RS485 slave.." << stl::endl;
                guarded([slave] { slave->poll(); });
            }
            slave->m_pollingTimer.reset();
        }
        ++it;
    }
    return nextDueMs();
}

STimeT RS485::nextDueMs() const
{
    STimeT next = -1;
    for (const RS485SlaveBase* slave : m_slaveContainer) {
        time::TimeValue left;
        if (slave->m_pollingTimer.remaining(left)) {
            // A partial millisecond counts as a whole one: never wake early.
            const STimeT perMs = time::Millis(1).baseValue();
            const STimeT ms = (left.baseValue() + perMs - 1) / perMs;
            next = next < 0 ? ms : std::min(next, ms);
        }
    }
    return next;
}

void RS485::rest(STimeT dueInMs)
{
    STimeT steps = 1;
    if (time::upTimeIsSystemClock() && m_wakeFd >= 0) {
        // Rounded up, so the pass that finds a device due comes on the same
        // 50 ms step as it would after the empty passes left out.
        const STimeT wanted = dueInMs < 0 ? MAX_REST_MS : std::min(dueInMs, MAX_REST_MS);
        steps = std::max<STimeT>(1, (wanted + PASS_PERIOD_MS - 1) / PASS_PERIOD_MS);
    }
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds step(PASS_PERIOD_MS);
    const Clock::time_point start = Clock::now();
    if (!sleepUntil(start + steps * step, true) || m_stopping.load()) {
        return;
    }
    // Woken early, the pass still waits for the end of the step it falls in:
    // passes stay at least one step apart, on the worker's 50 ms step.
    const auto elapsed = Clock::now() - start;
    const auto stepsTaken = (elapsed + step - std::chrono::nanoseconds(1)) / step;
    const auto boundary = std::max<Clock::duration>(step, stepsTaken * step);
    sleepUntil(start + boundary, false);
}

bool RS485::sleepUntil(std::chrono::steady_clock::time_point until, bool wakeEnds)
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (m_stopping.load()) {
            return true;
        }
        if (wakeEnds && m_wakePending) {
            m_wakePending = false;
            return true;
        }
        const Clock::duration left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        // Whole milliseconds, rounded up: never ends before `until`.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd wakeUp{m_wakeFd, POLLIN, 0};
        if (::poll(&wakeUp, 1, static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX))) > 0) {
            std::uint64_t count = 0;
            if (::read(m_wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
                m_wakePending = true;
            }
        }
    }
}

void RS485::wake()
{
    if (m_wakeFd < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, and that wakes the worker as well.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void RS485::detachAllSlaveInternal()
{
    for (auto it = m_slaveContainer.begin(); it != m_slaveContainer.end();) {
        RS485SlaveBase* slave = *it;
        guarded([slave] { slave->deinitHardware(); });
        it = m_slaveContainer.erase(it);
        slave->detached();
    }
}

template <class Call>
void RS485::guarded(Call&& call)
{
    try {
        call();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds through here and must not be swallowed.
        throw;
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Thread " << displayName() << " std exception occured: " << e.what() << stl::endl;
    } catch (...) {
        LOG_AT(Exception) << "Thread " << displayName() << " exception occured!" << stl::endl;
    }
}

void RS485::detachRequested(RS485SlaveBase& slave)
{
    LockGuard<Mutex> guard(m_lock);
    // A worker that started meanwhile completes the request itself.
    if (!m_serving.load()) {
        m_slaveContainer.erase(&slave);
        slave.detached();
    }
}

// --- RS485SlaveBase ------------------------------------------------------------

RS485SlaveBase::RS485SlaveBase(RS485& bus, const time::Millis& pollingPeriod)
    : m_bus(&bus), m_pollingTimer(pollingPeriod)
{
}

RS485SlaveBase::RS485SlaveBase(RS485SlaveBase&& other) : m_bus(other.m_bus)
{
    LockGuard<Mutex> guard(other.m_lock);
    m_online = other.m_online;
    m_pollingTimer = other.m_pollingTimer;
    m_hwConfigured = other.m_hwConfigured;
    m_detach = other.m_detach;
    m_attached = other.m_attached;
}

RS485SlaveBase& RS485SlaveBase::operator=(RS485SlaveBase&& other)
{
    if (this == &other) {
        return *this;
    }
    // One lock at a time: two devices' locks have no order between them.
    bool online = false;
    RS485* bus = nullptr;
    timer::Countdown countdown;
    bool configured = false;
    {
        LockGuard<Mutex> guard(other.m_lock);
        online = other.m_online;
        bus = other.m_bus;
        countdown = other.m_pollingTimer;
        configured = other.m_hwConfigured;
    }
    LockGuard<Mutex> guard(m_lock);
    m_online = online;
    m_bus = bus;
    m_pollingTimer = countdown;
    m_hwConfigured = configured;
    return *this;
}

RS485SlaveBase::~RS485SlaveBase() = default;

void RS485SlaveBase::flush()
{
    LockGuard<Mutex> guard(m_lock);
    m_bus->flush();
}

bool RS485SlaveBase::seek(SizeT, SeekModeE)
{
    return false;
}

SizeT RS485SlaveBase::position()
{
    return 0;
}

SizeT RS485SlaveBase::size()
{
    return 0;
}

SizeT RS485SlaveBase::read(UInt8T* data, SizeT maxSize)
{
    LockGuard<Mutex> guard(m_lock);
    if (!STL_ASSERT(m_bus->isOpen())) {
        return 0;
    }
    return m_bus->read(data, maxSize);
}

SizeT RS485SlaveBase::write(const UInt8T* data, SizeT size)
{
    LockGuard<Mutex> guard(m_lock);
    if (!STL_ASSERT(m_bus->isOpen())) {
        return 0;
    }
    return m_bus->write(data, size);
}

SizeT RS485SlaveBase::available() const
{
    LockGuard<Mutex> guard(m_lock);
    return m_bus->available();
}

SizeT RS485SlaveBase::waitForInput(STimeT timeoutMs, SizeT wanted) const
{
    if (!STL_ASSERT(m_bus->isOpen())) {
        return 0;
    }
    return m_bus->waitForInput(timeoutMs, wanted);
}

void RS485SlaveBase::waitForRest(STimeT timeoutMs, SizeT missing) const
{
    if (!STL_ASSERT(m_bus->isOpen())) {
        return;
    }
    m_bus->waitForRest(timeoutMs, missing);
}

bool RS485SlaveBase::configured() const
{
    LockGuard<Mutex> guard(m_lock);
    return m_hwConfigured;
}

ErrorE RS485SlaveBase::configureHardwareInternal()
{
    // Without the base's lock: the device takes its own locks inside.
    const ErrorE result = configureHardware();
    if (result == ErrorE::Ok) {
        LockGuard<Mutex> guard(m_lock);
        m_hwConfigured = true;
    }
    return result;
}

void RS485SlaveBase::detach()
{
    {
        LockGuard<Mutex> guard(m_lock);
        m_detach = true;
    }
    // A serving worker completes the request at its next pass, or, when it
    // is on its way out, detaches every device still in the set. Either way
    // the bus lock is not needed here, which a pass may hold for seconds and
    // which the worker itself holds when a bring-up or poll detaches.
    if (m_bus->m_serving.load()) {
        m_bus->wake();
        return;
    }
    m_bus->detachRequested(*this);
}

bool RS485SlaveBase::detachSet() const
{
    LockGuard<Mutex> guard(m_lock);
    return m_detach;
}

void RS485SlaveBase::detached()
{
    LockGuard<Mutex> guard(m_lock);
    m_attached = false;
}

bool RS485SlaveBase::detachedSet() const
{
    LockGuard<Mutex> guard(m_lock);
    return !m_attached;
}

} // namespace board
} // namespace driver
} // namespace stl
