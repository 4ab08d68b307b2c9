#ifndef DRIVERS_BOARD_RS485_H
#define DRIVERS_BOARD_RS485_H

#include "drivers/board/uart.h"
#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/stream.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/timer.h"
#include "stl/types.h"
#include "stl/utility.h"

#include <chrono>
#include <filesystem>
#include <set>

namespace stl {
namespace driver {
namespace board {

class RS485SlaveBase;

// The master of the station's half-duplex RS485 line: its serial port plus
// the worker "RS485", which every PASS_PERIOD_MS takes the bus lock and
// visits the attached devices in ascending address order, bringing each up
// (configureHardware) once per polling period until it reports Ok and from
// then on polling it once per period. On the system clock the worker sleeps
// through the steps whose pass would find no device due (an attach, a
// detach or stop wakes it at once), so an idle bus costs a wake-up per poll
// and not twenty a second. Everything a device does in its bring-up or poll
// runs on that worker under the bus lock, so a slow device holds up the
// whole bus.
//
// Lock order: the bus lock, then a device's locks; nothing takes a device
// lock and then the bus lock. So attachSlave, which takes the bus lock, is
// called by owners holding none of the device's locks and never from inside
// a bring-up or poll on this bus's worker.
class RS485 : public UART, public Runnable<WorkerFunctionT<RS485>, RS485*> {
public:
    using SlaveContainerT = std::set<RS485SlaveBase*, Less<RS485SlaveBase*>>;

    static constexpr stream::FileFlagsT PORT_FLAGS =
        stream::FF_RW | stream::FF_NoCTTY | stream::FF_NoDelay | stream::FF_NoBlock;
    static constexpr STimeT PASS_PERIOD_MS = 50;
    // The longest the worker sleeps when no device will fall due before.
    static constexpr STimeT MAX_REST_MS = 60000;

    RS485();
    // Stops the worker when the owner has not done so.
    ~RS485() override;

    // Opens the port and starts the worker; false (logged) when the port
    // cannot be opened, the worker then not running. Starting a bus whose
    // worker is active is a broken contract (assertion).
    bool start(const std::filesystem::path& path, const UARTConfig& config);
    bool running() const { return RunnableBase::running(); }
    // Stops the worker, which on its way out deinitialises and detaches every
    // device still attached, then closes the port.
    void stop();

    // Adds the device to the visited set and restarts its polling countdown:
    // its first bring-up comes one polling period later. False (logged) when
    // the device is in the set already. The device must outlive its stay in
    // the set (see RS485SlaveBase::detach).
    bool attachSlave(RS485SlaveBase* slave);

    static void worker(const RunnableBase::Params* params, RS485* bus);

private:
    friend class RS485SlaveBase;

    void beginService();
    void endService();
    // One visit of every device; returns the milliseconds until the first
    // one falls due, or -1 when none has a running countdown.
    STimeT pass();
    // With the bus lock held: what pass() returns.
    STimeT nextDueMs() const;
    // Sleeps whole PASS_PERIOD_MS steps until `dueInMs` has passed (one step
    // on a substituted clock, or when the bus has no wake-up descriptor), or
    // less when woken.
    void rest(STimeT dueInMs);
    // The worker's sleep until `until` on the steady clock; true when it ended
    // early, on stop or, with `wakeEnds`, on a wake (which is taken up then).
    bool sleepUntil(std::chrono::steady_clock::time_point until, bool wakeEnds);
    // Ends the worker's current rest: something changed that a pass must see.
    void wake();
    // With the bus lock held: deinitialise and detach every device.
    void detachAllSlaveInternal();
    // Runs one device's call; what it throws is logged and goes no further,
    // so that one faulty device never stops the bus.
    template <class Call>
    void guarded(Call&& call);
    // Takes the bus lock: a detach asked for while no worker serves the bus
    // is completed at once, since nobody else would complete it.
    void detachRequested(RS485SlaveBase& slave);

    Mutex m_lock;
    SlaveContainerT m_slaveContainer;
    // A worker is between its start and its final detach. Changed under
    // m_lock; read without it by a detach, which must not wait for a pass.
    Atomic<bool> m_serving{false};

