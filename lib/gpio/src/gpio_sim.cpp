/*
 * A process-wide simulated pin bank stands behind the GPIO library calls and the test functions.
 * One Bank under a single mutex holds each pin's direction, latch, input level and watch, along
 * with call counters, injected failures and the event recording. Every call locks it, changes pin
 * state and records an event for pins in the recording. Driving an edge on a watched input raises
 * the watch's pending count and notifies the shared condition variable. Each watch's own thread
 * takes one call, runs the callback without the lock, then bumps the pin's done count that waiters
 * wait on.
 */
#include "gpio/gpio.h"
#include "gpio/gpio_sim.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Value of selectedEdge before any edge is chosen; edgeSelected rejects it, so a watch registered
// with INT_EDGE_SETUP on a fresh pin gets no calls.
constexpr int kNoEdge = -1;
// Must equal the number of CallE values, which callIndex maps straight into the calls and failing
// arrays.
constexpr std::size_t kCallKinds = 5;

// Shared between the pin and its thread, so the thread can still read stop and pending after the
// pin drops the watch. pending counts queued calls not yet taken; stop makes the thread return,
// dropping any left.
struct Watch {
    void (*callback)() = nullptr;
    int edgeCode = INT_EDGE_SETUP;
    std::uint64_t pending = 0;
    bool stop = false;
    std::thread thread;
};

struct Pin {
    int direction = INPUT;
    int latch = LOW;
    int inputLevel = LOW;
    // Survives the watch, like the edge a pin selects on the board: a watch
    // registered with INT_EDGE_SETUP uses it.
    int selectedEdge = kNoEdge;
    std::shared_ptr<Watch> watch;
    // Both count since reset and outlive watches; raiseEdgeAndWait compares done against queued.
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
    // Set only by startRecording; record needs both this and the bank's recording flag.
    bool recorded = false;

    int level() const { return direction == OUTPUT ? latch : inputLevel; }
};

struct Bank {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<Pin, gpio_sim::kPinCount> pins{};
    bool setUp = false;
    std::array<std::uint64_t, kCallKinds> calls{};
    std::array<bool, kCallKinds> failing{};
    bool recording = false;
    std::vector<gpio_sim::PinEvent> events;
    // Threads of watches stopped from their own callback: they cannot join
    // themselves, so whoever resets the bank joins them.
    std::vector<std::thread> retired;

    // Joins outside the lock: a callback in progress may still call into the bank.
    void stopAll()
    {
        // Repeats because a callback still running during the join may register a new watch or
        // retire a thread; it ends on the first pass that finds nothing.
        for (;;) {
            std::vector<std::thread> toJoin;
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (Pin& pin : pins) {
                    if (pin.watch) {
                        pin.watch->stop = true;
                        // Moved out before the watch is released, so the Watch the thread still
                        // holds keeps an empty std::thread and never destroys a joinable one.
                        toJoin.push_back(std::move(pin.watch->thread));
                        pin.watch.reset();
                    }
                }
                for (std::thread& t : retired) {
                    toJoin.push_back(std::move(t));
                }
                retired.clear();
            }
            if (toJoin.empty()) {
                return;
            }
            // Wakes threads waiting in runWatch so they see stop and return before being joined.
            changed.notify_all();
            for (std::thread& t : toJoin) {
                // reset() from inside a callback cannot join its own thread.
                if (t.get_id() == std::this_thread::get_id()) {
                    // Joining one's own thread would throw, so this thread is detached and ends
                    // once the callback returns.
                    t.detach();
                } else if (t.joinable()) {
                    t.join();
                }
            }
        }
    }
};

// Never destroyed: the process may end from inside a callback (a failed
// assertion exits there) while other threads still use the bank, and a
// destructor would have to join the very thread running it.
Bank& bank()
{
    static Bank* const instance = new Bank;
    return *instance;
}

bool validPin(int pin) { return pin >= 0 && pin < gpio_sim::kPinCount; }

Pin& checkedPin(Bank& b, int pin)
{
    if (!validPin(pin)) {
        throw std::out_of_range("no simulated pin " + std::to_string(pin));
    }
    return b.pins[static_cast<std::size_t>(pin)];
}

std::size_t callIndex(gpio_sim::CallE call) { return static_cast<std::size_t>(call); }

// Caller holds the bank's lock.
void record(Bank& b, int pin, gpio_sim::EventKindE kind, int value)
{
    const Pin& p = b.pins[static_cast<std::size_t>(pin)];
    // Events go only to pins named in the running recording.
    if (b.recording && p.recorded) {
        b.events.push_back({pin, kind, value, p.level(), p.direction});
    }
}

bool edgeSelected(int selectedEdge, gpio_sim::EdgeE edge)
{
    // INT_EDGE_SETUP and kNoEdge fall to default: no edge selected.
    switch (selectedEdge) {
    case INT_EDGE_BOTH:
        return true;
    case INT_EDGE_RISING:
        return edge == gpio_sim::EdgeE::Rising;
    case INT_EDGE_FALLING:
        return edge == gpio_sim::EdgeE::Falling;
    default:
        return false;
    }
}

