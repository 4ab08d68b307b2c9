/*
 * Tests gpio_sim, a simulated bank of 32 GPIO pins that serves the wiringPi-style calls and adds
 * hooks to inspect and drive the pins. Each pin keeps a direction, an output latch and a driven
 * input level; level() shows the latch for an output and the driven level for an input. Edges
 * raised by the test are queued per pin and passed to the registered callback one call at a time
 * on a thread other than the caller's. Stopping a watch waits for the running call and drops
 * queued ones. Recording logs the chosen pins' events in one shared order, and reset brings
 * everything back to its power-on state.
 */
#include "gpio/gpio.h"
#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gpio_sim::EdgeE;
using gpio_sim::EventKindE;

constexpr auto kWait = 5000ms;

// Interrupt callbacks take no argument, so what they observe lives here.
std::atomic<int> g_calls{0};
// Guards g_threads, which callback threads append to while the test thread reads it.
std::mutex g_threadsMutex;
std::vector<std::thread::id> g_threads;

// Records the calling thread so a test can check that no callback runs on the test thread.
void countCall()
{
    ++g_calls;
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    g_threads.push_back(std::this_thread::get_id());
}

std::atomic<int> g_otherCalls{0};
void countOtherCall() { ++g_otherCalls; }

class GpioSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resets the bank and the globals the callbacks write to, so no state from an earlier test
        // carries over.
        gpio_sim::reset();
        g_calls = 0;
        g_otherCalls = 0;
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        g_threads.clear();
    }
    void TearDown() override { gpio_sim::reset(); }
};

TEST_F(GpioSim, SetUpSucceedsUnlessMadeToFail)
{
    EXPECT_FALSE(gpio_sim::isSetUp());
    // wiringPiSetupGpio reports success with a value of 0 or more and failure with a negative
    // value.
    EXPECT_GE(wiringPiSetupGpio(), 0);
    EXPECT_TRUE(gpio_sim::isSetUp());

    gpio_sim::reset();
    gpio_sim::setFailing(gpio_sim::CallE::Setup, true);
    EXPECT_LT(wiringPiSetupGpio(), 0);
    EXPECT_FALSE(gpio_sim::isSetUp());
    EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::Setup), 1u);
}

TEST_F(GpioSim, OutputShowsItsLatchAndInputItsDrivenLevel)
{
    EXPECT_EQ(gpio_sim::direction(4), INPUT);
    EXPECT_EQ(gpio_sim::level(4), LOW);

    // Written while still an input: the level appears only once the pin drives.
    digitalWrite(4, HIGH);
    // The write goes only to the latch; an input still shows its driven level, LOW.
    EXPECT_EQ(gpio_sim::level(4), LOW);
    pinMode(4, OUTPUT);
    EXPECT_EQ(gpio_sim::direction(4), OUTPUT);
    EXPECT_EQ(gpio_sim::level(4), HIGH);
    digitalWrite(4, LOW);
    EXPECT_EQ(gpio_sim::level(4), LOW);
    // Edges can be raised only on inputs; raising one on an output throws std::logic_error.
    EXPECT_THROW(gpio_sim::raiseEdge(4, EdgeE::Rising), std::logic_error);

    pinMode(4, INPUT);
    // driveInput returns false because no callback is watching, yet the driven level still shows.
    EXPECT_FALSE(gpio_sim::driveInput(4, HIGH));
    EXPECT_EQ(gpio_sim::level(4), HIGH);
    pinMode(4, OUTPUT);
    // Switching back to output shows the latch, LOW from the earlier write, not the driven HIGH.
    EXPECT_EQ(gpio_sim::level(4), LOW);

    // Pin 31 is the last one; the bank has no pin 32 and leaves every other pin alone.
    pinMode(31, OUTPUT);
    digitalWrite(31, HIGH);
    EXPECT_EQ(gpio_sim::level(31), HIGH);
    // Writes and mode changes for pins outside 0..31 are ignored but still counted, while the
    // inspection hooks throw std::out_of_range for them.
    pinMode(32, OUTPUT);
    digitalWrite(32, HIGH);
    digitalWrite(-1, HIGH);
    EXPECT_EQ(gpio_sim::level(30), LOW);
    EXPECT_EQ(gpio_sim::direction(0), INPUT);
    EXPECT_THROW(gpio_sim::level(32), std::out_of_range);
    EXPECT_THROW(gpio_sim::direction(-1), std::out_of_range);
    // Five pinMode calls and five digitalWrite calls, counting the ignored ones to pins 32 and -1.
    EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::PinMode), 5u);
    EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::DigitalWrite), 5u);
}

