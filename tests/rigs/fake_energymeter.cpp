/*
 * Fakes a network energy meter's status reply. A reading is turned into JSON by plain string
 * building, with each number in its shortest round-trip form. Depending on the scenario,
 * meterAnswer picks a well-formed body, one with a single value or the phase count altered, a 404
 * page, or a streamed or dripped reply. A table links each scenario to its name in both directions
 * and fixes the order that allMeterScenarios returns. FakeEnergymeter turns a scenario into the
 * server's plan through play, holding requests for Silent.
 */
#include "rigs/fake_energymeter.h"

#include <cstdio>
#include <utility>

namespace rigs {

namespace {

struct ScenarioName {
    MeterScenario scenario;
    const char* name;
};

// Both lookups scan this table, so a scenario left out of it is named "?" and cannot be found by
// name.
const ScenarioName kScenarioNames[] = {
    {MeterScenario::Good, "good"},
    {MeterScenario::TwoPhases, "two-phases"},
    {MeterScenario::FourPhases, "four-phases"},
    {MeterScenario::TextValue, "text-value"},
    {MeterScenario::NullValue, "null-value"},
    {MeterScenario::BooleanValue, "boolean-value"},
    {MeterScenario::HugeValue, "huge-value"},
    {MeterScenario::InfiniteValue, "infinite-value"},
    {MeterScenario::NanLiteral, "nan-literal"},
    {MeterScenario::NotFound, "not-found"},
    {MeterScenario::Silent, "silent"},
    {MeterScenario::Huge, "huge"},
    {MeterScenario::Drip, "drip"},
};

// Shortest text that reads back as the same double.
std::string numberText(double value)
{
    char text[40];
    // Tries ever more digits: 230.5 gives "2e+02", "2.3e+02", "230", then "230.5", which reads
    // back equal and stops the loop. A NaN never compares equal, so it ends with the 17-digit
    // text.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        double back = 0.0;
        if (std::sscanf(text, "%lf", &back) == 1 && back == value) {
            break;
        }
    }
    return text;
}

std::string member(const std::string& key, const std::string& value)
{
    // The value goes in unquoted, so callers pass JSON text, and a string value must bring its own
    // quotes.
    return "\"" + key + "\": " + value;
}

std::string phaseObject(const std::string& current, const std::string& voltage, const std::string& pf,
                        const std::string& extra)
{
    // Each phase's power is always "345.0", whatever the reading says, and the extra member sits
    // just before "is_valid".
    std::string object = "{" + member("power", "345.0") + ", " + member("current", current) + ", " +
                         member("voltage", voltage) + ", " + member("pf", pf);
    if (!extra.empty()) {
        object += ", " + extra;
    }
    return object + ", " + member("is_valid", "true") + "}";
}

// The reply with the phase values given as raw JSON texts.
std::string body(const std::vector<std::vector<std::string>>& phases, const std::string& totalPower,
                 const std::string& extraPhaseMember, const std::string& extraMember)
{
    std::string text = "{" + member("wifi_sta", "{\"connected\": true, \"ip\": \"192.168.1.100\"}") + ", " +
                       member("relays", "[{\"ison\": false}]") + ", \"emeters\": [";
    for (std::size_t i = 0; i < phases.size(); ++i) {
        // Each entry must hold at least three texts, read as current, voltage and power factor, in
        // that order.
        text += (i == 0 ? "" : ", ") + phaseObject(phases[i][0], phases[i][1], phases[i][2], extraPhaseMember);
    }
    text += "], " + member("total_power", totalPower);
    if (!extraMember.empty()) {
        text += ", " + extraMember;
    }
    return text + ", " + member("uptime", "86400") + "}";
}

std::vector<std::vector<std::string>> phaseTexts(const MeterReading& reading)
{
    std::vector<std::vector<std::string>> texts;
    for (const MeterPhase& phase : reading.phases) {
        texts.push_back({numberText(phase.current), numberText(phase.voltage), numberText(phase.powerFactor)});
    }
    return texts;
}

HttpAnswer json(std::string text)
{
    return HttpAnswer{200, std::move(text), "application/json"};
}

} // namespace

