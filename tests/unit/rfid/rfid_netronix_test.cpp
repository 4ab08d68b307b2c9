/*
 * Tests the Netronix D4R RS485 driver at three levels. Frames built by the driver are compared
 * byte for byte with the simulator's own encoder, including the CRC. Reply decoding and frame
 * finding are driven directly from tables of byte rows. Whole exchanges run against a simulated
 * reader at address 5 on the bench line, with time-outs passed by stepping the bench clock. Heard
 * collects what the driver reports through its callbacks, behind a mutex, because in the
 * bus-worker test those callbacks run on another thread while the test thread reads the results.
 */
#include "drivers/board/rs485.h"
#include "drivers/rfid/netronix.h"
#include "rigs/d4r_sim.h"
#include "rigs/evse_bench.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

using stl::driver::rfid::NetronixD4R_RS485;
using stl::driver::rfid::RFIDConnectionStatusE;
using Bytes = std::vector<std::uint8_t>;
using rigs::d4r::Fault;
using rigs::d4r::RequestKind;

// What a driver told its owner.
struct Heard {
    // Guards all three vectors. Each callback and each reader accessor takes it, and the accessors
    // return copies so that comparisons run without holding the lock.
    mutable std::mutex mutex;
    std::vector<std::string> cards;
    int removals = 0;
    std::vector<RFIDConnectionStatusE> statuses;

    // These are static, with the Heard passed back through the opaque argument, because the driver
    // is given plain function pointers and listenTo registers this object as their argument.
    static void card(const stl::driver::rfid::RFIDUIDT& uid, void* arg)
    {
        auto* heard = static_cast<Heard*>(arg);
        std::lock_guard<std::mutex> lock(heard->mutex);
        // The string is built from the pointer and the size, so any byte of the identifier, a zero
        // included, is kept.
        heard->cards.emplace_back(uid.c_str(), uid.size());
    }
    static void removal(void* arg)
    {
        auto* heard = static_cast<Heard*>(arg);
        std::lock_guard<std::mutex> lock(heard->mutex);
        ++heard->removals;
    }
    static void status(RFIDConnectionStatusE status, void* arg)
    {
        auto* heard = static_cast<Heard*>(arg);
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->statuses.push_back(status);
    }
    // The argument and the callbacks are set together, and this Heard must outlive every call the
    // driver makes through them.
    void listenTo(NetronixD4R_RS485& driver)
    {
        driver.setArg(this);
        driver.setCardReadCb(&Heard::card);
        driver.setCardRemoveCb(&Heard::removal);
        driver.setStatusCb(&Heard::status);
    }
    std::vector<std::string> cardsHeard() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cards;
    }
    int removalsHeard() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return removals;
    }
    std::vector<RFIDConnectionStatusE> statusesHeard() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
};

// The driver's log lines with every "[netronix.cpp #<line>: <date>] " prefix
// written as "<p> ", wherever in the line it stands.
std::vector<std::string> withPrefixesMarked(const std::string& out)
{
    // Matches the bracketed prefix with the source line number and the time stamp, so expected
    // lines do not depend on either. The prefix is replaced wherever it stands, because some
    // exchanges print several prefixes on one line.
    static const std::regex prefix(R"(\[netronix\.cpp #[0-9]+: [0-9]+\.[0-9]+\. [0-9]+ [0-9]+:[0-9]+\] )");
    std::vector<std::string> lines;
    for (const auto& line : rigs::plainLogLines(out)) {
        lines.push_back(std::regex_replace(line, prefix, "<p> "));
    }
    return lines;
}

// Returns the text after the netronix.cpp prefix of the line that ends with the given ending, or
// an empty string when no such line exists.
std::string lineAfterPrefix(const std::string& out, const std::string& ending)
{
    return rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), ending), "netronix.cpp").value_or("");
}

