#include "drivers/board/rs485.h"

#include "rigs/fake_bus_device.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/pty_pair.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/thread_state.h"
#include "rigs/tiocm_shim.h"
#include "rigs/wait_until.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace stl::driver::board;
using rigs::FakeBusDevice;
using Bytes = std::vector<std::uint8_t>;

// Sees the port's descriptor, whose modem lines the shim must forget.
class ProbeBus : public RS485 {
public:
    using FStream::fd;
};

int countLines(const std::vector<std::string>& lines, const std::string& ending)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
    }));
}

class BusFixture : public ::testing::Test {
protected:
    void SetUp() override { gpio_sim::reset(); }
    void TearDown() override
    {
        stopBus();
        gpio_sim::reset();
    }

    bool startBus()
    {
        const bool started = m_bus.start(m_pty.slavePath(), UARTConfig());
        m_fd = m_bus.isOpen() ? m_bus.fd() : -1;
        return started;
    }
    void stopBus()
    {
        m_bus.stop();
        if (m_fd != -1) {
            vesk_tiocm_shim_forget(m_fd);
            m_fd = -1;
        }
    }

    FakeBusDevice& device(std::chrono::milliseconds period, rigs::BusJournal* journal = nullptr)
    {
        m_devices.push_back(std::make_unique<FakeBusDevice>(m_bus, period, journal));
        return *m_devices.back();
    }
    // Visited at every pass: the tests' measure of the worker's progress.
    FakeBusDevice& pacer()
    {
        FakeBusDevice& pacer = device(0ms);
        EXPECT_TRUE(m_bus.attachSlave(&pacer));
        return pacer;
    }

    rigs::PtyPair m_pty;
    ProbeBus m_bus;
    int m_fd = -1;
    // After the bus: destroyed first, once TearDown has stopped the bus.
    std::vector<std::unique_ptr<FakeBusDevice>> m_devices;
};

// Time driven by hand: the worker steps through every pass.
class Rs485Bus : public BusFixture {
protected:
    // Moves the clock on and lets the worker make a whole pass that sees it.
    void advance(std::chrono::milliseconds step, const FakeBusDevice& pacer)
    {
        m_clock.advance(step);
        ASSERT_TRUE(pacer.waitPasses(1));
    }

    rigs::ManualClock m_clock;
};

// The system clock: the worker sleeps through the passes that would find
// nothing due, and must still come on time and at once when woken.
class Rs485BusAtRest : public BusFixture {
protected:
    // The bus worker's thread: the one that start() adds to the process.
    long startWorker()
    {
        bool started = false;
        const long worker = rigs::threadStartedBy([&] { started = startBus(); });
        return started ? worker : -1;
    }

    // How often the thread has gone to sleep of its own accord.
    static long sleeps(long tid)
    {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        return -1;
    }
};

TEST_F(Rs485Bus, BringUpIsRetriedEachPeriodUntilOkThenTheDeviceIsPolledEachPeriod)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& dev = device(1000ms);
    dev.failBringUps(2);
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(m_bus.attachSlave(&dev));

    struct Step {
        std::chrono::milliseconds advance;
        int bringUps;
        int polls;
        bool configured;
    };
    const Step steps[] = {
        {999ms, 0, 0, false}, // the first attempt waits one period from the attach
        {1ms, 1, 0, false},   // ... and fails
        {999ms, 1, 0, false},
        {1ms, 2, 0, false},   // retried one period after the previous attempt
        {1000ms, 3, 0, true}, // Ok at last
        {999ms, 3, 0, true},
        {1ms, 3, 1, true},    // polled one period after the bring-up
        {1000ms, 3, 2, true},
        {2500ms, 3, 3, true}, // a long gap gives one poll, not one per period missed
        {999ms, 3, 3, true},
        {1ms, 3, 4, true},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        advance(step.advance, pace);
        EXPECT_EQ(dev.bringUps(), step.bringUps);
        EXPECT_EQ(dev.polls(), step.polls);
        EXPECT_EQ(dev.configured(), step.configured);
    }
    EXPECT_EQ(dev.deinits(), 0);
}

