/*
 * Runs the poll cycles of a charging point by hand through the board bench and checks what each
 * board reply turns into. The fixture resets the report store, brings up point 1 with a card
 * ledger holding card 7, and drops the bring-up events. The helpers run one cycle with a given
 * board state and return only the events that cycle raised, or run a failing cycle against a
 * silent board. The tests cover decoding of both reply layouts, vehicle and charging codes,
 * snapshot flags, session rows and ring records, the configuration exchange, going offline, and
 * the energy credited to the card.
 */
#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "rigs/evse_bench.h"
#include "rigs/log_lines.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_report_database_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// Poll cycles of a charging point against the board simulator: what the
// board's replies become, the events and sessions derived from them, the
// card's energy and the point falling silent. No authorization decision
// here is positive, so no notice goes to the display service (whose port
// belongs to the tests that run alone): the simulated board charges
// whatever it is told.
namespace {

using namespace vesk::hardware::evse;
namespace board = rigs::board;
using stl::ErrorE;
using Device = vesk::EVSE::EVSEDevice;
using vesk::EVSEEventE;
using Events = std::vector<EVSEEventE>;

// Members are initialised in declaration order, so the temporary directory exists before the
// bench, and the recorder and ledger exist before the device that uses them.
class EvsePoll : public testing::Test {
protected:
    void SetUp() override
    {
        // The store is reset before bring-up, so rows and ring records of an earlier test are not
        // counted here.
        rigs::resetReport();
        bench.openPort();
        device = bench.broughtUp(rigs::chargingConfig(1), events);
        // Clearing the bring-up events means each test compares only the events of its own cycles.
        events.clear();
        // Card 7 starts with 10000 overall energy, the base the energy tests add to.
        ledger.addCard(7, {0, 10000, 0, {}});
        device->setCardLedger(&ledger);
    }
    void TearDown() override
    {
        rigs::resetReport();
        // A test that raises the level to Debug can stop at an assertion before restoring it, so
        // Info is put back here in any case.
        logging::log.setMaxLevel(logging::LvlE::Info);
    }

