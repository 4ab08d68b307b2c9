/*
 * Runs the EVSE manager over two simulated boards on a live bus and checks its decisions from the
 * outside. The fixture extends the shared bus test base: it plugs a pseudo-terminal in as USB
 * serial device 0, configures one reader and two stored cards, lists points for boards 1 and 2,
 * and waits until both are online. Tests change a board's vehicle state, then poll the manager's
 * status or the control requests recorded by the simulator, so every check sits behind a waitUntil
 * with a timeout. Timer tests call workerPass with explicit local times, and the meter test starts
 * the manager with start().
 */
#include "vesk/vesk_evse_manager.h"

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

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// The whole manager against two simulated boards on a running bus: cards
// from a USB reader through the RFID manager, tokens, timer windows and a
// grid meter deciding what the boards are given. Authorized points notify
// the display service on its fixed port, hence a test of its own.
namespace {

using namespace std::chrono_literals;
namespace board = rigs::board;
using stl::ErrorE;
using vesk::EVSEEventE;
using vesk::hardware::evse::EVSEAuthorizedByE;
using Mins = stl::time::Mins;

// Point index 0 is board 1 and index 1 is board 2, following the order in which SetUp lists them.
class EvseManagerBus : public rigs::EvseManagerBusTest {
protected:
    void SetUp() override
    {
        EvseManagerBusTest::SetUp();
        // The pty is plugged before any reader is configured. Setup output is captured and thrown
        // away.
        usb.plug(0, acm0);
        rigs::captureStdout([&] {
            ASSERT_EQ(mb.rfid.set({rigs::elatecReader()}), ErrorE::Ok);
            ASSERT_EQ(mb.rfid.add({rigs::storedCard("4B3C2D1", 4), rigs::storedCard("ADBEEF", 3)}), ErrorE::Ok);
            ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok);
        });
        // Every test assumes both points are up. Waiting for them here keeps a slow bring-up from
        // showing as a failed decision later.
        ASSERT_TRUE(rigs::waitUntil([&] { return online(0) && online(1); }, 10s));
    }

    // Changes only what the simulated board reports. The manager sees the new state at its next
    // poll, which is why callers wait afterwards.
    void setVehicle(std::uint32_t boardId, std::uint8_t vehicle, std::uint8_t charging = board::chargingState::NotCharging)
    {
        bench.sim.setControlState(boardId, rigs::boardState(vehicle, charging));
    }
    // Returns false instead of throwing when the list is shorter than index, so it can be polled
    // while points are still appearing.
    bool online(std::size_t index) const
    {
        const vesk::EVSEGetList points = manager.evseGet();
        return points.size() > index
               && points[index].status.connectionStatus.get() == vesk::hardware::evse::EVSEConnectionStatusE::Online;
    }
    // Uses at(), so asking for a point the manager does not list throws.
    vesk::EVSEStatus status(std::size_t index) const { return manager.evseGet().at(index).status; }
    // The last control request the board was sent.
    board::ControlFields control(std::uint32_t boardId) const
    {
        const auto requests = bench.sim.requests({boardId, board::RequestKind::Control});
        return requests.empty() ? board::ControlFields() : requests.back().control;
    }
    // Waits until a control request sent from now on shows the board given
    // `current` amperes with charging enabled on `phases` (0: not enabled).
    bool boardGets(std::uint32_t boardId, int phases, unsigned current)
    {
        const board::RequestFilter filter{boardId, board::RequestKind::Control};
        return rigs::waitUntil(
            [&] {
                const auto requests = bench.sim.requests(filter);
                // The current is compared only when charging is enabled. For example, boardGets(1,
                // 0, 0) accepts any current as long as no phase is on.
                return !requests.empty() && requests.back().control.phases() == phases
                       && (phases == 0 || requests.back().control.current == current);
            },
            10s);
    }
    std::vector<rigs::EvseEvent> eventsOf(EVSEEventE kind) const
    {
        std::vector<rigs::EvseEvent> found;
        for (const rigs::EvseEvent& event : mb.observer.recorder.events()) {
            if (event.event == kind) {
                found.push_back(event);
            }
        }
        return found;
    }
    // Writes to the master side of the pty, as the reader would. The test below expects this line
    // to resolve to the stored card with id 4.
    void presentCard() { acm0.writeMaster(std::string("0A04B3C2D1\r")); }

