/*
 * Tests the manager's handle of a charging point on a simulated board bench. Each test binds a
 * handle to the bench's bus with a charging configuration and an event recorder, then moves the
 * fake clock so the bus worker brings the device up and polls it. The fixture registers two
 * simulated boards. One helper steps the clock until a condition holds, and another checks that no
 * more requests reach the simulator. The tests cover how events are passed on and in what order,
 * forwarding to the device, detaching and resetting, destroying a handle, and handles relocated
 * inside a growing vector.
 */
#include "vesk/vesk_evse_handle.h"

#include "rigs/evse_bench.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The manager's handle of a charging point, with the bus worker bringing up
// and polling the devices it owns. Nothing here authorizes a point, so no
// notice goes to the display service.
namespace {

using namespace std::chrono_literals;
using namespace vesk::hardware::evse;
namespace board = rigs::board;
using stl::ErrorE;
using vesk::EVSEEventE;

// Builds a board table with only its id set; every other field keeps its default.
board::BoardTable boardTable(std::uint32_t id)
{
    board::BoardTable table;
    table.boardId = id;
    return table;
}

class EvseHandle : public testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts with boards 2 and 3 in the simulator; the growing-list test binds a
        // second handle with id 2.
        bench.sim.addBoard(boardTable(2));
        bench.sim.addBoard(boardTable(3));
    }

    // Binds the handle as the manager does, its events going to `recorder`.
    void bind(vesk::EVSE& handle, std::uint32_t id, rigs::EvseEventRecorder& recorder)
    {
        // The shown tests find hasDevice false before these calls and true after them. A later
        // setBus on a bound handle has no effect, so the bus has to come first.
        handle.setBus(bench.bus);
        vesk::EVSEInternalSet set;
        set.configInternal = rigs::chargingConfig(id);
        ASSERT_EQ(handle.evseInternalSet(set), ErrorE::Ok);
        // The recorder is reached through this raw pointer from the bus worker's thread, so it has
        // to outlive the binding; every test keeps its recorder alive past the handle.
        handle.setArg(&recorder);
        handle.setEventCb(&rigs::EvseEventRecorder::callback);
    }

    // Moves the clock on until `condition` holds: every step lets the bus
    // worker bring up or poll whatever is due.
    bool advanceUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
    {
        // The deadline is measured on the real clock, so the 20 s default bounds wall time. At 10
        // ms of sleep per pass, that allows about 2000 steps, or about 200 s of bench time at 100
        // ms each.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // The condition is checked once more at the deadline, so a condition met during
                // the last sleep still counts as met.
                return condition();
            }
            bench.clock.advance(100ms);
            // The real sleep gives the worker thread time to act on the advanced clock before the
            // condition is checked again.
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The running worker polls nothing any more.
    void expectOffTheBus()
    {
        // The count is taken before and after 3 s of bench time and 200 ms of real time. An
        // unchanged count while the bus still runs shows that the worker is alive but polls
        // nothing.
        const std::size_t seen = bench.sim.countRequests();
        bench.clock.advance(3000ms);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(bench.sim.countRequests(), seen);
        EXPECT_TRUE(bench.bus.running());
    }

    static bool saw(const rigs::EvseEventRecorder& recorder, EVSEEventE event)
    {
        // Because auto drops references, this is a copy, so the search runs on a snapshot while
        // the worker may still add events.
        const auto kinds = recorder.kinds();
        return std::find(kinds.begin(), kinds.end(), event) != kinds.end();
    }

    rigs::BoardBench bench;
};

TEST_F(EvseHandle, RelaysTheDevicesEventsToTheCallbackWithItsArgument)
{
    bench.startBus();
    rigs::EvseEventRecorder recorder;
    vesk::EVSE handle;
    EXPECT_FALSE(handle.hasDevice());
    bind(handle, 1, recorder);
    ASSERT_TRUE(handle.hasDevice());

    // The test waits for the first poll's result before changing the board, so the Connected state
    // can only be seen by a later poll.
    ASSERT_TRUE(advanceUntil([&] { return saw(recorder, EVSEEventE::VehicleDisconnected); }));
    bench.sim.setControlState(1, rigs::boardState(board::vehicleState::Connected));
    ASSERT_TRUE(advanceUntil([&] { return saw(recorder, EVSEEventE::VehicleConnected); }));
    const auto events = recorder.events();
    // There are exactly three events: Init at bring-up, VehicleDisconnected from the first poll,
    // then VehicleConnected once the simulator reports Connected.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, EVSEEventE::Init);
    EXPECT_EQ(events[1].event, EVSEEventE::VehicleDisconnected);
    EXPECT_EQ(events[2].status.vehicleState.get(), EVSEVehicleStateE::Connected);
    // Each event carries the configuration the handle was bound with, here id 1.
    EXPECT_EQ(events[2].configInternal.id.get(), 1u);
    // The test's last step, readyToCharge, is true once the vehicle is connected;
    // ForwardsToItsDevice shows it false when nothing is plugged in.
    EXPECT_TRUE(handle.readyToCharge());
    bench.stopBus();
}