TEST(RfidNetronixFrames, RequestsAndTheWorkedReplyByteForByte)
{
    stl::driver::board::RS485 bus;
    NetronixD4R_RS485 driver(bus, 1);
    // In each request the second byte equals the packet length: 5 for the card read, 0x0B = 11 for
    // the configuration, 7 for the transponder type and 6 for the buzzer.
    const Bytes readCard{0x01, 0x05, 0x12, 0xFA, 0xB6};
    const Bytes config{0x01, 0x0B, 0x58, 0x02, 0x14, 0x00, 0x20, 0x02, 0xFF, 0xBC, 0xFE};
    const Bytes transponder{0x01, 0x07, 0x02, 0x01, 0x02, 0x86, 0x6F};
    const Bytes buzzer{0x01, 0x06, 0xD8, 0x00, 0x58, 0x9A};
    EXPECT_EQ(driver.createReadCardPacket(), readCard);
    EXPECT_EQ(driver.createConfigPacket(), config);
    EXPECT_EQ(driver.createSetTransponderTypePacket(), transponder);
    Bytes built;
    // Building the buzzer packet also logs the volume, so the call is captured to check that line.
    const std::string out = rigs::captureStdout([&] { built = driver.createBuzzerVolumeConfigPacket(); });
    EXPECT_EQ(built, buzzer);
    EXPECT_EQ(lineAfterPrefix(out, "]"), "[Info] [rfid] Buzzer volume set to 100 [0]");

    // The simulated reader reads the wire the same way.
    EXPECT_EQ(rigs::d4r::readCardRequest(1), readCard);
    EXPECT_EQ(rigs::d4r::hardwareConfigRequest(1), config);
    EXPECT_EQ(rigs::d4r::transponderTypeRequest(1), transponder);
    EXPECT_EQ(rigs::d4r::buzzerRequest(1), buzzer);
    // The reply is 13 bytes long (0x0D). Its last two bytes are the CRC of the first 11, high byte
    // first, so 0x4C and 0x65 give 0x4C65, as the next two checks confirm.
    const Bytes reply{0x01, 0x0D, 0x13, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0x00, 0x00, 0xFF, 0x4C, 0x65};
    EXPECT_EQ(rigs::d4r::cardReply(1, rigs::d4r::cardBytes("ADBEEF")), reply);
    // The driver's CRC and the simulator's CRC must agree on the same bytes, so the two encoders
    // cannot drift apart unnoticed.
    EXPECT_EQ(NetronixD4R_RS485::calcCRC(reply.data(), 11), 0x4C65);
    EXPECT_EQ(rigs::d4r::crc16(reply.data(), 11), 0x4C65);

    // Another address changes the first byte and the CRC only.
    const Bytes other = NetronixD4R_RS485(bus, 0x2A).createReadCardPacket();
    EXPECT_EQ(other, rigs::d4r::readCardRequest(0x2A));
    EXPECT_EQ(other[0], 0x2A);
}