MeterReading typicalReading()
{
    return MeterReading{{{1.5, 230.5, 0.5}, {1.5, 230.5, 0.5}, {1.5, 230.5, 0.5}}, 1035.0};
}

std::string meterStatusBody(const MeterReading& reading, const std::string& extraPhaseMember,
                            const std::string& extraMember)
{
    return body(phaseTexts(reading), numberText(reading.totalPower), extraPhaseMember, extraMember);
}

std::string meterScenarioName(MeterScenario scenario)
{
    for (const ScenarioName& entry : kScenarioNames) {
        if (entry.scenario == scenario) {
            return entry.name;
        }
    }
    return "?";
}

std::optional<MeterScenario> meterScenarioNamed(const std::string& name)
{
    for (const ScenarioName& entry : kScenarioNames) {
        if (name == entry.name) {
            return entry.scenario;
        }
    }
    return std::nullopt;
}

std::vector<MeterScenario> allMeterScenarios()
{
    std::vector<MeterScenario> all;
    for (const ScenarioName& entry : kScenarioNames) {
        all.push_back(entry.scenario);
    }
    return all;
}

HttpAnswer meterAnswer(MeterScenario scenario, const MeterReading& reading, const MeterStreaming& streaming)
{
    std::vector<std::vector<std::string>> phases = phaseTexts(reading);
    const std::string total = numberText(reading.totalPower);
    // Edits a copy, so each scenario changes just one value. at() throws std::out_of_range when
    // the reading has fewer phases than the edited index, so BooleanValue needs three. Edited
    // bodies carry no extra members.
    const auto edited = [&](std::size_t phase, std::size_t value, const std::string& text) {
        std::vector<std::vector<std::string>> copy = phases;
        copy.at(phase).at(value) = text;
        return json(body(copy, total, "", ""));
    };
    switch (scenario) {
    case MeterScenario::Good:
    case MeterScenario::Silent:
        return json(meterStatusBody(reading));
    case MeterScenario::TwoPhases:
        phases.resize(2);
        return json(body(phases, total, "", ""));
    case MeterScenario::FourPhases:
        phases.push_back(phases.at(0));
        return json(body(phases, total, "", ""));
    case MeterScenario::TextValue:
        return edited(0, 0, "\"1.5\"");
    case MeterScenario::NullValue:
        return edited(1, 1, "null");
    case MeterScenario::BooleanValue:
        return edited(2, 2, "true");
    case MeterScenario::HugeValue:
        // 1e300 is a valid double but far above the largest float.
        return json(body(phases, "1e300", "", ""));
    case MeterScenario::InfiniteValue:
        return edited(0, 0, "1e999");
    case MeterScenario::NanLiteral:
        return edited(1, 0, "NaN");
    case MeterScenario::NotFound:
        return HttpAnswer{404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html"};
    case MeterScenario::Huge: {
        HttpAnswer answer = json(meterStatusBody(reading));
        answer.streamSize = streaming.hugeSize;
        return answer;
    }
    case MeterScenario::Drip: {
        HttpAnswer answer = json(meterStatusBody(reading));
        answer.drip = streaming.dripEvery;
        return answer;
    }
    }
    // Reached only for a value outside the enumerators, and it answers as Good does.
    return json(meterStatusBody(reading));
}

FakeEnergymeter::FakeEnergymeter(int port, const std::string& host) : FakeHttpServer(host, port)
{
    // A new meter answers with the typical reading until a test plays something else.
    play(MeterScenario::Good);
}

void FakeEnergymeter::play(MeterScenario scenario, const MeterReading& reading, const MeterStreaming& streaming)
{
    // Each request copies the answer as it arrives, so a request held under Silent still gets
    // Silent's good body when another scenario is played and releases it. answerWith also clears
    // any countdown from answerFirst.
    answerWith(meterAnswer(scenario, reading, streaming));
    if (scenario == MeterScenario::Silent) {
        hold();
    } else {
        release();
    }
}

} // namespace rigs
