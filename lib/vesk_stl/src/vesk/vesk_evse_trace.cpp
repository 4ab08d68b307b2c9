/*
 * Renders EVSE serial packets as readable trace lines in the log. Each print function first checks
 * the frame length and the log gate, then writes a title, the shared header rows (id, length, EVSE
 * id), one row per payload field and a CRC row. Every row starts with the field's offset and its
 * bytes in hex, built by row(), and the caller streams the decoded value and its lookup text onto
 * the same line. Code-to-text tables fall back to "<Unknown>", bit fields are joined from per-bit
 * texts, and multi-byte numbers are read little endian.
 */
#include "vesk/vesk_evse_trace.h"

#include "log/log.h"
#include "stl/convert.h"

#include <initializer_list>
#include <utility>

namespace vesk {

namespace {

using Packet = std::vector<stl::UInt8T>;
using Entry = std::pair<stl::UInt8T, const char*>;

// Text returned by lookup for any code that has no entry in its table.
const char* const unknownCode = "<Unknown>";

// Linear scan of a small table built at each call; the first matching entry wins, so a duplicated
// code resolves to its earliest text. Example: lookup({{1, "TN-S"}}, 7) finds nothing and returns
// "<Unknown>".
stl::String lookup(std::initializer_list<Entry> table, stl::UInt8T code)
{
    for (const Entry& entry : table) {
        if (entry.first == code) {
            return stl::String(entry.second);
        }
    }
    return stl::String(unknownCode);
}

// Lists the texts of the set bits from bit 0 upward, joined by ", ". Example: bits 0x05 gives
// texts[0] + ", " + texts[2].
stl::String joinBits(const char* const (&texts)[8], stl::UInt8T bits)
{
    // An empty bit set yields "No Error" rather than an empty string, for warnings as well as
    // errors.
    if (bits == 0) {
        return stl::String("No Error");
    }
    stl::String joined;
    for (stl::UInt32T bit = 0; bit < 8; ++bit) {
        if ((bits & (1u << bit)) == 0) {
            continue;
        }
        // The separator goes only between items, never before the first one.
        if (!joined.empty()) {
            joined.append(", ");
        }
        joined.append(texts[bit]);
    }
    return joined;
}

// Builds the value from width bytes starting at offset, least significant byte first, so width
// must be at most 4 to fit. Indexes are not checked, so offset + width must lie within the packet;
// the print functions ensure this through lengthIs. Example: bytes 10 00 at offset 2 give 16.
stl::UInt32T littleEndian(const Packet& packet, stl::SizeT offset, stl::SizeT width)
{
    stl::UInt32T value = 0;
    for (stl::SizeT i = 0; i < width; ++i) {
        value |= static_cast<stl::UInt32T>(packet[offset + i]) << (8 * i);
    }
    return value;
}

// "\t[" offset "]" and the field's bytes in hex groups, a blank between
// groups ({1, 2, 1} shows a four-byte id as "01 0000 00"), made on the stack
// and written at once: a trace has a dozen rows.
logging::Logger& row(const Packet& packet, stl::SizeT offset, std::initializer_list<stl::SizeT> groups)
{
    // When the 64-byte buffer fills, put flushes it to the log and starts over, so a long row is
    // written in pieces instead of being cut short.
    char text[64];
    stl::SizeT size = 0;
    const auto put = [&text, &size](char c) {
        if (size == sizeof text) {
            logging::log.write(text, size);
            size = 0;
        }
        text[size++] = c;
    };
    put('\t');
    put('[');
    // Sized for the longest decimal text of a SizeT, so toChars always has room for the offset.
    char digits[stl::string::integerTextCapacityV<stl::SizeT>];
    const stl::SizeT digitCount = stl::string::toChars<stl::SizeT>(offset, 10, digits);
    for (stl::SizeT i = 0; i < digitCount; ++i) {
        put(digits[i]);
    }
    put(']');
    // A blank is put before a group only after bytes have been written, so the row never shows a
    // blank right after "]".
    bool hexWritten = false;
    // at carries on across groups, so consecutive groups cover consecutive bytes from offset.
    stl::SizeT at = offset;
    for (stl::SizeT group : groups) {
        if (hexWritten) {
            put(' ');
        }
        for (stl::SizeT i = 0; i < group; ++i, ++at) {
            // High nibble first, then the low one, so each byte shows as two hex digits in reading
            // order.
            put(stl::string::nibbleToHex(static_cast<unsigned char>(packet[at] >> 4), true));
            put(stl::string::nibbleToHex(packet[at], true));
            hexWritten = true;
        }
    }
    // Flushes the rest and returns the logger unterminated; the caller appends the field's
    // description and ends the line with stl::endl.
    logging::log.write(text, size);
    return logging::log;
}

// On a mismatch it logs the actual size followed by the expectation text, which carries its own
// leading blank, and returns false.
bool lengthIs(const Packet& packet, stl::SizeT expected, const char* expectation)
{
    if (packet.size() == expected) {
        return true;
    }
    LOG_AT(Error) << "Invalid packet length of " << static_cast<stl::SizeT>(packet.size()) << expectation << stl::endl;
    return false;
}

void headRows(const Packet& packet)
{
    row(packet, 0, {1, 1}) << " - Packet Id" << stl::endl;
    row(packet, 2, {1, 1}) << " - Packet length - " << littleEndian(packet, 2, 2) << stl::endl;
    row(packet, 4, {1, 2, 1}) << " - EVSE Id - " << littleEndian(packet, 4, 4) << stl::endl;
}

void crcRow(const Packet& packet)
{
    // The CRC is the frame's last four bytes, so the frame must hold at least four bytes. Example:
    // a 16-byte frame puts it at offset 12; a 64-byte one at 60.
    const stl::SizeT offset = packet.size() - 4;
    row(packet, offset, {1, 2, 1}) << " - CRC - " << littleEndian(packet, offset, 4) << stl::endl;
}

// Writes the title as a complete log line, started by TRACE_LINE().
#define TRACE_TITLE(title) TRACE_LINE() << title << stl::endl

} // namespace

// Writes the log prefix for the given source file and line and returns the logger, so the caller
// streams the rest of the line.
logging::Logger& traceLine(const char* file, stl::SizeT line)
{
    logging::log.writePrefix(file, line);
    return logging::log;
}

stl::String gridTypeToString(stl::UInt8T code)
{
    // Codes 7 and above have no entry and show "<Unknown>".
    return lookup({{0, "No Change"},
                   {1, "TN-S"},
                   {2, "IT"},
                   {3, "DEPRECATED"},
                   {4, "IGNORE GRID"},
                   {5, "TN-S - UK grid - NO relay"},
                   {6, "TN-S - UK grid - NC relay"}},
                  code);
}

stl::String gridTypeConfirmToString(stl::UInt8T code)
{
    // In a confirmation, 0 reports an error or unknown value instead of "No Change".
    return lookup({{0, "Error/Unknown"}, {1, "TN-S"}, {2, "IT"}, {3, "USA-IT"}}, code);
}

namespace {
// The metering codes 1 to 15 read the same in a request and in a confirmation.
stl::String meteringToString(const char* zeroText, stl::UInt8T code)
{
    // Only code 0 differs between request and confirmation, taken from zeroText; codes 11 to 14
    // and above 15 show "<Unknown>".
    return lookup({{0, zeroText},
                   {1, "Internal Data"},
                   {2, "10"},
                   {3, "100"},
                   {4, "200"},
                   {5, "400"},
                   {6, "500"},
                   {7, "800"},
                   {8, "1000"},
                   {9, "1600"},
                   {10, "2000"},
                   {15, "SDM630 ModBus"}},
                  code);
}

stl::String outletToString(const char* zeroText, stl::UInt8T code)
{
    // As with metering, only the text for code 0 depends on the caller.
    return lookup({{0, zeroText},
                   {1, "EVSE with cable (no socket)"},
                   {2, "EVSE with lock"},
                   {3, "EVSE without lock"}},
                  code);
}
} // namespace

stl::String whMeasurementToString(stl::UInt8T code)
{
    return meteringToString("No Change", code);
}

stl::String whMeasurementConfirmToString(stl::UInt8T code)
{
    return meteringToString("Error/Unknown", code);
}

stl::String evseTypeToString(stl::UInt8T code)
{
    return outletToString("No Change", code);
}

stl::String evseTypeConfirmToString(stl::UInt8T code)
{
    return outletToString("Error/Unknown", code);
}

stl::String chargingAuthorizedToString(stl::UInt8T code)
{
    // Codes 129 to 133 are codes 1 to 5 with bit 7 set (129 is 0x81); 134 to 136 exist only with
    // that bit.
    return lookup({{0, "Keep current state"},
                   {1, "Charging not enabled"},
                   {2, "Charge 1-phase enabled"},
                   {3, "Charge 3-phase enabled"},
                   {4, "Restart EVSE"},
                   {5, "Start 5% PWM for ISO"},
                   {129, "Charging not enabled (priority)"},
                   {130, "Charge 1-phase enabled (priority)"},
                   {131, "Charge 3-phase enabled (priority)"},
                   {132, "Restart EVSE (priority)"},
                   {133, "Start 5% PWM for ISO (priority)"},
                   {134, "Start 5% PWM for ISO (priority)"},
                   {135, "Set continuous 0V (priority)"},
                   {136, "Set continuous -12V (priority)"}},
                  code);
}

stl::String externalRelayToString(stl::UInt8T code)
{
    return lookup({{0, "No Change"}, {1, "Remove Voltage From Relay"}, {2, "Put Voltage To Relay"}}, code);
}

stl::String defaultTypeOfChargingToString(stl::UInt8T code)
{
    // Only codes 0 and 1 are named; printControlRequest passes a single bit, so no other value
    // reaches it from there.
    return lookup({{0, "Charge 3-phase"}, {1, "Charge 1-phase"}}, code);
}

stl::String stateOfEVToString(stl::UInt8T code)
{
    return lookup({{0, "EV Not Connected"},
                   {1, "EV Connected"},
                   {2, "EV Wants to Charge"},
                   {3, "EV Needs to Ventilate"},
                   {4, "Error state"}},
                  code);
}

stl::String stateOfChargingToString(stl::UInt8T code)
{
    return lookup({{0, "Not Charging"}, {1, "Charging 1-phase"}, {2, "Charging 3-phase"}}, code);
}

stl::String warningToString(stl::UInt8T bits)
{
    // Indexed by bit number: texts[0] names bit 0, the least significant.
    static const char* const texts[8] = {
        "Relay B (phase 2 and 3) could not close",
        "Low voltage or missing phase (doesn't work in US/JP device)",
        "Charging paused by DLM",
        "Charging slows down due to",
        "Error in communication with external current measurement",
        "Initialization underway (testing PE)",
        "Problem on socket's pin lock",
        "Receiving data from another communication channel",
    };
    return joinBits(texts, bits);
}

stl::String errorToString(stl::UInt8T bits)
{
    static const char* const texts[8] = {
        "Relay stuck closed",
        "Relay could not close",
        "Error on RCD",
        "Error on PE/N wires",
        "Overvoltage",
        "Overcurrent",
        "Temperature too high (80 deg+)",
        "Unsupported charging mode and shorted input phases",
    };
    return joinBits(texts, bits);
}

void printConfigRequest(const std::vector<stl::UInt8T>& packet, const stl::Version&)
{
    // The length is checked before the gate, so a wrong length is logged even while tracing is
    // off; with the gate closed nothing else is decoded.
    if (!lengthIs(packet, 16, " 16 expected!") || !logging::log.gateOpen()) {
        return;
    }
    // Byte 8 packs the grid type in its high nibble and the metering code in its low nibble.
    // Example: 0x12 gives grid 1 ("TN-S") and metering 2 ("10").
    const stl::UInt8T grid = packet[8] >> 4;
    const stl::UInt8T metering = packet[8] & 0x0F;
    // Only the high nibble of byte 9 is decoded, as the outlet type.
    const stl::UInt8T outlet = packet[9] >> 4;
    TRACE_TITLE("Configuration Packet Request");
    headRows(packet);
    row(packet, 8, {1}) << " - GRID Type - " << grid << " (" << gridTypeToString(grid) << ")"
                        << " - Wh measurement - " << metering << " - (" << whMeasurementToString(metering) << ")"
                        << stl::endl;
    row(packet, 9, {1}) << " - EVSE type - " << outlet << " - (" << evseTypeToString(outlet) << ")" << stl::endl;
    crcRow(packet);
}

void printConfigResponse(const std::vector<stl::UInt8T>& packet, const stl::Version&)
{
    // The response has one whole confirmation byte each at offsets 8, 9 and 10, and its CRC at 32.
    if (!lengthIs(packet, 36, " 36 expected!") || !logging::log.gateOpen()) {
        return;
    }
    TRACE_TITLE("Configuration Packet Response");
    headRows(packet);
    row(packet, 8, {1}) << " - GRID confirmation - " << packet[8] << " (" << gridTypeConfirmToString(packet[8]) << ")"
                        << stl::endl;
    row(packet, 9, {1}) << " - Wh measurement confirmation - " << packet[9] << " - ("
                        << whMeasurementConfirmToString(packet[9]) << ")" << stl::endl;
    row(packet, 10, {1}) << " - EVSE type confirmation - " << packet[10] << " - ("
                         << evseTypeConfirmToString(packet[10]) << ")" << stl::endl;
    crcRow(packet);
}

void printControlRequest(const std::vector<stl::UInt8T>& packet, const stl::Version&)
{
    if (!lengthIs(packet, 16, " 16 expected!") || !logging::log.gateOpen()) {
        return;
    }
    // Bit 7 of byte 11 is the default charging type and the low seven bits are the default maximum
    // current. Example: 0x90 gives type 1 ("Charge 1-phase") and current 16.
    const stl::UInt8T defaultOnePhase = packet[11] >> 7;
    const stl::UInt8T defaultCurrent = packet[11] & 0x7F;
    TRACE_TITLE("Control Packet Request");
    headRows(packet);
    row(packet, 8, {1}) << " - Charging Authorized - " << packet[8] << " (" << chargingAuthorizedToString(packet[8])
                        << ")" << stl::endl;
    row(packet, 9, {1}) << " - Allowed Charging Current - " << packet[9] << stl::endl;
    row(packet, 10, {1}) << " - External Relay - " << packet[10] << " - (" << externalRelayToString(packet[10]) << ")"
                         << stl::endl;
    row(packet, 11, {1}) << " - Default Type of Charging - " << defaultOnePhase << " - ("
                         << defaultTypeOfChargingToString(defaultOnePhase) << ") - Default Max Current - "
                         << defaultCurrent << stl::endl;
    crcRow(packet);
}

void printControlResponse(const std::vector<stl::UInt8T>& packet, const stl::Version&)
{
    // The legacy reply (55 DD) is the short one; a frame too short to tell
    // counts as the long one and fails the length check.
    const bool legacy = packet.size() >= 2 && packet[1] == 0xDD;
    // The legacy frame must be 36 bytes and the other kind 64; either mismatch is logged and ends
    // the trace.
    if (!(legacy ? lengthIs(packet, 36, " 36 expected!") : lengthIs(packet, 64, " 64 expected!"))
        || !logging::log.gateOpen()) {
        return;
    }
    if (legacy) {
        TRACE_TITLE("Control Packet Request (2.x)");
    } else {
        TRACE_TITLE("Control Packet Request (3.x)");
    }
    headRows(packet);
    row(packet, 8, {1}) << " - State of EV - " << packet[8] << " (" << stateOfEVToString(packet[8]) << ")"
                        << stl::endl;
    row(packet, 9, {1}) << " - State of Charging - " << packet[9] << " (" << stateOfChargingToString(packet[9])
                        << ")" << stl::endl;
    row(packet, 10, {1}) << " - Warnings - " << packet[10] << " (" << warningToString(packet[10]) << ")"
                         << stl::endl;
    row(packet, 11, {1}) << " - Errors - " << packet[11] << " (" << errorToString(packet[11]) << ")" << stl::endl;
    static const char* const voltages[3] = {" - Voltage f1 - ", " - Voltage f2 - ", " - Voltage f3 - "};
    static const char* const currents[3] = {" - Current f1 - ", " - Current f2 - ", " - Current f3 - "};
    // Three two-byte voltages at offsets 12, 14 and 16, scaled by 0.25. Example: raw 920 prints as
    // 230.
    for (stl::SizeT phase = 0; phase < 3; ++phase) {
        const stl::SizeT offset = 12 + 2 * phase;
        row(packet, offset, {1, 1}) << voltages[phase] << static_cast<float>(littleEndian(packet, offset, 2)) * 0.25f
                                    << stl::endl;
    }
    // Three two-byte currents at offsets 18, 20 and 22, scaled by 0.1. Example: raw 160 prints as
    // 16.
    for (stl::SizeT phase = 0; phase < 3; ++phase) {
        const stl::SizeT offset = 18 + 2 * phase;
        row(packet, offset, {1, 1}) << currents[phase] << static_cast<float>(littleEndian(packet, offset, 2)) * 0.1f
                                    << stl::endl;
    }
    // Two four-byte energy counters at 24..27 and 28..31; in the 64-byte frame, crcRow then jumps
    // from byte 32 straight to the CRC at 60.
    row(packet, 24, {1, 1, 1, 1}) << " - Wh Last Session - " << littleEndian(packet, 24, 4) << stl::endl;
    row(packet, 28, {1, 1, 1, 1}) << " - Wh Overall - " << littleEndian(packet, 28, 4) << stl::endl;
    crcRow(packet);
}

} // namespace vesk
