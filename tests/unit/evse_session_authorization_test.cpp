/*
 * Tests how a charging point grants and ends authorization by token, card, automatic and timer
 * sources, how it reports readiness, and how it clamps phase counts and currents. Each test brings
 * up point 1 on a simulated board with a card ledger that knows cards 7 and 8, then drives it with
 * exchange cycles, each carrying one board state. Results are read from the status snapshot, from
 * the Control requests the board received, and from the captured log lines after their source file
 * prefix. Several cases run in sequence within one test and reset the point between them with
 * startAfresh.
 */
#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "rigs/evse_bench.h"
#include "rigs/log_lines.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_charging_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

// These tests keep every authorization decision negative (no current is
// allotted, or nothing authorizes), so that no charging point here tells the
// display service anything: its port belongs to the tests that run alone.
namespace {

using namespace vesk::hardware::evse;
namespace board = rigs::board;
using stl::ErrorE;
using Device = vesk::EVSE::EVSEDevice;
using rigs::card;
using rigs::text;

// What follows the prefix of the device's one captured line that ends with
// `ending`.
std::string deviceLine(const std::string& out, const std::string& ending)
{
    // value_or yields "<no prefix>" when no text follows the prefix, so a missing line still fails
    // the string comparison with a readable value.
    return rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), ending), "vesk_evse_control.cpp")
        .value_or("<no prefix>");
}

class EvseAuthorization : public testing::Test {
protected:
    void SetUp() override
    {
        rigs::resetReport();
        bench.openPort();
        device = bench.broughtUp(rigs::chargingConfig(1), events);
        ledger.addCard(7);
        // Only cards 7 and 8 are known to the ledger; the tests use no other ids.
        ledger.addCard(8);
        device->setCardLedger(&ledger);
    }
    void TearDown() override
    {
        // Leaves no connection to the directory that goes with the test.
        rigs::resetReport();
        // The logger is shared by all tests, and several of them raise it to Debug; restoring Info
        // keeps later tests' captured lines the same.
        logging::log.setMaxLevel(logging::LvlE::Info);
    }

    // One cycle with the vehicle plugged in and not charging.
    void pluggedIn() { ASSERT_EQ(bench.cycle(*device, rigs::boardState(board::vehicleState::Connected)), ErrorE::Ok); }
    // Unplugging ends every authorization a card or token made, and the
    // session's token; the flags of automatic and timer authorization go.
    void startAfresh()
    {
        device->autoAuthorize(false);
        device->timerEnabled(false);
        device->timerAuthorize(false, 0);
        ASSERT_EQ(bench.cycle(*device, rigs::boardState(board::vehicleState::NotConnected)), ErrorE::Ok);
    }

    // Taken from a fresh evseGet snapshot on each call, so repeated calls see the point's latest
    // state.
    vesk::EVSEStatus status() const { return device->evseGet().status; }
    board::ControlFields lastControl() const
    {
        // The last Control request sent to point 1; on an empty list the failed expectation is
        // recorded and a default ControlFields is returned so back() is never called on an empty
        // vector.
        const auto requests = bench.sim.requests({1u, board::RequestKind::Control});
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? board::ControlFields() : requests.back().control;
    }

    // A charging vehicle writes the session's reports into the working
    // directory: one of its own, not the one other tests share.
    rigs::TempDir dir{true};
    rigs::BoardBench bench;
    rigs::EvseEventRecorder events;
    rigs::FakeCardLedger ledger;
    // Declared last, so it is destroyed first, before the ledger, recorder and bench it was given.
    std::unique_ptr<Device> device;
};