TEST_F(GpioSim, CallbackRunsOnTheBankThreadOnlyForSelectedEdges)
{
    struct Case {
        const char* name;
        int previousEdge; // registered and stopped first; -1 for none
        int edgeCode;
        bool onRising;
        bool onFalling;
    };
    const Case cases[] = {
        {"rising", -1, INT_EDGE_RISING, true, false},
        {"falling", -1, INT_EDGE_FALLING, false, true},
        {"both", -1, INT_EDGE_BOTH, true, true},
        {"setup keeps the pin's edge", INT_EDGE_FALLING, INT_EDGE_SETUP, false, true},
        {"setup without an edge", -1, INT_EDGE_SETUP, false, false},
    };
    // INT_EDGE_SETUP selects no edge of its own: it fires on the edge the pin last had, here
    // FALLING from the stopped registration, and on nothing for a pin never watched, while
    // watchEdgeCode still reports INT_EDGE_SETUP.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is called by hand so each case starts from a reset bank and zeroed counters.
        SetUp();
        const int pin = 17;
        if (c.previousEdge >= 0) {
            ASSERT_EQ(wiringPiISR(pin, c.previousEdge, countOtherCall), 0);
            ASSERT_EQ(wiringPiISRStop(pin), 0);
        }
        ASSERT_EQ(wiringPiISR(pin, c.edgeCode, countCall), 0);
        EXPECT_TRUE(gpio_sim::isWatched(pin));
        EXPECT_EQ(gpio_sim::watchEdgeCode(pin), c.edgeCode);

        int expected = 0;
        for (const EdgeE edge : {EdgeE::Rising, EdgeE::Falling, EdgeE::Rising, EdgeE::Falling}) {
            const bool selected = edge == EdgeE::Rising ? c.onRising : c.onFalling;
            // raiseEdgeAndWait returns true only for a selected edge, once its callback has
            // finished; every edge flips the level, whether selected or not.
            EXPECT_EQ(gpio_sim::raiseEdgeAndWait(pin, edge, kWait), selected);
            expected += selected ? 1 : 0;
            EXPECT_EQ(gpio_sim::level(pin), edge == EdgeE::Rising ? HIGH : LOW);
        }
        EXPECT_EQ(g_calls.load(), expected);
        EXPECT_EQ(gpio_sim::callbacksDone(pin), static_cast<std::uint64_t>(expected));
        // The callback of the stopped registration is never called, not even in the SETUP case
        // that reuses its edge.
        EXPECT_EQ(g_otherCalls.load(), 0);
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        for (const std::thread::id id : g_threads) {
            EXPECT_NE(id, std::this_thread::get_id());
        }
    }
}

TEST_F(GpioSim, DriveInputIsAnEdgeOnlyWhenTheLevelChanges)
{
    // Both edges are selected, so driveInput reports a call exactly when the level changes.
    ASSERT_EQ(wiringPiISR(5, INT_EDGE_BOTH, countCall), 0);
    // LOW to LOW is no change and gives no edge, as does a second HIGH below.
    EXPECT_FALSE(gpio_sim::driveInput(5, LOW));
    EXPECT_TRUE(gpio_sim::driveInput(5, HIGH));
    EXPECT_FALSE(gpio_sim::driveInput(5, HIGH));
    EXPECT_TRUE(gpio_sim::driveInput(5, LOW));
    // driveInput does not wait, so waitCallbacks waits until two callbacks for the pin have
    // finished.
    EXPECT_TRUE(gpio_sim::waitCallbacks(5, 2, kWait));
    EXPECT_EQ(g_calls.load(), 2);
}

