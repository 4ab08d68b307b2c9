/*
 * Checks the text traces that vesk prints for EVSE configuration and control frames, and the
 * code-to-text tables behind them. The board simulator builds the frames, and each printer runs
 * inside a stdout capture. The captured log lines are compared row by row with the expected text
 * that follows the source-file prefix. Each row shows the byte offset in brackets, the raw bytes
 * in hex, the field name and the decoded value. The fixture raises the log threshold to Debug for
 * one trace, and its destructor puts it back to Info; the last test relies on this when it checks
 * that a trace shares the fate of the log line before it.
 */
#include "vesk/vesk_evse_trace.h"

#include "log/log.h"
#include "rigs/board_sim.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace board = rigs::board;
using Frame = std::vector<std::uint8_t>;

TEST(EvseTraceCodes, CodeTables)
{
    using Fn = stl::String (*)(stl::UInt8T);
    // One expected decoding: a converter, the byte given to it and the exact text it must return.
    // A code just past the end of a table expects "<Unknown>".
    struct Row {
        Fn fn;
        stl::UInt8T code;
        const char* text;
    };
    const std::vector<Row> table = {
        {vesk::gridTypeToString, 0, "No Change"},
        {vesk::gridTypeToString, 3, "DEPRECATED"},
        {vesk::gridTypeToString, 6, "TN-S - UK grid - NC relay"},
        {vesk::gridTypeToString, 7, "<Unknown>"},
        {vesk::gridTypeConfirmToString, 0, "Error/Unknown"},
        {vesk::gridTypeConfirmToString, 3, "USA-IT"},
        {vesk::gridTypeConfirmToString, 4, "<Unknown>"},
        {vesk::whMeasurementToString, 0, "No Change"},
        {vesk::whMeasurementToString, 1, "Internal Data"},
        {vesk::whMeasurementToString, 8, "1000"},
        {vesk::whMeasurementToString, 10, "2000"},
        {vesk::whMeasurementToString, 11, "<Unknown>"},
        {vesk::whMeasurementToString, 15, "SDM630 ModBus"},
        {vesk::whMeasurementConfirmToString, 0, "Error/Unknown"},
        {vesk::whMeasurementConfirmToString, 9, "1600"},
        {vesk::whMeasurementConfirmToString, 14, "<Unknown>"},
        {vesk::evseTypeToString, 0, "No Change"},
        {vesk::evseTypeToString, 1, "EVSE with cable (no socket)"},
        {vesk::evseTypeToString, 3, "EVSE without lock"},
        {vesk::evseTypeToString, 4, "<Unknown>"},
        {vesk::evseTypeConfirmToString, 0, "Error/Unknown"},
        {vesk::evseTypeConfirmToString, 2, "EVSE with lock"},
        {vesk::chargingAuthorizedToString, 0, "Keep current state"},
        {vesk::chargingAuthorizedToString, 5, "Start 5% PWM for ISO"},
        {vesk::chargingAuthorizedToString, 6, "<Unknown>"},
        {vesk::chargingAuthorizedToString, 128, "<Unknown>"},
        {vesk::chargingAuthorizedToString, 129, "Charging not enabled (priority)"},
        {vesk::chargingAuthorizedToString, 133, "Start 5% PWM for ISO (priority)"},
        {vesk::chargingAuthorizedToString, 134, "Start 5% PWM for ISO (priority)"},
        {vesk::chargingAuthorizedToString, 136, "Set continuous -12V (priority)"},
        {vesk::chargingAuthorizedToString, 137, "<Unknown>"},
        {vesk::externalRelayToString, 2, "Put Voltage To Relay"},
        {vesk::externalRelayToString, 3, "<Unknown>"},
        {vesk::defaultTypeOfChargingToString, 0, "Charge 3-phase"},
        {vesk::defaultTypeOfChargingToString, 1, "Charge 1-phase"},
        {vesk::defaultTypeOfChargingToString, 2, "<Unknown>"},
        {vesk::stateOfEVToString, 0, "EV Not Connected"},
        {vesk::stateOfEVToString, 4, "Error state"},
        {vesk::stateOfEVToString, 5, "<Unknown>"},
        {vesk::stateOfChargingToString, 2, "Charging 3-phase"},
        {vesk::stateOfChargingToString, 3, "<Unknown>"},
        {vesk::warningToString, 0, "No Error"},
        {vesk::warningToString, 0x05, "Relay B (phase 2 and 3) could not close, Charging paused by DLM"},
        {vesk::warningToString, 0x80, "Receiving data from another communication channel"},
        {vesk::errorToString, 0, "No Error"},
        {vesk::errorToString, 0x10, "Overvoltage"},
        {vesk::errorToString, 0xC0,
         "Temperature too high (80 deg+), Unsupported charging mode and shorted input phases"},
    };
    for (const auto& row : table) {
        // The code is streamed as int, so a failing byte shows as a number rather than as a
        // character.
        EXPECT_STREQ(row.fn(row.code).c_str(), row.text) << "code " << int(row.code);
    }
    // The overcurrent bit has a text of its own.
    EXPECT_STRNE(vesk::errorToString(0x20).c_str(), vesk::errorToString(0x10).c_str());
    EXPECT_STRNE(vesk::errorToString(0x20).c_str(), "");
    // Every bit of the byte, in order from 0x01.
    const std::string all = vesk::warningToString(0xFF).c_str();
    // Seven commas mean eight texts, one per set bit. They are joined the same way that 0x05 gives
    // "Relay B ..., Charging paused by DLM".
    EXPECT_EQ(std::count(all.begin(), all.end(), ','), 7);
    // rfind with position 0 only matches at the start, so this checks that bit 0x01, the relay B
    // warning, comes first.
    EXPECT_EQ(all.rfind("Relay B", 0), 0u);
}