TEST_F(EvseAuthorization, ReadyOnlyWithAVehicleThatDoesNotChargeAndNothingAuthorizing)
{
    // The board state sent in the one cycle, an optional setup run before that cycle, and the
    // readiness expected afterwards.
    struct Case {
        const char* name;
        board::ControlStep board;
        std::function<void(Device&)> before;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"no vehicle", rigs::boardState(board::vehicleState::NotConnected), nullptr, false},
        {"plugged in", rigs::boardState(board::vehicleState::Connected), nullptr, true},
        {"wants to charge", rigs::boardState(board::vehicleState::WantsToCharge), nullptr, true},
        {"needs to ventilate", rigs::boardState(board::vehicleState::NeedsToVentilate), nullptr, false},
        {"in error", rigs::boardState(board::vehicleState::Error), nullptr, false},
        {"charging", rigs::boardState(board::vehicleState::WantsToCharge, board::chargingState::ThreePhase), nullptr,
         false},
        {"automatic authorization", rigs::boardState(board::vehicleState::Connected),
         [](Device& d) { d.autoAuthorize(true); }, false},
        // A timer counts even while timers are off (where it does not let
        // the point charge).
        {"timer active, timers off", rigs::boardState(board::vehicleState::Connected),
         [](Device& d) { d.timerAuthorize(true, 3); }, false},
        {"timers on, none active", rigs::boardState(board::vehicleState::Connected),
         [](Device& d) { d.timerEnabled(true); }, true},
    };
    // Each case starts from an unplugged point with automatic and timer flags cleared, so no
    // earlier case's setting carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        if (c.before) {
            c.before(*device);
        }
        // A single cycle with the case's board state, then readiness is read.
        ASSERT_EQ(bench.cycle(*device, c.board), ErrorE::Ok);
        EXPECT_EQ(device->readyToCharge(), c.ready);
    }
}

TEST_F(EvseAuthorization, TokenAuthorizationRefusesEmptyTokensAndPointsNotReady)
{
    // Empty, whatever the state.
    EXPECT_EQ(device->authorize(stl::String(), EVSEAuthorizedByE::Remote), ErrorE::InvalidArgument);
    // The empty token above got InvalidArgument while the point was not ready, so emptiness is
    // checked before readiness; a non-empty token meets the readiness check and nothing is stored.
    EXPECT_EQ(device->authorize(stl::String("tok-1"), EVSEAuthorizedByE::Remote), ErrorE::DeviceNotReadyForOperation);
    EXPECT_FALSE(status().authorized.get());
    EXPECT_TRUE(status().token.get().empty());

    pluggedIn();
    EXPECT_EQ(device->authorize(stl::String(), EVSEAuthorizedByE::Remote), ErrorE::InvalidArgument);
    std::string out = rigs::captureStdout([&] {
        // The source recorded in the status is the one passed in, here RemotePayment.
        EXPECT_EQ(device->authorize(stl::String("tok-1"), EVSEAuthorizedByE::RemotePayment), ErrorE::Ok);
    });
    EXPECT_EQ(deviceLine(out, "authorizing using token \"tok-1\""),
              "[Info] [evse] EVSE 1 authorizing using token \"tok-1\"");
    EXPECT_EQ(deviceLine(out, "authorized."), "[Success] [evse] EVSE 1 authorized.");
    vesk::EVSEStatus now = status();
    EXPECT_TRUE(now.authorized.get());
    EXPECT_EQ(now.authorizedBy.get(), EVSEAuthorizedByE::RemotePayment);
    EXPECT_EQ(text(now.token.get()), "tok-1");
    // A token authorization names no card.
    EXPECT_EQ(now.rfidId.get(), 0u);

    // Authorized once, it is no longer ready; the first token stays.
    out = rigs::captureStdout([&] {
        EXPECT_EQ(device->authorize(stl::String("tok-2"), EVSEAuthorizedByE::Remote),
                  ErrorE::DeviceNotReadyForOperation);
        const vesk::RFIDCardData badge = card(7, "04AA");
        EXPECT_EQ(device->authorize(&badge), ErrorE::DeviceNotReadyForOperation);
    });
    // The token path's warning names the point; the card path's does not. Both lines are found by
    // their endings.
    EXPECT_EQ(deviceLine(out, "EVSE 1 not ready to charge!"),
              "[Warning] [evse] EVSE 1 not ready to charge!");
    EXPECT_EQ(deviceLine(out, "EVSE not ready to charge!"),
              "[Warning] [evse] EVSE not ready to charge!");
    now = status();
    EXPECT_EQ(text(now.token.get()), "tok-1");
    EXPECT_EQ(now.authorizedBy.get(), EVSEAuthorizedByE::RemotePayment);
}