// Caller holds the bank's lock.
bool queueCallback(Bank& b, Pin& p, gpio_sim::EdgeE edge)
{
    // Checks the pin's selected edge, not the watch's edgeCode, so a SETUP watch follows whatever
    // edge was selected before.
    if (!p.watch || !edgeSelected(p.selectedEdge, edge)) {
        return false;
    }
    ++p.watch->pending;
    ++p.queued;
    b.changed.notify_all();
    return true;
}

// Caller holds the bank's lock.
bool driveLocked(Bank& b, int pin, int level, bool forceEdge)
{
    Pin& p = checkedPin(b, pin);
    if (p.direction != INPUT) {
        throw std::logic_error("pin " + std::to_string(pin) + " is an output and cannot be driven from outside");
    }
    // Any nonzero level counts as HIGH: driveInput(pin, 5) stores HIGH.
    const int newLevel = level == LOW ? LOW : HIGH;
    // raiseEdge forces an edge even at the same level, e.g. Rising on a HIGH pin; driveInput at an
    // equal level only records an Input event.
    const bool edge = forceEdge || newLevel != p.inputLevel;
    p.inputLevel = newLevel;
    record(b, pin, gpio_sim::EventKindE::Input, newLevel);
    if (!edge) {
        return false;
    }
    return queueCallback(b, p, newLevel == HIGH ? gpio_sim::EdgeE::Rising : gpio_sim::EdgeE::Falling);
}

void runWatch(int pin, std::shared_ptr<Watch> watch)
{
    Bank& b = bank();
    std::unique_lock<std::mutex> lock(b.mutex);
    for (;;) {
        // Spurious wake-ups are covered by the predicate; stop wins over pending calls.
        b.changed.wait(lock, [&] { return watch->stop || watch->pending > 0; });
        if (watch->stop) {
            return;
        }
        --watch->pending;
        // Read under the lock, since a new registration may replace it meanwhile.
        void (*callback)() = watch->callback;
        lock.unlock();
        // Run unlocked so the callback can call into the bank, even wiringPiISRStop on its own
        // pin.
        callback();
        lock.lock();
        // Counted on the pin, not the watch, so the return is counted even when the watch was
        // stopped or replaced during the call.
        ++b.pins[static_cast<std::size_t>(pin)].done;
        b.changed.notify_all();
    }
}

} // namespace

extern "C" {

int wiringPiSetupGpio(void)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Counted before the failure check, so failed calls count too.
    ++b.calls[callIndex(gpio_sim::CallE::Setup)];
    if (b.failing[callIndex(gpio_sim::CallE::Setup)]) {
        return -1;
    }
    b.setUp = true;
    return 0;
}

void pinMode(int pin, int mode)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    ++b.calls[callIndex(gpio_sim::CallE::PinMode)];
    if (!validPin(pin)) {
        return;
    }
    // Other modes of the real library (alternate functions) have no meaning here.
    if (mode == INPUT || mode == OUTPUT) {
        b.pins[static_cast<std::size_t>(pin)].direction = mode;
    }
    // Records the mode asked for even when it was ignored and the direction stayed.
    record(b, pin, gpio_sim::EventKindE::Mode, mode);
}

void digitalWrite(int pin, int value)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    ++b.calls[callIndex(gpio_sim::CallE::DigitalWrite)];
    if (!validPin(pin)) {
        return;
    }
    // Stored while the pin is an input too; it shows once the pin becomes an output.
    b.pins[static_cast<std::size_t>(pin)].latch = value == LOW ? LOW : HIGH;
    record(b, pin, gpio_sim::EventKindE::Write, value);
}

int wiringPiISR(int pin, int edgeType, void (*function)(void))
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    ++b.calls[callIndex(gpio_sim::CallE::Isr)];
    if (b.failing[callIndex(gpio_sim::CallE::Isr)] || !validPin(pin) || function == nullptr ||
        edgeType < INT_EDGE_SETUP || edgeType > INT_EDGE_BOTH) {
        return -1;
    }
    Pin& p = b.pins[static_cast<std::size_t>(pin)];
    // INT_EDGE_SETUP leaves the pin's previously selected edge in place.
    if (edgeType != INT_EDGE_SETUP) {
        p.selectedEdge = edgeType;
    }
    if (p.watch) {
        // A second registration replaces the first; calls already queued go
        // to the new callback.
        p.watch->callback = function;
        p.watch->edgeCode = edgeType;
        return 0;
    }
    auto watch = std::make_shared<Watch>();
    watch->callback = function;
    watch->edgeCode = edgeType;
    // The new thread first locks the mutex, so it waits until this call returns and the pin holds
    // the watch.
    watch->thread = std::thread(runWatch, pin, watch);
    p.watch = std::move(watch);
    return 0;
}