TEST_F(GpioSim, RefusedRegistrationsWatchNothing)
{
    // Out-of-range pins, a null callback and the edge codes 4 and -1 are refused with a nonzero
    // result.
    EXPECT_NE(wiringPiISR(32, INT_EDGE_RISING, countCall), 0);
    EXPECT_NE(wiringPiISR(-1, INT_EDGE_RISING, countCall), 0);
    EXPECT_NE(wiringPiISR(6, INT_EDGE_RISING, nullptr), 0);
    EXPECT_NE(wiringPiISR(6, 4, countCall), 0);
    EXPECT_NE(wiringPiISR(6, -1, countCall), 0);
    // The failure switch refuses even a valid registration.
    gpio_sim::setFailing(gpio_sim::CallE::Isr, true);
    EXPECT_NE(wiringPiISR(6, INT_EDGE_RISING, countCall), 0);
    EXPECT_FALSE(gpio_sim::isWatched(6));
    EXPECT_EQ(gpio_sim::watchEdgeCode(6), -1);
    EXPECT_FALSE(gpio_sim::raiseEdge(6, EdgeE::Rising));
    // All six attempts are counted, refused or not.
    EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::Isr), 6u);

    gpio_sim::setFailing(gpio_sim::CallE::Isr, false);
    EXPECT_EQ(wiringPiISR(6, INT_EDGE_RISING, countCall), 0);
}

TEST_F(GpioSim, StoppedWatchCallsNothingMore)
{
    EXPECT_EQ(wiringPiISRStop(9), 0); // never watched

    ASSERT_EQ(wiringPiISR(9, INT_EDGE_RISING, countCall), 0);
    ASSERT_TRUE(gpio_sim::raiseEdgeAndWait(9, EdgeE::Rising, kWait));
    EXPECT_EQ(wiringPiISRStop(9), 0);
    // Stopping ends the watch, so a later edge calls nothing and the finished count stays at 1.
    EXPECT_FALSE(gpio_sim::isWatched(9));
    EXPECT_FALSE(gpio_sim::raiseEdge(9, EdgeE::Rising));
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(gpio_sim::callbacksDone(9), 1u);

    // A new registration replaces the callback of a watched pin.
    ASSERT_EQ(wiringPiISR(9, INT_EDGE_RISING, countCall), 0);
    // The second registration replaces both the callback and the edge: rising now calls nothing
    // and falling calls countOtherCall.
    ASSERT_EQ(wiringPiISR(9, INT_EDGE_FALLING, countOtherCall), 0);
    EXPECT_FALSE(gpio_sim::raiseEdge(9, EdgeE::Rising));
    EXPECT_TRUE(gpio_sim::raiseEdgeAndWait(9, EdgeE::Falling, kWait));
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_otherCalls.load(), 1);
}

// A callback held inside the library's thread, released by the test.
std::mutex g_gateMutex;
std::condition_variable g_gateCv;
bool g_gateOpen = false;
int g_entered = 0;

// Blocks inside the callback until openGate(true); g_entered lets the test see that a call has
// started.
void gatedCall()
{
    std::unique_lock<std::mutex> lock(g_gateMutex);
    ++g_entered;
    g_gateCv.notify_all();
    g_gateCv.wait(lock, [] { return g_gateOpen; });
    ++g_calls;
}

// Resetting g_entered on every change means waitEntered counts only entries after the gate was
// last set.
void openGate(bool open)
{
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = open;
    g_entered = 0;
    g_gateCv.notify_all();
}

// Returns false if fewer than count callbacks have entered within kWait.
bool waitEntered(int count)
{
    std::unique_lock<std::mutex> lock(g_gateMutex);
    return g_gateCv.wait_for(lock, kWait, [&] { return g_entered >= count; });
}

TEST_F(GpioSim, EdgesDuringABusyCallbackAreAllDeliveredInTurn)
{
    openGate(false);
    ASSERT_EQ(wiringPiISR(12, INT_EDGE_BOTH, gatedCall), 0);
    for (int i = 0; i < 5; ++i) {
        // Five alternating edges, all selected by INT_EDGE_BOTH, queue up while the first call is
        // blocked.
        EXPECT_TRUE(gpio_sim::raiseEdge(12, i % 2 == 0 ? EdgeE::Rising : EdgeE::Falling));
    }
    ASSERT_TRUE(waitEntered(1));
    // Only one call at a time per pin: the others wait behind the busy one.
    EXPECT_EQ(gpio_sim::callbacksDone(12), 0u);
    openGate(true);
    // Opening the gate lets the held call and the four queued calls run in turn.
    EXPECT_TRUE(gpio_sim::waitCallbacks(12, 5, kWait));
    EXPECT_EQ(g_calls.load(), 5);
}

