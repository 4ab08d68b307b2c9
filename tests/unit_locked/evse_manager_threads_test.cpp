#include "vesk/vesk_evse_manager.h"

#include "rigs/d4r_sim.h"
#include "rigs/energymeter_bench.h"
#include "rigs/evse_bench.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/fake_display_service.h"
#include "rigs/fake_bus_device.h"
#include "rigs/fake_energymeter.h"
#include "rigs/rfid_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_energymeter_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The manager's locks against the threads that reach it: meter workers and
// reconfigurations, card events raised on the bus worker while the list of
// charging points is replaced (which waits for that worker). Each case runs
// its threads against a deadline, so a lock cycle fails instead of hanging;
// under ThreadSanitizer the same runs show lock-order inversions. Points are
// authorized here and notify the display service on its fixed port.
namespace {

using namespace std::chrono_literals;
namespace board = rigs::board;
using stl::ErrorE;
using Mins = stl::time::Mins;

// Runs every action on a thread of its own `rounds` times; true when all
// finished within the limit (the threads are joined either way once they
// do).
bool concurrently(const std::vector<std::function<void(int)>>& actions, int rounds, std::chrono::seconds limit)
{
    std::vector<std::future<void>> running;
    for (const auto& action : actions) {
        running.push_back(std::async(std::launch::async, [action, rounds] {
            for (int i = 0; i < rounds; ++i) {
                action(i);
            }
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = true;
    for (auto& f : running) {
        if (f.wait_until(deadline) != std::future_status::ready) {
            finished = false;
        }
    }
    if (!finished) {
        // A deadlock: report it without waiting for ever in the futures'
        // destructors.
        std::fprintf(stderr, "the threads did not finish: a lock cycle\n");
        std::_Exit(1);
    }
    return finished;
}

class EvseManagerThreads : public rigs::EvseManagerBusTest {
protected:
    void SetUp() override
    {
        EvseManagerBusTest::SetUp();
        bench.sim.addDevice(reader);
        bench.sim.setControlState(1, rigs::boardState(board::vehicleState::Connected));
    }

    std::shared_ptr<rigs::d4r::ReaderSim> reader = std::make_shared<rigs::d4r::ReaderSim>(5);
};

TEST_F(EvseManagerThreads, MeterReconfigurationWhileAMeterReportsAndTheListIsApplied)
{
    rigs::FakeEnergymeter meter;
    meter.play(rigs::MeterScenario::Good);
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(meter.port()));
    vesk::EnergymeterConfig grid = rigs::meterConfig(3, 3, 1, 2);
    grid.ip = stl::String("127.0.0.1");
    grid.enable = true;
    vesk::EnergymeterConfig pulses = rigs::meterConfig(2, 4, 4, 1);
    pulses.evseIid = 1u;
    pulses.pulsesPerKwh = 800u;

    std::string out = rigs::captureStdout([&] {
        mb.manager.setCircuitBreakers(25, 32, 3);
        mb.manager.setChargingStrategy(vesk::device::ChargingStrategyE::Normal);
        mb.manager.setUserCurrentLimit(32);
        ASSERT_TRUE(mb.manager.start());
        vesk::EnergymeterGet report;
        report.config = grid;
        report.status.connectionStatus = stl::driver::energymeter::ConnectionStatusE::Online;
        EXPECT_TRUE(concurrently(
            {
                [&](int i) {
                    mb.meters.set(i % 2 ? vesk::EnergymeterSetList{vesk::EnergymeterSet{grid}}
                                        : vesk::EnergymeterSetList{vesk::EnergymeterSet{grid},
                                                                   vesk::EnergymeterSet{pulses}});
                },
                [&](int) {
                    for (int k = 0; k < 20; ++k) {
                        mb.meters.notifyObserversAboutStatusUpdate(report);
                    }
                },
                [&](int i) { mb.manager.evseInternalSet(rigs::evseEntries(i % 2 ? std::vector<std::uint32_t>{1}
                                                                                  : std::vector<std::uint32_t>{1, 2})); },
                [&](int) { mb.manager.evseGet(); },
            },
            12, 120s));
    });
    // The pulse meter reached its point whenever it was configured last.
    mb.meters.set({vesk::EnergymeterSet{grid}, vesk::EnergymeterSet{pulses}});
    rigs::captureStdout([&] { ASSERT_EQ(mb.manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok); });
    EXPECT_EQ(mb.manager.evseInternalGet()[0].configInternal.pulsesPerKwh.get(), 800u);
    // The limiter is the worker's: it is read once the worker has stopped,
    // after a pass that takes in what the meters reported.
    mb.manager.stop();
    rigs::captureStdout([&] { mb.manager.workerPass(stl::time::DateTime()); });
    EXPECT_TRUE(mb.manager.hasENetMonitor());
}

TEST_F(EvseManagerThreads, CardEventsOnTheBusWorkerWhileTheListIsReplaced)
{
    rigs::captureStdout([&] {
        ASSERT_EQ(mb.rfid.set({rigs::netronixReader(5)}), ErrorE::Ok);
        ASSERT_EQ(mb.rfid.add({rigs::storedCard("ADBEEF", 3)}), ErrorE::Ok);
        ASSERT_EQ(mb.manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
    });
    std::atomic<int> deletions{0};
    rigs::captureStdout([&] {
        EXPECT_TRUE(concurrently(
            {
                // Cards on the bus worker: read, then deleted and stored again.
                [&](int i) {
                    reader->presentCard("ADBEEF");
                    std::this_thread::sleep_for(20ms);
                    reader->removeCard();
                    if (i % 3 == 2 && mb.rfid.remove("ADBEEF") == ErrorE::Ok) {
                        ++deletions;
                        mb.rfid.add({rigs::storedCard("ADBEEF", 3)});
                    }
                },
                [&](int i) {
                    mb.manager.evseInternalSet(i % 2 ? rigs::evseEntries({2}) : rigs::evseEntries({1, 2}));
                },
                [&](int) {
                    mb.manager.tryAuthorize(stl::String("tok"), vesk::hardware::evse::EVSEAuthorizedByE::Remote);
                    mb.manager.deauthorize(stl::String("tok"));
                    mb.manager.getReadyEVSE();
                },
            },
            15, 120s));
    });
    EXPECT_GT(deletions.load(), 0);
    // Still whole: the list applies and a card still authorizes the ready
    // point (once the last session's card has gone and come back).
    rigs::captureStdout([&] {
        ASSERT_EQ(mb.manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
        ASSERT_EQ(mb.rfid.remove("ADBEEF"), ErrorE::Ok);
        ASSERT_EQ(mb.rfid.add({rigs::storedCard("ADBEEF", 3)}), ErrorE::Ok);
    });
    ASSERT_TRUE(rigs::waitUntil([&] { return mb.manager.getReadyEVSE().size() == 1; }, 10s));
    reader->presentCard("ADBEEF");
    EXPECT_TRUE(rigs::waitUntil([&] { return mb.manager.evseGet()[0].status.authorized.get(); }, 10s));
    reader->removeCard();
}

// Holds the bus worker in the pass-maker's poll until the test lets a pass
// through, so that what waits for the bus can be counted in passes.
class PassGate {
public:
    // On the bus worker.
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open || m_permits > 0; });
        if (!m_open) {
            --m_permits;
        }
        m_held = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    // One more pass may go through.
    void permit()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_permits;
        m_changed.notify_all();
    }
    // Until the worker waits at the gate with no pass left to take.
    bool waitHeld(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_held && m_permits == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    bool m_held = false;
    int m_permits = 0;
};

// The clock stands still: no board falls due, and an exchange under way
// waits for its reply for as long as the test wants. A device visited at
// every pass carries the gate.
class EvseManagerBusWaits : public rigs::EvseManagerBusTest {
protected:
    void SetUp() override
    {
        EvseManagerBusTest::SetUp();
        pacemaker.setPollAction([this](rigs::FakeBusDevice&) {
            gate.pass();
            return ErrorE::Ok;
        });
        ASSERT_TRUE(bench.bus.attachSlave(&pacemaker));
    }
    void TearDown() override
    {
        gate.open();
        if (!stepper) {
            stepper = std::make_unique<rigs::ClockStepper>(bench.clock, 10ms);
        }
        EvseManagerBusTest::TearDown();
        pacemaker.detachAndWait();
    }

    struct Waited {
        // The change was still waiting for the bus after a moment.
        bool waited = false;
        // A reader was answered while it waited.
        bool read = false;
        // The passes it took, and its result.
        int passes = 0;
        ErrorE result = ErrorE::UnknownError;
    };
    // Runs `change`, which waits for the bus, with the worker held at the
    // gate; once it is well into its wait, `read` runs. Then lets passes
    // through one at a time until the change is over (a moment after the
    // last one), at most `most`. Quiet: its findings are checked after.
    Waited passesFor(const std::function<ErrorE()>& change, const std::function<void()>& read, int most)
    {
        Waited waited;
        rigs::captureStdout([&] {
            gate.close();
            gate.waitHeld();
            std::future<ErrorE> changed = std::async(std::launch::async, change);
            const auto over = [&] { return changed.wait_for(0s) == std::future_status::ready; };
            waited.waited = !rigs::waitUntil(over, 2s);
            std::future<void> reading = std::async(std::launch::async, read);
            waited.read = reading.wait_for(10s) == std::future_status::ready;
            while (!rigs::waitUntil(over, 2s) && waited.passes < most) {
                gate.permit();
                ++waited.passes;
                gate.waitHeld();
            }
            gate.open();
            reading.wait();
            waited.result = changed.get();
        });
        return waited;
    }

    PassGate gate;
    rigs::FakeBusDevice pacemaker{bench.bus, 0ms};
};

TEST_F(EvseManagerBusWaits, ChangingPointsAndReadersWaitsForOnePassOfTheBusAndNoReaderWaits)
{
    constexpr int kSurplus = 6;
    stepper.reset();
    // Boards 3 to 8 and readers at 20 to 25 answer nobody.
    std::vector<std::uint32_t> boards{1, 2};
    vesk::RFIDSetList readers;
    for (std::uint32_t i = 0; i < kSurplus; ++i) {
        boards.push_back(3 + i);
        readers.push_back(rigs::netronixReader(20 + i));
    }
    rigs::captureStdout([&] {
        ASSERT_EQ(mb.manager.evseInternalSet(rigs::evseEntries(boards)), ErrorE::Ok);
        ASSERT_EQ(mb.rfid.set(readers), ErrorE::Ok);
    });

    // Each removal asks every device to leave first and then waits once,
    // holding no lock a reader takes.
    const struct {
        const char* what;
        std::function<ErrorE()> remove;
        std::function<void()> read;
        std::function<bool()> removed;
    } cases[] = {
        {"points", [&] { return mb.manager.evseInternalSet(rigs::evseEntries({1, 2})); },
         [&] { mb.manager.evseGet(); }, [&] { return mb.manager.evseGet().size() == 2; }},
        // Attaching waits for the pass under way, much as a removal does.
        {"a point added", [&] { return mb.manager.evseInternalSet(rigs::evseEntries({1, 2, 3})); },
         [&] { mb.manager.evseGet(); }, [&] { return mb.manager.evseGet().size() == 3; }},
        {"readers", [&] { return mb.rfid.set({}); }, [&] { mb.rfid.get(); }, [&] { return mb.rfid.get().empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Waited waited = passesFor(c.remove, c.read, 3 * kSurplus);
        EXPECT_TRUE(waited.waited) << "no pass, no removal";
        EXPECT_TRUE(waited.read) << "a reader waited for the bus";
        EXPECT_LE(waited.passes, 2) << "one pass for " << kSurplus << " devices";
        EXPECT_EQ(waited.result, ErrorE::Ok);
        EXPECT_TRUE(c.removed());
    }
}

TEST_F(EvseManagerBusWaits, WhileASilentBoardIsAwaitedEveryoneButTheBusGoesOn)
{
    vesk::EVSEManager& manager = mb.manager;
    const vesk::RFIDCardData card = rigs::storedCard("ADBEEF", 3);
    vesk::EnergymeterGet grid;
    grid.config = rigs::meterConfig(3, 3, 1, 2);
    grid.config.enable = true;
    grid.status.connectionStatus = stl::driver::energymeter::ConnectionStatusE::Online;
    std::uint32_t timer = 0;
    // Board 3 is configured, and nobody answers for it.
    rigs::captureStdout([&] {
        ASSERT_EQ(mb.rfid.add({card}), ErrorE::Ok);
        ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 3})), ErrorE::Ok);
        ASSERT_EQ(manager.addTimer(Mins(480), Mins(540), {2}, timer), ErrorE::Ok);
    });
    ASSERT_TRUE(rigs::waitUntil(
        [&] {
            const vesk::EVSEGetList points = manager.evseGet();
            return !points.empty()
                   && points[0].status.connectionStatus.get() == vesk::hardware::evse::EVSEConnectionStatusE::Online;
        },
        10s));
    // The clock stops while the bus worker waits for board 3's reply: it
    // waits on until the clock moves again.
    const std::size_t toThree = bench.sim.countRequests({3u});
    ASSERT_TRUE(rigs::waitUntil([&] { return bench.sim.countRequests({3u}) > toThree; }, 10s));
    stepper.reset();
    const std::size_t sent = bench.sim.countRequests();

    auto at = [](int i) { return stl::time::DateTime::fromLocal(2024, 3, 6, 7 + i % 3, (i * 7) % 60); };
    std::atomic<int> unexpected{0};
    rigs::captureStdout([&] {
        EXPECT_TRUE(concurrently(
            {
                // The local API's and the cloud's readers.
                [&](int) {
                    vesk::EVSEGetList get;
                    vesk::EVSEInternalGetList internal;
                    manager.evseGetPaired(get, internal);
                    unexpected += get.size() == 2 && internal.size() == 2 ? 0 : 1;
                    manager.evseGetUpdate();
                    manager.evseInternalGetUpdate();
                    manager.getReadyEVSE();
                    manager.timerGet();
                },
                // Configuration and limiter settings.
                [&](int i) {
                    manager.evseInternalSet({rigs::evseEntry(1, i % 3), rigs::evseEntry(3, 1)});
                    manager.setCircuitBreakers(32, 16 + i % 16, i % 2 == 0 ? 3 : 1);
                    manager.setUserCurrentLimit(6 + i % 26);
                    manager.setChargingStrategy(i % 2 == 0 ? vesk::device::ChargingStrategyE::Normal
                                                           : vesk::device::ChargingStrategyE::Boost);
                },
                // Cards read, and deleted from the store.
                [&](int i) {
                    manager.handleRFIDReaderEvent(vesk::RFIDReaderEventE::Accepted, vesk::RFIDGet(), &card);
                    if (i % 4 == 3 && mb.rfid.remove("ADBEEF") == ErrorE::Ok) {
                        mb.rfid.add({card});
                    }
                },
                // The worker's passes: meter reports, timer edges, the limiter.
                [&](int i) {
                    manager.handleEnergymeterStatusUpdateEvent(grid);
                    manager.workerPass(at(i));
                },
                // Tokens and timers.
                [&](int i) {
                    manager.tryAuthorize(stl::String("tok"), vesk::hardware::evse::EVSEAuthorizedByE::Remote);
                    manager.deauthorize(stl::String("tok"));
                    std::uint32_t id = 0;
                    if (manager.addTimer(Mins(600), Mins(660), {static_cast<stl::UInt32T>(i % 7)}, id) == ErrorE::Ok) {
                        manager.removeTimer(id);
                    }
                },
            },
            40, 120s));
    });
    EXPECT_EQ(unexpected.load(), 0) << "every snapshot holds both points";
    EXPECT_EQ(bench.sim.countRequests(), sent) << "all of it while the bus worker waited for board 3";

    // Once the clock moves the bus goes on.
    stepper = std::make_unique<rigs::ClockStepper>(bench.clock, 10ms);
    const board::RequestFilter control1{1u, board::RequestKind::Control};
    EXPECT_TRUE(bench.sim.waitForRequests(bench.sim.countRequests(control1) + 2, control1, 10s));
}

} // namespace
