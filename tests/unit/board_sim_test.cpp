/*
 * Drives a simulated charging-board bus over a pseudo-terminal and checks the exact bytes that
 * come back. Each test writes raw request frames to the pty's slave side through Bus and reads the
 * replies from the same descriptor. The BoardSimulator serves those frames from per-board tables,
 * scripts, vehicles and injected faults, and it records every request and reply it handles. Tests
 * compare the bytes on the wire with slices of the expected frames, then query those records by
 * board, kind and outcome to confirm what the simulator believed it saw.
 */
#include "rigs/board_sim.h"
#include "rigs/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <functional>

namespace {

using namespace std::chrono_literals;
namespace board = rigs::board;
using Bytes = std::vector<std::uint8_t>;
using board::Misbehaviour;
using board::RequestFilter;
using board::RequestKind;
using board::RequestOutcome;

// What the product will be: raw bytes written to and read from the slave side.
class Bus {
public:
    // The simulator is built on the pty before the slave side is opened, so it is already in place
    // when the first byte can arrive; a failed open throws rather than leaving a test writing to
    // descriptor -1.
    explicit Bus(board::BoardSimulator::Options options = {})
        : sim(pty, options)
    {
        // O_NOCTTY keeps the test process from taking the terminal as its controlling tty, and
        // O_CLOEXEC keeps the descriptor out of any child process.
        m_slave = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0) {
            throw std::runtime_error("cannot open the slave side");
        }
    }
    // Only the slave descriptor is closed here; sim and then pty are torn down afterwards, in
    // reverse order of declaration.
    ~Bus() { ::close(m_slave); }

    void send(const Bytes& bytes) const { rigs::writeAll(m_slave, bytes); }
    // The 3000 ms bound keeps a missing reply from hanging the test; a short reply comes back
    // shorter than count, which is why callers check reply.size() before indexing.
    Bytes receive(std::size_t count) const { return rigs::readFor(m_slave, count, 3000ms); }
    Bytes receiveFor(std::size_t count, std::chrono::milliseconds timeout) const
    {
        return rigs::readFor(m_slave, count, timeout);
    }
    // Everything on its way, until the line has been quiet a while.
    Bytes quiet() const { return rigs::readUntilQuiet(m_slave, 200ms, 5000ms); }
    // The reply size must be given because frames are read by count, not parsed: 36 bytes for
    // vendor-string, configuration and legacy control replies, 64 for current-generation control
    // replies.
    Bytes exchange(const Bytes& request, std::size_t replySize) const
    {
        send(request);
        return receive(replySize);
    }

    // pty is declared before sim so that it is constructed first; sim takes it in its constructor
    // and reordering these members would hand it an unbuilt pair.
    rigs::PtyPair pty;
    rigs::BoardSimulator sim;

private:
    // -1 until the constructor's open succeeds.
    int m_slave = -1;
};

// Builds a table with only the board id and firmware set; the default firmware "7.23.3" makes a
// board Current-generation unless a test passes another.
board::BoardTable tableFor(std::uint32_t id, const std::string& firmware = "7.23.3")
{
    board::BoardTable table;
    table.boardId = id;
    table.firmware = firmware;
    return table;
}

// Recomputes the checksum over everything but the last four bytes and returns it low byte first,
// which is how replies carry it in their final four bytes; the frame must hold at least four
// bytes.
Bytes crcBytes(const Bytes& frame)
{
    const auto value = board::crc(frame.data(), frame.size() - 4, true);
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// No bounds check: from must not exceed frame.size().
Bytes tail(const Bytes& frame, std::size_t from)
{
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end());
}

// No bounds check: from + count must not exceed frame.size().
Bytes slice(const Bytes& frame, std::size_t from, std::size_t count)
{
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from),
                 frame.begin() + static_cast<std::ptrdiff_t>(from + count));
}

TEST(BoardFrames, CrcMatchesKnownValues)
{
    // The firmware-version request to board 1, as a real board expects it.
    EXPECT_EQ(board::vendorStringRequest(1, board::vendor::Firmware),
              (Bytes{0x44, 0xCC, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x33, 0xDF, 0x9A}));
    const std::string check = "123456789";
    // With the final flag false, the nine ASCII digits must give this fixed check value.
    EXPECT_EQ(board::crc(reinterpret_cast<const std::uint8_t*>(check.data()), check.size(), false), 0x0376E6E7u);
    const Bytes thirteen(13, 0x5A);
    // With the flag true, a 13-byte buffer is refused with invalid_argument instead of producing a
    // checksum.
    EXPECT_THROW(board::crc(thirteen.data(), thirteen.size(), true), std::invalid_argument);
}

// A three-part version with major 5 or above (trailing text allowed) gives Current, while "5.0"
// with two parts and an empty string fall back to Legacy; an explicit generation overrides the
// firmware.
TEST(BoardFrames, GenerationFollowsFirmwareUnlessSet)
{
    const struct {
        const char* firmware;
        board::Generation expected;
    } cases[] = {
        {"4.9.9", board::Generation::Legacy},  {"5.0.0", board::Generation::Current},
        {"10.0.0", board::Generation::Current}, {"7.23.3 beta", board::Generation::Current},
        {"5.0", board::Generation::Legacy},    {"", board::Generation::Legacy},
    };
    // The streamed firmware names the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(tableFor(1, c.firmware).controlGeneration(), c.expected) << c.firmware;
    }
    // Firmware "4.0.0" alone would give Legacy, so only the explicit field can make this board
    // Current.
    auto forced = tableFor(1, "4.0.0");
    forced.generation = board::Generation::Current;
    EXPECT_EQ(forced.controlGeneration(), board::Generation::Current);
}

