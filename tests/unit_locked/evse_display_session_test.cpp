#include "vesk/vesk_evse_device.h"

#include "rigs/evse_bench.h"
#include "rigs/fake_display_service.h"
#include "rigs/log_lines.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "stl/time.h"
#include "vesk/display.h"
#include "vesk/vesk_charging_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Whole charging sessions against the board simulator, with the display
// service on its fixed port: what the board is told in every control
// request, the events, the two charging reports and the display notices.
namespace {

using namespace vesk::hardware::evse;
namespace board = rigs::board;
using stl::ErrorE;
using Device = vesk::EVSE::EVSEDevice;
using vesk::EVSEEventE;
using Events = std::vector<EVSEEventE>;
using Fields = std::vector<std::string>;

constexpr std::uint32_t kCardId = 7;
const char* const kCardUid = "04A1B2C3";


struct Step {
    const char* what;
    board::ControlStep board;
    // What the request of this cycle tells the board: it is built before
    // the cycle's reply is read.
    std::uint8_t mode;
    std::uint8_t current;
    Events raised;
    std::function<void(Device&)> before;
};

struct Row {
    std::string card;
    std::string token; // "$1", "$2": the first and second token the point made
    double startEnergy;
    double stopEnergy;
    EVSEAuthorizedByE authorizedBy;
};

struct Record {
    std::string kind;
    Fields fields; // the token field may be "$n" as above
};

struct Scenario {
    const char* name;
    const char* firmware;
    std::function<void(Device&)> setUp;
    std::vector<Step> steps;
    std::vector<std::string> notices;
    std::vector<Record> ring;
    std::vector<Row> rows;
    // Wh the authorizing card is credited with.
    std::optional<std::uint64_t> cardEnergy;
};

// Named in test output by its name alone.
void PrintTo(const Scenario& scenario, std::ostream* os)
{
    *os << scenario.name;
}

board::ControlStep state(std::uint8_t vehicle, std::uint8_t charging = 0, std::uint32_t wh = 0)
{
    return rigs::boardState(vehicle, charging, wh);
}

constexpr std::uint8_t kNone = board::vehicleState::NotConnected;
constexpr std::uint8_t kPlugged = board::vehicleState::Connected;
constexpr std::uint8_t kWants = board::vehicleState::WantsToCharge;
constexpr std::uint8_t kThree = board::chargingState::ThreePhase;

// One plug-in: authorized by `authorize` once the vehicle is there (or from
// the start), a charge, a pause, a resumed charge and an unplug without the
// charge being done. `off` is what a point that may not charge is told.
std::vector<Step> plugIn(const std::function<void(Device&)>& authorize, bool authorizedWithoutVehicle,
                         bool sessions)
{
    const std::uint8_t idleMode = authorizedWithoutVehicle ? 3 : 1;
    const std::uint8_t idleCurrent = authorizedWithoutVehicle ? 16 : 6;
    const auto when = [sessions](Events events) { return sessions ? events : Events{}; };
    return {
        {"no vehicle", state(kNone), idleMode, idleCurrent, {EVSEEventE::VehicleDisconnected}, nullptr},
        {"plugged in", state(kPlugged), idleMode, idleCurrent, {EVSEEventE::VehicleConnected}, nullptr},
        {"authorized", state(kWants), 3, 16, {}, authorize},
        {"charging", state(kWants, kThree, 1000), 3, 16, when({EVSEEventE::Charging}), nullptr},
        {"charging on", state(kWants, kThree, 1500), 3, 16, {}, nullptr},
        {"paused", state(kPlugged, 0, 1600), 3, 16, when({EVSEEventE::ChargingDone}), nullptr},
        {"resumed", state(kWants, kThree, 1600), 3, 16, when({EVSEEventE::Charging}), nullptr},
        {"charging on", state(kWants, kThree, 2000), 3, 16, {}, nullptr},
        {"unplugged", state(kNone, 0, 2000), 3, 16, {EVSEEventE::VehicleDisconnected}, nullptr},
        {"no vehicle", state(kNone, 0, 2000), idleMode, idleCurrent, {}, nullptr},
    };
}

const auto byCard = [](Device& d) {
    const vesk::RFIDCardData card = rigs::card(kCardId, kCardUid);
    ASSERT_EQ(d.authorize(&card), ErrorE::Ok);
};
const auto byToken = [](Device& d) {
    ASSERT_EQ(d.authorize(stl::String("tok-1"), EVSEAuthorizedByE::Remote), ErrorE::Ok);
};
const auto automatically = [](Device& d) { d.autoAuthorize(true); };

const std::string kRfid = std::to_string(static_cast<unsigned>(EVSEAuthorizedByE::RFID));
const std::string kRemote = std::to_string(static_cast<unsigned>(EVSEAuthorizedByE::Remote));
const std::string kAuto = std::to_string(static_cast<unsigned>(EVSEAuthorizedByE::Auto));

const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> all = {
        {"CardFromFirmware5",
         "5.0.0",
         nullptr,
         plugIn(byCard, false, true),
         {"/auth", "/deauth"},
         // The card's part ends with the charge; the resumed charge gets a
         // token of its own.
         {{"START", {"1", "1000.000000", "$1", kCardUid, kRfid}}, {"STOP", {"1", "1600.000000", "$1", kCardUid, kRfid}}},
         {{kCardUid, "$1", 1000, 1600, EVSEAuthorizedByE::RFID}, {"", "$2", 1600, 2000, EVSEAuthorizedByE::RFID}},
         // The device's first reading (1500) only primes the count.
         100},
        {"TokenFromFirmware5",
         "7.23.3",
         nullptr,
         plugIn(byToken, false, true),
         {"/auth", "/deauth"},
         {{"START", {"1", "1000.000000", "tok-1", "", kRemote}}, {"STOP", {"1", "1600.000000", "tok-1", "", kRemote}}},
         // The resumed charge is still the token authorization's.
         {{"", "tok-1", 1000, 1600, EVSEAuthorizedByE::Remote}, {"", "$1", 1600, 2000, EVSEAuthorizedByE::Remote}},
         std::nullopt},
        {"AutomaticFromFirmware5",
         "5.0.0",
         automatically,
         plugIn(nullptr, true, true),
         // Authorized from the start and to the end.
         {"/auth"},
         {{"START", {"1", "1000.000000", "$1", "", kAuto}}, {"STOP", {"1", "1600.000000", "$1", "", kAuto}}},
         {{"", "$1", 1000, 1600, EVSEAuthorizedByE::Auto}, {"", "$2", 1600, 2000, EVSEAuthorizedByE::Auto}},
         std::nullopt},
        // Firmware below 5.0.0 is told the same but never starts a session.
        {"CardBelowFirmware5", "4.9.9", nullptr, plugIn(byCard, false, false), {"/auth", "/deauth"}, {}, {}, 0},
    };
    return all;
}