    // The events one cycle raised.
    Events cycle(const board::ControlStep& state, ErrorE expected = ErrorE::Ok)
    {
        // Events are counted before the cycle and sliced from there. For example, 5 events before
        // and 6 after returns only the sixth.
        const std::size_t before = events.count();
        EXPECT_EQ(bench.cycle(*device, state), expected);
        const Events all = events.kinds();
        return Events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    Events charging(std::uint32_t wh)
    {
        return cycle(rigs::boardState(board::vehicleState::WantsToCharge, board::chargingState::ThreePhase, wh));
    }
    // Builds the Connected state with charging code 0 and the given counter reading.
    Events plugged(std::uint32_t wh = 0) { return cycle(rigs::boardState(board::vehicleState::Connected, 0, wh)); }
    Events unplugged(std::uint32_t wh = 0)
    {
        return cycle(rigs::boardState(board::vehicleState::NotConnected, 0, wh));
    }
    // A failing cycle that waits out the board's silence.
    Events silent()
    {
        const std::size_t before = events.count();
        ErrorE result = ErrorE::Ok;
        bench.stepping([&] { result = device->poll(); });
        EXPECT_EQ(result, ErrorE::BusError);
        const Events all = events.kinds();
        return Events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    vesk::EVSEStatus status() const { return device->evseGet().status; }

    // Plugged in and authorized by the card, which the ledger knows.
    void authorizedByCard()
    {
        // The vehicle is plugged in at 900 Wh first, because authorizing with nothing plugged in
        // fails.
        plugged(900);
        ASSERT_EQ(device->authorize(&badge), ErrorE::Ok);
    }

    const vesk::RFIDCardData badge = rigs::card(7, "04A1B2C3");
    rigs::TempDir dir{true};
    rigs::BoardBench bench;
    rigs::EvseEventRecorder events;
    rigs::FakeCardLedger ledger;
    // Declared last, so it is destroyed first, before the ledger and recorder it was handed.
    std::unique_ptr<Device> device;
};

TEST_F(EvsePoll, EveryFieldOfBothReplyLayoutsIsDecoded)
{
    board::ControlStep state = rigs::boardState(board::vehicleState::WantsToCharge, board::chargingState::OnePhase);
    state.warnings = board::warning::RelayBCouldNotClose | board::warning::ChargingPausedByDLM;
    state.errors = board::error::Overvoltage | board::error::UnsupportedChargingMode;
    state.voltageV = {230.25, 231.5, 229.75};
    state.currentA = {16.1, 0.0, 15.9};
    state.sessionEnergyWh = 1234;
    state.overallEnergyWh = 56789;
    state.socket = board::socketState::Locked;
    state.evseTemperature = 41;
    state.ambientTemperature = 200;
    state.frequencyHz = {50.1, 49.9, 50.0};
    // Three overlapping little-endian numbers from byte 51 on.
    state.rawBytes = {{51, 0x10}, {52, 0x20}, {53, 0x30}, {54, 0x40}};

    struct Case {
        const char* firmware;
        std::uint16_t requestId;
        bool longReply;
    };
    // The 5.0.0 board is expected to get the current control request id and give the long reply;
    // 4.9.9 gets the legacy id and gives the short reply.
    for (const Case& c : {Case{"5.0.0", board::kCurrentControlRequestId, true},
                          Case{"4.9.9", board::kLegacyControlId, false}}) {
        SCOPED_TRACE(c.firmware);
        bench.sim.addBoard(rigs::boardTable(1, c.firmware));
        rigs::EvseEventRecorder caseEvents;
        auto point = bench.broughtUp(rigs::chargingConfig(1), caseEvents);
        // The bring-up's records are cleared, so only the single Control request of the cycle
        // below is counted.
        bench.sim.clearRecords();
        // The result starts at a value other than Ok, so the assertion shows that the cycle really
        // set it.
        ErrorE result = ErrorE::_Count;
        // At Debug the exchange's open Success tag ends on the pull line, so
        // the measured values begin lines of their own.
        logging::log.setMaxLevel(logging::LvlE::Debug);
        const std::string out = rigs::captureStdout([&] { result = bench.cycle(*point, state); });
        logging::log.setMaxLevel(logging::LvlE::Info);
        ASSERT_EQ(result, ErrorE::Ok);
        const auto lines = rigs::plainLogLines(out);
        // Each measured value is printed with six decimals, and the three phases are joined by x.
        for (const char* measured : {"EVSE 1 measured voltage: { 230.250000x231.500000x229.750000 }",
                                     "EVSE 1 measured current: { 16.100000x0.000000x15.900000 }"}) {
            EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, measured), "vesk_evse_control.cpp"),
                      std::optional<std::string>(std::string("[Info] ") + measured));
        }

        const auto controls = bench.sim.requests({1u, board::RequestKind::Control});
        ASSERT_EQ(controls.size(), 1u);
        // The packet id shows which request layout was chosen for the firmware.
        EXPECT_EQ(controls[0].packetId, c.requestId);
        EXPECT_EQ(controls[0].outcome, board::RequestOutcome::Answered);