// Each vendor code present in the table is answered with acceptance 1 and its text; a code the
// table lacks gets acceptance 0 and an all-zero text field, and is still recorded as Answered.
TEST(BoardSimulator, AnswersVendorStringsFromTheTable)
{
    Bus bus;
    auto table = tableFor(0x01020304);
    table.firmware = "7.9.5";
    table.hardware = "3.2.1";
    // The length 7 is given explicitly, because a plain C string would stop at the first zero
    // byte.
    table.rcdType = std::string("7.2\0\0.1", 7); // zero bytes inside are the board's padding
    table.maxCurrent = "3x32";
    table.phases = "1-phase";
    table.gridType = "12345678901234567890123"; // full capacity
    table.otherStrings[board::vendor::ManufacturerId] = "maker";
    bus.sim.addBoard(table);

    const struct {
        std::uint16_t code;
        std::uint8_t acceptance;
        std::string text;
    } cases[] = {
        {board::vendor::Firmware, 1, "7.9.5"},
        {board::vendor::Hardware, 1, "3.2.1"},
        {board::vendor::RcdType, 1, std::string("7.2\0\0.1", 7)},
        {board::vendor::GridType, 1, "12345678901234567890123"},
        {board::vendor::MaxCurrentText, 1, "3x32"},
        {board::vendor::Phases, 1, "1-phase"},
        {board::vendor::ManufacturerId, 1, "maker"},
        {board::vendor::LedAlgorithm, 0, ""}, // not in the table: refused
        {board::vendor::GetId, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // SCOPED_TRACE reports the vendor code, so a mismatch names the failing row.
        const Bytes reply = bus.exchange(board::vendorStringRequest(0x01020304, c.code), 36);
        ASSERT_EQ(reply.size(), 36u);
        // Header layout: two packet-id bytes, the frame length 36 low byte first, then the board
        // id 0x01020304 low byte first.
        EXPECT_EQ(slice(reply, 0, 8), (Bytes{0x44, 0xCC, 36, 0, 0x04, 0x03, 0x02, 0x01}));
        EXPECT_EQ(reply[8], c.acceptance);
        // Bytes 9..31 hold at most 23 text bytes and are zero-padded, so "3x32" is expected as 4
        // characters followed by 19 zeros, and the 23-character grid type fills the field exactly.
        Bytes text(23, 0);
        std::copy(c.text.begin(), c.text.end(), text.begin());
        EXPECT_EQ(slice(reply, 9, 23), text);
        // The final four bytes must be the checksum of bytes 0..31.
        EXPECT_EQ(tail(reply, 32), crcBytes(reply));
    }
    // Requests come back filtered by board and kind in the order they were received, so index i
    // lines up with cases[i].
    const auto seen = bus.sim.requests({0x01020304u, RequestKind::VendorString});
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].vendorCode, cases[i].code);
        EXPECT_EQ(seen[i].outcome, RequestOutcome::Answered);
        EXPECT_TRUE(seen[i].crcOk());
    }
}

// A text of 24 bytes, one more than the reply's field, is refused both when a board is added and
// when a string is set later; setting a string on a board that was never added throws
// out_of_range.
TEST(BoardSimulator, RejectsTextsLongerThanAReplyHolds)
{
    Bus bus;
    auto table = tableFor(1);
    table.hardware = std::string(24, 'h');
    EXPECT_THROW(bus.sim.addBoard(table), std::invalid_argument);
    bus.sim.addBoard(tableFor(1));
    EXPECT_THROW(bus.sim.setVendorString(1, board::vendor::Mode, std::string(24, 'm')), std::invalid_argument);
    EXPECT_THROW(bus.sim.setVendorString(2, board::vendor::Mode, "x"), std::out_of_range);

    // A known code such as MaxCurrentText updates its named table field, while an unnamed code
    // like 42 is still stored and can be read back through vendorString.
    bus.sim.setVendorString(1, board::vendor::MaxCurrentText, "48");
    bus.sim.setVendorString(1, 42, "extra");
    EXPECT_EQ(bus.sim.table(1).maxCurrent, "48");
    EXPECT_EQ(bus.sim.table(1).vendorString(42), std::optional<std::string>("extra"));
}

// The two request bytes are split into nibbles: for example 0x38, 0x31 reads as grid 3, metering 8
// (high and low nibble of byte8), then outlet 3 and EV communication 1 (from byte9). The reply
// echoes grid, metering and outlet only when the board knows the codes; zeros and unknown codes
// are confirmed as 0, 0, 0.
TEST(BoardSimulator, ConfirmsTheConfigurationCodesItKnows)
{
    Bus bus;
    bus.sim.addBoard(tableFor(7));
    const struct {
        std::uint8_t byte8, byte9;
        std::uint8_t grid, metering, outlet, evCommunication; // as the board reads them
        Bytes confirmation;                                   // reply bytes 8..10
    } cases[] = {
        {0x38, 0x31, 3, 8, 3, 1, {3, 8, 3}},
        {0x11, 0x22, 1, 1, 2, 2, {1, 1, 2}},
        {0x2F, 0x10, 2, 15, 1, 0, {2, 15, 1}},
        {0x00, 0x00, 0, 0, 0, 0, {0, 0, 0}}, // "no change" is no setting to confirm
        {0x5B, 0x40, 5, 11, 4, 0, {0, 0, 0}}, // codes the board does not know
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte8));
        // Configuration replies are 36 bytes long, the same as vendor-string replies.
        const Bytes reply = bus.exchange(board::configurationRequest(7, c.byte8, c.byte9), 36);
        ASSERT_EQ(reply.size(), 36u);
        // The reply names board 7 in bytes 4..7, low byte first.
        EXPECT_EQ(slice(reply, 0, 8), (Bytes{0x33, 0xBA, 36, 0, 7, 0, 0, 0}));
        EXPECT_EQ(slice(reply, 8, 3), c.confirmation);
        // Everything after the three confirmation bytes, up to the checksum, must stay zero.
        EXPECT_EQ(slice(reply, 11, 21), Bytes(21, 0));
        EXPECT_EQ(tail(reply, 32), crcBytes(reply));
    }
    // Even unconfirmed requests are recorded with the nibbles decoded, which is what the grid,
    // metering, outlet and EV-communication columns are checked against.
    const auto seen = bus.sim.requests({7u, RequestKind::Configuration});
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].config.gridCode, cases[i].grid);
        EXPECT_EQ(seen[i].config.meteringCode, cases[i].metering);
        EXPECT_EQ(seen[i].config.outletCode, cases[i].outlet);
        EXPECT_EQ(seen[i].config.evCommunicationCode, cases[i].evCommunication);
    }
}

