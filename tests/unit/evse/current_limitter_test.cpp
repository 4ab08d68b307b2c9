#include "vesk/vesk_current_limitter.h"

#include "log/log.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Strategy = vesk::device::ChargingStrategyE;
using Measurement = stl::driver::energymeter::Measurement;

// The limiter with a split that only counts and records what it was asked
// to hand out, and lets the test say whether a vehicle charges.
class Limiter : public vesk::CurrentLimitter {
public:
    void updateDeviceCurrentLimits() override
    {
        ++splits;
        lastAvailable = availableCurrent();
        if (vehicleCharging) {
            charging();
        } else {
            notCharging();
        }
    }

    int splits = 0;
    float lastAvailable = -1.0f;
    bool vehicleCharging = false;
};

// A grid reading with the given signed currents on the first phases:
// positive draws from the grid, negative feeds into it.
Measurement grid(std::vector<float> signedCurrents)
{
    Measurement m;
    for (std::size_t i = 0; i < signedCurrents.size() && i < 3; ++i) {
        m.lineMeasurement[i].current = std::fabs(signedCurrents[i]);
        m.lineMeasurement[i].voltage = 230.0f;
        m.lineMeasurement[i].powerFactor = signedCurrents[i] < 0 ? -0.95f : signedCurrents[i] > 0 ? 0.95f : 0.0f;
    }
    return m;
}

// One step of a case: the clock moves, a reading may arrive, the vehicle may
// start or stop charging, then one pass; the available current after it.
struct Step {
    std::chrono::milliseconds advance{0};
    std::optional<Measurement> reading;
    float expected = 0.0f;
    bool charging = false;
};

struct Case {
    const char* name;
    Strategy strategy;
    unsigned mainCB;
    unsigned chargerCB;
    unsigned user;
    unsigned phases;
    bool monitorPresent;
    bool monitorOnline;
    std::vector<Step> steps;
};

class CurrentLimitterTest : public testing::Test {
protected:
    void TearDown() override { logging::log.setMaxLevel(logging::LvlE::Info); }

    void run(const Case& c)
    {
        SCOPED_TRACE(c.name);
        rigs::ManualClock clock;
        Limiter limiter;
        rigs::StdoutCapture quiet;
        limiter.setENetParams(c.mainCB, c.chargerCB, c.phases);
        limiter.setStrategy(c.strategy);
        limiter.setUserCurrentLimit(c.user);
        limiter.setENetMonitor(c.monitorPresent, c.monitorOnline);
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            clock.advance(step.advance);
            if (step.reading) {
                limiter.update(*step.reading);
            }
            limiter.vehicleCharging = step.charging;
            if (step.charging) {
                limiter.charging();
            }
            limiter.update();
            EXPECT_FLOAT_EQ(limiter.availableCurrent(), step.expected);
            EXPECT_FLOAT_EQ(limiter.lastAvailable, step.expected) << "the split sees the pass's result";
        }
    }
};