        const vesk::EVSEGet got = point->evseGet();
        EXPECT_EQ(got.status.vehicleState.get(), EVSEVehicleStateE::WantsToCharge);
        // Charging code OnePhase becomes Charging1F.
        EXPECT_EQ(got.status.chargingState.get(), EVSEChargingStateE::Charging1F);
        // Each warning bit and each error bit set in the reply becomes one entry of its list.
        EXPECT_EQ(got.status.warningList.get(),
                  (EVSEWarningListT{EVSEWarningE::RelayBCouldNotClose, EVSEWarningE::ChargingPausedByDLM}));
        EXPECT_EQ(got.status.errorList.get(), (EVSEErrorListT{Overvoltage, UnsupportedChargingMode}));
        EXPECT_EQ(got.status.connectionStatus.get(), Online);
        const vesk::EVSEMeasurement& m = got.measurement.get();
        EXPECT_FLOAT_EQ(m.voltage[0], 230.25f);
        EXPECT_FLOAT_EQ(m.voltage[1], 231.5f);
        EXPECT_FLOAT_EQ(m.voltage[2], 229.75f);
        EXPECT_FLOAT_EQ(m.current[0], 16.1f);
        EXPECT_FLOAT_EQ(m.current[1], 0.0f);
        EXPECT_FLOAT_EQ(m.current[2], 15.9f);
        EXPECT_EQ(m.lastSessionEnergy, 1234u);
        EXPECT_EQ(m.overallEnergy, 56789u);
        // Only the long reply carries the socket, both temperatures, the frequencies and the raw
        // bytes read as external current; the ambient temperature of 200 comes back unchanged.
        if (c.longReply) {
            EXPECT_EQ(got.status.socketState.get(), EVSESocketStateE::Locked);
            EXPECT_EQ(m.evseTemperature, 41);
            EXPECT_EQ(m.ambientTemperature, 200);
            EXPECT_FLOAT_EQ(m.lineFrequency[0], 50.1f);
            EXPECT_FLOAT_EQ(m.lineFrequency[1], 49.9f);
            EXPECT_FLOAT_EQ(m.lineFrequency[2], 50.0f);
            EXPECT_FLOAT_EQ(m.externalCurrent[0], 820.8f);
            EXPECT_FLOAT_EQ(m.externalCurrent[1], 1232.0f);
            EXPECT_FLOAT_EQ(m.externalCurrent[2], 1643.2f);
            // With the long reply, a vehicle that wants to charge plus a one-phase charging code
            // starts a session at once.
            EXPECT_TRUE(point->charging());
            EXPECT_EQ(caseEvents.kinds().back(), EVSEEventE::Charging);
        } else {
            // The short reply has none of these, and such a board never
            // starts a session.
            EXPECT_EQ(got.status.socketState.get(), EVSESocketStateE::Unknown);
            EXPECT_EQ(m.evseTemperature, 0);
            EXPECT_EQ(m.lineFrequency[0], 0.0f);
            EXPECT_EQ(m.externalCurrent[0], 0.0f);
            EXPECT_FALSE(point->charging());
            EXPECT_NE(caseEvents.kinds().back(), EVSEEventE::Charging);
        }
    }
}

TEST_F(EvsePoll, VehicleAndChargingCodesGiveTheEvents)
{
    struct Case {
        std::uint8_t vehicle;
        std::uint8_t charging;
        EVSEVehicleStateE state;
        std::optional<EVSEEventE> event;
    };
    // All cases run in order on one device, so each expected event depends on the case before it.
    // Connected after NeedsToVentilate raises VehicleConnected again, while WantsToCharge straight
    // after Connected raises nothing.
    const std::vector<Case> cases = {
        {0, 0, EVSEVehicleStateE::NotConnected, EVSEEventE::VehicleDisconnected},
        {1, 0, EVSEVehicleStateE::Connected, EVSEEventE::VehicleConnected},
        {2, 0, EVSEVehicleStateE::WantsToCharge, std::nullopt},
        {3, 0, EVSEVehicleStateE::NeedsToVentilate, EVSEEventE::Error},
        {1, 0, EVSEVehicleStateE::Connected, EVSEEventE::VehicleConnected},
        {9, 0, EVSEVehicleStateE::Error, EVSEEventE::Error},
        // An unknown charging code is no charge.
        {2, 7, EVSEVehicleStateE::WantsToCharge, EVSEEventE::VehicleConnected},
        {4, 0, EVSEVehicleStateE::Error, EVSEEventE::Error},
        {0, 0, EVSEVehicleStateE::NotConnected, EVSEEventE::VehicleDisconnected},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const Events raised = cycle(rigs::boardState(c.vehicle, c.charging));
        EXPECT_EQ(raised, c.event ? Events{*c.event} : Events{});
        EXPECT_EQ(status().vehicleState.get(), c.state);
        // No case charges: the codes 0 and 7 both leave NotCharging.
        EXPECT_EQ(status().chargingState.get(), EVSEChargingStateE::NotCharging);
    }
    const std::vector<rigs::EvseEvent> all = events.events();
    ASSERT_FALSE(all.empty());
    // The records of an event are those of its cycle.
    EXPECT_EQ(all.back().status.vehicleState.get(), EVSEVehicleStateE::NotConnected);
    EXPECT_EQ(all.back().configInternal.id.get(), 1u);
    EXPECT_EQ(all.back().info.chargingCurrentMax.get(), 32u);
}