TEST_F(GpioSim, StopWaitsForTheRunningCallbackAndDropsQueuedOnes)
{
    openGate(false);
    ASSERT_EQ(wiringPiISR(13, INT_EDGE_RISING, gatedCall), 0);
    // The first edge's call blocks at the gate and the second edge waits in the queue.
    EXPECT_TRUE(gpio_sim::raiseEdge(13, EdgeE::Rising));
    EXPECT_TRUE(gpio_sim::raiseEdge(13, EdgeE::Rising));
    ASSERT_TRUE(waitEntered(1));

    std::atomic<bool> stopped{false};
    // The stop runs on its own thread because it blocks until the held callback returns.
    std::thread stopper([&] {
        wiringPiISRStop(13);
        stopped = true;
    });
    // The watch ends as soon as the stop is asked for; the stop itself
    // cannot return while the callback is held.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (gpio_sim::isWatched(13) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(gpio_sim::isWatched(13));
    EXPECT_FALSE(stopped.load());
    openGate(true);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    // Only the held call ran; the stop dropped the queued edge.
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(gpio_sim::callbacksDone(13), 1u);
}

// Stops its own pin's watch from inside the callback thread.
void stopOwnWatch()
{
    ++g_calls;
    wiringPiISRStop(14);
}

TEST_F(GpioSim, CallbackMayStopItsOwnWatch)
{
    ASSERT_EQ(wiringPiISR(14, INT_EDGE_RISING, stopOwnWatch), 0);
    // The callback ran once and ended the watch, so the next edge finds nothing watching.
    EXPECT_TRUE(gpio_sim::raiseEdgeAndWait(14, EdgeE::Rising, kWait));
    EXPECT_FALSE(gpio_sim::isWatched(14));
    EXPECT_FALSE(gpio_sim::raiseEdge(14, EdgeE::Rising));
    EXPECT_EQ(g_calls.load(), 1);
    gpio_sim::reset(); // joins the thread the callback could not join itself
}

void exitFromCallback() { std::exit(3); }

TEST_F(GpioSim, ProcessMayEndFromInsideACallback)
{
    // The threadsafe style runs the child by re-executing the test binary, so the callback thread
    // starts in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exit(3) from the callback thread must end the child with code 3; reaching exit(0) would mean
    // the callback never ran.
    EXPECT_EXIT(
        {
            wiringPiISR(15, INT_EDGE_RISING, exitFromCallback);
            gpio_sim::raiseEdgeAndWait(15, EdgeE::Rising, kWait);
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(GpioSim, ResetReturnsToPowerOn)
{
    wiringPiSetupGpio();
    pinMode(3, OUTPUT);
    digitalWrite(3, HIGH);
    ASSERT_EQ(wiringPiISR(7, INT_EDGE_RISING, countCall), 0);
    gpio_sim::setFailing(gpio_sim::CallE::Isr, true);
    // Each kind of state is set before the reset: setup done, an output latch at HIGH, a watch, a
    // failure switch and a recording.
    gpio_sim::startRecording({3});

    gpio_sim::reset();
    EXPECT_FALSE(gpio_sim::isSetUp());
    EXPECT_EQ(gpio_sim::direction(3), INPUT);
    pinMode(3, OUTPUT);
    EXPECT_EQ(gpio_sim::level(3), LOW); // the latch went back to LOW too
    EXPECT_FALSE(gpio_sim::isWatched(7));
    EXPECT_TRUE(gpio_sim::recorded().empty());
    EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::Setup), 0u);
    // This succeeds, which shows the failure switch for Isr was cleared as well.
    EXPECT_EQ(wiringPiISR(7, INT_EDGE_SETUP, countCall), 0);
    EXPECT_FALSE(gpio_sim::raiseEdge(7, EdgeE::Rising)); // the selected edge is gone
}

TEST_F(GpioSim, RecordingKeepsOneOrderAcrossTheChosenPins)
{
    pinMode(10, OUTPUT);
    digitalWrite(10, HIGH);
    // Start events come in the order the pins are listed, each carrying the pin's current level as
    // its value.
    gpio_sim::startRecording({10, 11, 2});
    digitalWrite(11, HIGH); // still an input: the level stays LOW
    pinMode(11, OUTPUT);
    digitalWrite(12, HIGH); // not recorded
    digitalWrite(10, LOW);
    gpio_sim::driveInput(2, HIGH);
    const std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();
    digitalWrite(10, HIGH); // after the end

    struct Expected {
        int pin;
        EventKindE kind;
        int value;
        int level;
        int direction;
    };
    const Expected expected[] = {
        {10, EventKindE::Start, HIGH, HIGH, OUTPUT},
        {11, EventKindE::Start, LOW, LOW, INPUT},
        {2, EventKindE::Start, LOW, LOW, INPUT},
        {11, EventKindE::Write, HIGH, LOW, INPUT},
        {11, EventKindE::Mode, OUTPUT, HIGH, OUTPUT},
        {10, EventKindE::Write, LOW, LOW, OUTPUT},
        {2, EventKindE::Input, HIGH, HIGH, INPUT},
    };
    // For the other events, value is the argument of the call, and level and direction show the
    // pin afterwards: the write to input 11 stores HIGH but leaves the level LOW, and the Mode
    // change to OUTPUT then shows HIGH.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].pin, expected[i].pin);
        EXPECT_EQ(events[i].kind, expected[i].kind);
        EXPECT_EQ(events[i].value, expected[i].value);
        EXPECT_EQ(events[i].level, expected[i].level);
        EXPECT_EQ(events[i].direction, expected[i].direction);
    }
    // recorded() still returns the events after stopRecording.
    EXPECT_EQ(gpio_sim::recorded().size(), events.size());
    // Pin 40 is outside the bank, so the recording cannot start.
    EXPECT_THROW(gpio_sim::startRecording({40}), std::out_of_range);
}