// Fills every field a control reply carries, so the layout test can find each value at its offset.
board::ControlStep chargingStep()
{
    board::ControlStep step;
    step.vehicle = board::vehicleState::WantsToCharge;
    step.charging = board::chargingState::ThreePhase;
    step.warnings = board::warning::RelayBCouldNotClose | board::warning::ChargingPausedByDLM;
    step.errors = board::error::Overcurrent;
    step.voltageV = {230.0, 231.25, 0.0};
    step.currentA = {16.0, 15.9, 0.1};
    step.sessionEnergyWh = 1234;
    step.overallEnergyWh = 70000;
    step.socket = board::socketState::Locked;
    step.evseTemperature = 41;
    step.ambientTemperature = 22;
    step.frequencyHz = {50.0, 49.9, 50.1};
    // Each raw pair overwrites one reply byte after the fields are laid out; offsets 60 and 2 fall
    // in the checksum and the header, and the expectations show those two leave the reply
    // unchanged.
    step.rawBytes = {{35, 0x77}, {51, 0xA1}, {60, 0xEE}, {2, 0xEE}}; // 60 and 2 are outside the payload
    return step;
}

// A Legacy board answers with 36 bytes and a Current board with 64. Both share the same 24 bytes
// after the header, and only a Current reply carries socket, temperatures, frequencies and raw
// bytes beyond offset 32.
TEST(BoardSimulator, ControlReplyLayoutFollowsTheFirmwareGeneration)
{
    const Bytes common = {
        2, 2, 0x05, 0x20,                   // vehicle, charging, warnings, errors
        0x98, 0x03, 0x9D, 0x03, 0x00, 0x00, // 920, 925, 0 quarter volts
        0xA0, 0x00, 0x9F, 0x00, 0x01, 0x00, // 160, 159, 1 tenths of an ampere
        0xD2, 0x04, 0x00, 0x00,             // 1234 Wh
        0x70, 0x11, 0x01, 0x00,             // 70000 Wh
    };
    const struct {
        const char* firmware;
        std::uint8_t requestIdLow;
        Bytes replyHead;
    } cases[] = {
        {"4.9.9", 0xDD, {0x55, 0xDD, 36, 0, 9, 0, 0, 0}},
        {"5.0.0", 0xDD, {0x54, 0xDC, 64, 0, 9, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        Bus bus;
        auto table = tableFor(9, c.firmware);
        table.script = {chargingStep()};
        bus.sim.addBoard(table);
        const auto generation = table.controlGeneration();
        // The expected reply length is read from the length byte of the expected header, 36 or 64.
        const Bytes reply = bus.exchange(board::controlRequest(9, generation, 3, 16, 0, 0x90), c.replyHead[2]);
        ASSERT_EQ(reply.size(), c.replyHead[2]);
        EXPECT_EQ(slice(reply, 0, 8), c.replyHead);
        EXPECT_EQ(slice(reply, 8, 24), common);
        // The checksum always sits in the last four bytes, whatever the frame length.
        EXPECT_EQ(tail(reply, reply.size() - 4), crcBytes(reply));
        if (generation == board::Generation::Current) {
            // Byte 32 is the socket state and bytes 33 and 34 are the EVSE and ambient
            // temperatures, 41 and 22.
            EXPECT_EQ(slice(reply, 32, 3), (Bytes{3, 41, 22}));
            EXPECT_EQ(reply[35], 0x77);
            // Frequencies are stored in tenths of a hertz, two bytes each, low byte first: 50.0 Hz
            // becomes 500.
            EXPECT_EQ(slice(reply, 40, 6), (Bytes{0xF4, 0x01, 0xF3, 0x01, 0xF5, 0x01})); // 500, 499, 501
            EXPECT_EQ(reply[51], 0xA1);
            // Bytes 52..59 stay zero.
            EXPECT_EQ(slice(reply, 52, 8), Bytes(8, 0));
        }

        const auto seen = bus.sim.requests({9u, RequestKind::Control});
        ASSERT_EQ(seen.size(), 1u);
        // With a request id low byte of 0xDD, the recorded packet id is 0x55DD for Legacy and
        // 0x54DD for Current, while the Current reply header carries 0x54DC.
        EXPECT_EQ(seen[0].packetId, generation == board::Generation::Legacy ? 0x55DD : 0x54DD);
        EXPECT_EQ(seen[0].control.mode, 3);
        EXPECT_EQ(seen[0].control.phases(), 3);
        EXPECT_EQ(seen[0].control.current, 16);
        EXPECT_TRUE(seen[0].control.defaultOnePhase);
        EXPECT_EQ(seen[0].control.defaultCurrent, 16);
    }
}

// Each control request moves the script one step, other requests do not move it, and once the last
// step is reached it is repeated.
TEST(BoardSimulator, ScriptAdvancesPerControlRequestAndRepeatsItsLastStep)
{
    Bus bus;
    auto table = tableFor(1);
    table.script.resize(3);
    table.script[0].vehicle = board::vehicleState::NotConnected;
    table.script[1].vehicle = board::vehicleState::Connected;
    table.script[2].vehicle = board::vehicleState::WantsToCharge;
    bus.sim.addBoard(table);

    // Returns byte 8 of a 64-byte reply, which is the vehicle state; .at() turns a short read into
    // an exception instead of an out-of-range access.
    const auto control = [&] {
        return bus.exchange(board::controlRequest(1, board::Generation::Current, 1, 6, 0, 0), 64).at(8);
    };
    EXPECT_EQ(control(), 0);
    // A vendor-string request between control requests must not use up a script step.
    EXPECT_EQ(bus.exchange(board::vendorStringRequest(1, board::vendor::Firmware), 36).size(), 36u);
    EXPECT_EQ(control(), 1);
    EXPECT_EQ(control(), 2);
    // The third step is answered again because there is no fourth.
    EXPECT_EQ(control(), 2);

    // controlState returns the step the next reply will use; setControlState replaces it, so the
    // following reply shows the injected error state and error bits at bytes 8 and 11.
    auto fault = bus.sim.controlState(1);
    EXPECT_EQ(fault.vehicle, board::vehicleState::WantsToCharge);
    fault.vehicle = board::vehicleState::Error;
    fault.errors = board::error::ErrorOnRCD;
    bus.sim.setControlState(1, fault);
    const Bytes reply = bus.exchange(board::controlRequest(1, board::Generation::Current, 1, 6, 0, 0), 64);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[8], board::vehicleState::Error);
    EXPECT_EQ(reply[11], board::error::ErrorOnRCD);

    // An empty script is refused, since a board would then have no step to answer from.
    EXPECT_THROW(bus.sim.setScript(1, {}), std::invalid_argument);
}

// Each malformed frame is recorded with its own outcome and raw bytes but gets no reply, and the
// simulator still finds the well-formed request sent after it. A fresh Bus for each case keeps
// records and wire bytes apart.
TEST(BoardSimulator, IgnoresMalformedRequestsAndFindsTheNextOne)
{
    auto badCrc = board::vendorStringRequest(1, board::vendor::Hardware);
    // Flipping one bit in the last checksum byte leaves the frame's length correct but its
    // checksum wrong.
    badCrc[15] ^= 0x01;
    auto badLength = board::vendorStringRequest(1, board::vendor::Hardware);
    // The length byte is changed to 17 and the frame is resealed, so the checksum is valid and
    // only the length disagrees with the 16 bytes sent.
    badLength[2] = 17;
    board::seal(badLength);
    // A Legacy control request sent to a board whose default firmware makes it Current.
    const auto otherGeneration = board::controlRequest(1, board::Generation::Legacy, 1, 6, 0, 0);
    const struct {
        const char* name;
        Bytes bytes;
        RequestOutcome outcome;
    } cases[] = {
        {"bad crc", badCrc, RequestOutcome::BadCrc},
        {"bad length", badLength, RequestOutcome::BadLength},
        {"no such board", board::vendorStringRequest(3, board::vendor::Hardware), RequestOutcome::NoSuchBoard},
        {"other generation", otherGeneration, RequestOutcome::WrongGeneration},
        {"noise", {0x01, 0x44, 0x02, 0xDD}, RequestOutcome::Unframed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        auto table = tableFor(1);
        table.hardware = "hw";
        bus.sim.addBoard(table);
        bus.send(c.bytes);
        // The first bytes on the wire are the answer to the good request:
        // nothing was written for the bad one.
        const Bytes reply = bus.exchange(board::vendorStringRequest(1, board::vendor::Hardware), 36);
        ASSERT_EQ(reply.size(), 36u);
        EXPECT_EQ(slice(reply, 0, 2), (Bytes{0x44, 0xCC}));
        EXPECT_EQ(slice(reply, 8, 3), (Bytes{1, 'h', 'w'}));

        const auto seen = bus.sim.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].outcome, c.outcome);
        // raw keeps exactly the bytes the simulator set aside, so the whole bad frame must have
        // been consumed as one record.
        EXPECT_EQ(seen[0].raw, c.bytes);
        EXPECT_EQ(seen[1].outcome, RequestOutcome::Answered);
        // sequence orders records by arrival, so the bad frame comes before the good one.
        EXPECT_LT(seen[0].sequence, seen[1].sequence);
        // Waiting for the reply record avoids a race, because the bytes can reach the slave before
        // the simulator logs that it sent them.
        ASSERT_TRUE(bus.sim.waitForReplies(1, 3000ms));
        EXPECT_EQ(bus.sim.replies().size(), 1u);
    }
}