TEST_F(EvsePoll, WarningsAndErrorsAreFlaggedWithEveryReplyThatCarriesThem)
{
    board::ControlStep state = rigs::boardState(board::vehicleState::Connected);
    state.warnings = 0x05;
    state.errors = board::error::ErrorOnRCD;
    cycle(state);
    // The update form clears the flags, so each later check sees only what the next cycle set.
    vesk::EVSEGet got = device->evseGetUpdate();
    EXPECT_TRUE(got.status.warningList.updated());
    EXPECT_TRUE(got.status.errorList.updated());
    cycle(state);
    got = device->evseGetUpdate();
    EXPECT_TRUE(got.status.warningList.updated()) << "the same bits again";
    EXPECT_EQ(got.status.errorList.get(), EVSEErrorListT{ErrorOnRCD});
    state.warnings = 0;
    state.errors = 0;
    // Going from some bits to none flags both lists once, now empty.
    cycle(state);
    got = device->evseGetUpdate();
    EXPECT_TRUE(got.status.warningList.updated());
    EXPECT_TRUE(got.status.warningList.get().empty());
    EXPECT_TRUE(got.status.errorList.get().empty());
    cycle(state);
    got = device->evseGetUpdate();
    EXPECT_FALSE(got.status.warningList.updated()) << "no bits and nothing to empty";
    EXPECT_FALSE(got.status.errorList.updated());
}

TEST_F(EvsePoll, SnapshotsClearTheirFlagsOnlyInTheUpdateForms)
{
    // The counter reading of 500 appears as overall energy in the measurement below.
    cycle(rigs::boardState(board::vehicleState::Connected, 0, 500));
    // The plain forms leave the flags at the source.
    EXPECT_TRUE(device->evseGet().status.vehicleState.updated());
    EXPECT_TRUE(device->evseGet().status.vehicleState.updated());
    EXPECT_TRUE(device->evseInternalGet().infoInternal.chargingModeList.updated());
    EXPECT_TRUE(device->evseInternalGet().configInternal.id.updated());

    // The first update form also returns info flags that were set at bring-up and never touched by
    // the cycle.
    const vesk::EVSEGet first = device->evseGetUpdate();
    EXPECT_TRUE(first.status.vehicleState.updated());
    EXPECT_TRUE(first.info.chargingCurrentMax.updated());
    const vesk::EVSEGet second = device->evseGetUpdate();
    EXPECT_FALSE(second.status.vehicleState.updated());
    EXPECT_FALSE(second.status.connectionStatus.updated());
    EXPECT_FALSE(second.info.chargingCurrentMax.updated());
    EXPECT_FALSE(second.info.featureList.updated());
    // Anything measured at all flags the measurement.
    EXPECT_TRUE(second.measurement.updated());
    EXPECT_EQ(second.measurement.get().overallEnergy, 500u);

    // The internal snapshot keeps flags of its own: the evseGetUpdate calls above left
    // configInternal and infoInternal flagged.
    const vesk::EVSEInternalGet internal = device->evseInternalGetUpdate();
    EXPECT_TRUE(internal.configInternal.id.updated());
    EXPECT_TRUE(internal.infoInternal.chargingModeList.updated());
    const vesk::EVSEInternalGet after = device->evseInternalGet();
    EXPECT_FALSE(after.configInternal.id.updated());
    EXPECT_FALSE(after.configInternal.chargingCurrentMaxCustom.updated());
    EXPECT_FALSE(after.infoInternal.chargingModeList.updated());
}