TEST_F(Rs485Bus, PassesFollowEachOtherAtLeast50msApart)
{
    FakeBusDevice& pace = pacer();
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(rigs::waitUntil([&] { return pace.visits() >= 5; }));
    const auto times = pace.visitTimes();
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 50ms) << "between visits " << i - 1 << " and " << i;
    }
}

TEST_F(Rs485Bus, DevicesAreVisitedInAscendingAddressOrderWhateverTheAttachOrder)
{
    rigs::BusJournal journal;
    // Side by side in one array, so in ascending address order; the last is
    // a pacemaker above the other three, visited last in every pass: the
    // clock moves on from its poll, between two passes, so each round of the
    // three falls into one pass whatever the load of the machine.
    auto devices = std::make_unique<std::array<std::optional<FakeBusDevice>, 4>>();
    for (std::size_t i = 0; i < 3; ++i) {
        (*devices)[i].emplace(m_bus, 1000ms, &journal);
    }
    FakeBusDevice* pace = &(*devices)[3].emplace(m_bus, 0ms);
    std::vector<const void*> ascending;
    for (std::size_t i = 0; i < 3; ++i) {
        ascending.push_back(&*(*devices)[i]);
    }
    ASSERT_TRUE(std::is_sorted(ascending.begin(), ascending.end(), std::less<const void*>()));
    // The bus lets go of the devices before they go.
    const std::shared_ptr<void> stopBusFirst(nullptr, [this](void*) { stopBus(); });
    std::atomic<bool> advancePending{false};
    pace->setPollAction([&](FakeBusDevice&) {
        if (advancePending.exchange(false)) {
            m_clock.advance(1000ms);
        }
        return stl::ErrorE::Ok;
    });
    ASSERT_TRUE(m_bus.attachSlave(pace));
    for (std::size_t i = 3; i-- > 0;) {
        ASSERT_TRUE(m_bus.attachSlave(&*(*devices)[i]));
    }

    std::string out;
    {
        rigs::StdoutCapture capture;
        ASSERT_TRUE(startBus());
        for (std::size_t round = 1; round <= 2; ++round) {
            advancePending = true;
            ASSERT_TRUE(rigs::waitUntil([&] { return journal.entries().size() >= 3 * round; }));
        }
        stopBus();
        out = capture.text();
    }
    std::vector<const void*> expected = ascending;
    expected.insert(expected.end(), ascending.begin(), ascending.end());
    EXPECT_EQ(journal.entries(), expected);

    const std::vector<std::string> lines = rigs::plainLogLines(out);
    const std::string line = rigs::lineEndingWith(lines, "RS485 worker started with 4 slaves attached.");
    EXPECT_EQ(rigs::afterPrefix(line, "rs485.cpp"), "[Info] RS485 worker started with 4 slaves attached.") << line;
    EXPECT_EQ(countLines(lines, "[Info] Device not configured yet. Configuring.."), 4);
    EXPECT_EQ(countLines(lines, "[Info] Polling RS485 slave.."), 3 + pace->polls());
}

TEST_F(Rs485Bus, DuplicateAttachIsRefusedAndTheDeviceStaysInOnce)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& dev = device(1000ms);
    std::vector<std::string> lines;
    {
        rigs::StdoutCapture capture;
        EXPECT_TRUE(m_bus.attachSlave(&dev));
        EXPECT_FALSE(m_bus.attachSlave(&dev));
        EXPECT_FALSE(m_bus.attachSlave(&pace));
        lines = rigs::plainLogLines(capture.text());
    }
    EXPECT_EQ(countLines(lines, "[Info] RS485 slave attached"), 1);
    EXPECT_EQ(countLines(lines, "[Error] RS485 slave NOT attached (2)"), 2);
    const std::string line = rigs::lineEndingWith(lines, "RS485 slave attached");
    EXPECT_EQ(rigs::afterPrefix(line, "rs485.cpp"), "[Info] RS485 slave attached") << line;

    ASSERT_TRUE(startBus());
    advance(1000ms, pace);
    EXPECT_EQ(dev.bringUps(), 1);
    advance(1000ms, pace);
    EXPECT_EQ(dev.polls(), 1);
}