TEST(RfidNetronixDecoding, RepliesAsTable)
{
    struct Row {
        const char* what;
        Bytes reply;
        std::vector<std::string> cards;
        int removals;
        std::string line; // the Info line, "" for none
    };
    // Builds a reply from address 1, optionally damaged by one of the simulator's faults.
    const auto card = [](const char* hex, Fault fault = Fault::None) {
        return rigs::d4r::cardReply(1, rigs::d4r::cardBytes(hex), fault);
    };
    Bytes badCrc = card("ADBEEF", Fault::BadCrc);
    // The CRC is recomputed over the first 11 bytes and the received one is read from bytes 11 and
    // 12, high byte first. The expected log line carries both numbers, so the test does not
    // hard-code them.
    const std::uint16_t computed = rigs::d4r::crc16(badCrc.data(), 11);
    const std::uint16_t received = static_cast<std::uint16_t>((badCrc[11] << 8) | badCrc[12]);
    const Bytes whole = card("ADBEEF");
    Bytes noCardBadCrc = rigs::d4r::noCardReply(1);
    // Damages byte 6, the last of the seven-byte no-card reply. The removal is still reported, as
    // the row below checks.
    noCardBadCrc[6] ^= 0xFF;
    // The expected UIDs pin down how the card bytes become text. For example, 12345678AB gives
    // 345678AB and 0000000A0B gives A0B, while an all-zero card gives ten zeros. Replies that are
    // empty, 6 bytes long or one byte short of 13 produce neither a callback nor a log line.
    const std::vector<Row> rows = {
        {"the worked reply", card("ADBEEF"), {"ADBEEF"}, 0, "[Info] NETRONIX READ CARD UID: ADBEEF"},
        {"five significant bytes", card("12345678AB"), {"345678AB"}, 0, "[Info] NETRONIX READ CARD UID: 345678AB"},
        {"leading zeros after the first two", card("0000000A0B"), {"A0B"}, 0, "[Info] NETRONIX READ CARD UID: A0B"},
        {"all zero", card("0"), {"0000000000"}, 0, "[Info] NETRONIX READ CARD UID: 0000000000"},
        {"no card", rigs::d4r::noCardReply(1), {}, 1, ""},
        {"no card, CRC not looked at", noCardBadCrc, {}, 1, ""},
        {"bad CRC", badCrc, {}, 0,
         "[Info] [rfid] Invalid packet reponse CRC [" + std::to_string(computed) + " x " + std::to_string(received) + "]"},
        {"another reader's address", card("ADBEEF", Fault::WrongAddress), {}, 0,
         "[Info] [rfid] Unexpected packet response id [2 x 1]"},
        {"length byte disagrees", card("ADBEEF", Fault::WrongLength), {}, 0,
         "[Info] [rfid] Invalid packet reponse size [14 x 13]"},
        {"another command", card("ADBEEF", Fault::WrongCommand), {}, 0,
         "[Info] [rfid] Invalid packet reponse command [20 x 19]"},
        {"failed status", card("ADBEEF", Fault::FailedStatus), {}, 0,
         "[Info] [rfid] Command [19 x 19] not successful [0]"},
        {"empty", {}, {}, 0, ""},
        {"six bytes", rigs::d4r::acknowledgement(1, 0x12), {}, 0, ""},
        {"twelve bytes", Bytes(whole.begin(), whole.end() - 1), {}, 0, ""},
    };
    stl::driver::board::RS485 bus;
    for (const Row& row : rows) {
        // A fresh driver and Heard for each row keep the card and removal counts from carrying
        // over between rows.
        NetronixD4R_RS485 driver(bus, 1);
        Heard heard;
        heard.listenTo(driver);
        const std::string out = rigs::captureStdout([&] { driver.processReadCardPacketResponse(row.reply); });
        EXPECT_EQ(heard.cardsHeard(), row.cards) << row.what;
        EXPECT_EQ(heard.removalsHeard(), row.removals) << row.what;
        const auto lines = rigs::plainLogLines(out);
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty()) << row.what << ": " << out;
        } else {
            // A row that expects a message must produce exactly one line, so an extra warning
            // alongside it fails the row.
            ASSERT_EQ(lines.size(), 1u) << row.what << ": " << out;
            EXPECT_EQ(rigs::afterPrefix(lines[0], "netronix.cpp").value_or(""), row.line) << row.what;
        }
    }
}