TEST_F(EvsePoll, ChargingIsRaisedOnceAndEachPointUpdatesOnlyItsOwnRow)
{
    bench.sim.addBoard(rigs::boardTable(2));
    rigs::EvseEventRecorder secondEvents;
    // The second point, id 2, is brought up with its own recorder, so its events stay apart from
    // point 1's.
    auto second = bench.broughtUp(rigs::chargingConfig(2), secondEvents);
    const auto chargeSecond = [&](std::uint32_t wh) {
        return bench.cycle(*second, rigs::boardState(board::vehicleState::WantsToCharge, 2, wh));
    };

    plugged(900);
    // Charging is raised only on the first charging cycle of point 1; the cycles at 1100 and 1200
    // raise nothing.
    EXPECT_EQ(charging(1000), Events{EVSEEventE::Charging});
    ASSERT_EQ(chargeSecond(5000), ErrorE::Ok);
    // The first point's row is no longer the newest: its updates must still
    // land on it.
    EXPECT_EQ(charging(1100), Events{});
    EXPECT_EQ(charging(1200), Events{});
    ASSERT_EQ(chargeSecond(5050), ErrorE::Ok);

    // There is one row per point, in start order, each holding its own first and latest reading:
    // 1000 to 1200 and 5000 to 5050.
    const std::vector<rigs::ReportRow> rows = rigs::reportRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].evseId, 1u);
    EXPECT_DOUBLE_EQ(rows[0].startEnergy, 1000.0);
    ASSERT_TRUE(rows[0].stopEnergy.has_value());
    EXPECT_DOUBLE_EQ(*rows[0].stopEnergy, 1200.0);
    EXPECT_EQ(rows[1].evseId, 2u);
    EXPECT_DOUBLE_EQ(rows[1].startEnergy, 5000.0);
    ASSERT_TRUE(rows[1].stopEnergy.has_value());
    EXPECT_DOUBLE_EQ(*rows[1].stopEnergy, 5050.0);
    // The ring gets one START record per session, with the point id as its first field.
    const std::vector<rigs::RingRecord> ring = rigs::ringRecords();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[0].kind, "START");
    EXPECT_EQ(ring[0].fields.at(0), "1");
    EXPECT_EQ(ring[1].fields.at(0), "2");
}

TEST_F(EvsePoll, FailingConfigurationExchangeSkipsTheControlExchangeOfItsCycle)
{
    // A session is started and ended first, so the failing cycle comes after a finished session.
    plugged();
    EXPECT_EQ(charging(1000), Events{EVSEEventE::Charging});
    EXPECT_EQ(plugged(1000), Events{EVSEEventE::ChargingDone});
    vesk::EVSEInternalSet set;
    set.configInternal = rigs::chargingConfig(1);
    // The changed pulsesPerKwh makes a configuration exchange due on the next cycle.
    set.configInternal.pulsesPerKwh = 800u;
    ASSERT_EQ(device->evseInternalSet(set), ErrorE::Ok);
    // Only configuration requests get the wrong board id, and the cycle after this one passes, as
    // the request list below shows.
    bench.sim.misbehave(1, board::Misbehaviour::boardId(9).onlyFor(board::RequestKind::Configuration), 1);
    bench.sim.clearRecords();

    Events raised;
    const std::string out = rigs::captureStdout(
        [&] { raised = cycle(rigs::boardState(board::vehicleState::Connected), ErrorE::UnknownDeviceID); });
    // No control request went out, and the cycle returned the configuration's error.
    EXPECT_EQ(bench.sim.countRequests({1u, board::RequestKind::Control}), 0u);
    const std::string failed =
        "EVSE config packet failed " + std::to_string(static_cast<unsigned>(ErrorE::UnknownDeviceID));
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), failed), "vesk_evse_session.cpp"),
              std::optional<std::string>("[Error] " + failed));
    // Without this cycle's control reply the session does not count as
    // started: the vehicle is merely connected.
    EXPECT_EQ(raised, Events{EVSEEventE::VehicleConnected});

    // The configuration goes again, before the control exchange.
    EXPECT_EQ(plugged(), Events{EVSEEventE::ChargingDone});
    const auto requests = bench.sim.requests({1u});
    // Three requests were made since the records were cleared: the failed configuration, its
    // repeat and the control.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].kind, board::RequestKind::Configuration);
    EXPECT_EQ(requests[1].config.meteringCode, 7);
    EXPECT_EQ(requests[2].kind, board::RequestKind::Control);
}