TEST_F(Rs485Bus, DetachWhileRunningIsCompletedByTheWorkerWithoutDeinit)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& dev = device(1000ms);
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(m_bus.attachSlave(&dev));
    advance(1000ms, pace);
    ASSERT_TRUE(dev.configured());
    EXPECT_FALSE(dev.detachedSet());
    EXPECT_FALSE(dev.detachSet());

    ASSERT_TRUE(dev.detachAndWait());
    EXPECT_TRUE(dev.detachSet());
    EXPECT_EQ(dev.deinits(), 0);

    advance(1000ms, pace);
    advance(1000ms, pace);
    EXPECT_EQ(dev.visits(), 1) << "a detached device is not visited any more";

    stopBus();
    EXPECT_EQ(dev.deinits(), 0) << "the bus let go of the device before it stopped";
    EXPECT_EQ(pace.deinits(), 1);
}

TEST_F(Rs485Bus, DetachFromInsideTheDevicesOwnPollIsCompletedAtTheNextPass)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& dev = device(1000ms);
    dev.setPollAction([](FakeBusDevice& self) {
        self.detach();
        return stl::ErrorE::Ok;
    });
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(m_bus.attachSlave(&dev));
    advance(1000ms, pace);
    advance(1000ms, pace);
    EXPECT_EQ(dev.polls(), 1);
    EXPECT_TRUE(rigs::waitUntil([&] { return dev.detachedSet(); }));
}

TEST_F(Rs485Bus, DetachDoesNotWaitForAPassInProgress)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& slow = device(1000ms);
    FakeBusDevice& dev = device(1000ms);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    slow.setPollAction([&entered, released](FakeBusDevice&) {
        entered.set_value();
        released.wait();
        return stl::ErrorE::Ok;
    });
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(m_bus.attachSlave(&slow));
    ASSERT_TRUE(m_bus.attachSlave(&dev));
    advance(1000ms, pace);
    m_clock.advance(1000ms);
    // The worker now holds the bus for as long as the slow poll lasts.
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    auto detaching = std::async(std::launch::async, [&dev] { dev.detach(); });
    const std::future_status waited = detaching.wait_for(5s);
    release.set_value();
    EXPECT_EQ(waited, std::future_status::ready) << "the owner waited for the pass to end";
    EXPECT_TRUE(dev.detachSet());
    EXPECT_TRUE(rigs::waitUntil([&] { return dev.detachedSet(); }));
    EXPECT_EQ(dev.deinits(), 0);
}