    rigs::UsbSerialDevices usb;
    rigs::PtyPair acm0;
    vesk::EVSEManager& manager = mb.manager;
};

TEST_F(EvseManagerBus, ACardAuthorizesTheOneReadyPointAndOnlyItsOwnDeletionEndsIt)
{
    setVehicle(1, board::vehicleState::Connected);
    // Exactly one ready point is required; with two ready points a card authorizes nobody, as the
    // next test shows.
    ASSERT_TRUE(rigs::waitUntil([&] { return manager.getReadyEVSE().size() == 1; }, 10s));
    presentCard();
    ASSERT_TRUE(rigs::waitUntil([&] { return status(0).authorized.get(); }, 10s));
    EXPECT_EQ(status(0).rfidId.get(), 4u);
    EXPECT_EQ(status(0).authorizedBy.get(), EVSEAuthorizedByE::RFID);
    EXPECT_FALSE(status(1).authorized.get());

    ASSERT_TRUE(rigs::waitUntil([&] { return !eventsOf(EVSEEventE::Authorized).empty(); }, 5s));
    const rigs::EvseEvent authorized = eventsOf(EVSEEventE::Authorized).front();
    EXPECT_EQ(authorized.configInternal.id.get(), 1u);
    EXPECT_FALSE(authorized.status.authorized.get()) << "the records read before the authorization";

    // Deleting another card leaves the session; deleting its card ends it.
    rigs::captureStdout([&] { ASSERT_EQ(mb.rfid.remove("ADBEEF"), ErrorE::Ok); });
    EXPECT_TRUE(status(0).authorized.get());
    rigs::captureStdout([&] { ASSERT_EQ(mb.rfid.remove("4B3C2D1"), ErrorE::Ok); });
    EXPECT_FALSE(status(0).authorized.get());
    EXPECT_EQ(status(0).rfidId.get(), 0u);
}