// Finding the reader's frame in what came from the line: each row is the
// bytes as they came, in the pieces the reads gave, and where the frame
// stands after each piece.
TEST(RfidNetronixFrames, FindingTheFrameInWhatCameAsTable)
{
    namespace d4r = stl::driver::rfid::d4r;
    using d4r::FindE;
    // rejectedOffset stays at this value unless a candidate frame was dropped; when one was, the
    // value is where that frame began.
    constexpr stl::SizeT NONE = d4r::FrameFind::NONE;
    const Bytes card = rigs::d4r::cardReply(1, rigs::d4r::cardBytes("ADBEEF"));
    const Bytes noCard = rigs::d4r::noCardReply(1);
    Bytes badNoCard = noCard;
    // Flipping the low bit of the last byte, part of the CRC, makes an otherwise well-formed
    // no-card frame fail its check.
    badNoCard.back() ^= 0x01;
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    struct Expect {
        FindE outcome;
        stl::SizeT offset;
        stl::SizeT size;
        stl::SizeT rejectedOffset = NONE;
    };
    struct Row {
        const char* what;
        std::vector<Bytes> pieces;
        std::vector<Expect> after; // one per piece
    };
    // Builds a 128-byte frame from address 1 with 128 as its length byte and the CRC of its first
    // 126 bytes in the last two, high byte first. Together with the "too long" row, where a length
    // byte of 129 is skipped, this marks 128 as the largest length accepted.
    Bytes longFrame(128, 0xAA);
    longFrame[0] = 1;
    longFrame[1] = 128;
    const std::uint16_t longCrc = rigs::d4r::crc16(longFrame.data(), 126);
    longFrame[126] = static_cast<std::uint8_t>(longCrc >> 8);
    longFrame[127] = static_cast<std::uint8_t>(longCrc);
    // The offset of a None or Partial result is how many leading bytes can no longer start a
    // frame. For "a frame split across reads", {0xAA, 1} gives Partial at 1 with no size yet, and
    // the 0xAA is dropped. Then {13, 0x13} brings the length, giving Partial at 0 with size 13,
    // and the rest completes it as Found at 0. A frame failing its CRC is skipped whole and
    // reported through rejectedOffset 0. The other reader's 13-byte frame is dropped entirely.
    const std::vector<Row> rows = {
        {"nothing", {{}}, {{FindE::None, 0, 0}}},
        {"the frame alone", {card}, {{FindE::Found, 0, 13}}},
        {"junk before", {join({{0x13, 0xAA, 0x00}, card})}, {{FindE::Found, 3, 13}}},
        {"junk only", {{0x13, 0xAA, 0x00, 0xFF}}, {{FindE::None, 4, 0}}},
        {"a false start byte inside junk", {join({{0x42, 1, 0x42, 1, 200}, noCard})}, {{FindE::Found, 5, 7}}},
        {"a length byte too short", {join({{1, 4, 0xAA, 0xAA, 0xAA}, noCard})}, {{FindE::Found, 5, 7}}},
        {"too long", {join({{1, 129, 1, 255}, noCard})}, {{FindE::Found, 4, 7}}},
        {"the longest frame", {longFrame}, {{FindE::Found, 0, 128}}},
        {"a frame split across reads",
         {{0xAA, 1}, {13, 0x13}, Bytes(card.begin() + 3, card.end())},
         {{FindE::Partial, 1, 0}, {FindE::Partial, 0, 13}, {FindE::Found, 0, 13}}},
        {"a bad checksum, then a good frame", {badNoCard, card},
         {{FindE::None, 7, 0, 0}, {FindE::Found, 0, 13}}},
        {"a bad checksum and a good frame in one read", {join({badNoCard, card})}, {{FindE::Found, 7, 13, 0}}},
        {"a false start that promises more, the frame inside it", {join({{1, 60, 0xAA}, card})},
         {{FindE::Found, 3, 13}}},
        {"another reader's frame", {rigs::d4r::cardReply(2, rigs::d4r::cardBytes("1"))}, {{FindE::None, 13, 0}}},
        {"a frame that stops short", {Bytes(card.begin(), card.begin() + 12)}, {{FindE::Partial, 0, 13}}},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(row.pieces.size(), row.after.size()) << row.what;
        // As the driver holds them: what can no longer start a frame goes.
        Bytes held;
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            held.insert(held.end(), row.pieces[i].begin(), row.pieces[i].end());
            // The search is for address 1, so frames of any other address count as junk.
            const d4r::FrameFind found = d4r::findFrame(held.data(), held.size(), 1);
            const Expect& expect = row.after[i];
            EXPECT_EQ(found.outcome, expect.outcome) << row.what << " " << i;
            EXPECT_EQ(found.offset, expect.offset) << row.what << " " << i;
            EXPECT_EQ(found.size, expect.size) << row.what << " " << i;
            EXPECT_EQ(found.rejectedOffset, expect.rejectedOffset) << row.what << " " << i;
            if (found.outcome == FindE::Found) {
                const Bytes frame(held.begin() + static_cast<std::ptrdiff_t>(found.offset),
                                  held.begin() + static_cast<std::ptrdiff_t>(found.offset + found.size));
                // Every frame found must have its length byte equal to its real size.
                EXPECT_EQ(frame[1], frame.size()) << row.what;
                // Once a frame is found, any pieces left in the row are not fed.
                break;
            }
            // Dropping the first offset bytes mimics the driver keeping only what may still begin
            // a frame, so the next piece is appended to exactly that.
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(found.offset));
        }
    }
}