TEST_F(Rs485Bus, DetachWithoutARunningWorkerCompletesAtOnce)
{
    rigs::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(RS485&)> prepare;
    };
    const Case cases[] = {
        {"never started", [](RS485&) {}},
        {"port did not open", [&](RS485& bus) { EXPECT_FALSE(bus.start(dir.file("no-port"), UARTConfig())); }},
        {"stopped",
         [&](RS485& bus) {
             ASSERT_TRUE(bus.start(m_pty.slavePath(), UARTConfig()));
             vesk_tiocm_shim_forget(static_cast<ProbeBus&>(bus).fd());
             bus.stop();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeBus bus;
        {
            rigs::StdoutCapture quiet;
            c.prepare(bus);
        }
        ASSERT_FALSE(bus.running());
        FakeBusDevice dev(bus, 1000ms);
        {
            rigs::StdoutCapture quiet;
            ASSERT_TRUE(bus.attachSlave(&dev));
        }
        EXPECT_FALSE(dev.detachedSet());
        dev.detach();
        EXPECT_TRUE(dev.detachedSet()) << "nobody else would ever complete the detach";
        EXPECT_EQ(dev.deinits(), 0);
        // Out of the set: attaching it again is no duplicate.
        {
            rigs::StdoutCapture quiet;
            EXPECT_TRUE(bus.attachSlave(&dev));
        }
        dev.detach();
        EXPECT_TRUE(dev.detachedSet());
    }
}

TEST_F(Rs485Bus, StartOnAPortThatCannotOpenFailsWithoutAWorker)
{
    rigs::TempDir dir;
    const std::string path = dir.file("no-port");
    bool started = true;
    const std::string out = rigs::captureStdout([&] { started = m_bus.start(path, UARTConfig()); });
    EXPECT_FALSE(started);
    EXPECT_FALSE(m_bus.running());
    EXPECT_FALSE(m_bus.active());
    EXPECT_FALSE(m_bus.isOpen());
    const std::vector<std::string> lines = rigs::plainLogLines(out);
    const std::string line = rigs::lineEndingWith(lines, "Could not open serial port " + path);
    EXPECT_EQ(rigs::afterPrefix(line, "rs485.cpp"), "[Error] Could not open serial port " + path) << line;
    EXPECT_EQ(countLines(lines, "created!"), 0);
}

TEST_F(Rs485Bus, StopDeinitialisesAndDetachesTheDevicesStillAttached)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& first = device(1000ms);
    FakeBusDevice& second = device(1000ms);
    second.failBringUps(100);
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(m_bus.attachSlave(&first));
    ASSERT_TRUE(m_bus.attachSlave(&second));
    advance(1000ms, pace);
    ASSERT_TRUE(first.configured());
    ASSERT_FALSE(second.configured());

    const std::string out = rigs::captureStdout([&] { stopBus(); });
    EXPECT_FALSE(m_bus.running());
    EXPECT_FALSE(m_bus.active());
    EXPECT_FALSE(m_bus.isOpen());
    for (FakeBusDevice* dev : {&pace, &first, &second}) {
        EXPECT_EQ(dev->deinits(), 1);
        EXPECT_TRUE(dev->detachedSet());
    }
    EXPECT_EQ(countLines(rigs::plainLogLines(out), "[Warning] Thread \"RS485\" stopped."), 1);

    // The same bus starts again with devices attached afresh.
    FakeBusDevice& pace2 = pacer();
    FakeBusDevice& again = device(1000ms);
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(m_bus.attachSlave(&again));
    advance(1000ms, pace2);
    EXPECT_EQ(again.bringUps(), 1);
}

TEST_F(Rs485Bus, ExceptionInOneDeviceIsLoggedAndTheOthersKeepBeingPolled)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& faultyBringUp = device(1000ms);
    faultyBringUp.setBringUpAction([](FakeBusDevice&) -> stl::ErrorE { throw 42; });
    FakeBusDevice& faultyPoll = device(1000ms);
    faultyPoll.setPollAction([](FakeBusDevice&) -> stl::ErrorE { throw std::runtime_error("x"); });
    FakeBusDevice& healthy = device(1000ms);
    ASSERT_TRUE(startBus());
    for (FakeBusDevice* dev : {&faultyBringUp, &faultyPoll, &healthy}) {
        ASSERT_TRUE(m_bus.attachSlave(dev));
    }

    std::string out;
    bool progressed = true;
    {
        rigs::StdoutCapture capture;
        for (int period = 0; period < 3; ++period) {
            m_clock.advance(1000ms);
            progressed = pace.waitPasses(1) && progressed;
        }
        out = capture.text();
    }
    ASSERT_TRUE(progressed);
    EXPECT_TRUE(m_bus.running());
    EXPECT_EQ(faultyBringUp.bringUps(), 3) << "retried each period";
    EXPECT_FALSE(faultyBringUp.configured());
    EXPECT_EQ(faultyPoll.polls(), 2);
    EXPECT_EQ(healthy.polls(), 2);

    const std::vector<std::string> lines = rigs::plainLogLines(out);
    EXPECT_EQ(countLines(lines, "[Exception] Thread RS485 exception occured!"), 3);
    EXPECT_EQ(countLines(lines, "[Exception] Thread RS485 std exception occured: x"), 2);
    EXPECT_EQ(countLines(lines, "stopped."), 0);
}