class EvseTrace : public testing::Test {
protected:
    // Puts the threshold back to Info so that a later test starts at the default level;
    // ShownOrDroppedWithTheLineBeforeIt depends on this.
    ~EvseTrace() override { logging::log.setMaxLevel(logging::LvlE::Info); }

    // The trace after a Debug line, with the log showing Debug: the title
    // line with its prefix is checked, the rows are returned.
    std::vector<std::string> traceRows(const std::function<void()>& print, const std::string& title)
    {
        logging::log.setMaxLevel(logging::LvlE::Debug);
        // A trace is logged at the level of the line before it, so the Debug "before" line is
        // emitted first. lines[0] is that line, lines[1] is the title and the rest are the rows.
        const auto lines = rigs::plainLogLines(rigs::captureStdout([&] {
            LOG_AT(Debug) << "before" << stl::endl;
            print();
        }));
        EXPECT_GE(lines.size(), 2u);
        // Returning early keeps lines.begin() + 2 from running past the end when the printer
        // logged nothing.
        if (lines.size() < 2) {
            return {};
        }
        EXPECT_EQ(rigs::afterPrefix(lines[1], "vesk_evse_trace.cpp"), title) << lines[1];
        return std::vector<std::string>(lines.begin() + 2, lines.end());
    }

    // Builds the expected last row from the final four bytes, grouped like the EVSE Id row, and
    // their little-endian value. For a 16-byte frame the offset is 12, so the row starts with
    // "[12]".
    static std::string crcRow(const Frame& frame)
    {
        const std::size_t at = frame.size() - 4;
        // The format "%02X %02X%02X %02X" produces 2+1+4+1+2 = 10 characters plus the terminator,
        // well inside 16.
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02X %02X%02X %02X", frame[at], frame[at + 1], frame[at + 2], frame[at + 3]);
        return "\t[" + std::to_string(at) + "]" + hex + " - CRC - " + std::to_string(board::getLe(frame, at, 4));
    }

    const stl::Version version{7, 23, 3};
};

