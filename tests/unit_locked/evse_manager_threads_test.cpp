#include "vesk/vesk_evse_manager.h"

#include "rigs/d4r_sim.h"
#include "rigs/energymeter_bench.h"
#include "rigs/evse_bench.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/fake_display_service.h"
#include "rigs/fake_energymeter.h"
#include "rigs/rfid_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_energymeter_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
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
    EXPECT_TRUE(rigs::waitUntil([&] { return mb.manager.hasENetMonitor(); }, 10s));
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

} // namespace