    // The worker's rest: it waits on an event descriptor, which every wake
    // (and stop, after raising m_stopping) counts up, so that no wake is lost
    // between a pass and the rest after it; one system call per rest, no
    // lock. m_wakePending is the worker's own: a wake taken up while it had
    // to sleep on to the end of a step, for the next rest.
    int m_wakeFd = -1;
    bool m_wakePending = false;
    Atomic<bool> m_stopping{false};
};

// The base of every device on the RS485 bus: a byte stream to and from the
// bus's port, the three operations the bus worker calls, and the handshake
// by which an owner takes the device off the bus before destroying it:
//
//   bus.attachSlave(&device);          // brought up, then polled, by the worker
//   ...
//   device.detach();                   // ask the worker to let go of it
//   while (!device.detachedSet()) {    // then wait until it has
//       stl::thread::sleepFor(50);
//   }
//   // only now may the device be destroyed
//
// A device derives from this class and implements configureHardware (Ok once
// the hardware is up; until then it is retried once per polling period),
// deinitHardware (called when the bus stops with the device still attached)
// and poll. Its stream operations each take the base's own lock for the one
// call; a device that needs a whole request and reply undisturbed guards it
// with its own lock, taken after the bus lock.
class RS485SlaveBase : public virtual stream::IStreamBase, public virtual stream::OStreamBase {
public:
    RS485SlaveBase(RS485& bus, const time::Millis& pollingPeriod);
    // Takes over the bus, the countdown and every flag, with a fresh lock.
    RS485SlaveBase(RS485SlaveBase&& other);
    // Takes over the bus, the countdown and the configured and online flags;
    // the attach state stays this device's own.
    RS485SlaveBase& operator=(RS485SlaveBase&& other);
    // Does not detach: the owner does that first.
    ~RS485SlaveBase() override;

    // The bus port's flush: drops unread input and unsent output.
    void flush() override;
    // A bus has no position: false and 0.
    bool seek(SizeT offset, SeekModeE seekMode) override;
    SizeT position() override;
    SizeT size() override;
    // The bus port's read and write, which turn the transceiver round. The
    // port must be open: a call on a closed port is a broken contract
    // (assertion).
    SizeT read(UInt8T* data, SizeT maxSize) override;
    virtual ErrorE configureHardware() = 0;
    virtual void deinitHardware() = 0;
    virtual ErrorE poll() = 0;
    using OStreamBase::write;
    SizeT write(const UInt8T* data, SizeT size) override;

    // Bytes waiting on the bus port; leaves the transceiver alone.
    SizeT available() const;
    // Returns once input waits on the bus port, or after `timeoutMs`; with
    // some of `wanted` bytes there, after the time the others take on the
    // line (UART::waitForInput, also for what it returns). Leaves the
    // transceiver alone. Takes no lock: it only waits, and a device that
    // needs its exchange undisturbed holds its own lock around it.
    SizeT waitForInput(STimeT timeoutMs, SizeT wanted = 1) const;
    // UART::waitForRest on the bus port.
    void waitForRest(STimeT timeoutMs, SizeT missing) const;
    // A device always has its bus.
    bool isOpen() const { return true; }

    bool configured() const;
    // configureHardware, remembering an Ok.
    ErrorE configureHardwareInternal();

    // Asks the bus to let go of the device; the worker does so within its
    // next pass, or this call does at once when no worker serves the bus (the
    // port did not open, or the bus was stopped), so that an owner waiting
    // for detachedSet() never waits for ever. While a worker serves the bus
    // it takes only the device's lock: an owner never waits for a pass, and
    // a bring-up or poll may detach its own device.
    void detach();
    bool detachSet() const;
    // The bus's acknowledgement: the device is out of the set.
    void detached();
    bool detachedSet() const;

protected:
    // Kept for the devices; the base does not use it.
    bool m_online = false;
    RS485* m_bus;

private:
    friend class RS485;

    mutable Mutex m_lock;
    // Used under the bus lock only.
    timer::Countdown m_pollingTimer;
    bool m_hwConfigured = false;
    bool m_detach = false;
    bool m_attached = false;
};

} // namespace board
} // namespace driver
} // namespace stl

#endif