TEST_F(EvseAuthorization, CardAuthorizationTakesTheCardAndItsSessionGetsATokenAtTheNextExchange)
{
    pluggedIn();
    const vesk::RFIDCardData badge = card(7, "04A1B2C3");
    std::string out = rigs::captureStdout([&] { EXPECT_EQ(device->authorize(&badge), ErrorE::Ok); });
    EXPECT_EQ(deviceLine(out, "EVSE authorizing.."),
              "[Info] [evse] EVSE authorizing..");
    EXPECT_EQ(deviceLine(out, "EVSE authorized."), "[Success] [evse] EVSE authorized.");
    vesk::EVSEStatus now = status();
    EXPECT_TRUE(now.authorized.get());
    EXPECT_EQ(now.authorizedBy.get(), EVSEAuthorizedByE::RFID);
    EXPECT_EQ(now.rfidId.get(), 7u);
    // A card authorization records the card id and RFID as its source, but the session has no
    // token until the next exchange.
    EXPECT_TRUE(now.token.get().empty());
    // The card's keeper hears of the session once the point's lock is free.
    EXPECT_EQ(ledger.card(7)->resets, 0u);

    // Debug is needed for the line that dumps the point's state at the decision.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    out = rigs::captureStdout([&] { pluggedIn(); });
    now = status();
    const std::string token = text(now.token.get());
    // 36 characters, the length of a UUID text; its form is checked in the last test.
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(now.authorizedBy.get(), EVSEAuthorizedByE::RFID);
    // The token line has the prefix but no level of its own.
    EXPECT_EQ(deviceLine(out, " set for EVSE 1"),
              "RFID token " + token + " set for EVSE 1");
    // The dump shows the point authorized with the new token, yet the result is false.
    EXPECT_EQ(deviceLine(out, "AUTHORIZATION RESULT: false"),
              "[Info] EVSE values: Charging current: 0 Charging mode: 3 chargingModeTemp: 1 chargingCurrentTemp: 6"
              " m_status.authorized: true m_status.token: " + token + " m_status.authorizedBy: 2"
              " m_configInternal.chargingCurrentMaxCustom: 32 m_chargingStarted: false m_charging: false"
              " m_timerAuthorized: false m_timersEnabled: false m_autoAuthorize: false AUTHORIZATION RESULT: false");
    // The card's reset count rises only with this exchange.
    EXPECT_EQ(ledger.card(7)->resets, 1u);
    // No current is allotted: the board may not charge.
    EXPECT_EQ(lastControl().mode, 1);
    EXPECT_EQ(lastControl().current, 6);
}

TEST_F(EvseAuthorization, ExchangeMakesTheTokenOfAnAuthorizationOnceAVehicleIsThere)
{
    struct Case {
        const char* name;
        std::function<void(Device&)> authorize;
        EVSEAuthorizedByE source;
        const char* line;
    };
    // The token line has no level of its own: it is shown with the message
    // logged before it, which may be a Debug one.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    const std::vector<Case> cases = {
        {"automatic", [](Device& d) { d.autoAuthorize(true); }, EVSEAuthorizedByE::Auto, "Auto authorization token "},
        {"timer",
         [](Device& d) {
             d.timerEnabled(true);
             d.timerAuthorize(true, 4);
         },
         EVSEAuthorizedByE::Timer, "Timer token "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts unplugged, so the source's flag is set while no vehicle is there.
        startAfresh();
        c.authorize(*device);
        // Without a vehicle there is no session to name.
        ASSERT_EQ(bench.cycle(*device, rigs::boardState(board::vehicleState::NotConnected)), ErrorE::Ok);
        pluggedIn();
        // After one plugged-in cycle there is still no token; it appears on the next one.
        EXPECT_TRUE(status().token.get().empty());
        const std::string out = rigs::captureStdout([&] { pluggedIn(); });
        const vesk::EVSEStatus now = status();
        EXPECT_EQ(now.authorizedBy.get(), c.source);
        EXPECT_EQ(now.token.get().length(), 36u);
        EXPECT_EQ(deviceLine(out, " set for EVSE 1"),
                  c.line + text(now.token.get()) + " set for EVSE 1");
        // Made whatever the current: none is allotted, so the board is told
        // not to charge.
        EXPECT_EQ(lastControl().mode, 1);
        EXPECT_EQ(lastControl().current, 6);
    }
}

