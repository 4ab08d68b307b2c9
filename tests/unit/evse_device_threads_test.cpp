#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "rigs/evse_bench.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_charging_report.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

// The operations the station's other threads call on a charging point
// (authorization by card and its end, the current limiter's setting, the
// snapshots for the cloud and the local API) while the bus worker polls the
// same point: the lock order of the worker (bus, then point) meets that of
// the callers (point alone). Built to run under ThreadSanitizer; bounded in
// rounds and in time. No decision here is positive (no current is allotted),
// so the display service is never told anything.
namespace {

using namespace std::chrono_literals;
namespace board = rigs::board;
using stl::ErrorE;

TEST(EvseDeviceThreads, CallersOnOtherThreadsMeetTheBusWorkerPollingTheSamePoint)
{
    gpio_sim::reset();
    rigs::TempDir dir{true};
    rigs::resetReport();
    rigs::BoardBench bench;
    bench.sim.setControlState(1, rigs::boardState(board::vehicleState::Connected));
    rigs::EvseEventRecorder events;
    vesk::EVSEInternalConfig config = rigs::chargingConfig(1);
    config.chargingCurrentMaxCustom = 0u;
    auto device = std::make_unique<vesk::EVSE::EVSEDevice>(bench.bus, stl::time::Millis(1000), config);
    device->setEventCb(&rigs::EvseEventRecorder::callback);
    device->setArg(&events);
    rigs::FakeCardLedger ledger;
    ledger.addCard(7);
    device->setCardLedger(&ledger);
    const vesk::RFIDCardData badge = rigs::card(7, "04A1B2C3");

    {
        // The worker's lines are of no interest here.
        rigs::StdoutCapture capture;
        bench.startBus();
        ASSERT_TRUE(bench.bus.attachSlave(device.get()));
        ASSERT_TRUE(rigs::advanceUntil(bench.clock, [&] { return device->configured(); }, 200ms));
        const std::size_t controlBefore = bench.sim.countRequests({1u, board::RequestKind::Control});

        // The callers go on until the worker has polled the point a few
        // times, each for a bounded number of rounds.
        constexpr int kRounds = 100000;
        std::atomic<bool> stop{false};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> callers;
        callers.emplace_back([&] {
            for (int i = 0; i < kRounds && !stop; ++i) {
                const ErrorE result = device->authorize(&badge);
                unexpected += result == ErrorE::Ok || result == ErrorE::DeviceNotReadyForOperation ? 0 : 1;
                unexpected += device->deauthorize(&badge) == ErrorE::Ok ? 0 : 1;
            }
        });
        callers.emplace_back([&] {
            for (int i = 0; i < kRounds && !stop; ++i) {
                device->setChargingCurrent(static_cast<stl::UInt32T>(i % 40));
                device->setPhaseCount(i % 2 == 0 ? 1u : 3u);
            }
        });
        callers.emplace_back([&] {
            for (int i = 0; i < kRounds && !stop; ++i) {
                const vesk::EVSEGet get = device->evseGetUpdate();
                const vesk::EVSEInternalGet internal = device->evseInternalGetUpdate();
                unexpected += internal.configInternal.id.get() == 1u ? 0 : 1;
                const auto vehicle = get.status.vehicleState.get();
                unexpected += vehicle == vesk::hardware::evse::EVSEVehicleStateE::NotConnected
                        || vehicle == vesk::hardware::evse::EVSEVehicleStateE::Connected
                    ? 0
                    : 1;
                device->readyToCharge();
            }
        });
        // The worker polls the point once a second of the manual clock.
        const bool polledMeanwhile = rigs::advanceUntil(
            bench.clock,
            [&] { return bench.sim.countRequests({1u, board::RequestKind::Control}) >= controlBefore + 5; },
            1000ms, 60s);
        stop = true;
        for (std::thread& caller : callers) {
            caller.join();
        }
        EXPECT_TRUE(polledMeanwhile);
        EXPECT_EQ(unexpected.load(), 0);

        // Once the callers are gone the point ends as they left it.
        EXPECT_EQ(device->deauthorize(&badge), ErrorE::Ok);
        const std::size_t seen = bench.sim.countRequests({1u, board::RequestKind::Control});
        ASSERT_TRUE(rigs::advanceUntil(
            bench.clock, [&] { return bench.sim.countRequests({1u, board::RequestKind::Control}) > seen + 1; },
            1000ms));
        EXPECT_FALSE(device->evseGet().status.authorized.get());
        const auto requests = bench.sim.requests({1u, board::RequestKind::Control});
        for (const auto& request : requests) {
            // Nothing was allotted: the board is never told to charge.
            EXPECT_EQ(request.control.mode, 1);
            EXPECT_EQ(request.outcome, board::RequestOutcome::Answered);
        }
        device->detach();
        ASSERT_TRUE(rigs::waitUntil([&] { return device->detachedSet(); }));
        bench.stopBus();
    }
    rigs::resetReport();
    gpio_sim::reset();
}

} // namespace