TEST_F(EvseHandle, EventsBeforeTheCallbackReachNobodyAndASecondBusIsIgnored)
{
    bench.startBus();
    vesk::EVSE handle;
    handle.setBus(bench.bus);
    vesk::EVSEInternalSet set;
    set.configInternal = rigs::chargingConfig(1);
    ASSERT_EQ(handle.evseInternalSet(set), ErrorE::Ok);
    // Brought up and polled, with nobody to tell: the second poll begins
    // only once the first has handed out its event.
    ASSERT_TRUE(advanceUntil([&] { return bench.sim.countRequests({1u, board::RequestKind::Control}) >= 2; }));

    // Already bound: the device stays on its bus.
    stl::driver::board::RS485 otherBus;
    handle.setBus(otherBus);

    rigs::EvseEventRecorder recorder;
    handle.setArg(&recorder);
    handle.setEventCb(&rigs::EvseEventRecorder::callback);
    bench.sim.setControlState(1, rigs::boardState(board::vehicleState::Connected));
    // Only the state change follows the callback's installation. A first kind of VehicleConnected
    // therefore shows that Init and VehicleDisconnected were dropped rather than queued.
    ASSERT_TRUE(advanceUntil([&] { return recorder.count() >= 1; }));
    EXPECT_EQ(recorder.kinds().front(), EVSEEventE::VehicleConnected) << "Init went out before the callback";
    bench.stopBus();
}

TEST_F(EvseHandle, ForwardsToItsDevice)
{
    rigs::EvseEventRecorder recorder;
    vesk::EVSE handle;
    bind(handle, 1, recorder);

    // The plain form leaves the flags; the update form clears them, also
    // through a read-only handle, as the manager's readers hold one.
    const vesk::EVSE& reader = handle;
    // The plain getter is called twice to show that reading does not consume the flag.
    EXPECT_TRUE(reader.evseInternalGet().configInternal.chargingCurrentMaxCustom.updated());
    EXPECT_TRUE(reader.evseInternalGet().configInternal.chargingCurrentMaxCustom.updated());
    EXPECT_TRUE(reader.evseInternalGetUpdate().configInternal.id.updated());
    // After the update form has run, the next plain read shows every flag cleared, including ones
    // the update call did not inspect.
    const vesk::EVSEInternalGet cleared = reader.evseInternalGet();
    EXPECT_FALSE(cleared.configInternal.id.updated());
    EXPECT_FALSE(cleared.configInternal.chargingCurrentMaxCustom.updated());
    EXPECT_EQ(cleared.configInternal.id.get(), 1u);

    // setChargingCurrent returns the current it applied, and the status snapshot then reports the
    // same 20.
    EXPECT_EQ(handle.setChargingCurrent(20), 20u);
    EXPECT_EQ(handle.evseGet().status.chargingCurrent.get(), 20u);
    EXPECT_TRUE(reader.evseGetUpdate().status.chargingCurrent.updated());
    EXPECT_FALSE(reader.evseGet().status.chargingCurrent.updated());
    // A phase count of 1 selects Mode1F as the charging mode.
    EXPECT_EQ(handle.setPhaseCount(1), 1u);
    EXPECT_EQ(handle.evseInternalGet().configInternal.chargingMode.get(), EVSEChargingModeE::Mode1F);
    handle.timerAuthorize(false, 12);
    EXPECT_EQ(handle.evseGet().status.timerId.get(), 12u);

    ErrorE result = ErrorE::Ok;
    const std::string out = rigs::captureStdout([&] {
        // The empty token is rejected with InvalidArgument, but the Info line is logged before
        // that.
        result = handle.authorize(stl::String(), EVSEAuthorizedByE::Remote);
    });
    EXPECT_EQ(result, ErrorE::InvalidArgument);
    // The line is found by its ending and compared from after the source file name, so the date
    // and line number in the prefix do not matter.
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), "Manager authorizing EVSE"),
                                "vesk_evse_handle.cpp"),
              std::optional<std::string>("[Info] [evse] Manager authorizing EVSE"));
    // Not plugged in.
    EXPECT_FALSE(handle.readyToCharge());
    // A valid token still fails because the bus never ran here, so the device has seen no
    // connected vehicle.
    EXPECT_EQ(handle.authorize(stl::String("tok"), EVSEAuthorizedByE::Remote), ErrorE::DeviceNotReadyForOperation);
    // Deauthorizing a token that was never authorized gives ValueDoesNotMatch.
    EXPECT_EQ(handle.deauthorize(stl::String("tok")), ErrorE::ValueDoesNotMatch);
}