TEST_F(EvseAuthorization, TimerAuthorizesOnlyWhileTimersAreEnabled)
{
    // The timer id is stored even while timers are off.
    device->timerAuthorize(true, 9);
    EXPECT_EQ(status().timerId.get(), 9u);
    pluggedIn();
    // Two plugged-in cycles, as many as an automatic or timer token needs when timers are on.
    pluggedIn();
    // Timers off: neither a token nor a session.
    EXPECT_TRUE(status().token.get().empty());
    EXPECT_EQ(status().authorizedBy.get(), EVSEAuthorizedByE::NotCharging);
    device->timerEnabled(true);
    // The timer is still active, so enabling timers is enough for the next cycle to authorize by
    // timer.
    pluggedIn();
    EXPECT_EQ(status().authorizedBy.get(), EVSEAuthorizedByE::Timer);
}

TEST_F(EvseAuthorization, TokenDeauthorizationNeedsTheSessionsOwnToken)
{
    pluggedIn();
    // The capital letter matters for the checks below.
    ASSERT_EQ(device->authorize(stl::String("Tok-1"), EVSEAuthorizedByE::Remote), ErrorE::Ok);
    EXPECT_EQ(device->deauthorize(stl::String()), ErrorE::InvalidArgument);
    // The match is exact and case-sensitive: a lower-case spelling and a bare prefix are both
    // refused, and the session stays authorized.
    EXPECT_EQ(device->deauthorize(stl::String("tok-1")), ErrorE::ValueDoesNotMatch);
    EXPECT_EQ(device->deauthorize(stl::String("Tok-")), ErrorE::ValueDoesNotMatch);
    EXPECT_TRUE(status().authorized.get());

    const std::string out =
        rigs::captureStdout([&] { EXPECT_EQ(device->deauthorize(stl::String("Tok-1")), ErrorE::Ok); });
    EXPECT_EQ(deviceLine(out, "deauthorized using token"),
              "[Success] EVSE 1 deauthorized using token");
    const vesk::EVSEStatus now = status();
    EXPECT_FALSE(now.authorized.get());
    EXPECT_EQ(now.authorizedBy.get(), EVSEAuthorizedByE::NotCharging);
    EXPECT_TRUE(now.token.get().empty());
    // With the vehicle still plugged in and nothing authorizing, the point is ready again.
    EXPECT_TRUE(device->readyToCharge());
}

