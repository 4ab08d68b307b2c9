/*
 * Drives a board simulator and two card-reader simulators that share one pseudo-terminal, acting
 * as the station through raw writes and reads on the slave side. Each test sends whole frames,
 * fragments, noise or corrupted frames, and compares the bytes that come back with the simulators'
 * own reply builders. The tests then check what each device recorded. A last test pins the byte
 * order of card numbers and the CRC's check value.
 */
#include "rigs/board_sim.h"
#include "rigs/d4r_sim.h"
#include "rigs/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace board = rigs::board;
namespace d4r = rigs::d4r;
using Bytes = std::vector<std::uint8_t>;

// Two card readers and two boards on one line, the station's side played by
// raw writes and reads on the slave side.
class SharedLine : public testing::Test {
protected:
    // Both boards come from one table that differs only in boardId, 1 and 7. The readers sit at
    // addresses 1 and 2, so the frames below can reach all four devices on one line.
    void SetUp() override
    {
        board::BoardTable table;
        table.boardId = 1;
        sim.addBoard(table);
        table.boardId = 7;
        sim.addBoard(table);
        sim.addDevice(readerA);
        sim.addDevice(readerB);
        // O_NOCTTY keeps the slave from becoming the test process's controlling terminal. A failed
        // open ends the test here.
        m_slave = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_slave, 0);
    }
    void TearDown() override { ::close(m_slave); }

    void send(const Bytes& bytes) const { rigs::writeAll(m_slave, bytes); }
    Bytes receive(std::size_t count) const { return rigs::readFor(m_slave, count, 3000ms); }
    // Returns once nothing new arrives for 100 ms, or after 1000 ms at most. An empty result means
    // no device answered.
    Bytes quiet() const { return rigs::readUntilQuiet(m_slave, 100ms, 1000ms); }

    rigs::PtyPair pty;
    board::BoardSimulator sim{pty, board::BoardSimulator::Options{50ms}};
    std::shared_ptr<d4r::ReaderSim> readerA = std::make_shared<d4r::ReaderSim>(1);
    std::shared_ptr<d4r::ReaderSim> readerB = std::make_shared<d4r::ReaderSim>(2);

private:
    int m_slave = -1;
};

TEST_F(SharedLine, EachDeviceAnswersItsOwnFrames)
{
    send(d4r::hardwareConfigRequest(1));
    EXPECT_EQ(receive(6), d4r::acknowledgement(1, d4r::kHardwareConfig));
    send(board::vendorStringRequest(1, board::vendor::Firmware));
    EXPECT_EQ(receive(board::kShortReplySize), board::vendorStringReply(1, 1, "7.23.3"));
    send(d4r::readCardRequest(1));
    EXPECT_EQ(receive(7), d4r::noCardReply(1));

    readerB->presentCard("ADBEEF");
    send(d4r::readCardRequest(2));
    // A card reply is 13 bytes, where a no-card reply is 7.
    EXPECT_EQ(receive(13), d4r::cardReply(2, d4r::cardBytes("ADBEEF")));
    for (d4r::Fault fault : {d4r::Fault::BadCrc, d4r::Fault::WrongAddress, d4r::Fault::WrongLength,
                             d4r::Fault::WrongCommand, d4r::Fault::FailedStatus}) {
        // Each fault still yields a 13-byte reply, and it must match the reply built with the same
        // fault byte for byte.
        readerB->presentCard("ADBEEF", fault);
        send(d4r::readCardRequest(2));
        EXPECT_EQ(receive(13), d4r::cardReply(2, d4r::cardBytes("ADBEEF"), fault));
    }

    // Back to back in one write: every frame is found and answered in order.
    Bytes burst = d4r::transponderTypeRequest(2);
    const Bytes boardRequest = board::vendorStringRequest(7, board::vendor::Hardware);
    burst.insert(burst.end(), boardRequest.begin(), boardRequest.end());
    const Bytes buzzer = d4r::buzzerRequest(1);
    burst.insert(burst.end(), buzzer.begin(), buzzer.end());
    send(burst);
    Bytes expected = d4r::acknowledgement(2, d4r::kTransponderType);
    const Bytes boardReply = board::vendorStringReply(7, 1, "3.1.0");
    expected.insert(expected.end(), boardReply.begin(), boardReply.end());
    const Bytes buzzerAck = d4r::acknowledgement(1, d4r::kBuzzer);
    expected.insert(expected.end(), buzzerAck.begin(), buzzerAck.end());
    EXPECT_EQ(receive(expected.size()), expected);

    // Reader A saw one ReadCard, at the start. Reader B saw six: one plain and five faulted.
    // Reader A's three replies are the acknowledgement, the no-card reply and the buzzer
    // acknowledgement. The boards saw the two vendor-string requests.
    EXPECT_EQ(readerA->count(d4r::RequestKind::ReadCard), 1u);
    EXPECT_EQ(readerB->count(d4r::RequestKind::ReadCard), 6u);
    EXPECT_TRUE(readerA->waitForReplies(3, 1s));
    EXPECT_EQ(sim.countRequests(), 2u) << "the boards record their own requests only";
    EXPECT_EQ(sim.replies().size(), 2u);
}

