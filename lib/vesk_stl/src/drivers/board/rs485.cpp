#include "drivers/board/rs485.h"

#include "log/log.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace stl {
namespace driver {
namespace board {

// --- RS485 -------------------------------------------------------------------

RS485::RS485() : Runnable(String("RS485")), m_lock(String("rs485")), m_wakeLock(String("rs485 rest"))
{
    controlDirectionPin(true);
}

RS485::~RS485()
{
    // The worker uses the members below: it must be gone before they are.
    stop();
}

bool RS485::start(const std::filesystem::path& path, const UARTConfig& config)
{
    STL_ASSERT(!active());
    try {
        if (!UART::open(path, PORT_FLAGS, config)) {
            LOG_AT(Error) << "Could not open serial port " << path << stl::endl;
            return false;
        }
        Runnable::start(&RS485::worker, this);
        return true;
    } catch (...) {
        STL_ASSERT(false);
        return false;
    }
}

void RS485::stop()
{
    try {
        {
            LockGuard<Mutex> guard(m_wakeLock);
            m_stopping.store(true);
        }
        m_wake.notify_all();
        RunnableBase::stop();
        m_stopping.store(false);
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
    if (time::upTimeIsSystemClock()) {
        // Rounded up, so the pass that finds a device due comes on the same
        // 50 ms step as it would after the empty passes left out.
        const STimeT wanted = dueInMs < 0 ? MAX_REST_MS : std::min(dueInMs, MAX_REST_MS);
        steps = std::max<STimeT>(1, (wanted + PASS_PERIOD_MS - 1) / PASS_PERIOD_MS);
    }
    const std::chrono::milliseconds step(PASS_PERIOD_MS);
    const auto start = std::chrono::steady_clock::now();
    LockGuard<Mutex> guard(m_wakeLock);
    if (!m_wake.wait_for(m_wakeLock, steps * step, [this] { return m_wakeRequested || m_stopping.load(); }) ||
        m_stopping.load()) {
        return;
    }
    m_wakeRequested = false;
    // Woken early, the pass still waits for the end of the step it falls in:
    // passes stay at least one step apart, on the worker's 50 ms step.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto stepsTaken = (elapsed + step - std::chrono::nanoseconds(1)) / step;
    const auto boundary = std::max<std::chrono::nanoseconds>(step, stepsTaken * step);
    if (elapsed < boundary) {
        m_wake.wait_for(m_wakeLock, boundary - elapsed, [this] { return m_stopping.load(); });
    }
}

void RS485::wake()
{
    {
        LockGuard<Mutex> guard(m_wakeLock);
        m_wakeRequested = true;
    }
    m_wake.notify_all();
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

void RS485SlaveBase::waitForInput(STimeT timeoutMs, SizeT wanted) const
{
    if (!STL_ASSERT(m_bus->isOpen())) {
        return;
    }
    m_bus->waitForInput(timeoutMs, wanted);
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