class EvseSession : public testing::TestWithParam<Scenario> {
protected:
    // Every notice here is answered at once; on a loaded machine the answer
    // may still come after the station's 2-second bound, and a notice taken
    // as lost is sent again with the next request. The generous bound keeps
    // the notices of a scenario to what its decisions call for.
    void SetUp() override
    {
        rigs::resetReport();
        vesk::setDisplayTimeout(std::chrono::seconds(60));
    }
    void TearDown() override
    {
        vesk::resetDisplayTimeout();
        rigs::resetReport();
    }

    // The tokens the point made, in the order they appeared.
    std::string token(const std::string& pattern) const
    {
        if (pattern.empty() || pattern[0] != '$') {
            return pattern;
        }
        const std::size_t index = std::stoul(pattern.substr(1)) - 1;
        return index < m_tokens.size() ? m_tokens[index] : "<token " + pattern + " never made>";
    }
    void noteToken(const vesk::EVSEStatus& status, const std::string& given)
    {
        const std::string current = rigs::text(status.token.get());
        if (!current.empty() && current != given
            && std::find(m_tokens.begin(), m_tokens.end(), current) == m_tokens.end()) {
            EXPECT_EQ(current.size(), 36u) << current;
            m_tokens.push_back(current);
        }
    }

    rigs::TempDir dir{true};
    rigs::FakeDisplayService display;
    rigs::BoardBench bench;
    std::vector<std::string> m_tokens;
};