int wiringPiISRStop(int pin)
{
    Bank& b = bank();
    std::thread toJoin;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        ++b.calls[callIndex(gpio_sim::CallE::IsrStop)];
        if (!validPin(pin)) {
            // An invalid pin fails; a valid unwatched pin is a success with nothing done.
            return -1;
        }
        Pin& p = b.pins[static_cast<std::size_t>(pin)];
        if (!p.watch) {
            return 0;
        }
        // Calls still queued are dropped: the watch is over.
        p.watch->stop = true;
        // Stopped from its own callback: the thread cannot join itself, so it is parked in retired
        // for reset to join, and it returns after the callback once it sees stop.
        if (p.watch->thread.get_id() == std::this_thread::get_id()) {
            b.retired.push_back(std::move(p.watch->thread));
        } else {
            toJoin = std::move(p.watch->thread);
        }
        p.watch.reset();
    }
    b.changed.notify_all();
    if (toJoin.joinable()) {
        toJoin.join();
    }
    return 0;
}

} // extern "C"

namespace gpio_sim {

void reset()
{
    Bank& b = bank();
    std::unique_lock<std::mutex> lock(b.mutex);
    // A watch registered while the others were being joined must be joined
    // too before its pin is cleared.
    auto anyThread = [&] {
        for (const Pin& p : b.pins) {
            if (p.watch) {
                return true;
            }
        }
        return !b.retired.empty();
    };
    // stopAll runs unlocked; looping until nothing is watched or retired covers watches registered
    // between passes.
    while (anyThread()) {
        lock.unlock();
        b.stopAll();
        lock.lock();
    }
    for (Pin& p : b.pins) {
        // Every watch is gone by now, so clearing the pins destroys no running thread.
        p = Pin{};
    }
    b.setUp = false;
    b.calls.fill(0);
    b.failing.fill(false);
    b.recording = false;
    b.events.clear();
    b.changed.notify_all();
}

int level(int pin)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return checkedPin(b, pin).level();
}

int direction(int pin)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return checkedPin(b, pin).direction;
}

bool raiseEdge(int pin, EdgeE edge)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return driveLocked(b, pin, edge == EdgeE::Rising ? HIGH : LOW, true);
}

bool driveInput(int pin, int level)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return driveLocked(b, pin, level, false);
}

std::uint64_t callbacksDone(int pin)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return checkedPin(b, pin).done;
}

bool waitCallbacks(int pin, std::uint64_t count, std::chrono::milliseconds timeout)
{
    Bank& b = bank();
    std::unique_lock<std::mutex> lock(b.mutex);
    const Pin& p = checkedPin(b, pin);
    return b.changed.wait_for(lock, timeout, [&] { return p.done >= count; });
}

bool raiseEdgeAndWait(int pin, EdgeE edge, std::chrono::milliseconds timeout)
{
    Bank& b = bank();
    std::unique_lock<std::mutex> lock(b.mutex);
    if (!driveLocked(b, pin, edge == EdgeE::Rising ? HIGH : LOW, true)) {
        return false;
    }
    // Calls on one pin run in order, so ours has returned once the count
    // of returned calls reaches its place in the queue.
    const Pin& p = b.pins[static_cast<std::size_t>(pin)];
    // queued now includes our call; calls run in order, so with queued at 3 our call has returned
    // once done reaches 3.
    const std::uint64_t target = p.queued;
    return b.changed.wait_for(lock, timeout, [&] { return p.done >= target; });
}

bool isWatched(int pin)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return static_cast<bool>(checkedPin(b, pin).watch);
}

int watchEdgeCode(int pin)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    const Pin& p = checkedPin(b, pin);
    return p.watch ? p.watch->edgeCode : -1;
}

bool isSetUp()
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.setUp;
}

std::uint64_t callCount(CallE call)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.calls[callIndex(call)];
}

void setFailing(CallE call, bool failing)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.failing[callIndex(call)] = failing;
}

void startRecording(std::initializer_list<int> pins)
{
    startRecording(std::vector<int>(pins));
}

void startRecording(const std::vector<int>& pins)
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    for (const int pin : pins) {
        // Checks every pin first, so an invalid one throws before the previous recording is
        // touched.
        checkedPin(b, pin);
    }
    for (Pin& p : b.pins) {
        p.recorded = false;
    }
    b.events.clear();
    b.recording = true;
    for (const int pin : pins) {
        Pin& p = b.pins[static_cast<std::size_t>(pin)];
        // A pin named twice still gets one Start event.
        if (!p.recorded) {
            p.recorded = true;
            record(b, pin, EventKindE::Start, p.level());
        }
    }
}

std::vector<PinEvent> stopRecording()
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.recording = false;
    // Returns a copy and keeps the events, so recorded() still shows them until the next
    // startRecording or reset.
    return b.events;
}

std::vector<PinEvent> recorded()
{
    Bank& b = bank();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.events;
}

} // namespace gpio_sim