// A driver on the bench's line with the simulated reader at address 5 (the
// board 1 shares the line).
class RfidNetronixLine : public testing::Test {
protected:
    // The reader joins the bench simulator and Heard is wired to the driver before each test, so
    // every test starts with a silent, cardless reader at address 5.
    void SetUp() override
    {
        bench.sim.addDevice(reader);
        heard.listenTo(driver);
    }

    rigs::BoardBench bench;
    std::shared_ptr<rigs::d4r::ReaderSim> reader = std::make_shared<rigs::d4r::ReaderSim>(5);
    // This member is declared after bench on purpose, because its initializer uses bench.bus and
    // members are built in declaration order.
    NetronixD4R_RS485 driver{bench.bus, 5};
    Heard heard;
};

TEST_F(RfidNetronixLine, BringUpSendsTheThreeConfigurationFramesThenPollsForCards)
{
    // Only the port is opened, without the bus worker, so the driver's calls run directly on the
    // test thread.
    bench.openPort();
    stl::ErrorE result = stl::ErrorE::UnknownError;
    const std::string out = rigs::captureStdout([&] { result = driver.configureHardware(); });
    ASSERT_EQ(result, stl::ErrorE::Ok);
    const auto seen = reader->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].raw, rigs::d4r::hardwareConfigRequest(5));
    EXPECT_EQ(seen[1].raw, rigs::d4r::transponderTypeRequest(5));
    EXPECT_EQ(seen[2].raw, rigs::d4r::buzzerRequest(5));
    EXPECT_EQ(heard.statusesHeard(), std::vector<RFIDConnectionStatusE>{RFIDConnectionStatusE::Online});
    EXPECT_EQ(lineAfterPrefix(out, "[rfid] Setting RFID hardware configuration .. "),
              "[Info] [rfid] Setting RFID hardware configuration .. ");
    EXPECT_EQ(bench.sim.countRequests(), 0u) << "the boards saw nothing of it";

    // No card is presented yet, so the first poll reports a removal.
    EXPECT_EQ(driver.poll(), stl::ErrorE::Ok);
    EXPECT_EQ(heard.removalsHeard(), 1);
    reader->presentCard("ADBEEF");
    EXPECT_EQ(driver.poll(), stl::ErrorE::Ok);
    EXPECT_EQ(driver.poll(), stl::ErrorE::Ok);
    // A card still on the reader is reported again on every poll, not only when it first appears.
    EXPECT_EQ(heard.cardsHeard(), (std::vector<std::string>{"ADBEEF", "ADBEEF"}));
    reader->removeCard();
    EXPECT_EQ(driver.poll(), stl::ErrorE::Ok);
    EXPECT_EQ(heard.removalsHeard(), 2);
    // Each of the four polls sent exactly one card-read request.
    EXPECT_EQ(reader->count(RequestKind::ReadCard), 4u);
    for (const auto& request : reader->requests()) {
        EXPECT_TRUE(request.crcOk);
    }
}

// Each exchange's outcome is a marker of its own, as the station's other
// bring-up steps write it: the prefix and "[Success]" or "[Fail]" only.
TEST_F(RfidNetronixLine, BringUpMarksEachExchangeWithItsOutcomeOnly)
{
    bench.openPort();
    stl::ErrorE result = stl::ErrorE::UnknownError;
    std::string out = rigs::captureStdout([&] { result = driver.configureHardware(); });
    ASSERT_EQ(result, stl::ErrorE::Ok);
    // The first line is the configuration announcement alone. Each later exchange's markers follow
    // on one line, and the buzzer step puts its volume line between its announcement and its
    // markers.
    EXPECT_EQ(withPrefixesMarked(out), (std::vector<std::string>{
                                           "<p> [Info] [rfid] Setting RFID hardware configuration .. ",
                                           "<p> [Success] <p> [Success] ",
                                           "<p> [Info] [rfid] Setting RFID transponder type .. <p> [Success] <p> [Success] ",
                                           "<p> [Info] [rfid] Setting RFID buzzer configuration .. <p> [Info] [rfid] Buzzer "
                                           "volume set to 100 [0]",
                                           "<p> [Success] <p> [Success] ",
                                       }));

    reader->setSilent(true);
    out = rigs::captureStdout([&] {
        // The stepper advances the bench clock in 50 ms steps while configureHardware runs, so the
        // exchange time-out passes without real waiting.
        bench.stepping([&] { result = driver.configureHardware(); }, std::chrono::milliseconds(50));
    });
    // With a silent reader, the output stops after the first exchange's Fail marker, which matches
    // the sequence ending at the first failure.
    EXPECT_EQ(result, stl::ErrorE::BusError);
    EXPECT_EQ(withPrefixesMarked(out), (std::vector<std::string>{
                                           "<p> [Info] [rfid] Setting RFID hardware configuration .. ",
                                           "<p> [Success] <p> [Fail] ",
                                       }));
}