// A request cut off after six bytes is dropped as a Fragment once the line stays quiet, and the
// full request sent next is answered normally.
TEST(BoardSimulator, DropsARequestThatStopsHalfway)
{
    // The first option, set to 20 ms here, is what lets the six lone bytes end up recorded as a
    // Fragment within the wait below.
    Bus bus({20ms});
    bus.sim.addBoard(tableFor(1));
    const auto full = board::vendorStringRequest(1, board::vendor::Firmware);
    // Six bytes hold the packet id, length and only part of the board id.
    bus.send(slice(full, 0, 6));
    ASSERT_TRUE(bus.sim.waitForRequests(1, {std::nullopt, std::nullopt, std::nullopt, RequestOutcome::Fragment},
                                        3000ms));
    EXPECT_EQ(bus.sim.requests().at(0).raw, slice(full, 0, 6));

    // The full request is answered with acceptance 1, and it is counted once as a firmware
    // request: the fragment is not counted as one.
    const Bytes reply = bus.exchange(full, 36);
    ASSERT_EQ(reply.size(), 36u);
    EXPECT_EQ(reply[8], 1);
    EXPECT_EQ(bus.sim.countRequests({1u, RequestKind::VendorString, board::vendor::Firmware}), 1u);
}

// Two boards of different generations share one line and each answers only frames with its own id,
// while an id with no board gets no reply. The per-board reply records match the replies read from
// the wire.
TEST(BoardSimulator, TwoBoardsOnOneBusAnswerOnlyTheirOwnId)
{
    Bus bus;
    auto first = tableFor(1, "4.9.9");
    first.hardware = "first";
    // Indexes the first script step of the fresh table directly to give each board a distinct
    // lifetime energy, which is read back from control-reply bytes 28..31.
    first.script[0].overallEnergyWh = 111;
    auto second = tableFor(2, "7.23.3");
    second.hardware = "second";
    second.script[0].overallEnergyWh = 222;
    bus.sim.addBoard(first);
    bus.sim.addBoard(second);

    for (int round = 0; round < 2; ++round) {
        const Bytes a = bus.exchange(board::vendorStringRequest(1, board::vendor::Hardware), 36);
        const Bytes b = bus.exchange(board::vendorStringRequest(2, board::vendor::Hardware), 36);
        // Nothing is read after this send: board 3 does not exist, so no reply can be waiting and
        // the next exchange reads board 1's answer.
        bus.send(board::vendorStringRequest(3, board::vendor::Hardware));
        const Bytes c = bus.exchange(board::controlRequest(1, board::Generation::Legacy, 1, 6, 0, 0), 36);
        const Bytes d = bus.exchange(board::controlRequest(2, board::Generation::Current, 1, 6, 0, 0), 64);
        ASSERT_EQ(a.size(), 36u);
        ASSERT_EQ(b.size(), 36u);
        ASSERT_EQ(c.size(), 36u);
        ASSERT_EQ(d.size(), 64u);
        // getLe reads a little-endian value; bytes 4..7 hold the id of the board that answered.
        EXPECT_EQ(board::getLe(a, 4, 4), 1u);
        EXPECT_EQ(std::string(a.begin() + 9, a.begin() + 14), "first");
        EXPECT_EQ(board::getLe(b, 4, 4), 2u);
        EXPECT_EQ(std::string(b.begin() + 9, b.begin() + 15), "second");
        EXPECT_EQ(board::getLe(c, 4, 4), 1u);
        EXPECT_EQ(board::getLe(c, 28, 4), 111u);
        EXPECT_EQ(board::getLe(d, 4, 4), 2u);
        EXPECT_EQ(board::getLe(d, 28, 4), 222u);
    }
    // Over two rounds, boards 1 and 2 each get a vendor-string and a control request per round, so
    // four each; the two requests to id 3 come out as NoSuchBoard.
    EXPECT_EQ(bus.sim.countRequests({1u}), 4u);
    EXPECT_EQ(bus.sim.countRequests({2u}), 4u);
    EXPECT_EQ(bus.sim.countRequests({3u, std::nullopt, std::nullopt, RequestOutcome::NoSuchBoard}), 2u);
    // Eight replies in all: four per existing board and none for id 3.
    ASSERT_TRUE(bus.sim.waitForReplies(8, 3000ms));
    EXPECT_EQ(bus.sim.replies(1).size(), 4u);
    EXPECT_EQ(bus.sim.replies(2).size(), 4u);

    // Once a board is removed, its id is treated like any unknown one.
    bus.sim.removeBoard(2);
    bus.send(board::vendorStringRequest(2, board::vendor::Hardware));
    EXPECT_TRUE(bus.sim.waitForRequests(1, {2u, std::nullopt, std::nullopt, RequestOutcome::NoSuchBoard}, 3000ms));
}

