/*
 * Tests the energy meter value types: the text names of the manufacturer, model, connection type
 * and usage enumerations in both directions, the Measurement comparison, and the EnergymeterStatus
 * defaults. Name lookups run inside a stdout capture so the tests can tell which conversions warn.
 * A known name in any letter case is taken silently; any other text gives value 0 and exactly one
 * warning line. The Measurement tests fix the rule that per-phase readings compare within one
 * float epsilon while totals compare exactly. That rule also decides whether a stored Parameter
 * changes.
 */
#include "drivers/energymeter/energymeter_device_base.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace stl::driver::energymeter;

// Copies by length rather than up to the first NUL, so the std::string holds exactly the
// stl::String's characters.
std::string text(const stl::String& s)
{
    return std::string(s.c_str(), s.length());
}

// One row per value of the four enumerations: the number, its text, and the
// conversions both ways (written as the text of a different case as well).
struct NameRow {
    std::string enumeration;
    stl::Int32T value;
    std::string name;
};

// Value 0 is "Unknown" in every enumeration, and fromText returns it for any text that names no
// value.
const std::vector<NameRow> kNames = {
    {"manufacturer", 0, "Unknown"},
    {"manufacturer", 1, "Eastron"},
    {"manufacturer", 2, "Carlo Gavazzi"},
    {"manufacturer", 3, "Shelly"},
    {"manufacturer", 4, "Calvorin"},
    {"model", 0, "Unknown"},
    {"model", 1, "SDM320C"},
    {"model", 2, "SDM630"},
    {"model", 3, "3EM"},
    {"model", 4, "EM340"},
    {"model", 5, "VESK meter"},
    {"connection type", 0, "Unknown"},
    {"connection type", 1, "IP"},
    {"connection type", 2, "RS485"},
    {"connection type", 3, "Pulse"},
    {"connection type", 4, "Pulse EVSE"},
    {"usage", 0, "Unknown"},
    {"usage", 1, "EVSE Monitor"},
    {"usage", 2, "ENet Monitor"},
};

// Dispatches on the enumeration's label; any label other than the first three is treated as usage.
std::string toText(const std::string& enumeration, stl::Int32T value)
{
    if (enumeration == "manufacturer") {
        return text(emManufacturerToString(static_cast<ManufacturerE>(value)));
    }
    if (enumeration == "model") {
        return text(emModelToString(static_cast<ModelE>(value)));
    }
    if (enumeration == "connection type") {
        return text(emConnectionTypeToString(static_cast<ConnectionTypeE>(value)));
    }
    return text(emUsageToString(static_cast<UsageE>(value)));
}

stl::Int32T fromText(const std::string& enumeration, const std::string& name)
{
    // The length is passed explicitly, so the empty text and texts with trailing spaces reach the
    // parser as given.
    const stl::String given(name.c_str(), name.size());
    if (enumeration == "manufacturer") {
        return static_cast<stl::Int32T>(stringToEmManufacturer(given));
    }
    if (enumeration == "model") {
        return static_cast<stl::Int32T>(stringToEmModel(given));
    }
    if (enumeration == "connection type") {
        return static_cast<stl::Int32T>(stringToEmConnectionType(given));
    }
    return static_cast<stl::Int32T>(stringToEmUsage(given));
}