// Bytes left on the line (a late reply, another device's junk) are dropped
// before each request, so the reply read is the one to it.
TEST_F(RfidNetronixLine, WhatWaitsBeforeARequestIsDropped)
{
    bench.openPort();
    reader->presentCard("ADBEEF");
    struct Row {
        const char* what;
        Bytes stale;
    };
    const Row rows[] = {
        {"a whole card reply of another card", rigs::d4r::cardReply(5, rigs::d4r::cardBytes("C0FFEE"))},
        {"junk whose length byte promises a short frame", Bytes{5, 9, 1, 2, 3}},
        {"one byte", Bytes{0x13}},
    };
    for (const auto& row : rows) {
        bench.pty.writeMaster(row.stale);
        // The test waits until the stale bytes are readable on the driver's side. Otherwise the
        // poll could start before they arrive and there would be nothing to discard.
        ASSERT_TRUE(rigs::waitUntil([&] { return driver.available() == row.stale.size(); })) << row.what;
        stl::ErrorE result = stl::ErrorE::UnknownError;
        const std::string out = rigs::captureStdout([&] { result = driver.poll(); });
        EXPECT_EQ(result, stl::ErrorE::Ok) << row.what;
        // The stale reply for C0FFEE is not taken as the answer; the poll's own reply gives
        // ADBEEF.
        EXPECT_EQ(heard.cardsHeard().back(), "ADBEEF") << row.what;
        // The warning counts the bytes dropped, which are 13, 5 and 1 for the three rows.
        const std::string ending = "[rfid] Discarded " + std::to_string(row.stale.size()) + " unexpected bytes";
        EXPECT_EQ(lineAfterPrefix(out, ending), "[Warning] " + ending) << row.what;
    }
    EXPECT_EQ(heard.cardsHeard(), std::vector<std::string>(3, "ADBEEF"));
}

// A reply whose frame fails its CRC is waited past (it may be junk) and
// handed on at the time-out; one from another address is no frame of this
// reader at all. None gives a card.
TEST_F(RfidNetronixLine, FaultyCardRepliesGiveNoCard)
{
    bench.openPort();
    struct Row {
        Fault fault;
        stl::ErrorE result;
        RFIDConnectionStatusE status;
        std::string line; // the line's end, "" for none
    };
    // A frame with a bad CRC is kept waiting until the time-out and then decoded, so the exchange
    // is Ok and only logged. A reply from address 6 is never a frame, so the exchange fails with
    // BusError and the reader goes Offline.
    const Row rows[] = {
        {Fault::BadCrc, stl::ErrorE::Ok, RFIDConnectionStatusE::Online, "[rfid] Invalid packet reponse CRC ["},
        {Fault::WrongAddress, stl::ErrorE::BusError, RFIDConnectionStatusE::Offline, ""},
        // The length byte promises 14: handed on at the time-out with the 13
        // bytes that came.
        {Fault::WrongLength, stl::ErrorE::Ok, RFIDConnectionStatusE::Online,
         "[rfid] Invalid packet reponse size [14 x 13]"},
        {Fault::WrongCommand, stl::ErrorE::Ok, RFIDConnectionStatusE::Online,
         "[rfid] Invalid packet reponse command [20 x 19]"},
        {Fault::FailedStatus, stl::ErrorE::Ok, RFIDConnectionStatusE::Online,
         "[rfid] Command [19 x 19] not successful [0]"},
    };
    for (const Row& row : rows) {
        const int fault = static_cast<int>(row.fault);
        reader->presentCard("ADBEEF", row.fault);
        stl::ErrorE result = stl::ErrorE::UnknownError;
        // The clock runs once the reply is on the line: on a loaded machine the
        // reader could otherwise answer after a time-out that passed in no time.
        const std::size_t replied = reader->replies().size();
        const std::string out = rigs::captureStdout([&] {
            bench.stepping([&] { result = driver.poll(); }, std::chrono::milliseconds(100), std::chrono::seconds(30),
                           [&] { return reader->replies().size() > replied; });
        });
        EXPECT_EQ(result, row.result) << fault;
        if (!row.line.empty()) {
            // The CRC row's numbers are not known here, so the line is located by its closing
            // bracket and then compared by its start using rfind at position 0.
            const std::string line = lineAfterPrefix(out, row.line.back() == '[' ? "]" : row.line);
            EXPECT_EQ(line.rfind("[Info] " + row.line, 0), 0u) << fault << ": " << out;
        }
        EXPECT_TRUE(heard.cardsHeard().empty()) << fault;
        EXPECT_EQ(driver.connectionStatus(), row.status) << fault;
    }
}