// Each fault is shown on one reply; the reply after it is whole again, so the
// bytes read up to it are exactly what the fault put on the wire.
TEST(BoardSimulator, EachMisbehaviourIsSeenOnTheWire)
{
    // Builds the expected faulty reply by overwriting bytes at an offset and resealing, because
    // these faults keep a valid checksum over the altered bytes.
    const auto edited = [](std::size_t offset, Bytes bytes) {
        return [offset, bytes](Bytes reply) {
            std::copy(bytes.begin(), bytes.end(), reply.begin() + static_cast<std::ptrdiff_t>(offset));
            // seal rewrites the trailing checksum for the edited content.
            board::seal(reply);
            return reply;
        };
    };
    const struct {
        const char* name;
        std::vector<Misbehaviour> faults;
        std::function<Bytes(Bytes)> expected;
    } cases[] = {
        {"silence", {Misbehaviour::silence()}, [](Bytes) { return Bytes{}; }},
        {"head only", {Misbehaviour::headOnly()}, [](Bytes r) { return slice(r, 0, 4); }},
        {"packet id", {Misbehaviour::packetId(0x44CD)}, edited(0, {0x44, 0xCD})},
        {"length 4", {Misbehaviour::lengthField(4)}, edited(2, {0x04, 0x00})},
        {"length 5000", {Misbehaviour::lengthField(5000)}, edited(2, {0x88, 0x13})},
        {"other board", {Misbehaviour::boardId(2)}, edited(4, {0x02, 0x00, 0x00, 0x00})},
        {"refused", {Misbehaviour::byteAt(8, 0)}, edited(8, {0x00})},
        {"invalid acceptance", {Misbehaviour::byteAt(8, 2)}, edited(8, {0x02})},
        {"bad crc",
         {Misbehaviour::badCrc()},
         [](Bytes r) {
             // badCrc inverts all four checksum bytes of the 36-byte reply.
             for (std::size_t i = 32; i < 36; ++i) {
                 r[i] ^= 0xFF;
             }
             return r;
         }},
        {"extra bytes", {Misbehaviour::extraBytes({0xAA, 0xBB, 0xCC})},
         [](Bytes r) {
             r.insert(r.end(), {0xAA, 0xBB, 0xCC});
             return r;
         }},
        {"wrong id then extra bytes", {Misbehaviour::extraBytes({0x01}), Misbehaviour::packetId(0x1234)},
         [&](Bytes r) {
             // Both faults act on one reply: the packet id is changed and the checksum resealed
             // first, then the extra byte is appended after the checksum.
             r = edited(0, {0x12, 0x34})(r);
             r.push_back(0x01);
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        bus.sim.addBoard(tableFor(1));
        const auto request = board::vendorStringRequest(1, board::vendor::Firmware);
        const Bytes normal = bus.exchange(request, 36);
        ASSERT_EQ(normal.size(), 36u);

        // A count of 1 limits each fault to the next reply; the second request sent after it gets
        // a clean answer.
        for (const auto& fault : c.faults) {
            bus.sim.misbehave(1, fault, 1);
        }
        bus.send(request);
        bus.send(request);
        // Expected wire content is the fault's version of the normal reply followed by one normal
        // reply. For "length 5000" that is still 36 bytes, because only the field changes.
        Bytes expected = c.expected(normal);
        expected.insert(expected.end(), normal.begin(), normal.end());
        // Reading exactly that many bytes also shows nothing extra arrived before the clean reply.
        EXPECT_EQ(bus.receive(expected.size()), expected);

        const auto seen = bus.sim.requests();
        ASSERT_EQ(seen.size(), 3u);
        // Only a silenced request is recorded as Silenced; every other fault still counts as
        // Answered, even a head-only or corrupted reply.
        EXPECT_EQ(seen[1].outcome, c.faults[0].kind == Misbehaviour::Kind::Silence ? RequestOutcome::Silenced
                                                                                    : RequestOutcome::Answered);
        EXPECT_EQ(seen[2].outcome, RequestOutcome::Answered);
    }
}

// Without a count a fault stays until it is cleared, and a filter limits it to one vendor code or
// request kind. Requests outside the filter neither get the fault nor use up its count.
TEST(BoardSimulator, MisbehaviourCountsAndFiltersChooseTheReplies)
{
    Bus bus;
    bus.sim.addBoard(tableFor(1));
    const auto firmware = board::vendorStringRequest(1, board::vendor::Firmware);
    const auto maxCurrent = board::vendorStringRequest(1, board::vendor::MaxCurrentText);
    const Bytes normalFirmware = bus.exchange(firmware, 36);
    const Bytes normalMax = bus.exchange(maxCurrent, 36);
    ASSERT_EQ(normalMax.size(), 36u);

    // Until cleared, and only for the one code.
    bus.sim.misbehave(1, Misbehaviour::headOnly().onlyForVendorCode(board::vendor::MaxCurrentText));
    // Expected on the wire: the first four bytes of the MaxCurrentText reply, a full firmware
    // reply, then four bytes again, because the filter spares the firmware request.
    bus.send(maxCurrent);
    bus.send(firmware);
    bus.send(maxCurrent);
    Bytes expected = slice(normalMax, 0, 4);
    expected.insert(expected.end(), normalFirmware.begin(), normalFirmware.end());
    expected.insert(expected.end(), normalMax.begin(), normalMax.begin() + 4);
    EXPECT_EQ(bus.receive(expected.size()), expected);
    bus.sim.clearMisbehaviour(1);
    EXPECT_EQ(bus.exchange(maxCurrent, 36), normalMax);

    // A counted fault of one kind lets other kinds through without counting them.
    ASSERT_TRUE(bus.sim.waitForReplies(6, 3000ms)); // none still in flight to outlive the clearing
    // clearRecords empties the request and reply logs, so the counts below start from zero.
    bus.sim.clearRecords();
    // Silence for the next two control requests only; the firmware request between them is
    // answered and does not count toward the two.
    bus.sim.misbehave(1, Misbehaviour::silence().onlyFor(RequestKind::Control), 2);
    const auto control = board::controlRequest(1, board::Generation::Current, 1, 6, 0, 0);
    // Nothing is read after this send, since a silenced request puts no bytes on the wire.
    bus.send(control);
    EXPECT_EQ(bus.exchange(firmware, 36), normalFirmware);
    bus.send(control);
    const Bytes reply = bus.exchange(control, 64);
    ASSERT_EQ(reply.size(), 64u);
    // A Current-generation control request with a zero request id is answered with packet id
    // 0x54DC.
    EXPECT_EQ(slice(reply, 0, 2), (Bytes{0x54, 0xDC}));
    const auto controls = bus.sim.requests({1u, RequestKind::Control});
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0].outcome, RequestOutcome::Silenced);
    EXPECT_EQ(controls[1].outcome, RequestOutcome::Silenced);
    EXPECT_EQ(controls[2].outcome, RequestOutcome::Answered);
    ASSERT_TRUE(bus.sim.waitForReplies(2, 3000ms));
    // Two replies since the clearing: the firmware answer and the third control answer.
    EXPECT_EQ(bus.sim.replies().size(), 2u);
}