TEST_F(EvseManagerBus, TwoReadyPointsAuthorizeNobody)
{
    setVehicle(1, board::vehicleState::Connected);
    setVehicle(2, board::vehicleState::WantsToCharge);
    ASSERT_TRUE(rigs::waitUntil([&] { return manager.getReadyEVSE().size() == 2; }, 10s));
    presentCard();
    // Each ready point gets its own NotAuthorized event, in point order, and none is authorized.
    ASSERT_TRUE(rigs::waitUntil([&] { return eventsOf(EVSEEventE::NotAuthorized).size() >= 2; }, 10s));
    const std::vector<rigs::EvseEvent> refused = eventsOf(EVSEEventE::NotAuthorized);
    EXPECT_EQ(refused[0].configInternal.id.get(), 1u);
    EXPECT_EQ(refused[1].configInternal.id.get(), 2u);
    EXPECT_TRUE(eventsOf(EVSEEventE::Authorized).empty());

    // A token is refused in the same situation. It raises exactly one
    // CannotAuthorizeTooMuchDevicesReady event and changes neither point.
    EXPECT_EQ(manager.tryAuthorize(stl::String("tok"), EVSEAuthorizedByE::RemotePayment),
              ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(eventsOf(EVSEEventE::CannotAuthorizeTooMuchDevicesReady).size(), 1u);
    EXPECT_FALSE(status(0).authorized.get());
    EXPECT_FALSE(status(1).authorized.get());
}

TEST_F(EvseManagerBus, ATokenAuthorizesTheReadyPointAndEndsOnlyItsSession)
{
    // Board 1 is already charging and does not count as ready. Board 2 is only plugged in and
    // does, so the token lands on index 1.
    setVehicle(1, board::vehicleState::WantsToCharge, board::chargingState::ThreePhase);
    setVehicle(2, board::vehicleState::Connected);
    ASSERT_TRUE(rigs::waitUntil([&] { return manager.getReadyEVSE().size() == 1; }, 10s));
    EXPECT_EQ(manager.tryAuthorize(stl::String("tok-2"), EVSEAuthorizedByE::RemotePayment), ErrorE::Ok);
    EXPECT_TRUE(status(1).authorized.get());
    EXPECT_EQ(rigs::text(status(1).token.get()), "tok-2");
    EXPECT_EQ(status(1).authorizedBy.get(), EVSEAuthorizedByE::RemotePayment);
    EXPECT_FALSE(status(0).authorized.get());

    // An unknown token is an error and leaves the other session untouched.
    EXPECT_EQ(manager.deauthorize(stl::String("tok-x")), ErrorE::DeviceNotReadyForOperation);
    EXPECT_TRUE(status(1).authorized.get());
    EXPECT_EQ(manager.deauthorize(stl::String("tok-2")), ErrorE::Ok);
    EXPECT_FALSE(status(1).authorized.get());
}

TEST_F(EvseManagerBus, TimerWindowsSwitchTheBoardsAtTheirEdges)
{
    manager.setCircuitBreakers(32, 32, 3);
    manager.setChargingStrategy(vesk::device::ChargingStrategyE::Boost);
    manager.setUserCurrentLimit(32);
    setVehicle(1, board::vehicleState::WantsToCharge);
    setVehicle(2, board::vehicleState::WantsToCharge);
    std::uint32_t id = 0;
    // The window runs from minute 480 to 540 of the day, that is 08:00 to 09:00.
    ASSERT_EQ(manager.addTimer(Mins(480), Mins(540), {2}, id), ErrorE::Ok);
    auto at = [](int hour, int minute) { return stl::time::DateTime::fromLocal(2024, 3, 6, hour, minute); };

    ASSERT_TRUE(rigs::waitUntil([&] { return manager.getReadyEVSE().size() == 2; }, 10s));
    // 07:59 is one minute before the window opens, so both boards are told not to charge.
    manager.workerPass(at(7, 59));
    EXPECT_TRUE(boardGets(1, 0, 0));
    EXPECT_TRUE(boardGets(2, 0, 0));

    // Inside the window both boards charge on three phases and share 32 A.
    manager.workerPass(at(8, 0));
    // Boost with a 32 A user limit, split evenly between two charging points: 32 / 2 = 16 A each.
    EXPECT_TRUE(boardGets(1, 3, 16));
    EXPECT_TRUE(boardGets(2, 3, 16));
    EXPECT_EQ(status(0).timerId.get(), id);

    // 09:00 is minute 540; the boards are switched off there, so the window's end is not inside
    // it.
    manager.workerPass(at(9, 0));
    EXPECT_TRUE(boardGets(1, 0, 0));
    EXPECT_TRUE(boardGets(2, 0, 0));
}

TEST_F(EvseManagerBus, APointThatJoinsInsideAnOpenWindowIsAuthorizedByIt)
{
    manager.setCircuitBreakers(32, 32, 3);
    manager.setChargingStrategy(vesk::device::ChargingStrategyE::Boost);
    manager.setUserCurrentLimit(32);
    setVehicle(1, board::vehicleState::WantsToCharge);
    setVehicle(2, board::vehicleState::WantsToCharge);
    // Only board 1 is listed when the window opens.
    rigs::captureStdout([&] { ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1})), ErrorE::Ok); });
    std::uint32_t id = 0;
    ASSERT_EQ(manager.addTimer(Mins(480), Mins(540), {2}, id), ErrorE::Ok);
    auto at = [](int hour, int minute) { return stl::time::DateTime::fromLocal(2024, 3, 6, hour, minute); };

    // The window opens over board 1 alone.
    ASSERT_TRUE(rigs::waitUntil([&] { return manager.getReadyEVSE().size() == 1; }, 10s));
    manager.workerPass(at(8, 0));
    // Alone in the window, board 1 gets the whole 32 A.
    EXPECT_TRUE(boardGets(1, 3, 32));

    // Board 2's point joins inside the window: it charges by it as well.
    rigs::captureStdout([&] { ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1, 2})), ErrorE::Ok); });
    ASSERT_TRUE(rigs::waitUntil(
        [&] { return status(1).vehicleState.get() == vesk::hardware::evse::EVSEVehicleStateE::WantsToCharge; },
        10s));
    // Once board 2 is back and wants to charge, the next pass at 08:30 splits the 32 A into 16 A
    // per board.
    manager.workerPass(at(8, 30));
    EXPECT_TRUE(boardGets(1, 3, 16));
    EXPECT_TRUE(boardGets(2, 3, 16));
    EXPECT_EQ(status(1).timerId.get(), id);

    // And it leaves with the window, as the others do.
    manager.workerPass(at(9, 0));
    EXPECT_TRUE(boardGets(2, 0, 0));
}