TEST_F(Rs485Bus, ADevicesExchangeInItsPollTurnsTheTransceiverRound)
{
    FakeBusDevice& pace = pacer();
    FakeBusDevice& dev = device(1000ms);
    Bytes reply;
    dev.setPollAction([&reply](FakeBusDevice& self) {
        const Bytes request{0x5A, 0x01};
        if (self.write(request.data(), request.size()) != request.size()) {
            return stl::ErrorE::BusError;
        }
        if (!rigs::waitUntil([&] { return self.available() >= 3; })) {
            return stl::ErrorE::BusError;
        }
        // Head and body in two reads, as the charging points read a reply:
        // the transceiver is turned round once, not before each read.
        std::uint8_t buffer[8] = {};
        const stl::SizeT head = self.read(buffer, 1);
        const stl::SizeT count = head + self.read(buffer + head, sizeof buffer - head);
        reply.assign(buffer, buffer + count);
        return stl::ErrorE::Ok;
    });
    ASSERT_TRUE(startBus());
    ASSERT_TRUE(m_bus.attachSlave(&dev));
    advance(1000ms, pace);
    ASSERT_TRUE(dev.configured());

    gpio_sim::startRecording({g_mode});
    m_clock.advance(1000ms);
    EXPECT_EQ(m_pty.readMaster(2, 5s), (Bytes{0x5A, 0x01}));
    m_pty.writeMaster(Bytes{0xA5, 0x02, 0x03});
    ASSERT_TRUE(rigs::waitUntil([&] { return dev.polls() == 1 && gpio_sim::level(g_mode) == HIGH; }));
    ASSERT_TRUE(pace.waitPasses(1));
    EXPECT_EQ(reply, (Bytes{0xA5, 0x02, 0x03}));

    std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, gpio_sim::EventKindE::Write);
    EXPECT_EQ(events[1].value, LOW);
    EXPECT_EQ(events[2].kind, gpio_sim::EventKindE::Write);
    EXPECT_EQ(events[2].value, HIGH);
    EXPECT_EQ(gpio_sim::direction(g_mode), OUTPUT);
}

TEST_F(Rs485Bus, DeviceStreamHasNoPositionAndSharesThePortsBuffers)
{
    FakeBusDevice& dev = device(1000ms);
    ASSERT_TRUE(startBus());
    EXPECT_TRUE(dev.isOpen());
    EXPECT_FALSE(dev.seek(4, stl::stream::StreamBase::SeekModeE::Beg));
    EXPECT_EQ(dev.position(), 0u);
    EXPECT_EQ(dev.size(), 0u);

    gpio_sim::startRecording({g_mode});
    m_pty.writeMaster(Bytes{1, 2, 3, 4});
    ASSERT_TRUE(rigs::waitUntil([&] { return dev.available() == 4; }));
    EXPECT_EQ(m_bus.available(), 4u);
    dev.flush();
    EXPECT_EQ(dev.available(), 0u);
    const std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();
    EXPECT_EQ(events.size(), 1u) << "only the opening event: available and flush leave the pin alone";
}

// A device as small as the base allows, to see what moving it takes over.
class PlainDevice : public RS485SlaveBase {
public:
    explicit PlainDevice(RS485& bus) : RS485SlaveBase(bus, stl::time::Millis(1000)) {}
    // The stream bases cannot be moved: a device names the base's move.
    PlainDevice(PlainDevice&& other) : RS485SlaveBase(std::move(other)) {}
    PlainDevice& operator=(PlainDevice&& other)
    {
        RS485SlaveBase::operator=(std::move(other));
        return *this;
    }
    stl::ErrorE configureHardware() override { return stl::ErrorE::Ok; }
    void deinitHardware() override {}
    stl::ErrorE poll() override { return stl::ErrorE::Ok; }
};