// Delaying board 1's reply holds back board 1's later replies too, in order, while board 2 answers
// right away.
TEST(BoardSimulator, LateReplyHoldsBackItsOwnBoardOnly)
{
    Bus bus;
    auto first = tableFor(1, "7.23.3");
    first.hardware = "3.1.0";
    bus.sim.addBoard(first);
    bus.sim.addBoard(tableFor(2));
    const auto delay = 150ms;
    // The count of 1 makes only the next reply late; the following one waits behind it but gets no
    // delay of its own.
    bus.sim.misbehave(1, Misbehaviour::late(delay), 1);

    bus.send(board::vendorStringRequest(1, board::vendor::Firmware));
    bus.send(board::vendorStringRequest(1, board::vendor::Hardware));
    bus.send(board::vendorStringRequest(2, board::vendor::Firmware));
    // 3 * 36 bytes read in one call, with the order checked afterwards by board id and text.
    const Bytes wire = bus.receive(3 * 36);
    ASSERT_EQ(wire.size(), 3u * 36u);
    // Board 2 answers at once; board 1 answers its two requests in order.
    EXPECT_EQ(board::getLe(slice(wire, 0, 36), 4, 4), 2u);
    EXPECT_EQ(board::getLe(slice(wire, 36, 36), 4, 4), 1u);
    EXPECT_EQ(slice(wire, 36 + 9, 6), (Bytes{'7', '.', '2', '3', '.', '3'}));
    EXPECT_EQ(board::getLe(slice(wire, 72, 36), 4, 4), 1u);
    EXPECT_EQ(slice(wire, 72 + 9, 5), (Bytes{'3', '.', '1', '.', '0'}));

    // The third argument limits the wait to board 1's replies.
    ASSERT_TRUE(bus.sim.waitForReplies(2, 3000ms, 1u));
    const auto requests = bus.sim.requests({1u});
    const auto replies = bus.sim.replies(1);
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(replies.size(), 2u);
    // requestSequence links a reply to the record of the request it answers.
    EXPECT_EQ(replies[0].requestSequence, requests[0].sequence);
    // The time from seeing the request to sending its reply is at least the configured delay.
    EXPECT_GE(replies[0].sentAt - requests[0].seenAt, delay);
    EXPECT_GE(replies[1].sentAt, replies[0].sentAt);
}