TEST_F(EvsePoll, SilentBoardGoesOfflineAndStaysInErrorUntilItAnswersAgain)
{
    plugged();
    EXPECT_EQ(charging(1000), Events{EVSEEventE::Charging});
    bench.sim.misbehave(1, board::Misbehaviour::silence());

    // The first failures raise nothing: the point is still taken as online.
    EXPECT_EQ(silent(), Events{});
    EXPECT_EQ(silent(), Events{});
    EXPECT_EQ(status().connectionStatus.get(), Online);
    bench.clock.advance(std::chrono::milliseconds(1000));
    // Five seconds after the first failure.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    Events raised;
    const std::string out = rigs::captureStdout([&] { raised = silent(); });
    // At the five-second mark Error is raised exactly once, and the failed cycle is logged at
    // Error.
    EXPECT_EQ(raised, Events{EVSEEventE::Error});
    const auto lines = rigs::plainLogLines(out);
    const auto cycleLine = [&lines](const std::string& ending) {
        return rigs::afterPrefix(rigs::lineEndingWith(lines, ending), "vesk_evse_session.cpp");
    };
    const std::string failed =
        "EVSE main control packet failed " + std::to_string(static_cast<unsigned>(ErrorE::BusError));
    EXPECT_EQ(cycleLine(failed), std::optional<std::string>("[Error] " + failed));
    EXPECT_EQ(cycleLine("statusTemp.vehicleState: 3 x true x m_chargingStarted: false"),
              std::optional<std::string>("[Debug] statusTemp.vehicleState: 3 x true x m_chargingStarted: false"));
    // No level of its own: shown or dropped with the line before it.
    EXPECT_EQ(cycleLine("[evse] Notifying event 3"), std::optional<std::string>("[evse] Notifying event 3"));
    logging::log.setMaxLevel(logging::LvlE::Info);
    // The Error event already carries Offline in its status.
    EXPECT_EQ(events.events().back().status.connectionStatus.get(), Offline);
    EXPECT_EQ(status().connectionStatus.get(), Offline);

    // Still silent: still Error, with no look back at the stale state.
    bench.clock.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(silent(), Events{});
    // A reply that fails its checks does not bring the point back either.
    bench.sim.clearMisbehaviour(1);
    bench.sim.misbehave(1, board::Misbehaviour::boardId(5));
    // The flags are cleared, so the check below shows whether the failed cycle flagged the
    // connection.
    device->evseGetUpdate();
    EXPECT_EQ(cycle(rigs::boardState(board::vehicleState::NotConnected), ErrorE::UnknownDeviceID), Events{});
    const vesk::EVSEGet stillOffline = device->evseGetUpdate();
    EXPECT_EQ(stillOffline.status.connectionStatus.get(), Offline);
    EXPECT_FALSE(stillOffline.status.connectionStatus.updated());

    // The next good reply: online, with the event of the board's state.
    bench.sim.clearMisbehaviour(1);
    EXPECT_EQ(unplugged(), Events{EVSEEventE::VehicleDisconnected});
    EXPECT_EQ(events.events().back().status.connectionStatus.get(), Online);
    const vesk::EVSEGet back = device->evseGetUpdate();
    EXPECT_EQ(back.status.connectionStatus.get(), Online);
    EXPECT_TRUE(back.status.connectionStatus.updated());
}

