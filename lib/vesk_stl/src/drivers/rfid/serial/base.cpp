/*
 * Opens a serial reader and polls it on a worker thread. A device-name prefix shared across the
 * process, guarded by a mutex, is tried with the numbers 0 to CANDIDATE_COUNT-1, and the first
 * device that opens is used at 9600 baud, 8 data bits, no parity and one stop bit. The worker
 * calls update once each polling period and logs each change between online and offline. stop ends
 * the worker before the port is closed.
 */
#include "drivers/rfid/serial/base.h"

#include "log/log.h"

#include <sys/ioctl.h>

#include <mutex>

namespace stl {
namespace driver {
namespace rfid {

namespace {

const char* const DEFAULT_CANDIDATE_PREFIX = "/dev/ttyACM";

std::mutex& prefixLock()
{
    // Function-local statics are built on first use, whatever order the static objects were
    // initialised in.
    static std::mutex lock;
    return lock;
}

std::string& prefixValue()
{
    static std::string prefix(DEFAULT_CANDIDATE_PREFIX);
    return prefix;
}

board::UARTConfig readerLine()
{
    board::UARTConfig config;
    config.baudrate = 9600;
    config.parity = board::UARTParityE::None;
    config.stopBits = board::UARTStopBitsE::One;
    config.charSize = board::UARTCharSizeE::C8Bits;
    return config;
}

} // namespace

void RFIDSerialBase::setCandidatePrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> guard(prefixLock());
    // An empty prefix restores the default rather than leaving names made of bare numbers.
    prefixValue() = prefix.empty() ? std::string(DEFAULT_CANDIDATE_PREFIX) : prefix;
}

std::string RFIDSerialBase::candidatePrefix()
{
    std::lock_guard<std::mutex> guard(prefixLock());
    return prefixValue();
}

RFIDSerialBase::RFIDSerialBase(std::filesystem::path serialPath, const time::Millis& pollingTime)
    : Runnable(String("RFIDSerialBase")), m_pollingTimer(pollingTime), m_serialPath(stl::move(serialPath))
{
}

RFIDSerialBase::~RFIDSerialBase()
{
    stop();
}

bool RFIDSerialBase::start()
{
    // A second start while the worker runs is refused and opens nothing.
    if (active()) {
        return false;
    }
    const std::string prefix = candidatePrefix();
    std::filesystem::path path;
    bool opened = false;
    // The loop stops at the first device that opens. m_serialPath holds each path as it is tried,
    // so it ends on the opened one or on the last failure.
    for (UInt32T n = 0; n < CANDIDATE_COUNT && !opened; ++n) {
        path = std::filesystem::path(prefix + std::to_string(n));
        m_serialPath.store(path);
        opened = UART::open(path, PORT_FLAGS, readerLine());
        if (!opened) {
            LOG_AT(Warning) << "Could not open serial port " << path << stl::endl;
        }
    }
    if (!opened) {
        LOG_AT(Error) << "Could not open serial port " << path << stl::endl;
        return false;
    }
    if (Runnable::start(&RFIDSerialBase::worker, this) != ErrorE::Ok) {
        // The port is closed when the thread fails to start, so a later start can open it again.
        close();
        return false;
    }
    return true;
}

void RFIDSerialBase::stop()
{
    // The worker is stopped first so that it is not reading while the port closes.
    RunnableBase::stop();
    if (isOpen()) {
        close();
    }
}

void RFIDSerialBase::worker(const RunnableBase::Params* params, RFIDSerialBase* reader)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(reader != nullptr);
    LOG_AT(Info) << "RFIDSerial worker started." << stl::endl;
    reader->m_pollingTimer.reset();
    while (!params->m_stop.load()) {
        // The timer is reset after update returns, so the period counts from the end of one poll
        // to the start of the next.
        if (reader->m_pollingTimer.expired()) {
            const bool ok = reader->update() == ErrorE::Ok;
            const bool wasOnline = reader->m_online.load();
            if (!wasOnline && ok) {
                LOG_AT(Info) << "RFID reader ONLINE" << stl::endl;
            } else if (wasOnline && !ok) {
                LOG_AT(Warning) << "RFID reader OFFLINE" << stl::endl;
            }
            reader->m_online.store(ok);
            reader->m_pollingTimer.reset();
        }
        thread::sleepFor(WORKER_SLEEP_MS);
    }
}

SizeT RFIDSerialBase::waitingOrOne() const
{
    int count = 0;
    // FIONREAD gives the bytes ready to read. On failure 1 is returned, so the caller tries a read
    // instead of taking the line as empty.
    if (ioctl(fd(), FIONREAD, &count) != 0 || count < 0) {
        return 1;
    }
    return static_cast<SizeT>(count);
}

} // namespace rfid
} // namespace driver
} // namespace stl