TEST_F(RfidNetronixLine, ASilentReaderFailsTheExchangeAfterThreeSeconds)
{
    bench.openPort();
    reader->setSilent(true);
    stl::ErrorE result = stl::ErrorE::Ok;
    // Elapsed time is measured on the bench clock, so the 3000 ms bound holds however long the
    // stepping takes in real time.
    const auto start = bench.clock.now();
    bench.stepping([&] { result = driver.configureHardware(); }, std::chrono::milliseconds(50));
    EXPECT_EQ(result, stl::ErrorE::BusError);
    EXPECT_GE(bench.clock.now() - start, std::chrono::milliseconds(3000));
    EXPECT_EQ(reader->count(RequestKind::HardwareConfig), 1u);
    EXPECT_EQ(reader->count(RequestKind::TransponderType), 0u) << "the sequence stops at the first failure";
    // Online once the request is written, Offline when no reply comes.
    EXPECT_EQ(heard.statusesHeard(),
              (std::vector<RFIDConnectionStatusE>{RFIDConnectionStatusE::Online, RFIDConnectionStatusE::Offline}));

    reader->setSilent(false);
    // A reader that answers again brings the status back to Online with a fresh configuration.
    EXPECT_EQ(driver.configureHardware(), stl::ErrorE::Ok);
    EXPECT_EQ(heard.statusesHeard().back(), RFIDConnectionStatusE::Online);
}

// Junk on the line between the request and the reply, false starts in it
// included (the reader's address followed by a length byte outside the
// frame's bounds, or by a frame whose CRC fails): the reply after it is found.
TEST_F(RfidNetronixLine, TheReplyIsFoundBehindJunk)
{
    bench.openPort();
    const Bytes reply = rigs::d4r::cardReply(5, rigs::d4r::cardBytes("C0FFEE"));
    Bytes falseFrame = rigs::d4r::noCardReply(5);
    falseFrame.back() ^= 0x01;
    struct Row {
        const char* what;
        Bytes junk;
    };
    const Row rows[] = {
        {"plain junk", Bytes{0x13, 0xAA, 0x00, 0x42}},
        {"a length byte of 0", Bytes{5, 0, 0xAA}},
        {"a length byte of 4", Bytes{5, 4, 0xAA, 0xAA}},
        {"a length byte of 129", Bytes{5, 129, 0xAA}},
        {"a length byte of 255", Bytes{5, 255}},
        {"a frame whose CRC fails", falseFrame},
        {"another reader's whole reply", rigs::d4r::cardReply(6, rigs::d4r::cardBytes("ADBEEF"))},
        {"a start promising more than the junk and the reply hold", Bytes{0xAA, 5, 60, 0xAA}},
    };
    // Stepped: a reply that is not found runs into the time-out.
    const auto pollOnce = [&] {
        stl::ErrorE result = stl::ErrorE::UnknownError;
        const std::size_t replied = reader->replies().size();
        bench.stepping([&] { result = driver.poll(); }, std::chrono::milliseconds(100), std::chrono::seconds(30),
                       [&] { return reader->replies().size() > replied; });
        return result;
    };
    for (const Row& row : rows) {
        Bytes raw = row.junk;
        raw.insert(raw.end(), reply.begin(), reply.end());
        // Each row puts junk ahead of a valid reply for address 5. The C0FFEE card must be found
        // behind the junk in every case.
        reader->replyRaw(raw);
        EXPECT_EQ(pollOnce(), stl::ErrorE::Ok) << row.what;
        EXPECT_EQ(heard.cardsHeard(), std::vector<std::string>{"C0FFEE"}) << row.what;
        EXPECT_EQ(driver.connectionStatus(), RFIDConnectionStatusE::Online) << row.what;
        // Clearing the cards lets each row check for exactly one card.
        heard.cards.clear();
    }

    // Junk alone, a frame with a wrong CRC behind its first byte: no reply
    // of this reader came.
    Bytes junk{0xAA};
    junk.insert(junk.end(), falseFrame.begin(), falseFrame.end());
    // The lone 0xAA followed by a frame that fails its CRC contains no valid frame for address 5.
    // The exchange therefore fails as BusError with the reader Offline, and because no reply was
    // decoded, no removal is reported either.
    reader->replyRaw(junk);
    EXPECT_EQ(pollOnce(), stl::ErrorE::BusError);
    EXPECT_EQ(driver.connectionStatus(), RFIDConnectionStatusE::Offline);
    EXPECT_EQ(heard.removalsHeard(), 0);
}