// A wait on a count that is never reached returns false after its timeout instead of blocking.
TEST(BoardSimulator, WaitingGivesUpAfterItsTimeout)
{
    Bus bus;
    bus.sim.addBoard(tableFor(1));
    // Without a filter these waits count all requests and replies; nothing has been sent yet, so
    // both expire.
    EXPECT_FALSE(bus.sim.waitForRequests(1, 20ms));
    EXPECT_FALSE(bus.sim.waitForReplies(1, 20ms));
    bus.send(board::vendorStringRequest(1, board::vendor::Firmware));
    EXPECT_TRUE(bus.sim.waitForReplies(1, 3000ms));
    EXPECT_TRUE(bus.sim.waitForRequests(1, {1u, RequestKind::VendorString}, 3000ms));
    // Only one matching request exists, so waiting for two expires.
    EXPECT_FALSE(bus.sim.waitForRequests(2, {1u, RequestKind::VendorString}, 20ms));
    // misbehave on a board that was never added throws out_of_range.
    EXPECT_THROW(bus.sim.misbehave(5, Misbehaviour::silence()), std::out_of_range);
}

// A vehicle draws only while the request lets the board charge, and the
// board's answer shows it: the states and currents, request by request.
TEST(BoardVehicle, DrawsOnlyWhatTheRequestAllows)
{
    using Presence = board::Vehicle::Presence;
    // One request and one vehicle per row, with the expected vehicle state, charging state and
    // per-phase amperes.
    struct Row {
        const char* what;
        Presence presence;
        double takes;
        std::uint8_t mode;
        std::uint8_t current;
        std::uint8_t vehicle;
        std::uint8_t charging;
        std::array<double, 3> amperes;
    };
    // Mode 3 charges on three phases and mode 2 on one, while mode 1 and unknown mode 7 do not
    // charge. Below 6 A nothing is drawn, and a car that takes 13 A draws 13 even when 16 are
    // allowed.
    const Row rows[] = {
        {"not enabled", Presence::Hungry, 32, 1, 16, board::vehicleState::WantsToCharge,
         board::chargingState::NotCharging, {0, 0, 0}},
        {"not enabled, as the station sends it", Presence::Hungry, 32, 1, 6, board::vehicleState::WantsToCharge,
         board::chargingState::NotCharging, {0, 0, 0}},
        {"three phases", Presence::Hungry, 32, 3, 16, board::vehicleState::WantsToCharge,
         board::chargingState::ThreePhase, {16, 16, 16}},
        {"one phase", Presence::Hungry, 32, 2, 10, board::vehicleState::WantsToCharge, board::chargingState::OnePhase,
         {10, 0, 0}},
        {"the least current", Presence::Hungry, 32, 3, 6, board::vehicleState::WantsToCharge,
         board::chargingState::ThreePhase, {6, 6, 6}},
        {"too little current", Presence::Hungry, 32, 3, 5, board::vehicleState::WantsToCharge,
         board::chargingState::NotCharging, {0, 0, 0}},
        {"no current", Presence::Hungry, 32, 3, 0, board::vehicleState::WantsToCharge,
         board::chargingState::NotCharging, {0, 0, 0}},
        {"the car takes less", Presence::Hungry, 13, 3, 16, board::vehicleState::WantsToCharge,
         board::chargingState::ThreePhase, {13, 13, 13}},
        {"full", Presence::Full, 32, 3, 16, board::vehicleState::Connected, board::chargingState::NotCharging,
         {0, 0, 0}},
        {"away", Presence::Away, 32, 3, 16, board::vehicleState::NotConnected, board::chargingState::NotCharging,
         {0, 0, 0}},
        {"unknown mode", Presence::Hungry, 32, 7, 16, board::vehicleState::WantsToCharge,
         board::chargingState::NotCharging, {0, 0, 0}},
    };
    // One time point for all rows: each car is new, so no interval passes before its first answer.
    const auto at = std::chrono::steady_clock::now();
    for (const auto& row : rows) {
        // A new Vehicle per row keeps energy and state from carrying over between rows.
        board::Vehicle car;
        car.presence = row.presence;
        car.maxAmperes = row.takes;
        board::ControlFields request;
        request.mode = row.mode;
        request.current = row.current;
        const auto step = car.answer(request, at);
        EXPECT_EQ(step.vehicle, row.vehicle) << row.what;
        EXPECT_EQ(step.charging, row.charging) << row.what;
        EXPECT_EQ(step.currentA, row.amperes) << row.what;
        // A new car reports 1000 Wh on its lifetime counter at its first answer, because no time
        // has passed to draw energy in.
        EXPECT_EQ(step.overallEnergyWh, 1000u) << row.what << ": nothing drawn before the first answer";
    }
}