TEST_F(Rs485Bus, MovingADeviceTakesOverItsStateButAssignmentKeepsTheAttachState)
{
    PlainDevice attached(m_bus);
    ASSERT_EQ(attached.configureHardwareInternal(), stl::ErrorE::Ok);
    {
        rigs::StdoutCapture quiet;
        ASSERT_TRUE(m_bus.attachSlave(&attached));
    }

    PlainDevice moved(std::move(attached));
    EXPECT_TRUE(moved.configured());
    EXPECT_FALSE(moved.detachedSet());

    PlainDevice assigned(m_bus);
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.configured());
    EXPECT_TRUE(assigned.detachedSet()) << "assignment keeps the target's own attach state";

    attached.detach();
    EXPECT_TRUE(attached.detachedSet());
}

TEST_F(Rs485BusAtRest, AnIdleBusWakesForItsPollsAndNotAtEveryStep)
{
    FakeBusDevice& dev = device(400ms);
    ASSERT_TRUE(m_bus.attachSlave(&dev));
    const long worker = startWorker();
    ASSERT_NE(worker, -1);
    ASSERT_TRUE(rigs::waitUntil([&] { return dev.configured(); }));

    const long before = sleeps(worker);
    ASSERT_TRUE(rigs::waitUntil([&] { return dev.polls() >= 3; }));
    const long slept = sleeps(worker) - before;
    // Three periods are 24 steps of 50 ms: a worker that woke at each would
    // have slept as often. Its few rests leave room for the other times a
    // thread gives up the processor (under ThreadSanitizer its memory faults
    // wait for the runtime's own mapping work).
    EXPECT_GE(slept, 1);
    EXPECT_LT(slept, 18);

    // Each visit comes on the first step after the period, never before it.
    // A late wake-up can delay one, but not every one by a whole step. Read
    // on the station's clock: the countdown restarts at the millisecond its
    // visit ends in, which the steady clock may see up to 1 ms later.
    const auto times = dev.visitUpTimes();
    ASSERT_GE(times.size(), 4u);
    std::chrono::milliseconds shortest = 1h;
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 400ms) << "visit " << i << " came before its period was over";
        shortest = std::min(shortest, times[i] - times[i - 1]);
    }
    EXPECT_LT(shortest, 440ms) << "every visit came a step late, the soonest after " << shortest.count() << " ms";
}

TEST_F(Rs485BusAtRest, AttachDetachAndStopCutALongRestShort)
{
    // Nothing falls due for a minute: the worker rests as long as it may.
    FakeBusDevice& idle = device(60s);
    ASSERT_TRUE(m_bus.attachSlave(&idle));
    const long worker = startWorker();
    ASSERT_NE(worker, -1);
    ASSERT_TRUE(rigs::waitUntil([&] { return rigs::asleepInPoll(worker); }));

    FakeBusDevice& quick = device(100ms);
    // On the clock the countdown reads, before the attach starts it.
    const auto attached = FakeBusDevice::upTime();
    ASSERT_TRUE(m_bus.attachSlave(&quick));
    ASSERT_TRUE(rigs::waitUntil([&] { return quick.bringUps() == 1; }, 10s)) << "brought up only after the rest";
    EXPECT_GE(quick.visitUpTimes().front() - attached, 100ms);
    ASSERT_TRUE(quick.detachAndWait(10s));

    ASSERT_TRUE(rigs::waitUntil([&] { return rigs::asleepInPoll(worker); }));
    ASSERT_TRUE(idle.detachAndWait(10s)) << "the detach waited for the rest to end";
    EXPECT_EQ(idle.visits(), 0);

    ASSERT_TRUE(rigs::waitUntil([&] { return rigs::asleepInPoll(worker); }));
    const auto stopping = std::chrono::steady_clock::now();
    stopBus();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s) << "the stop waited for the rest to end";
    EXPECT_FALSE(m_bus.running());
}

TEST(Rs485BusDeathTest, DeviceStreamOnAClosedPortIsABrokenContract)
{
    const testing::ExitedWithCode assertion(255);
    RS485 bus;
    FakeBusDevice dev(bus, 1000ms);
    std::uint8_t byte = 0;
    EXPECT_EXIT(dev.read(&byte, 1), assertion, "");
    EXPECT_EXIT(dev.write(&byte, 1), assertion, "");
}

} // namespace