TEST_F(EvseHandle, DetachAndResetWithTheBusRunningOrStopped)
{
    // The same steps run with and without the bus worker on the one bench, so each pass ends by
    // stopping the bus and clearing the request records.
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        if (running) {
            bench.startBus();
        }
        rigs::EvseEventRecorder recorder;
        vesk::EVSE handle;
        EXPECT_FALSE(handle.detach()) << "no device yet";
        bind(handle, 1, recorder);
        if (running) {
            ASSERT_TRUE(advanceUntil([&] { return saw(recorder, EVSEEventE::VehicleDisconnected); }));
        }
        // detach takes the device off the bus but keeps it: hasDevice stays true until reset,
        // after which detach returns false.
        EXPECT_TRUE(handle.detach());
        EXPECT_TRUE(handle.hasDevice());
        handle.reset();
        EXPECT_FALSE(handle.hasDevice());
        EXPECT_FALSE(handle.detach());

        if (running) {
            expectOffTheBus();
        }
        bench.stopBus();
        bench.sim.clearRecords();
    }
}

TEST_F(EvseHandle, HandleDroppedWhileOnTheBusLeavesItFirst)
{
    bench.startBus();
    rigs::EvseEventRecorder recorder;
    {
        vesk::EVSE handle;
        bind(handle, 1, recorder);
        // The handle is destroyed at the end of this block while the worker is still polling its
        // device.
        ASSERT_TRUE(advanceUntil([&] { return saw(recorder, EVSEEventE::VehicleDisconnected); }));
    }
    // The worker carries on without the device it had.
    expectOffTheBus();
    bench.stopBus();
}

TEST_F(EvseHandle, HandleMovedByAGrowingListKeepsReceivingItsEvents)
{
    bench.startBus();
    rigs::EvseEventRecorder first;
    rigs::EvseEventRecorder second;
    // The vector starts with a single element, so growing it can relocate list[0] while the worker
    // is raising its events.
    std::vector<vesk::EVSE> list(1);
    bind(list[0], 1, first);
    ASSERT_TRUE(advanceUntil([&] { return saw(first, EVSEEventE::VehicleDisconnected); }));

    std::atomic<bool> stop{false};
    // The clock runs and the board changes state while the list grows, so
    // events are raised as the handle moves.
    std::thread driver([&] {
        std::uint8_t vehicle = board::vehicleState::NotConnected;
        std::size_t polled = 0;
        while (!stop) {
            // During the growth the driver thread is the only one moving the clock; the main
            // thread just waits on event counts.
            bench.clock.advance(200ms);
            // Every poll finds the vehicle in the other state.
            const std::size_t now = bench.sim.countRequests({1u, board::RequestKind::Control});
            if (now != polled) {
                polled = now;
                // The state starts from NotConnected, so the first flip sets Connected.
                vehicle = vehicle == board::vehicleState::Connected ? board::vehicleState::NotConnected
                                                                    : board::vehicleState::Connected;
                bench.sim.setControlState(1, rigs::boardState(vehicle));
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const vesk::EVSE* const firstAt = &list[0];
    // The list grows eight times, from 1 to 9 elements, and each time one more event must reach
    // the first recorder after the move.
    for (int grown = 0; grown < 8; ++grown) {
        const std::size_t seen = first.count();
        list.emplace_back();
        EXPECT_TRUE(first.waitForCount(seen + 1, 20s)) << "after growing to " << list.size();
    }
    EXPECT_NE(&list[0], firstAt) << "the list never moved the handle";
    // A handle bound after the moves has its own callback.
    bind(list.back(), 2, second);
    // Board 2 is never changed by the driver, so its two events come from its own bring-up and
    // polling.
    EXPECT_TRUE(second.waitForCount(2, 20s));
    // The driver is stopped and joined before detaching, so the clock no longer moves while
    // handles leave the bus.
    stop = true;
    driver.join();
    for (vesk::EVSE& handle : list) {
        // Every handle is detached, including the default-constructed ones that have no device.
        handle.detach();
    }
    bench.stopBus();
    // The configured id in every event shows which handle raised it, so no event reached the other
    // recorder.
    for (const rigs::EvseEvent& event : first.events()) {
        EXPECT_EQ(event.configInternal.id.get(), 1u);
    }
    for (const rigs::EvseEvent& event : second.events()) {
        EXPECT_EQ(event.configInternal.id.get(), 2u);
    }
}

} // namespace