TEST_F(EvseAuthorization, RemovingACardEndsOnlyTheAuthorizationItMade)
{
    const vesk::RFIDCardData first = card(7, "04AA");
    const vesk::RFIDCardData other = card(8, "04BB");
    struct Case {
        const char* name;
        std::function<ErrorE(Device&)> authorize;
        const vesk::RFIDCardData* removed;
        bool endsAuthorization;
    };
    // Removing a card returns Ok in every case; it ends the authorization only when that same card
    // made it.
    const std::vector<Case> cases = {
        {"its own card", [&](Device& d) { return d.authorize(&first); }, &first, true},
        {"another card", [&](Device& d) { return d.authorize(&first); }, &other, false},
        {"a token session",
         [](Device& d) { return d.authorize(stl::String("tok"), EVSEAuthorizedByE::Remote); }, &first, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        pluggedIn();
        ASSERT_EQ(c.authorize(*device), ErrorE::Ok);
        const vesk::EVSEStatus before = status();

        std::string out = rigs::captureStdout([&] { EXPECT_EQ(device->deauthorize(c.removed), ErrorE::Ok); });
        const vesk::EVSEStatus after = status();
        EXPECT_EQ(after.authorized.get(), !c.endsAuthorization);
        EXPECT_EQ(after.authorizedBy.get(),
                  c.endsAuthorization ? EVSEAuthorizedByE::NotCharging : before.authorizedBy.get());
        // The status names no removed card, even one of an earlier session.
        const stl::UInt32T removedId = c.removed->internalId.get();
        // The card id is cleared only when it is the removed card's; otherwise it is kept as it
        // was.
        EXPECT_EQ(after.rfidId.get(), before.rfidId.get() == removedId ? 0u : before.rfidId.get());
        EXPECT_EQ(after.token.get(), before.token.get()) << "the token is the session's until it ends";
        const auto lines = rigs::plainLogLines(out);
        // Exactly one success line when the authorization ends, none otherwise.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return rigs::afterPrefix(line, "vesk_evse_control.cpp")
                                        == std::optional<std::string>("[Success] EVSE 1 deauthorized using RFID");
                                }),
                  c.endsAuthorization ? 1 : 0)
            << out;
    }
}

TEST_F(EvseAuthorization, PhaseCountSetsTheChargingModeAndOddCountsChargeOnOnePhase)
{
    struct Case {
        stl::UInt32T given;
        stl::UInt32T taken;
        EVSEChargingModeE mode;
        bool changes;
        bool warns;
    };
    // The configuration starts on three phases.
    const std::vector<Case> cases = {
        {3, 3, EVSEChargingModeE::Mode3F, false, false}, {1, 1, EVSEChargingModeE::Mode1F, true, false},
        {1, 1, EVSEChargingModeE::Mode1F, false, false}, {3, 3, EVSEChargingModeE::Mode3F, true, false},
        {2, 1, EVSEChargingModeE::Mode1F, true, true},   {0, 1, EVSEChargingModeE::Mode1F, false, true},
        {4000000000u, 1, EVSEChargingModeE::Mode1F, false, true},
    };
    logging::log.setMaxLevel(logging::LvlE::Debug);
    // Tracks the mode the previous case left, since each case starts from where the last one ended
    // and the change line names both modes.
    EVSEChargingModeE previous = EVSEChargingModeE::Mode3F;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        stl::UInt32T taken = 0;
        // Worked through: 2 gives 1 with a warning and a change from three phases to one; 0 then
        // gives 1 with a warning but no change, since the mode is already one phase.
        const std::string out = rigs::captureStdout([&] { taken = device->setPhaseCount(c.given); });
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(device->evseInternalGet().configInternal.chargingMode.get(), c.mode);
        const auto lines = rigs::plainLogLines(out);
        const std::string changed = "[Debug] Phase count for EVSE 1 changed " +
                                    std::to_string(static_cast<unsigned>(previous)) + " -> " +
                                    std::to_string(static_cast<unsigned>(c.mode));
        // The warning repeats the count as given, so 4000000000 is printed in full.
        const std::string warned =
            "[Warning] EVSE 1 cannot charge on " + std::to_string(c.given) + " phases, charging on 1";
        std::vector<std::string> expected;
        // When both appear, the warning is logged before the change line.
        if (c.warns) {
            expected.push_back(warned);
        }
        if (c.changes) {
            expected.push_back(changed);
        }
        std::vector<std::string> logged;
        for (const std::string& line : lines) {
            logged.push_back(rigs::afterPrefix(line, "vesk_evse_control.cpp").value_or(line));
        }
        EXPECT_EQ(logged, expected);
        previous = c.mode;
    }
}

