/*
 * Checks that Packet<E> appends each value's bytes to a growing buffer in the order its endianness
 * template argument picks, and that data() and size() show that buffer. Chained <<= calls append
 * left to right. Converting a packet into PacketDataT takes all its bytes and leaves it empty but
 * still usable. Copies keep separate buffers. Texts and byte runs go in raw, and a null text
 * pointer ends the process.
 */
#include "network/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using stl::EndianE;
using stl::network::Packet;
using stl::network::PacketDataT;
using Bytes = std::vector<stl::UInt8T>;

// Copies the bytes into Bytes so that gtest can compare and print them.
Bytes bytesOf(const PacketDataT& data) { return Bytes(data.begin(), data.end()); }

template <EndianE E>
Bytes bytesOf(const Packet<E>& packet)
{
    return Bytes(packet.data(), packet.data() + packet.size());
}

TEST(Packet, LittleEndianPutsTheLowByteFirst)
{
    Packet<EndianE::EndianE_Little> packet;
    EXPECT_EQ(packet.size(), 0u);

    (((packet <<= stl::UInt8T(0xA5)) <<= stl::UInt16T(0x1234)) <<= stl::UInt32T(1)) <<= stl::UInt32T(0xDEADBEEF);
    // The four values take 1 + 2 + 4 + 4 = 11 bytes.
    EXPECT_EQ(packet.size(), 11u);
    EXPECT_EQ(bytesOf(packet), (Bytes{0xA5, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE}));

    packet <<= stl::UInt64T(0x0102030405060708);
    // The 64-bit value follows the 11 earlier bytes, so it fills offsets 11 to 18.
    EXPECT_EQ(Bytes(packet.data() + 11, packet.data() + 19), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(Packet, BigEndianPutsTheHighByteFirst)
{
    Packet<EndianE::EndianE_Big> packet;
    (packet <<= stl::UInt16T(0x1234)) <<= stl::UInt32T(0x0A0B0C0D);
    EXPECT_EQ(bytesOf(packet), (Bytes{0x12, 0x34, 0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(Packet, MovingOutHandsOverEveryByteAndEmptiesThePacket)
{
    Packet<EndianE::EndianE_Little> packet;
    ((packet <<= stl::UInt8T(7)) <<= stl::UInt16T(0xBEEF)) <<= stl::UInt32T(0x11223344);
    ASSERT_EQ(packet.size(), 7u);

    // The conversion empties the source packet, as the size check below shows.
    const PacketDataT out = packet;
    EXPECT_EQ(bytesOf(out), (Bytes{0x07, 0xEF, 0xBE, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(packet.size(), 0u);

    // The emptied packet builds a fresh one.
    packet <<= stl::UInt8T(9);
    EXPECT_EQ(bytesOf(packet), Bytes{9});
}

TEST(Packet, CopiesAreIndependent)
{
    Packet<EndianE::EndianE_Little> original;
    original <<= stl::UInt16T(0x0102);
    Packet<EndianE::EndianE_Little> copy(original);
    copy <<= stl::UInt8T(3);
    EXPECT_EQ(bytesOf(original), (Bytes{0x02, 0x01}));
    EXPECT_EQ(bytesOf(copy), (Bytes{0x02, 0x01, 0x03}));

    original = copy;
    EXPECT_EQ(bytesOf(original), (Bytes{0x02, 0x01, 0x03}));
}

TEST(Packet, SignedBytesTextsAndByteRunsGoInAsTheirBytes)
{
    Packet<EndianE::EndianE_Big> packet;
    packet <<= stl::Int8T(-2);
    // A literal adds only its characters, with no terminating zero.
    packet <<= "ab";
    // The explicit length of 3 keeps the embedded zero byte.
    packet <<= stl::String("c\0d", 3);
    packet <<= PacketDataT{0x00, 0xFF};
    EXPECT_EQ(bytesOf(packet), (Bytes{0xFE, 'a', 'b', 'c', 0x00, 'd', 0x00, 0xFF}));
}

TEST(PacketDeathTest, NullTextIsABrokenContract)
{
    Packet<EndianE::EndianE_Little> packet;
    const char* null = nullptr;
    // EXPECT_EXIT runs the statement in a child process and expects it to exit with code 255.
    EXPECT_EXIT(packet <<= null, testing::ExitedWithCode(255), "");
}

} // namespace