TEST_F(CurrentLimitterTest, AvailableCurrentFollowsBreakersStrategyAndTheGrid)
{
    const auto tenMin = 10min;
    const std::vector<Case> cases = {
        // Boost takes the main breaker, capped by the charger breaker and the user.
        {"boost 32/16/user 20", Strategy::Boost, 32, 16, 20, 3, false, false, {{0ms, {}, 16.0f}}},
        {"boost user limit lowest", Strategy::Boost, 32, 32, 10, 3, false, false, {{0ms, {}, 10.0f}}},
        // Normal or Eko without a monitor behave as Boost.
        {"normal without monitor", Strategy::Normal, 25, 32, 32, 3, false, false, {{0ms, {}, 25.0f}}},
        {"main breaker of 5 A", Strategy::Boost, 5, 32, 32, 1, false, false, {{0ms, {}, 0.0f}}},
        {"user limit 0", Strategy::Boost, 32, 32, 0, 1, false, false, {{0ms, {}, 0.0f}}},
        // Normal, worst phase drawing 12 A of 25: headroom 13, excess 8; the
        // first rise needs no charging mark; the next waits 10 minutes.
        {"normal first rise",
         Strategy::Normal,
         25,
         32,
         32,
         3,
         true,
         true,
         {{0ms, grid({12, 3, 1}), 8.0f, true},
          {1min, grid({4, 3, 1}), 8.0f, true},
          {tenMin, grid({4, 3, 1}), 20.0f, true}}},
        // The other phases do not count with one phase configured.
        {"normal one phase counts", Strategy::Normal, 25, 32, 32, 1, true, true, {{0ms, grid({2, 20, 20}), 18.0f}}},
        // Right after a reset 4 A of excess raises nothing, for 10 minutes.
        {"normal small first excess",
         Strategy::Normal,
         25,
         32,
         32,
         3,
         true,
         true,
         {{0ms, grid({16, 0, 0}), 0.0f, true},
          {5min, grid({12, 0, 0}), 0.0f, true},
          {tenMin, grid({12, 0, 0}), 8.0f, true}}},
        // Without the charging mark a later rise does not come.
        {"normal later rise needs the mark",
         Strategy::Normal,
         25,
         32,
         32,
         3,
         true,
         true,
         {{0ms, grid({10, 0, 0}), 10.0f}, {tenMin, grid({10, 0, 0}), 10.0f}}},
        // Headroom below 5 A lowers at once, not below 0.
        {"normal over the buffer",
         Strategy::Normal,
         25,
         32,
         32,
         3,
         true,
         true,
         {{0ms, grid({10, 0, 0}), 10.0f, true}, {1s, grid({22, 0, 0}), 8.0f, true}, {1s, grid({40, 0, 0}), 0.0f}}},
        // Eko feeding 2 A per phase while charging: +2 A per 10 minutes.
        {"eko surplus rises slowly",
         Strategy::Eko,
         32,
         32,
         32,
         3,
         true,
         true,
         {{0ms, grid({-10, -10, -10}), 10.0f},
          {1s, grid({-2, -2, -2}), 10.0f, true},
          {tenMin, grid({-2, -2, -2}), 12.0f, true},
          {1min, grid({-2, -2, -2}), 12.0f, true},
          {tenMin, grid({-2, -2, -2}), 14.0f, true}}},
        // Eko from a reset: 6 A of surplus starts it without the mark, 5 A does not.
        {"eko from reset with 6 A", Strategy::Eko, 32, 32, 32, 3, true, true, {{0ms, grid({-6, -7, -8}), 6.0f}}},
        {"eko from reset with 5 A", Strategy::Eko, 32, 32, 32, 3, true, true, {{0ms, grid({-5, -7, -8}), 0.0f}}},
        // Drawing 5 A: 2 A off at once; drawing 2 A: 2 A off after 30 minutes.
        {"eko import",
         Strategy::Eko,
         32,
         32,
         32,
         3,
         true,
         true,
         {{0ms, grid({-12, -12, -12}), 12.0f, true},
          {1s, grid({5, -1, -1}), 10.0f, true},
          {1s, grid({2, -1, -1}), 10.0f, true},
          {29min, grid({2, -1, -1}), 10.0f, true},
          {1min, grid({2, -1, -1}), 8.0f, true}}},
        // Normal and Eko never exceed the main breaker less 5 A.
        {"eko capped below main", Strategy::Eko, 16, 32, 32, 3, true, true, {{0ms, grid({-20, -20, -20}), 11.0f}}},
        // A present monitor that is offline: 0 A after 5 s.
        {"monitor offline",
         Strategy::Normal,
         25,
         32,
         32,
         3,
         true,
         false,
         {{0ms, {}, 0.0f}, {4s, {}, 0.0f}, {1s, {}, 0.0f}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST_F(CurrentLimitterTest, AnOfflineMonitorTakesBackWhatItHadGiven)
{
    rigs::ManualClock clock;
    Limiter limiter;
    rigs::StdoutCapture quiet;
    limiter.setENetParams(25, 32, 1);
    limiter.setStrategy(Strategy::Normal);
    limiter.setUserCurrentLimit(32);
    limiter.setENetMonitor(true, true);
    limiter.update(grid({10}));
    limiter.update();
    ASSERT_FLOAT_EQ(limiter.availableCurrent(), 10.0f);

    // The presence does not change: no reset, the current stays until 5 s pass.
    limiter.setENetMonitor(true, false);
    limiter.update();
    EXPECT_FLOAT_EQ(limiter.availableCurrent(), 10.0f);
    clock.advance(4999ms);
    limiter.update();
    EXPECT_FLOAT_EQ(limiter.availableCurrent(), 10.0f);
    clock.advance(1ms);
    limiter.update();
    EXPECT_FLOAT_EQ(limiter.availableCurrent(), 0.0f);

    // A monitor that disappears resets; back to Boost behaviour.
    limiter.setENetMonitor(false, false);
    limiter.update();
    EXPECT_FLOAT_EQ(limiter.availableCurrent(), 25.0f);
}

TEST_F(CurrentLimitterTest, ReadingsWithoutNumbersAreIgnored)
{
    rigs::ManualClock clock;
    Limiter limiter;
    rigs::StdoutCapture quiet;
    limiter.setENetParams(25, 32, 3);
    limiter.setStrategy(Strategy::Normal);
    limiter.setUserCurrentLimit(32);
    limiter.setENetMonitor(true, true);
    limiter.update(grid({12, 0, 0}));
    limiter.update();
    ASSERT_FLOAT_EQ(limiter.availableCurrent(), 8.0f);

    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Measurement m = grid({1, 1, 1});
        m.lineMeasurement[2].current = bad;
        limiter.update(m);
        limiter.update();
        EXPECT_FLOAT_EQ(limiter.availableCurrent(), 8.0f);
    }
}

TEST_F(CurrentLimitterTest, SettersLogWithoutMarkerAndOddPhaseCountsCountAsOne)
{
    logging::log.setMaxLevel(logging::LvlE::Debug);
    Limiter limiter;
    rigs::StdoutCapture out;
    limiter.setENetParams(25, 16, 2);
    limiter.setStrategy(Strategy::Eko);
    limiter.setUserCurrentLimit(20);
    limiter.setENetMonitor(true, false);
    const std::vector<std::string> lines = rigs::plainLogLines(out.text());
    EXPECT_EQ(limiter.phaseCount(), 1u);
    EXPECT_NE(rigs::lineEndingWith(lines, "is not 1 or 3, using 1").find("[Warning]"), std::string::npos);
    EXPECT_EQ(rigs::lineEndingWith(lines, "Phase count: 1"),
              "[CurrentLimitter] Main CB set to: 25.000000 Charget CB set to: 16.000000 Phase count: 1");
    EXPECT_EQ(rigs::lineEndingWith(lines, "Mode set to: 2"), "[CurrentLimitter] Mode set to: 2");
    EXPECT_EQ(rigs::lineEndingWith(lines, "Chrg: 16.000000"),
              "[CurrentLimitter] User current limit: 20 adjust: 20.000000 Main: 25.000000 Chrg: 16.000000");
    EXPECT_EQ(rigs::lineEndingWith(lines, "Present and Offline"), "[CurrentLimitter] ENet monitor: Present and Offline");

    // The first pass after a setter dumps the state; the next within 3 s does not.
    rigs::ManualClock clock;
    out.take();
    limiter.update();
    EXPECT_NE(out.take().find("AvailableCurrent: "), std::string::npos);
    limiter.update();
    EXPECT_EQ(out.take().find("AvailableCurrent: "), std::string::npos);
    clock.advance(3s);
    limiter.update();
    EXPECT_NE(out.take().find("AvailableCurrent: "), std::string::npos);
}

TEST(CurrentSplit, ShareAndCount)
{
    struct Case {
        stl::SizeT points;
        unsigned available;
        unsigned share;
        stl::SizeT count;
    };
    const std::vector<Case> cases = {
        {1, 16, 16, 1}, {2, 32, 16, 2}, {3, 10, 10, 1}, {3, 13, 6, 2}, {3, 18, 6, 3},
        {3, 17, 8, 2},  {1, 5, 0, 0},   {4, 6, 6, 1},   {0, 32, 0, 0},
    };
    for (const Case& c : cases) {
        stl::SizeT count = 99;
        EXPECT_EQ(vesk::calcChargingCurrent(c.points, c.available, count), c.share)
            << c.points << " points, " << c.available << " A";
        EXPECT_EQ(count, c.count) << c.points << " points, " << c.available << " A";
    }
}

TEST(CurrentSplit, ExactlyKCandidatesByPriorityThenPositionAndNeverMoreThanAvailable)
{
    using Points = std::vector<vesk::SplitPoint>;
    struct Case {
        const char* name;
        float available;
        Points points;
        std::vector<stl::UInt32T> currents;
        // No vehicle with enough to hand out: the limiter starts again.
        bool reset;
        bool served;
    };
    const std::vector<Case> cases = {
        {"two vehicles at 32", 32.0f, {{true, 0}, {true, 0}}, {16, 16}, false, true},
        {"10 A over priorities 0,1,2", 10.0f, {{true, 2}, {true, 0}, {true, 1}}, {0, 10, 0}, false, true},
        {"5.9 A", 5.9f, {{true, 0}, {false, 0}}, {0, 0}, false, false},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), {{true, 0}}, {0}, false, false},
        {"no vehicle", 32.0f, {{false, 0}, {false, 1}}, {0, 0}, true, false},
        // Below the least share every point gets 0 and that is all: what
        // the limiter made available stays for the vehicle to come.
        {"4 A, no vehicle", 4.0f, {{false, 0}, {false, 1}}, {0, 0}, false, false},
        {"NaN, no vehicle", std::numeric_limits<float>::quiet_NaN(), {{false, 0}}, {0}, false, false},
        // One priority value holds more candidates than the share allows:
        // list position decides, the sum stays within the 13 A.
        {"13 A over three equal", 13.0f, {{true, 1}, {true, 1}, {true, 1}}, {6, 6, 0}, false, true},
        {"13 A mixed", 13.7f, {{true, 5}, {false, 0}, {true, 1}, {true, 1}}, {0, 0, 6, 6}, false, true},
        {"points without vehicle get 0", 20.0f, {{false, 0}, {true, 7}}, {0, 20}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vesk::SplitPlan plan = vesk::planSplit(c.available, c.points);
        EXPECT_EQ(plan.currents, c.currents);
        EXPECT_EQ(plan.reset, c.reset);
        EXPECT_EQ(plan.served, c.served);
        double sum = 0;
        for (stl::UInt32T a : plan.currents) {
            sum += a;
        }
        if (c.available == c.available) {
            EXPECT_LE(sum, c.available);
        }
    }
}

} // namespace