TEST_F(EvseManagerBus, TheCurrentFollowsTheGridMeter)
{
    rigs::FakeEnergymeter meter;
    meter.play(rigs::MeterScenario::Good);
    // Points the manager's network meter at the fake meter's local port.
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(meter.port()));
    vesk::EnergymeterConfig grid = rigs::meterConfig(3, 3, 1, 2);
    grid.ip = stl::String("127.0.0.1");
    grid.enable = true;
    rigs::captureStdout([&] { ASSERT_EQ(mb.meters.set({vesk::EnergymeterSet{grid}}), ErrorE::Ok); });

    manager.setCircuitBreakers(25, 32, 3);
    manager.setChargingStrategy(vesk::device::ChargingStrategyE::Normal);
    manager.setUserCurrentLimit(32);
    manager.setAutoAuthorize(true);
    setVehicle(1, board::vehicleState::WantsToCharge);
    ASSERT_TRUE(manager.start());

    // 1.5 A drawn on each phase of a 25 A supply: 18.5 A above the buffer.
    EXPECT_TRUE(boardGets(1, 3, 18));
    EXPECT_TRUE(boardGets(2, 0, 0)) << "no vehicle there";

    // The meter stops answering: after 5 s nothing is available any more.
    meter.play(rigs::MeterScenario::NotFound);
    EXPECT_TRUE(boardGets(1, 0, 0));
}

TEST_F(EvseManagerBus, TheListShrinksWhileTheBusRunsAndComesBackFromTheFile)
{
    const board::RequestFilter vendor1{1u, board::RequestKind::VendorString};
    const board::RequestFilter any2{2u};
    // Vendor-string requests to board 1 are counted here so that a second bring-up would show up
    // as a higher count.
    const std::size_t broughtUp = bench.sim.countRequests(vendor1);
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({1})), ErrorE::Ok);
    ASSERT_EQ(manager.evseGet().size(), 1u);

    // Board 2 hears nothing more; board 1 keeps its device and is not brought up again.
    const std::size_t lastToTwo = bench.sim.countRequests(any2);
    const board::RequestFilter control1{1u, board::RequestKind::Control};
    // Three more control requests to board 1 show the bus is still running while board 2 receives
    // nothing.
    ASSERT_TRUE(bench.sim.waitForRequests(bench.sim.countRequests(control1) + 3, control1, 10s));
    EXPECT_EQ(bench.sim.countRequests(any2), lastToTwo);
    EXPECT_EQ(bench.sim.countRequests(vendor1), broughtUp);

    // A second manager on the same bus brings up what the file holds.
    ASSERT_EQ(manager.evseInternalSet(rigs::evseEntries({2, 1})), ErrorE::Ok);
    // The file is read while it holds two entries in the order 2, 1. Emptying the list rewrites
    // it, so the saved text is put back for the second manager to load.
    const std::string written = dir.read("evse.conf");
    ASSERT_EQ(manager.evseInternalSet({}), ErrorE::Ok);
    dir.write("evse.conf", written);
    rigs::EvseManagerBench other{bench.bus};
    ASSERT_EQ(other.manager.configLoad(), ErrorE::Ok);
    ASSERT_EQ(other.manager.evseInternalGet().size(), 2u);
    // The loaded list keeps the file's order, so board 2 comes first.
    EXPECT_EQ(other.manager.evseInternalGet()[0].configInternal.id.get(), 2u);
    ASSERT_TRUE(rigs::waitUntil(
        [&] {
            const vesk::EVSEGetList points = other.manager.evseGet();
            return points.size() == 2
                   && points[0].status.connectionStatus.get() == vesk::hardware::evse::EVSEConnectionStatusE::Online
                   && points[1].status.connectionStatus.get() == vesk::hardware::evse::EVSEConnectionStatusE::Online;
        },
        10s));
    rigs::captureStdout([&] { other.manager.evseInternalSet({}); });
}

} // namespace