TEST_F(EvseTrace, ConfigurationRequest)
{
    // 0x38 holds grid type 3 in its high nibble and Wh measurement 8 in its low one. 0x31 gives
    // EVSE type 3 from its high nibble.
    const Frame frame = board::configurationRequest(1, 0x38, 0x31);
    const auto rows = traceRows([&] { vesk::printConfigRequest(frame, version); }, "Configuration Packet Request");
    // Header fields are little-endian, so the length bytes 10 00 read as 16.
    const std::vector<std::string> expected = {
        "\t[0]33 BB - Packet Id",
        "\t[2]10 00 - Packet length - 16",
        "\t[4]01 0000 00 - EVSE Id - 1",
        "\t[8]38 - GRID Type - 3 (DEPRECATED) - Wh measurement - 8 - (1000)",
        // The vehicle-communication code (low nibble) is not shown.
        "\t[9]31 - EVSE type - 3 - (EVSE without lock)",
        crcRow(frame),
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(EvseTrace, ConfigurationReply)
{
    // The Id 0x01020304 is written little-endian as 04 03 02 01, and the trace reads it back as
    // 16909060.
    const Frame frame = board::configurationReply(0x01020304, 3, 0, 9);
    const auto rows = traceRows([&] { vesk::printConfigResponse(frame, version); }, "Configuration Packet Response");
    // Each confirmation byte is one whole code rather than two nibbles. 9 is outside the EVSE type
    // confirmation table, hence "<Unknown>".
    const std::vector<std::string> expected = {
        "\t[0]33 BA - Packet Id",
        "\t[2]24 00 - Packet length - 36",
        "\t[4]04 0302 01 - EVSE Id - 16909060",
        "\t[8]03 - GRID confirmation - 3 (USA-IT)",
        "\t[9]00 - Wh measurement confirmation - 0 - (Error/Unknown)",
        "\t[10]09 - EVSE type confirmation - 9 - (<Unknown>)",
        crcRow(frame),
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(EvseTrace, ControlRequest)
{
    // The expected row reads the last argument 0x90 as default charging type 1 with a default max
    // current of 16. That is the same 16 that appears as 0x10 at offset 9.
    const Frame frame = board::controlRequest(2, board::Generation::Current, 3, 16, 0, 0x90);
    const auto rows = traceRows([&] { vesk::printControlRequest(frame, version); }, "Control Packet Request");
    const std::vector<std::string> expected = {
        "\t[0]54 DD - Packet Id",
        "\t[2]10 00 - Packet length - 16",
        "\t[4]02 0000 00 - EVSE Id - 2",
        "\t[8]03 - Charging Authorized - 3 (Charge 3-phase enabled)",
        "\t[9]10 - Allowed Charging Current - 16",
        "\t[10]00 - External Relay - 0 - (No Change)",
        "\t[11]90 - Default Type of Charging - 1 - (Charge 1-phase) - Default Max Current - 16",
        crcRow(frame),
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(EvseTrace, ControlRepliesOfBothLayouts)
{
    // One set of readings is encoded into both reply layouts, so the rows for bytes 8 to 31 must
    // come out the same in each.
    board::ControlStep step;
    step.vehicle = board::vehicleState::WantsToCharge;
    step.charging = board::chargingState::ThreePhase;
    step.warnings = 0x05;
    step.errors = 0;
    step.voltageV = {230.0, 231.25, 0.0};
    step.currentA = {16.0, 0.1, 0.0};
    step.sessionEnergyWh = 1234;
    step.overallEnergyWh = 70000;

    // The raw values show the scaling. Voltage 0x0398 = 920 reads as 230.0, so each unit is a
    // quarter volt. Current 0x00A0 = 160 reads as 16.0, so each unit is a tenth of an amp. The
    // energy counters are plain 32-bit little-endian values: 0x000004D2 = 1234.
    const std::vector<std::string> body = {
        "\t[8]02 - State of EV - 2 (EV Wants to Charge)",
        "\t[9]02 - State of Charging - 2 (Charging 3-phase)",
        "\t[10]05 - Warnings - 5 (Relay B (phase 2 and 3) could not close, Charging paused by DLM)",
        "\t[11]00 - Errors - 0 (No Error)",
        "\t[12]98 03 - Voltage f1 - 230.000000",
        "\t[14]9D 03 - Voltage f2 - 231.250000",
        "\t[16]00 00 - Voltage f3 - 0.000000",
        "\t[18]A0 00 - Current f1 - 16.000000",
        "\t[20]01 00 - Current f2 - 0.100000",
        "\t[22]00 00 - Current f3 - 0.000000",
        "\t[24]D2 04 00 00 - Wh Last Session - 1234",
        "\t[28]70 11 01 00 - Wh Overall - 70000",
    };
    struct Case {
        board::Generation generation;
        const char* title;
        const char* head;
    };
    // The current layout has id 54 DC and 64 bytes; the legacy one has id 55 DD and 36 bytes. The
    // title names the generation that the printer chose from the id.
    for (const Case& c : {Case{board::Generation::Current, "Control Packet Request (3.x)", "\t[0]54 DC"},
                          Case{board::Generation::Legacy, "Control Packet Request (2.x)", "\t[0]55 DD"}}) {
        const Frame frame = board::controlReply(1, c.generation, step);
        const auto rows = traceRows([&] { vesk::printControlResponse(frame, version); }, c.title);
        // Besides the id, the length row is the only header row that differs, so it is picked by
        // frame size.
        std::vector<std::string> expected = {
            std::string(c.head) + " - Packet Id",
            frame.size() == 64 ? "\t[2]40 00 - Packet length - 64" : "\t[2]24 00 - Packet length - 36",
            "\t[4]01 0000 00 - EVSE Id - 1",
        };
        expected.insert(expected.end(), body.begin(), body.end());
        // The long layout shows nothing of bytes 32..59.
        expected.push_back(crcRow(frame));
        EXPECT_EQ(rows, expected) << c.title;
    }
}

TEST_F(EvseTrace, WrongLengthGivesAnErrorLineInsteadOfATrace)
{
    using Printer = void (*)(const std::vector<stl::UInt8T>&, const stl::Version&);
    // Default readings are enough here, since only the length and the id matter to the check.
    const Frame longReply = board::controlReply(1, board::Generation::Current, {});
    // The first 36 bytes keep the current layout's id, so the printer still expects 64.
    const Frame shortLongReply(longReply.begin(), longReply.begin() + 36);
    // A legacy id stretched to 64 bytes is the mirror case: the printer expects 36.
    Frame longLegacy = board::controlReply(1, board::Generation::Legacy, {});
    longLegacy.resize(64);
    struct Case {
        Printer printer;
        Frame frame;
        std::string text;
    };
    // Each message gives the length received, then the length the printer wanted. A control reply
    // too short to hold both id bytes, whether empty or just 0x55, is checked against the 64-byte
    // layout.
    const std::vector<Case> cases = {
        {vesk::printConfigRequest, board::configurationReply(1, 1, 1, 1), "Invalid packet length of 36 16 expected!"},
        {vesk::printControlRequest, Frame(15, 0), "Invalid packet length of 15 16 expected!"},
        {vesk::printConfigResponse, board::configurationRequest(1, 0, 0), "Invalid packet length of 16 36 expected!"},
        {vesk::printControlResponse, shortLongReply, "Invalid packet length of 36 64 expected!"},
        {vesk::printControlResponse, longLegacy, "Invalid packet length of 64 36 expected!"},
        {vesk::printControlResponse, Frame{}, "Invalid packet length of 0 64 expected!"},
        {vesk::printControlResponse, Frame{0x55}, "Invalid packet length of 1 64 expected!"},
    };
    for (const Case& c : cases) {
        const auto lines = rigs::plainLogLines(rigs::captureStdout([&] { c.printer(c.frame, version); }));
        // No title or rows may follow, because a wrong length gives only the error line. At Error
        // level that line shows without raising the threshold.
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(rigs::afterPrefix(lines[0], "vesk_evse_trace.cpp"), "[Error] " + c.text) << lines[0];
    }
}

TEST_F(EvseTrace, ShownOrDroppedWithTheLineBeforeIt)
{
    const Frame frame = board::configurationRequest(1, 0x10, 0x00);
    // At the default threshold a trace after a Debug line is dropped whole...
    const std::string dropped = rigs::captureStdout([&] {
        LOG_AT(Debug) << "m_configInternal.pulsesPerKwh: 0" << stl::endl;
        vesk::printConfigRequest(frame, version);
    });
    // Nothing at all is printed, so the title and rows are dropped together with the Debug line.
    EXPECT_EQ(dropped, "");
    // ...and after an Info line it is shown.
    const auto shown = rigs::plainLogLines(rigs::captureStdout([&] {
        LOG_AT(Info) << "shown" << stl::endl;
        vesk::printConfigRequest(frame, version);
    }));
    // Eight lines: the Info line, the title and six rows (Packet Id, length, EVSE Id, grid and Wh
    // byte, EVSE type and CRC).
    EXPECT_EQ(shown.size(), 8u);
}

} // namespace