// Energy is what was drawn between answers: it stops with the first request
// that no longer allows charging, the session counter starts again at a plug
// and the lifetime counter goes on.
TEST(BoardVehicle, CountsTheEnergyDrawnAcrossPlugs)
{
    // Energy is counted between answers at the rate the previous answer allowed. Worked example: 3
    // phases × 240 V × 15 A = 10.8 kW = 3 Wh per second, so four allowed seconds give 12 Wh.
    board::Vehicle car;
    car.voltageV = {240, 240, 240};
    // plug(15) connects the car with a 15 A limit, below the 16 A allowed, so the 15 A figure sets
    // the rate.
    car.plug(15);
    board::ControlFields allow;
    allow.mode = 3;
    allow.current = 16;
    board::ControlFields refuse;
    refuse.mode = 1;
    refuse.current = 6;
    auto now = std::chrono::steady_clock::now();
    // 3 x 240 V x 15 A = 10.8 kW: 3 Wh a second.
    car.answer(allow, now);
    // Three answers one second apart after the first; the fourth second is counted by the refusing
    // answer below.
    for (int second = 0; second < 3; ++second) {
        now += std::chrono::seconds(1);
        car.answer(allow, now);
    }
    now += std::chrono::seconds(1);
    auto step = car.answer(refuse, now); // the last second still at 10.8 kW
    EXPECT_EQ(step.sessionEnergyWh, 12u);
    EXPECT_EQ(step.overallEnergyWh, 1012u);
    EXPECT_EQ(step.charging, board::chargingState::NotCharging);
    now += std::chrono::seconds(60);
    // The 60 s after a refusal add nothing, because the refusing answer stopped charging.
    step = car.answer(allow, now);
    EXPECT_EQ(step.overallEnergyWh, 1012u) << "nothing is drawn while refused";

    // A station that stops asking for minutes is not taken to charge all along.
    now += std::chrono::minutes(10);
    // A 600 s gap adds only 6 Wh, two seconds' worth at 3 Wh/s, so 1012 + 6 = 1018.
    step = car.answer(allow, now);
    EXPECT_EQ(step.overallEnergyWh, 1018u);

    // finish makes the car report Connected from its next answer on.
    car.finish();
    now += std::chrono::seconds(1);
    // This answer still counts the second since the last allowed answer, which lifts the total to
    // 1021; from then on the car reports Connected and draws nothing more.
    step = car.answer(allow, now);
    EXPECT_EQ(step.vehicle, board::vehicleState::Connected);
    now += std::chrono::seconds(1);
    step = car.answer(allow, now);
    // Session energy is 12 + 6 + 3 = 21 Wh.
    EXPECT_EQ(step.overallEnergyWh, 1021u);
    EXPECT_EQ(step.sessionEnergyWh, 21u) << "the last session stays on the board";

    // Unplugging keeps both counters.
    car.unplug();
    now += std::chrono::seconds(1);
    step = car.answer(allow, now);
    EXPECT_EQ(step.vehicle, board::vehicleState::NotConnected);
    EXPECT_EQ(step.overallEnergyWh, 1021u);
    EXPECT_EQ(step.sessionEnergyWh, 21u);
    // A new plug restarts the session counter at 0 while the lifetime counter stays at 1021.
    car.plug(16);
    step = car.answer(allow, now + std::chrono::seconds(1));
    EXPECT_EQ(step.sessionEnergyWh, 0u);
    EXPECT_EQ(step.overallEnergyWh, 1021u) << "the lifetime counter goes on across plugs";
}

// changeVehicle gives a board a vehicle that answers control requests from the request itself.
// Setting a control state removes that vehicle, so the fixed state answers again.
TEST(BoardSimulator, AVehicleAnswersInPlaceOfTheScriptUntilAScriptIsSet)
{
    Bus bus;
    bus.sim.addBoard(tableFor(1));
    // The callback edits the board's vehicle in place; the test reads it back later through
    // vehicle(1).
    bus.sim.changeVehicle(1, [](board::Vehicle& car) { car.plug(20); });
    const auto ask = [&](std::uint8_t mode, std::uint8_t current) {
        return bus.exchange(board::controlRequest(1, board::Generation::Current, mode, current, 0, 0x10), 64);
    };
    Bytes reply = ask(1, 6);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[8], board::vehicleState::WantsToCharge);
    EXPECT_EQ(reply[9], board::chargingState::NotCharging);
    reply = ask(3, 32);
    EXPECT_EQ(reply[9], board::chargingState::ThreePhase);
    // Bytes 18..19 hold the first phase current in tenths of an ampere: 20 A, the car's limit
    // below the 32 A allowed, becomes 200.
    EXPECT_EQ(board::getLe(reply, 18, 2), 200u) << "20 A, what the car takes";
    EXPECT_EQ(bus.sim.vehicle(1)->last.charging, board::chargingState::ThreePhase);

    // The vehicle keeps its plug and counters; only finish is applied.
    bus.sim.changeVehicle(1, [](board::Vehicle& car) { car.finish(); });
    reply = ask(3, 32);
    EXPECT_EQ(reply[8], board::vehicleState::Connected);
    EXPECT_EQ(reply[9], board::chargingState::NotCharging);

    // A default ControlStep replaces the vehicle, and its vehicle state answers as NotConnected.
    bus.sim.setControlState(1, board::ControlStep{});
    EXPECT_FALSE(bus.sim.vehicle(1).has_value());
    reply = ask(3, 32);
    EXPECT_EQ(reply[8], board::vehicleState::NotConnected);
    EXPECT_THROW(bus.sim.changeVehicle(7, [](board::Vehicle&) {}), std::out_of_range);
}

// Junk on the line reaches the product until it is stopped, and never
// inside a reply: the reply still comes whole among it.
TEST(BoardSimulator, NoiseGoesOnTheLineBetweenRepliesUntilStopped)
{
    // Noise is written between frames and never inside a reply, so a whole 64-byte control reply
    // can be found among the noise. Once noise is stopped and the line drained, no more bytes come
    // and the counter holds.
    Bus bus;
    bus.sim.addBoard(tableFor(1));
    // The noise amount is set to 2000 and then to 0 further down, which stops it.
    bus.sim.setNoise(2000);
    // Twenty bytes arrive before any request, so noise alone is reaching the slave side.
    EXPECT_EQ(bus.receive(20).size(), 20u);
    bus.send(board::controlRequest(1, board::Generation::Current, 1, 6, 0, 0));
    const Bytes seen = bus.receive(600);
    bool whole = false;
    // Slides a 64-byte window over every offset and stops at the first one that has the Current
    // reply header and a checksum matching its first 60 bytes.
    for (std::size_t at = 0; at + 64 <= seen.size() && !whole; ++at) {
        const Bytes frame = slice(seen, at, 64);
        whole = frame[0] == 0x54 && frame[1] == 0xDC && board::getLe(frame, 60, 4) == board::crc(frame.data(), 60, true);
    }
    EXPECT_TRUE(whole) << "no whole reply among " << seen.size() << " bytes";

    // Stopping noise first and then draining with quiet leaves nothing left in flight for the
    // checks below.
    bus.sim.setNoise(0);
    bus.quiet();
    const auto written = bus.sim.noiseWritten();
    // Of the 620 bytes read, at most 64 were the reply, so at least 556 were noise.
    EXPECT_GE(written, 20u + 600u - 64u);
    // Nothing arrives within 300 ms, and noiseWritten stays the same.
    EXPECT_TRUE(bus.receiveFor(1, 300ms).empty());
    EXPECT_EQ(bus.sim.noiseWritten(), written);
}

} // namespace