TEST_P(EvseSession, BoardIsToldEachDecisionAndTheSessionIsReported)
{
    const Scenario& scenario = GetParam();
    bench.sim.addBoard(rigs::boardTable(1, scenario.firmware));
    const bool legacy = std::string(scenario.firmware) < "5";
    bench.openPort();
    rigs::EvseEventRecorder events;
    std::unique_ptr<Device> device = bench.broughtUp(rigs::chargingConfig(1), events);
    rigs::FakeCardLedger ledger;
    ledger.addCard(kCardId);
    device->setCardLedger(&ledger);
    if (scenario.setUp) {
        scenario.setUp(*device);
    }
    events.clear();

    Events all;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + step.what);
        if (step.before) {
            step.before(*device);
        }
        // As the current limiter does all the time.
        device->setChargingCurrent(16);
        const std::size_t before = events.count();
        ASSERT_EQ(bench.cycle(*device, step.board), ErrorE::Ok);
        const auto requests = bench.sim.requests({1u, board::RequestKind::Control});
        ASSERT_FALSE(requests.empty());
        const board::RecordedRequest& request = requests.back();
        EXPECT_EQ(request.outcome, board::RequestOutcome::Answered);
        EXPECT_EQ(request.generation, legacy ? board::Generation::Legacy : board::Generation::Current);
        EXPECT_EQ(request.control.mode, step.mode);
        EXPECT_EQ(request.control.current, step.current);
        EXPECT_EQ(request.control.externalRelay, 0);
        const Events kinds = events.kinds();
        const Events raised(kinds.begin() + static_cast<std::ptrdiff_t>(before), kinds.end());
        EXPECT_EQ(raised, step.raised);
        all.insert(all.end(), raised.begin(), raised.end());
        noteToken(device->evseGet().status, "tok-1");
    }

    std::vector<std::string> paths;
    for (const rigs::DisplayRequest& request : display.requests()) {
        paths.push_back(request.path);
    }
    EXPECT_EQ(paths, scenario.notices);

    const std::vector<rigs::RingRecord> ring = rigs::ringRecords();
    ASSERT_EQ(ring.size(), scenario.ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) {
        Fields expected = scenario.ring[i].fields;
        expected.at(2) = token(expected.at(2));
        EXPECT_EQ(ring[i].kind, scenario.ring[i].kind) << i;
        EXPECT_EQ(ring[i].fields, expected) << i;
    }

    const std::vector<rigs::ReportRow> rows = rigs::reportRows();
    ASSERT_EQ(rows.size(), scenario.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const Row& expected = scenario.rows[i];
        EXPECT_EQ(rows[i].evseId, 1u);
        EXPECT_EQ(rows[i].card, expected.card);
        EXPECT_EQ(rows[i].token, token(expected.token));
        EXPECT_DOUBLE_EQ(rows[i].startEnergy, expected.startEnergy);
        EXPECT_EQ(rows[i].stopEnergy, std::optional<double>(expected.stopEnergy));
        EXPECT_EQ(rows[i].authorizedBy, static_cast<std::uint32_t>(expected.authorizedBy));
        ASSERT_TRUE(rows[i].stop.has_value());
        EXPECT_LE(rows[i].start, *rows[i].stop);
    }

    const vesk::EVSEInternalConfig config = device->evseInternalGet().configInternal;
    if (scenario.rows.empty()) {
        EXPECT_EQ(config.lastSessionStart.get(), 0);
        EXPECT_EQ(config.lastSessionEnd.get(), 0);
    } else {
        EXPECT_EQ(config.lastSessionStart.get(), rows.back().start);
        EXPECT_GE(config.lastSessionEnd.get(), rows.front().start);
    }
    if (scenario.cardEnergy) {
        const auto card = ledger.card(kCardId);
        EXPECT_EQ(card->resets, 1u);
        EXPECT_EQ(card->lastSessionEnergy, *scenario.cardEnergy);
        EXPECT_EQ(card->overallEnergy, *scenario.cardEnergy);
    }
    EXPECT_EQ(ledger.unknownCalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, EvseSession, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The decision and its notices without a session around them.
class EvseDecision : public testing::Test {
protected:
    void SetUp() override
    {
        bench.openPort();
        device = bench.broughtUp(rigs::chargingConfig(1), events);
    }

    board::ControlFields cycle()
    {
        EXPECT_EQ(bench.cycle(*device, state(kPlugged)), ErrorE::Ok);
        const auto requests = bench.sim.requests({1u, board::RequestKind::Control});
        return requests.empty() ? board::ControlFields() : requests.back().control;
    }

    rigs::BoardBench bench;
    rigs::EvseEventRecorder events;
    std::unique_ptr<Device> device;
};

TEST_F(EvseDecision, CurrentAndModeFollowTheLimitsAndEveryChangeIsNoticed)
{
    rigs::FakeDisplayService display;
    device->autoAuthorize(true);
    struct Case {
        const char* what;
        stl::UInt32T maxCustom;
        EVSEChargingModeE mode;
        stl::UInt32T requested;
        std::uint8_t sentMode;
        std::uint8_t sentCurrent;
        stl::UInt32T keptMaxCustom;
        std::vector<std::string> notices;
    };
    // The board's maximum is 32 A.
    const std::vector<Case> cases = {
        {"above the board", 40, EVSEChargingModeE::Mode3F, 20, 3, 20, 32, {"/auth"}},
        {"limited by the point", 25, EVSEChargingModeE::Mode3F, 30, 3, 25, 25, {}},
        {"one phase", 32, EVSEChargingModeE::Mode1F, 20, 2, 20, 32, {}},
        {"5 A is too little", 32, EVSEChargingModeE::Mode3F, 5, 1, 6, 32, {"/deauth"}},
        {"enough again", 32, EVSEChargingModeE::Mode3F, 6, 3, 6, 32, {"/auth"}},
        {"no maximum", 0, EVSEChargingModeE::Mode3F, 20, 1, 6, 0, {"/deauth"}},
        {"mode unknown", 32, EVSEChargingModeE::Unknown, 20, 1, 20, 32, {"/auth"}},
    };
    std::size_t noticed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vesk::EVSEInternalSet set;
        set.configInternal = rigs::chargingConfig(1);
        set.configInternal.chargingCurrentMaxCustom = c.maxCustom;
        set.configInternal.chargingMode = c.mode;
        ASSERT_EQ(device->evseInternalSet(set), ErrorE::Ok);
        device->setChargingCurrent(c.requested);
        const board::ControlFields sent = cycle();
        EXPECT_EQ(sent.mode, c.sentMode);
        EXPECT_EQ(sent.current, c.sentCurrent);
        EXPECT_EQ(device->evseInternalGet().configInternal.chargingCurrentMaxCustom.get(), c.keptMaxCustom);
        const auto requests = display.requests();
        std::vector<std::string> paths;
        for (std::size_t i = noticed; i < requests.size(); ++i) {
            paths.push_back(requests[i].path);
        }
        noticed = requests.size();
        EXPECT_EQ(paths, c.notices);
    }
}

