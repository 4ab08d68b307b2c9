/*
 * Calls Shelly3EM_Network::parseStatusReply directly on reply bodies, with no network. A good
 * body, with or without fields it does not need, fills the three phases and the total, and integer
 * values are read as numbers. Every unusable body, from the fake meter's answer scenarios and from
 * a list of hand-written cases, must give FormatError, an all-zero Measurement and a reason. The
 * last test checks that the reason carries the JSON library's own text.
 */
#include "drivers/energymeter/shelly_3em.h"
#include "rigs/fake_energymeter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace stl::driver::energymeter;
using stl::ErrorE;
using rigs::MeterScenario;

TEST(Shelly3EMReply, AGoodReplyGivesEveryPhaseAndTheTotalWhateverElseItHolds)
{
    // Every value, negative ones included, is exact in float, so the casts below compare exactly
    // with EXPECT_EQ.
    const rigs::MeterReading reading{{{1.5, 230.5, 0.5}, {-2.25, 229.0, -0.75}, {0.0, 231.125, 1.0}}, -1035.5};
    // The second body adds fields the parser does not need; the result must be the same.
    for (const std::string& body : {rigs::meterStatusBody(reading),
                                    rigs::meterStatusBody(reading, "\"pf_raw\": [1, 2]", "\"emeter_n\": {\"a\": 1}")}) {
        Measurement m;
        // A power and an error set beforehand show the parser writes over them.
        m.power = 99.0f;
        std::string error = "untouched";
        ASSERT_EQ(Shelly3EM_Network::parseStatusReply(body, m, error), ErrorE::Ok) << error;
        for (int phase = 0; phase < 3; ++phase) {
            const LineMeasurement& line = m.lineMeasurement[phase];
            EXPECT_EQ(line.current, static_cast<float>(reading.phases[phase].current));
            EXPECT_EQ(line.voltage, static_cast<float>(reading.phases[phase].voltage));
            EXPECT_EQ(line.powerFactor, static_cast<float>(reading.phases[phase].powerFactor));
            EXPECT_EQ(line.frequency, 0.0f);
        }
        EXPECT_EQ(m.power, -1035.5f);
        EXPECT_EQ(m.powerConsumption, 0.0f);
    }
}

TEST(Shelly3EMReply, IntegersAreNumbersToo)
{
    Measurement m;
    std::string error;
    const std::string body = R"({"emeters":[{"current":1,"voltage":230,"pf":1},{"current":0,"voltage":231,"pf":-1},)"
                             R"({"current":16,"voltage":229,"pf":0}],"total_power":7000})";
    ASSERT_EQ(Shelly3EM_Network::parseStatusReply(body, m, error), ErrorE::Ok) << error;
    // L3 is the third element of the emeters array, L2 the second.
    EXPECT_EQ(m.line(LineE::L3).current, 16.0f);
    EXPECT_EQ(m.line(LineE::L2).powerFactor, -1.0f);
    EXPECT_EQ(m.power, 7000.0f);
}

// Every reply the station cannot follow: a format error with a reason, and
// an all-zero reading, never a partial one.
TEST(Shelly3EMReply, UnusableRepliesAreFormatErrorsWithZeros)
{
    // Bodies are collected from the scenarios whose answer is a body that gives no reading: Good
    // and Silent are left out, as are the streamed and dripped ones.
    const rigs::MeterReading reading = rigs::typicalReading();
    std::vector<std::pair<std::string, std::string>> bodies;
    for (const MeterScenario scenario : rigs::allMeterScenarios()) {
        // The streamed ones carry a good reading; their fault is in the sending.
        const rigs::HttpAnswer answer = rigs::meterAnswer(scenario, reading);
        if (scenario != MeterScenario::Good && scenario != MeterScenario::Silent && answer.streamSize == 0 &&
            answer.drip.count() == 0) {
            bodies.emplace_back(rigs::meterScenarioName(scenario), answer.body);
        }
    }
    // 1e39 is valid JSON but beyond float's range of about 3.4e38, so both overflow cases must
    // fail; "no total" replaces the 11-character key with a misspelled one, and "truncated" keeps
    // only the first 60 bytes.
    const std::vector<std::pair<std::string, std::string>> more = {
        {"empty body", ""},
        {"not an object", "[1, 2, 3]"},
        {"a number", "42"},
        {"null", "null"},
        {"no emeters", R"({"total_power": 5})"},
        {"emeters empty", R"({"emeters": [], "total_power": 5})"},
        {"emeters an object", R"({"emeters": {"current": 1}, "total_power": 5})"},
        {"phase not an object", R"({"emeters": [1, 2, 3], "total_power": 5})"},
        {"no total", rigs::meterStatusBody(reading).replace(rigs::meterStatusBody(reading).find("total_power"), 11,
                                                           "total_powr")},
        {"phase without pf", R"({"emeters": [{"current": 1, "voltage": 2}, {"current": 1, "voltage": 2, "pf": 1},)"
                             R"( {"current": 1, "voltage": 2, "pf": 1}], "total_power": 5})"},
        {"float overflow", R"({"emeters": [{"current": 1e39, "voltage": 2, "pf": 1}, {"current": 1, "voltage": 2,)"
                           R"( "pf": 1}, {"current": 1, "voltage": 2, "pf": 1}], "total_power": 5})"},
        {"negative overflow", R"({"emeters": [{"current": 1, "voltage": 2, "pf": 1}, {"current": 1, "voltage": 2,)"
                              R"( "pf": 1}, {"current": 1, "voltage": 2, "pf": 1}], "total_power": -1e39})"},
        {"truncated", rigs::meterStatusBody(reading).substr(0, 60)},
    };
    bodies.insert(bodies.end(), more.begin(), more.end());
    for (const auto& [name, body] : bodies) {
        Measurement m;
        // A value set beforehand, to show a failed parse leaves every field at zero rather than a
        // part of its input.
        m.line(LineE::L1).current = 7.0f;
        std::string error;
        EXPECT_EQ(Shelly3EM_Network::parseStatusReply(body, m, error), ErrorE::FormatError) << name;
        EXPECT_TRUE(m == Measurement()) << name;
        EXPECT_EQ(m.line(LineE::L1).current, 0.0f) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

TEST(Shelly3EMReply, TheReasonIsTheJsonLibrarysTextWhereItHasOne)
{
    Measurement m;
    std::string error;
    // m and error are reused across the three calls; each call writes its own reason, which is
    // what each find checks.
    Shelly3EM_Network::parseStatusReply(R"({"total_power": 5})", m, error);
    EXPECT_NE(error.find("emeters"), std::string::npos) << error;
    Shelly3EM_Network::parseStatusReply(rigs::meterAnswer(MeterScenario::TextValue, rigs::typicalReading()).body,
                                        m, error);
    EXPECT_NE(error.find("type must be number"), std::string::npos) << error;
    Shelly3EM_Network::parseStatusReply(rigs::meterAnswer(MeterScenario::NotFound, rigs::typicalReading()).body, m,
                                        error);
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
}

} // namespace