// Replies that fail their checks end each exchange at once, so the clock
// alone says when the point goes offline.
TEST_F(EvsePoll, PointGoesOfflineFiveSecondsAfterItsFirstFailedExchangeAndNotBefore)
{
    plugged();
    bench.sim.misbehave(1, board::Misbehaviour::boardId(5));
    const auto failing = [&] { return cycle(rigs::boardState(board::vehicleState::Connected), ErrorE::UnknownDeviceID); };
    struct Step {
        std::chrono::milliseconds advance;
        Events raised;
        EVSEConnectionStatusE connection;
    };
    // The offsets add up from the first failure: 0, then 4999, then 1 makes 5000 ms, where Error
    // is raised once. At 6000 ms the point stays Offline and raises nothing new.
    const Step steps[] = {
        {std::chrono::milliseconds(0), {}, Online}, // the first failure starts the five seconds
        {std::chrono::milliseconds(4999), {}, Online},
        {std::chrono::milliseconds(1), {EVSEEventE::Error}, Offline},
        {std::chrono::milliseconds(1000), {}, Offline},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.advance.count());
        bench.clock.advance(step.advance);
        EXPECT_EQ(failing(), step.raised);
        EXPECT_EQ(status().connectionStatus.get(), step.connection);
    }
    // A good exchange ends the spell; the next failure starts five seconds anew.
    bench.sim.clearMisbehaviour(1);
    // The good reply brings the point back, with VehicleConnected as the event of the board's
    // state.
    EXPECT_EQ(plugged(), Events{EVSEEventE::VehicleConnected});
    bench.sim.misbehave(1, board::Misbehaviour::boardId(5));
    EXPECT_EQ(failing(), Events{});
    bench.clock.advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(failing(), Events{});
    bench.clock.advance(std::chrono::milliseconds(1));
    // Here 4999 + 1 gives 5000 ms after the new first failure, so Error comes again.
    EXPECT_EQ(failing(), Events{EVSEEventE::Error});
}

TEST_F(EvsePoll, CardGetsTheGrowthOfTheBoardCounterAndABoardResetAddsNothing)
{
    authorizedByCard();
    // The first reading with the vehicle charging, at 1000, starts the session.
    charging(1000);
    // The device's first reading only primes the count.
    charging(1200);
    // After the priming reading, overall energy is still 10000 and resets reads 1.
    EXPECT_EQ(ledger.card(7)->overallEnergy, 10000u);
    EXPECT_EQ(ledger.card(7)->resets, 1u);
    charging(1500);
    charging(1700);
    // The session counts 1700 - 1200 = 500, and the overall energy becomes 10000 + 500 = 10500.
    EXPECT_EQ(ledger.card(7)->lastSessionEnergy, 500u);
    EXPECT_EQ(ledger.card(7)->overallEnergy, 10500u);

    // The counter drops from 1700 to 100, which logs a warning and adds nothing.
    std::string out = rigs::captureStdout([&] { charging(100); });
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), "counting on from there"),
                                "vesk_evse_device.cpp"),
              std::optional<std::string>("[Warning] EVSE 1 energy counter went back from 1700 Wh to 100 Wh, "
                                         "counting on from there"));
    EXPECT_EQ(ledger.card(7)->overallEnergy, 10500u);
    charging(250);
    // Counting goes on from 100: 250 - 100 = 150, so the session reaches 500 + 150 = 650 and the
    // overall energy 10650.
    EXPECT_EQ(ledger.card(7)->lastSessionEnergy, 650u);
    EXPECT_EQ(ledger.card(7)->overallEnergy, 10650u);

    const std::vector<rigs::ReportRow> rows = rigs::reportRows();
    ASSERT_EQ(rows.size(), 1u);
    // The single row keeps the card number and RFID as what authorized it.
    EXPECT_EQ(rows[0].card, "04A1B2C3");
    EXPECT_EQ(rows[0].authorizedBy, static_cast<std::uint32_t>(EVSEAuthorizedByE::RFID));
    EXPECT_EQ(ledger.unknownCalls(), 0u);
}

TEST_F(EvsePoll, RemovedCardGetsNothingMoreAndItsAuthorizationEnds)
{
    authorizedByCard();
    charging(1000);
    charging(1100);
    charging(1300);
    // The reading at 1000 starts the session, 1100 primes the count, and 1300 adds 200, giving
    // 10200.
    ASSERT_EQ(ledger.card(7)->overallEnergy, 10200u);

    // The store removes the card: it tells the points first.
    ASSERT_EQ(device->deauthorize(&badge), ErrorE::Ok);
    ledger.removeCard(7);
    EXPECT_FALSE(status().authorized.get());
    EXPECT_EQ(status().authorizedBy.get(), EVSEAuthorizedByE::NotCharging);
    // Charging goes on after the card is removed, but none of it may reach the ledger.
    charging(1500);
    charging(1800);
    EXPECT_EQ(ledger.unknownCalls(), 0u) << "nothing may reach the removed card's number";
    // The session's single row still keeps the card number it started with.
    ASSERT_EQ(rigs::reportRows().size(), 1u);
    EXPECT_EQ(rigs::reportRows()[0].card, "04A1B2C3");
}