TEST_F(EvseDecision, NoticeGoesAgainWithEveryRequestUntilTheServiceTakesIt)
{
    device->autoAuthorize(true);
    device->setChargingCurrent(16);
    // No service for the first two requests.
    std::string out = rigs::captureStdout([&] {
        EXPECT_EQ(cycle().mode, 3);
        EXPECT_EQ(cycle().mode, 3) << "an unheard notice does not change the decision";
    });
    // An exchange leaves its Success tag open, so a notice's line may go
    // on from it: counted by their ends.
    const auto failed = [](const std::string& captured, const std::string& line) {
        const auto lines = rigs::plainLogLines(captured);
        return std::count_if(lines.begin(), lines.end(), [&line](const std::string& l) {
            return l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0;
        });
    };
    EXPECT_EQ(failed(out, "[Exception] Auth request failed"), 2) << out;

    rigs::FakeDisplayService display;
    EXPECT_EQ(cycle().mode, 3);
    EXPECT_EQ(cycle().mode, 3);
    ASSERT_EQ(display.requestCount(), 1u) << "taken at the third try, and not sent again";
    EXPECT_EQ(display.requests()[0].path, "/auth");

    // Withdrawn while the service is gone: the deauthorization waits too.
    device->autoAuthorize(false);
    display.stop();
    out = rigs::captureStdout([&] { EXPECT_EQ(cycle().mode, 1); });
    EXPECT_EQ(failed(out, "[Exception] Deauth request failed"), 1) << out;
    rigs::FakeDisplayService again;
    EXPECT_EQ(cycle().mode, 1);
    EXPECT_EQ(cycle().mode, 1);
    ASSERT_EQ(again.requestCount(), 1u);
    EXPECT_EQ(again.requests()[0].path, "/deauth");
}

} // namespace