TEST_F(SharedLine, SilenceBrokenFramesAndRawReplies)
{
    Bytes corrupted = d4r::readCardRequest(1);
    // The request is still recorded, with crcOk false, but no reply follows.
    corrupted.back() ^= 0x01;
    send(corrupted);
    EXPECT_TRUE(quiet().empty()) << "a frame with a wrong CRC goes unanswered";
    ASSERT_EQ(readerA->requests().size(), 1u);
    EXPECT_FALSE(readerA->requests()[0].crcOk);

    readerA->setSilent(true);
    send(d4r::readCardRequest(1));
    EXPECT_TRUE(quiet().empty());
    readerA->setSilent(false);

    // Only the next two requests get the raw bytes; the third gets the normal no-card reply again.
    readerA->replyRaw({0x01, 0xC8, 0x00}, 2);
    send(d4r::readCardRequest(1));
    EXPECT_EQ(receive(3), (Bytes{0x01, 0xC8, 0x00}));
    send(d4r::readCardRequest(1));
    EXPECT_EQ(receive(3), (Bytes{0x01, 0xC8, 0x00}));
    send(d4r::readCardRequest(1));
    EXPECT_EQ(receive(7), d4r::noCardReply(1));

    // Noise before a frame is skipped; a frame that stops arriving is dropped.
    Bytes noisy{0xEE, 0x01};
    const Bytes request = d4r::readCardRequest(2);
    noisy.insert(noisy.end(), request.begin(), request.end());
    send(noisy);
    EXPECT_EQ(receive(7), d4r::noCardReply(2));
    // These three bytes never complete a frame. Waiting for the Fragment record makes sure they
    // are dropped before the next request arrives, so they are not joined to it.
    send(Bytes{0x02, 0x05, 0x12});
    ASSERT_TRUE(sim.waitForRequests(1, {std::nullopt, std::nullopt, std::nullopt, board::RequestOutcome::Fragment}, 2s));
    send(d4r::readCardRequest(2));
    EXPECT_EQ(receive(7), d4r::noCardReply(2));
    const auto unframed = sim.requests({std::nullopt, std::nullopt, std::nullopt, board::RequestOutcome::Unframed});
    ASSERT_FALSE(unframed.empty());
    EXPECT_EQ(unframed.front().raw, (Bytes{0xEE, 0x01})) << "reader 1's address, but no length of its frames follows";
}

TEST(D4RWire, CardBytesTravelLeastSignificantFirst)
{
    // Hex digits are read as a number and sent lowest byte first, then padded with zeros to five
    // bytes. An empty string gives empty bytes, and eleven digits do not fit, so the call throws.
    EXPECT_EQ(d4r::cardBytes("ADBEEF"), (d4r::CardBytes{0xEF, 0xBE, 0xAD, 0x00, 0x00}));
    EXPECT_EQ(d4r::cardBytes("123456789A"), (d4r::CardBytes{0x9A, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(d4r::cardBytes(""), (d4r::CardBytes{}));
    EXPECT_THROW(d4r::cardBytes("123456789AB"), std::invalid_argument);
    // The CRC's check value.
    const std::string check = "123456789";
    EXPECT_EQ(d4r::crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x31C3);
}

} // namespace