TEST_F(EvsePoll, UnpluggingEndsTheCardsPartInTheNextSession)
{
    authorizedByCard();
    charging(1000);
    charging(1100);
    charging(1400);
    // Unplugged while charging: no ChargingDone.
    EXPECT_EQ(unplugged(1400), Events{EVSEEventE::VehicleDisconnected});
    const std::uint64_t cardEnergy = ledger.card(7)->overallEnergy;
    // The reading at 1000 starts the session, 1100 primes the count, and 1400 adds 300, giving
    // 10300.
    EXPECT_EQ(cardEnergy, 10300u);

    plugged(1400);
    // A remote authorization with a new token starts the second session at 1500.
    ASSERT_EQ(device->authorize(stl::String("tok-2"), EVSEAuthorizedByE::Remote), ErrorE::Ok);
    EXPECT_EQ(charging(1500), Events{EVSEEventE::Charging});
    charging(1600);
    charging(2000);
    // The card's overall energy stays where the first session left it, though the counter reaches
    // 2000.
    EXPECT_EQ(ledger.card(7)->overallEnergy, cardEnergy);

    const std::vector<rigs::ReportRow> rows = rigs::reportRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].card, "04A1B2C3");
    EXPECT_EQ(rows[1].card, "");
    EXPECT_EQ(rows[1].token, "tok-2");
    EXPECT_EQ(rows[1].authorizedBy, static_cast<std::uint32_t>(EVSEAuthorizedByE::Remote));
    const std::vector<rigs::RingRecord> ring = rigs::ringRecords();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[1].kind, "START");
    // The ring record holds the point id, the start energy with six decimals, the token, an empty
    // card field and the authorizer's number.
    EXPECT_EQ(ring[1].fields, (std::vector<std::string>{"1", "1500.000000", "tok-2", "", "4"}));
}

// A session that starts while its row cannot be inserted gets its own row
// once the database takes writes again; the row of the session before keeps
// its end.
TEST_F(EvsePoll, ASessionWhoseRowInsertFailedGetsItsOwnRowAndLeavesTheOneBefore)
{
    authorizedByCard();
    EXPECT_EQ(charging(1000), Events{EVSEEventE::Charging});
    charging(1100);
    EXPECT_EQ(unplugged(1400), Events{EVSEEventE::VehicleDisconnected});
    const std::vector<rigs::ReportRow> firstDone = rigs::reportRows();
    ASSERT_EQ(firstDone.size(), 1u);

    plugged(1400);
    ASSERT_EQ(device->authorize(stl::String("tok-2"), EVSEAuthorizedByE::Remote), ErrorE::Ok);
    {
        // Another connection writing: the station holds its writes back.
        SQLITE3 other("charging_report");
        SQLITE3_QUERY write("DELETE FROM charging_report WHERE 0;");
        ASSERT_EQ(other.execute(write), 0);
        EXPECT_EQ(charging(1500), Events{EVSEEventE::Charging});
        charging(1600);
    }
    // These readings come after the other connection is closed at the end of the block.
    charging(1700);
    charging(1800);
    // What the report writer held back goes in at its next try.
    EXPECT_TRUE(rigs::advanceUntil(bench.clock, [] { return rigs::reportWriter().unwritten() == 0; }));

    const std::vector<rigs::ReportRow> rows = rigs::reportRows();
    ASSERT_FALSE(rows.empty());
    // The first row is compared with its state before the writes were held back: its token, stop
    // time and 1400 Wh end are unchanged.
    EXPECT_EQ(rows[0].token, firstDone[0].token);
    EXPECT_EQ(rows[0].stop, firstDone[0].stop);
    EXPECT_EQ(rows[0].stopEnergy, std::optional<double>(1400.0));
    // Exactly two rows exist: the held-back start went in as a row of its own, ending at 1800.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].token, "tok-2");
    EXPECT_DOUBLE_EQ(rows[1].startEnergy, 1500.0);
    EXPECT_EQ(rows[1].stopEnergy, std::optional<double>(1800.0));
}

} // namespace