// A lamp that follows its button: the callback writes an output pin from the
// interrupt thread while other threads drive their own pins.
void toggleLamp()
{
    // Reads the lamp and flips it; only pin 20's callback writes pin 21, and its calls run one at
    // a time, so no toggle is lost.
    digitalWrite(21, gpio_sim::level(21) == HIGH ? LOW : HIGH);
    ++g_calls;
}

TEST_F(GpioSim, CallbacksAndWritersRunTogether)
{
    pinMode(21, OUTPUT);
    ASSERT_EQ(wiringPiISR(20, INT_EDGE_RISING, toggleLamp), 0);
    ASSERT_EQ(wiringPiISR(19, INT_EDGE_FALLING, countOtherCall), 0);
    // Pins 22 and 23 are recorded while two writer threads drive them and the callbacks of pins 20
    // and 19 run at the same time.
    gpio_sim::startRecording({22, 23});

    constexpr int kWrites = 2000;
    std::vector<std::thread> writers;
    for (int pin : {22, 23}) {
        writers.emplace_back([pin] {
            pinMode(pin, OUTPUT);
            for (int i = 0; i < kWrites; ++i) {
                digitalWrite(pin, i % 2);
            }
        });
    }
    // 101 is odd, so the lamp, whose latch was LOW when pin 21 became an output, ends HIGH.
    constexpr int kEdges = 101;
    for (int i = 0; i < kEdges; ++i) {
        gpio_sim::raiseEdge(20, EdgeE::Rising);
        gpio_sim::raiseEdge(19, EdgeE::Falling);
    }
    for (std::thread& t : writers) {
        t.join();
    }
    // raiseEdge does not wait, so completion is checked through each pin's finished count.
    ASSERT_TRUE(gpio_sim::waitCallbacks(20, kEdges, kWait));
    ASSERT_TRUE(gpio_sim::waitCallbacks(19, kEdges, kWait));
    EXPECT_EQ(g_calls.load(), kEdges);
    EXPECT_EQ(g_otherCalls.load(), kEdges);
    EXPECT_EQ(gpio_sim::level(21), HIGH); // an odd number of toggles

    // Each writer's own writes keep their order inside the shared log.
    const std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();
    for (int pin : {22, 23}) {
        int next = 0;
        for (const gpio_sim::PinEvent& e : events) {
            // The writers' Mode events are skipped; each writer's Write values must alternate 0,
            // 1, 0 and so on, in that writer's own order.
            if (e.pin == pin && e.kind == EventKindE::Write) {
                ASSERT_EQ(e.value, next % 2);
                ++next;
            }
        }
        EXPECT_EQ(next, kWrites);
    }
}

} // namespace