// Flips the case of every letter and leaves other characters alone: "3EM" becomes "3em" and "EVSE
// Monitor" becomes "evse mONITOR". The casts to unsigned char are there because the ctype
// functions accept only unsigned char values or EOF.
std::string swapCase(std::string name)
{
    for (char& c : name) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (std::islower(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return name;
}

TEST(EnergymeterNames, EveryValueHasItsTextAndIsFoundByItInAnyCaseWithoutAWord)
{
    const std::string out = rigs::captureStdout([] {
        for (const NameRow& row : kNames) {
            EXPECT_EQ(toText(row.enumeration, row.value), row.name) << row.enumeration << " " << row.value;
            EXPECT_EQ(fromText(row.enumeration, row.name), row.value) << row.name;
            // The swapped spelling differs from the table in every letter, which checks that the
            // lookup ignores case.
            EXPECT_EQ(fromText(row.enumeration, swapCase(row.name)), row.value) << swapCase(row.name);
        }
    });
    // A warning for any valid name would appear in out.
    EXPECT_EQ(out, "") << "a text that names a value is taken silently, \"unknown\" included";
}

TEST(EnergymeterNames, TextsTheDocumentsShow)
{
    EXPECT_EQ(text(emUsageToString(UsageE::ElectricalNetworkMonitor)), "ENet Monitor");
    EXPECT_EQ(text(emConnectionTypeToString(ConnectionTypeE::Network)), "IP");
}

TEST(EnergymeterNames, AValueBeyondItsTableGivesTheTextOfUnknown)
{
    // A hand-edited "./energymeter.conf" can hold any number.
    for (const stl::Int32T value :
         {-1, 6, 99, std::numeric_limits<stl::Int32T>::max(), std::numeric_limits<stl::Int32T>::min()}) {
        // The values are negative, one past the largest model, or the Int32T extremes, so they
        // fall outside every table. Each enumeration's _Count is the first value past its end.
        for (const char* enumeration : {"manufacturer", "model", "connection type", "usage"}) {
            EXPECT_EQ(toText(enumeration, value), "Unknown") << enumeration << " " << value;
        }
    }
    EXPECT_EQ(text(emManufacturerToString(ManufacturerE::_Count)), "Unknown");
    EXPECT_EQ(text(emModelToString(ModelE::_Count)), "Unknown");
    EXPECT_EQ(text(emConnectionTypeToString(ConnectionTypeE::_Count)), "Unknown");
    EXPECT_EQ(text(emUsageToString(UsageE::_Count)), "Unknown");
}

TEST(EnergymeterNames, ATextThatNamesNoValueIsWarnedAboutAndGivesUnknown)
{
    struct Case {
        std::string enumeration;
        std::string given;
        std::string warning;
    };
    // Only letter case may differ from the table: an extra or missing space, a hyphen, or words
    // run together all name no value.
    const std::vector<Case> cases = {
        {"model", "SDM 630", "Invalid model \"SDM 630\""},
        {"model", "VESK meter ", "Invalid model \"VESK meter \""},
        {"connection type", "", "Invalid connection type \"\""},
        {"connection type", "Pulse-EVSE", "Invalid connection type \"Pulse-EVSE\""},
        {"manufacturer", "CarloGavazzi", "Invalid manufacturer \"CarloGavazzi\""},
        {"usage", "ENet", "Invalid usage \"ENet\""},
    };
    for (const Case& c : cases) {
        // Preset to -1, so the check shows that fromText stored 0 rather than leaving the value
        // alone.
        stl::Int32T value = -1;
        const std::string out = rigs::captureStdout([&] { value = fromText(c.enumeration, c.given); });
        EXPECT_EQ(value, 0) << c.given;
        const auto lines = rigs::plainLogLines(out);
        ASSERT_EQ(lines.size(), 1u) << out;
        // afterPrefix drops the log prefix up to the source file name. If that name is missing,
        // the whole line is compared, so a failure shows the full line.
        EXPECT_EQ(rigs::afterPrefix(lines[0], "energymeter_device_base.cpp").value_or(lines[0]),
                  "[Warning] " + c.warning);
    }
}

TEST(EnergymeterNames, SpecificSpellings)
{
    const std::string out = rigs::captureStdout([] {
        // Capitals, lower case and the table's own case all resolve, and "unknown" resolves to
        // Unknown without a warning.
        EXPECT_EQ(stringToEmModel("VESK METER"), ModelE::VESKmeter);
        EXPECT_EQ(stringToEmModel("3em"), ModelE::_3EM);
        EXPECT_EQ(stringToEmConnectionType("IP"), ConnectionTypeE::Network);
        EXPECT_EQ(stringToEmConnectionType("Pulse"), ConnectionTypeE::Pulse);
        EXPECT_EQ(stringToEmConnectionType("pulse evse"), ConnectionTypeE::EVSE);
        EXPECT_EQ(stringToEmConnectionType("unknown"), ConnectionTypeE::Unknown);
        EXPECT_EQ(stringToEmManufacturer("carlo gavazzi"), ManufacturerE::CarloGavazzi);
    });
    EXPECT_EQ(out, "");
}

float nextUp(float value)
{
    // Returns the next representable float above value: for 0.5 that is 2^-24 higher, and for 1.0
    // it is 2^-23, the float epsilon.
    return std::nextafter(value, std::numeric_limits<float>::infinity());
}

TEST(EnergymeterMeasurement, PhasesCompareWithinTheFloatSpacingAtOneAndTotalsExactly)
{
    Measurement base;
    base.line(LineE::L2).current = 0.5f;
    base.line(LineE::L3).voltage = 1.0f;
    base.power = 1035.0f;

    Measurement m = base;
    m.line(LineE::L2).current = nextUp(0.5f); // about 6e-8 more
    // 0.5 and its neighbour differ by half an epsilon, which is under the tolerance, so the
    // measurements stay equal.
    EXPECT_TRUE(m == base);

    m = base;
    m.line(LineE::L3).voltage = nextUp(1.0f); // exactly the epsilon more
    // A difference of exactly one epsilon is not below the tolerance, so the per-phase comparison
    // is strict.
    EXPECT_TRUE(m != base);

    m = base;
    m.power = nextUp(1035.0f);
    EXPECT_TRUE(m != base) << "the totals compare exactly";

    m = base;
    // A total that differs by only the smallest subnormal is enough to make the measurements
    // differ.
    m.powerConsumption = std::numeric_limits<float>::denorm_min();
    EXPECT_TRUE(m != base);

    m = base;
    m.line(LineE::L1).powerFactor = std::nanf("");
    // NaN fails the tolerance test, so a measurement holding one does not even equal itself.
    EXPECT_FALSE(m == m) << "a NaN is equal to nothing";
}

TEST(EnergymeterMeasurement, EveryFieldTakesPartInTheComparison)
{
    using Edit = std::function<void(Measurement&)>;
    // Builds one edit per field: four line readings for each of the three phases plus the two
    // totals, fourteen in all. Each edit moves its field far beyond the tolerance from zero.
    std::vector<std::pair<std::string, Edit>> edits;
    for (int phase = 0; phase < 3; ++phase) {
        const std::string p = std::to_string(phase);
        edits.emplace_back("current" + p, [phase](Measurement& m) { m.lineMeasurement[phase].current = 1.5f; });
        edits.emplace_back("voltage" + p, [phase](Measurement& m) { m.lineMeasurement[phase].voltage = 230.5f; });
        edits.emplace_back("frequency" + p, [phase](Measurement& m) { m.lineMeasurement[phase].frequency = 50.0f; });
        edits.emplace_back("powerFactor" + p,
                           [phase](Measurement& m) { m.lineMeasurement[phase].powerFactor = -0.5f; });
    }
    edits.emplace_back("power", [](Measurement& m) { m.power = 1.0f; });
    edits.emplace_back("powerConsumption", [](Measurement& m) { m.powerConsumption = 1.0f; });
    for (const auto& edit : edits) {
        Measurement m;
        edit.second(m);
        // == and != are checked separately because either operator could miss a field on its own.
        EXPECT_TRUE(m != Measurement()) << edit.first;
        EXPECT_FALSE(m == Measurement()) << edit.first;
    }
}

TEST(EnergymeterMeasurement, StoringItRaisesTheFlagOnlyForAChangeByTheMeterRule)
{
    stl::Parameter<Measurement> held;
    Measurement m;
    m.line(LineE::L1).current = 0.5f;
    // The first assignment changes a field from zero, so the flag rises.
    held = m;
    EXPECT_TRUE(held.updated());

    m.line(LineE::L1).current = nextUp(0.5f);
    // The held value is compared with Measurement's tolerant ==, so a last-bit change counts as
    // equal and the held copy is not replaced.
    held = m;
    EXPECT_FALSE(held.updated()) << "noise in the last bit is no change";
    EXPECT_EQ(held.get().line(LineE::L1).current, 0.5f) << "nor is it stored";

    m.power = 0.25f;
    // A total is compared exactly, so this change raises the flag.
    held = m;
    EXPECT_TRUE(held.updated());
}

TEST(EnergymeterStatus, ANewStatusIsOfflineWithZerosAndNoFlag)
{
    // A default status starts Offline, with an all-zero measurement and neither Parameter flagged.
    const EnergymeterStatus status;
    EXPECT_EQ(status.connectionStatus.get(), ConnectionStatusE::Offline);
    EXPECT_TRUE(status.lastMeasurement.get() == Measurement());
    for (const auto& line : status.lastMeasurement.get().lineMeasurement) {
        EXPECT_EQ(line.current, 0.0f);
        EXPECT_EQ(line.voltage, 0.0f);
        EXPECT_EQ(line.frequency, 0.0f);
        EXPECT_EQ(line.powerFactor, 0.0f);
    }
    EXPECT_FALSE(status.connectionStatus.updated());
    EXPECT_FALSE(status.lastMeasurement.updated());

    EnergymeterStatus raised;
    raised.connectionStatus = ConnectionStatusE::Online;
    // The copy carries the updated flag along with the value, and the source keeps its own flag.
    const EnergymeterStatus copy = raised;
    EXPECT_TRUE(copy.connectionStatus.updated()) << "a copy carries the flag";
    EXPECT_TRUE(raised.connectionStatus.updated()) << "and leaves the source's";
}

} // namespace
