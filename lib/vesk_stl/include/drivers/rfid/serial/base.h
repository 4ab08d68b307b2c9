#ifndef DRIVERS_RFID_SERIAL_BASE_H
#define DRIVERS_RFID_SERIAL_BASE_H

#include "drivers/board/uart.h"
#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/fstream.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/timer.h"
#include "stl/types.h"

#include <filesystem>
#include <string>

namespace stl {
namespace driver {
namespace rfid {

// A card reader on a USB serial device: the port plus the worker
// "RFIDSerialBase", which every WORKER_SLEEP_MS calls update() once the
// polling period has run out. The reader is looked for among the USB serial
// devices (the candidate prefix followed by 0 to 31), whatever path the
// owner names.
class RFIDSerialBase : public Runnable<WorkerFunctionT<RFIDSerialBase>, RFIDSerialBase*>, public board::UART {
public:
    static constexpr stream::FileFlagsT PORT_FLAGS =
        stream::FF_RW | stream::FF_NoBlock | stream::FF_NoCTTY | stream::FF_NoDelay;
    static constexpr UInt32T CANDIDATE_COUNT = 32;
    static constexpr STimeT WORKER_SLEEP_MS = 100;

    RFIDSerialBase(std::filesystem::path serialPath, const time::Millis& pollingTime);
    // Stops the worker and closes the port. A derived driver stops the
    // worker in its own destructor, before its update() is gone.
    ~RFIDSerialBase() override;

    // Opens the first candidate device that opens and starts the worker;
    // false when the worker runs already or no candidate opens.
    bool start();
    bool running() const { return RunnableBase::running(); }
    // Stops the worker (waiting for it) and closes the port. Not to be
    // called with a lock held that the worker's callbacks take.
    void stop();

    // One poll of the device, on the worker.
    virtual ErrorE update() = 0;

    static void worker(const RunnableBase::Params* params, RFIDSerialBase* reader);

    // The device last tried by start(): the one that opened after a start
    // that succeeded.
    std::filesystem::path serialPath() const { return m_serialPath.load(); }
    bool online() const { return m_online.load(); }

    // The candidates' common beginning, "/dev/ttyACM" unless a test points
    // it elsewhere; an empty prefix restores that. Process-wide.
    static void setCandidatePrefix(const std::string& prefix);
    static std::string candidatePrefix();

protected:
    // Bytes waiting on the port; 1 when the port cannot tell (an unplugged
    // device), so that the read which follows fails and reports it.
    SizeT waitingOrOne() const;

    // Used by the worker only.
    timer::Countdown m_pollingTimer;
    Atomic<std::filesystem::path> m_serialPath;
    // Whether the last update() succeeded; written by the starter and the worker.
    Atomic<bool> m_online{false};
};

} // namespace rfid
} // namespace driver
} // namespace stl

#endif