TEST_F(RfidNetronixLine, AReplyThatStopsAfterItsHeaderIsIgnored)
{
    bench.openPort();
    const Bytes whole = rigs::d4r::cardReply(5, rigs::d4r::cardBytes("ADBEEF"));
    // Only the first 4 of the 13 bytes are sent. The length byte promises more, so the driver
    // waits until the time-out, then returns Ok without reporting a card or a removal.
    reader->replyRaw(Bytes(whole.begin(), whole.begin() + 4));
    stl::ErrorE result = stl::ErrorE::UnknownError;
    bench.stepping([&] { result = driver.poll(); }, std::chrono::milliseconds(100), std::chrono::seconds(30),
                   [&] { return !reader->replies().empty(); });
    EXPECT_EQ(result, stl::ErrorE::Ok);
    EXPECT_TRUE(heard.cardsHeard().empty());
    EXPECT_EQ(heard.removalsHeard(), 0);
}

TEST_F(RfidNetronixLine, TheBusWorkerBringsItUpAndPollsOncePerPeriod)
{
    bench.startBus();
    // Attaching hands the driver to the bus worker, which runs the bring-up and then polls on its
    // own thread.
    ASSERT_TRUE(bench.bus.attachSlave(&driver));
    reader->presentCard("4B3C2D1");
    // Each step lets at most one period run out; a step may come before the
    // worker restarted the countdown, so some steps pass without a poll.
    unsigned steps = 0;
    // The bound of 200 steps makes a stuck worker fail the assertion instead of hanging the test.
    while (heard.cardsHeard().size() < 3 && steps < 200) {
        const std::size_t before = reader->replies().size();
        // Each advance is exactly one polling period, so at most one period can run out per step.
        bench.clock.advance(std::chrono::milliseconds(NetronixD4R_RS485::POLLING_PERIOD_MS));
        ++steps;
        rigs::waitUntil([&] { return reader->replies().size() > before; }, std::chrono::milliseconds(100));
    }
    ASSERT_EQ(heard.cardsHeard(), (std::vector<std::string>(3, "4B3C2D1")));
    const auto seen = reader->requests();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[0].kind, RequestKind::HardwareConfig);
    EXPECT_EQ(seen[1].kind, RequestKind::TransponderType);
    EXPECT_EQ(seen[2].kind, RequestKind::Buzzer);
    EXPECT_EQ(seen[3].kind, RequestKind::ReadCard);
    // One bring-up and then one poll at most per period.
    EXPECT_LE(reader->count(RequestKind::ReadCard) + 1, steps);
    // The test waits until the driver reports being detached before the fixture, the driver and
    // Heard included, is torn down.
    driver.detach();
    ASSERT_TRUE(rigs::waitUntil([&] { return driver.detachedSet(); }));
}

} // namespace