TEST_F(EvseAuthorization, CurrentsAreKeptWithinTheBoardAndTheDefaultsGoToTheBoard)
{
    // The board's maximum is 32 A.
    struct Case {
        EVSEChargingModeE defaultMode;
        stl::UInt32T defaultCurrent;
        stl::UInt32T maxCustom;
        std::uint8_t byte11;
        stl::UInt32T keptDefault;
        stl::UInt32T keptMax;
    };
    // Worked through for the kept values: default 16 stays while maximum 40 is cut to 32; 3 and 5
    // both become 0; 64 and 64 are both cut to 32; default 5 with maximum 0 becomes 0.
    const std::vector<Case> cases = {
        {EVSEChargingModeE::Mode1F, 16, 40, 0x90, 16, 32}, {EVSEChargingModeE::Mode3F, 16, 32, 0x10, 16, 32},
        {EVSEChargingModeE::Mode1F, 3, 5, 0x80, 0, 0},     {EVSEChargingModeE::Off, 6, 6, 0x86, 6, 6},
        {EVSEChargingModeE::Unknown, 64, 64, 0xA0, 32, 32}, {EVSEChargingModeE::Mode3F, 5, 0, 0x00, 0, 0},
    };
    for (const Case& c : cases) {
        // Cases are told apart in failures by the byte they expect.
        SCOPED_TRACE(static_cast<unsigned>(c.byte11));
        vesk::EVSEInternalSet set;
        set.configInternal = rigs::chargingConfig(1);
        set.configInternal.chargingModeDefault = c.defaultMode;
        set.configInternal.chargingCurrentDefault = c.defaultCurrent;
        set.configInternal.chargingCurrentMaxCustom = c.maxCustom;
        // The whole configuration is set, and the next cycle carries its defaults to the board.
        ASSERT_EQ(device->evseInternalSet(set), ErrorE::Ok);
        pluggedIn();
        const auto requests = bench.sim.requests({1u, board::RequestKind::Control});
        ASSERT_FALSE(requests.empty());
        // The checksum is checked first, so a bad request fails there rather than on its byte.
        EXPECT_TRUE(requests.back().crcOk());
        EXPECT_EQ(requests.back().raw[11], c.byte11);
        const vesk::EVSEInternalConfig kept = device->evseInternalGet().configInternal;
        EXPECT_EQ(kept.chargingCurrentDefault.get(), c.keptDefault);
        EXPECT_EQ(kept.chargingCurrentMaxCustom.get(), c.keptMax);
    }
    // The call returns the current it took; 25 lies within the board's 32 and is stored in the
    // status.
    EXPECT_EQ(device->setChargingCurrent(25), 25u);
    EXPECT_EQ(status().chargingCurrent.get(), 25u);
}

TEST_F(EvseAuthorization, TokensAreFreshVersionFourUuidTexts)
{
    // Groups of 8, 4, 4, 4 and 12 lower-case hexadecimal digits; version 4,
    // RFC 4122 variant.
    const auto wellFormed = [](const std::string& token) {
        // Position 14 holds the version digit and position 19 the variant digit, which must be one
        // of 8, 9, a or b.
        if (token.size() != 36 || token[14] != '4' || std::string("89ab").find(token[19]) == std::string::npos) {
            return false;
        }
        for (std::size_t i = 0; i < token.size(); ++i) {
            // Dashes sit at positions 8, 13, 18 and 23; every other position must be a lower-case
            // hexadecimal digit.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const bool ok = dash ? token[i] == '-' : std::string("0123456789abcdef").find(token[i]) != std::string::npos;
            if (!ok) {
                return false;
            }
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string token = text(vesk::generateToken());
        EXPECT_TRUE(wellFormed(token)) << token;
        seen.insert(token);
    }
    // All 50 tokens are distinct, so none was repeated.
    EXPECT_EQ(seen.size(), 50u);
}

} // namespace
