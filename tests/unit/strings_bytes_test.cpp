/*
 * Checks four byte-level helpers against fixed expectations: the Endian byte swap and host-order
 * conversion for every integer type, the crc32c checksum with continuation from an earlier result,
 * the bounded random draw, and the uuid type with its random generator. Typed tests run each
 * Endian case once per integer type and use memoryBytes to compare how a value actually lies in
 * memory. The death tests expect a contract violation to end the process with exit code 255. The
 * uuid generator tests keep a copy of the engine and replay it, so each expected id is rebuilt
 * draw by draw.
 */
#include "crypto/crc32c.h"
#include "stl/endian.h"
#include "stl/random.h"
#include "stl/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using stl::Endian;
using stl::EndianE;

// The numeric values are pinned as well: little is 0, big is 1 and _Count is 2.
TEST(Endian, HostIsTheCompilersByteOrder)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    EXPECT_EQ(Endian::host(), EndianE::EndianE_Little);
#else
    EXPECT_EQ(Endian::host(), EndianE::EndianE_Big);
#endif
    EXPECT_EQ(static_cast<int>(EndianE::EndianE_Little), 0);
    EXPECT_EQ(static_cast<int>(EndianE::EndianE_Big), 1);
    EXPECT_EQ(static_cast<int>(EndianE::_Count), 2);
}

template <typename T>
class EndianOfEveryIntegerType : public testing::Test {};

using IntegerTypes = testing::Types<unsigned char, signed char, unsigned short, short, unsigned int, int,
                                    unsigned long, long, unsigned long long, long long>;
TYPED_TEST_SUITE(EndianOfEveryIntegerType, IntegerTypes);

// Copies the object representation byte for byte, so the result is in host order rather than
// numeric order: an unsigned short 0x1234 gives {0x34, 0x12} on a little-endian host.
template <typename T>
std::vector<unsigned char> memoryBytes(T value)
{
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// A value whose bytes in memory are 0x81, 0x02, 0x83, ...: distinct, and with
// the top bit set in some so that sign handling shows.
template <typename T>
T patterned()
{
    // Building the value through memcpy fixes its memory layout directly, so the same bytes appear
    // on either host and only the numeric value differs between little- and big-endian machines.
    unsigned char bytes[sizeof(T)];
    for (unsigned i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<unsigned char>((i + 1) | ((i % 2) == 0 ? 0x80 : 0));
    }
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Swapping is checked as a plain reversal of the memory bytes, whatever the host order. Swapping
// twice must give back the original, which also covers the one-byte types where nothing moves.
TYPED_TEST(EndianOfEveryIntegerType, SwapReversesTheBytesInMemory)
{
    using T = TypeParam;
    const T value = patterned<T>();
    std::vector<unsigned char> reversed = memoryBytes(value);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(memoryBytes(Endian::swap<T>(value)), reversed);
    EXPECT_EQ(Endian::swap(Endian::swap(value)), value);
}

TYPED_TEST(EndianOfEveryIntegerType, HostSyncWritesTheNamedOrderOnAnyHost)
{
    using T = TypeParam;
    const T value = patterned<T>();
    std::vector<unsigned char> mostSignificantFirst;
    // Builds the big-endian layout arithmetically: shifting by 8 * (i - 1) for i from sizeof(T)
    // down to 1 yields the most significant byte first. For an int laid out as 0x81 0x02 0x83 0x04
    // on a little-endian host the value is 0x04830281, so this gives 0x04 0x83 0x02 0x81. The cast
    // to the unsigned type keeps negative values from shifting in sign bits.
    for (unsigned i = sizeof(T); i > 0; --i) {
        mostSignificantFirst.push_back(static_cast<unsigned char>(
            static_cast<std::make_unsigned_t<T>>(value) >> (8 * (i - 1))));
    }
    std::vector<unsigned char> leastSignificantFirst(mostSignificantFirst.rbegin(), mostSignificantFirst.rend());

    const T big = Endian::hostSync(EndianE::EndianE_Big, value);
    const T little = Endian::hostSync(EndianE::EndianE_Little, value);
    EXPECT_EQ(memoryBytes(big), mostSignificantFirst);
    EXPECT_EQ(memoryBytes(little), leastSignificantFirst);
    // Converting an already converted value with the same order gives back the original.
    EXPECT_EQ(Endian::hostSync(EndianE::EndianE_Big, big), value);
    EXPECT_EQ(Endian::hostSync(EndianE::EndianE_Little, little), value);
}

TEST(Endian, DocumentedValues)
{
    EXPECT_EQ(Endian::swap<unsigned long long>(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(Endian::swap<unsigned short>(0x1234), 0x3412);
    // 0x80FF has the sign bit set; the result 0xFF80 shows the bytes move as raw bits with no sign
    // extension.
    EXPECT_EQ(Endian::swap<short>(static_cast<short>(0x80FF)), static_cast<short>(0xFF80));
    EXPECT_EQ(Endian::swap<int>(0x01020384), static_cast<int>(0x84030201u));
    EXPECT_EQ(Endian::swap<unsigned char>(0xAB), 0xAB);
    const bool little = Endian::host() == EndianE::EndianE_Little;
    // On a little-endian host a big-endian request swaps and a little-endian one changes nothing;
    // on a big-endian host it is the other way round.
    EXPECT_EQ(Endian::hostSync<unsigned short>(EndianE::EndianE_Big, 0x1234), little ? 0x3412 : 0x1234);
    EXPECT_EQ(Endian::hostSync<unsigned int>(EndianE::EndianE_Little, 0x12345678u),
              little ? 0x12345678u : 0x78563412u);
}

TEST(Crc32c, CheckValuesAndContinuation)
{
    // The first argument is the starting CRC, so a result can be fed back in to continue over
    // further data.
    const auto crcOf = [](unsigned int start, const std::string& data) {
        return crc32c(start, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    };
    EXPECT_EQ(crcOf(0, "123456789"), 0xE3069283u);
    EXPECT_EQ(crcOf(0, "abc"), 0x364B3FB7u);
    // The CRC of "1234", used as the start for "56789", must equal the CRC of "123456789" taken in
    // one pass.
    EXPECT_EQ(crcOf(crcOf(0, "1234"), "56789"), 0xE3069283u);
    EXPECT_EQ(crcOf(0, ""), 0u);
    // Empty input returns the start value unchanged, and a null pointer is accepted when the
    // length is zero.
    EXPECT_EQ(crcOf(0x12345678u, ""), 0x12345678u);
    EXPECT_EQ(crc32c(0xDEADBEEFu, nullptr, 0), 0xDEADBEEFu);

    // Published 32-byte check patterns for this polynomial.
    std::string zeros(32, '\0');
    std::string ones(32, '\xff');
    std::string rising;
    for (int i = 0; i < 32; ++i) {
        rising.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(crcOf(0, zeros), 0x8A9136AAu);
    EXPECT_EQ(crcOf(0, ones), 0x62A8AB43u);
    EXPECT_EQ(crcOf(0, rising), 0x46DD794Eu);
    // The split at 13 bytes puts the continuation boundary at an offset that is not a multiple of
    // four or eight.
    EXPECT_EQ(crcOf(crcOf(0, rising.substr(0, 13)), rising.substr(13)), 0x46DD794Eu);
}

TEST(Crc32cDeathTest, DataIsRequiredWhenThereIsAnything)
{
    // A null pointer with a nonzero length must end the process with exit code 255 rather than
    // read memory.
    EXPECT_EXIT(crc32c(0, nullptr, 1), testing::ExitedWithCode(255), "");
}

TEST(Random, StaysWithinTheBoundsAndReachesThem)
{
    // Both bounds are inclusive, so equal bounds can only return that one value.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(stl::random::random<int>(0, 0), 0);
        EXPECT_EQ(stl::random::random<int>(7, 7), 7);
    }
    std::set<int> seen;
    // Draws until all ten digits have appeared or 2000 tries have passed. Both ends, 0 and 9, must
    // be reachable, and any value outside them stops the test at once.
    for (int i = 0; i < 2000 && seen.size() < 10; ++i) {
        const int digit = stl::random::random<int>(0, 9);
        ASSERT_GE(digit, 0);
        ASSERT_LE(digit, 9);
        seen.insert(digit);
    }
    EXPECT_EQ(seen.size(), 10u);
    stl::random::seed(42); // a no-op that must not disturb the draws
    const int drawn = stl::random::random(3, 4);
    EXPECT_TRUE(drawn == 3 || drawn == 4);
}

TEST(RandomDeathTest, InvertedBoundsAreRefused)
{
    // A lower bound above the upper one ends the process with exit code 255.
    EXPECT_EXIT(stl::random::random<int>(5, 4), testing::ExitedWithCode(255), "");
}

TEST(Uuid, NilAndByteRanges)
{
    const uuids::uuid nil;
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(uuids::to_string(nil), "00000000-0000-0000-0000-000000000000");

    std::vector<stl::UInt8T> bytes;
    // Builds seventeen distinct bytes from i * 0x11 ^ 0xA0: 0xA0, 0xB1, 0x82, 0x93 and so on, so
    // any byte placed out of order shows in the text.
    for (int i = 0; i < 17; ++i) {
        bytes.push_back(static_cast<stl::UInt8T>(i * 0x11 ^ 0xA0));
    }
    // Only a range of exactly 16 bytes is taken; 15 or 17 bytes leave the uuid nil rather than
    // being truncated or padded.
    EXPECT_TRUE(uuids::uuid(bytes.begin(), bytes.begin() + 15).is_nil());
    EXPECT_TRUE(uuids::uuid(bytes.begin(), bytes.end()).is_nil());
    const uuids::uuid id(bytes.begin(), bytes.begin() + 16);
    EXPECT_FALSE(id.is_nil());
    EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().end(), bytes.begin()));
    EXPECT_EQ(uuids::to_string(id), "a0b18293-e4f5-c6d7-2839-0a1b6c7d4e5f");
    EXPECT_NE(id, nil);
    EXPECT_EQ(id, uuids::uuid(bytes.begin(), bytes.begin() + 16));
}

TEST(Uuid, GeneratorTakesFourDrawsAndMarksVersionAndVariant)
{
    // reference starts as a copy of engine and is advanced in step with it, so after each id the
    // two engines must compare equal.
    std::mt19937 engine(12345);
    std::mt19937 reference = engine;
    uuids::basic_uuid_random_generator<std::mt19937> generate(engine);

    for (int round = 0; round < 200; ++round) {
        stl::UInt8T expected[16];
        // The expected id is four 32-bit draws copied in host byte order. Byte 8 then gets its top
        // two bits set to 10, and byte 6 gets its high nibble set to 4.
        for (int i = 0; i < 4; ++i) {
            const stl::UInt32T draw = reference();
            std::memcpy(expected + 4 * i, &draw, 4);
        }
        expected[8] = static_cast<stl::UInt8T>((expected[8] & 0xBF) | 0x80);
        expected[6] = static_cast<stl::UInt8T>((expected[6] & 0x4F) | 0x40);

        const uuids::uuid id = generate();
        EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().end(), expected)) << "round " << round;
        EXPECT_EQ(engine, reference) << "the generator must draw from the caller's engine";

        const std::string text = uuids::to_string(id);
        ASSERT_EQ(text.size(), 36u);
        // In the 36-character text, index 14 is the high nibble of byte 6, so it must read '4'.
        // Index 19 is the high nibble of byte 8, whose top bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        for (std::size_t pos = 0; pos < text.size(); ++pos) {
            const bool hyphen = pos == 8 || pos == 13 || pos == 18 || pos == 23;
            EXPECT_EQ(text[pos] == '-', hyphen) << text;
            if (!hyphen) {
                EXPECT_NE(std::string("0123456789abcdef").find(text[pos]), std::string::npos) << text;
            }
        }
    }
}

// The generator keeps a reference to the caller's engine, and a copy shares that reference. As a
// result first() and copy() take successive draws and give different ids, and the engine stays
// usable after both generators are destroyed.
TEST(Uuid, GeneratorNeverFreesTheEngine)
{
    std::mt19937 engine(1);
    {
        uuids::basic_uuid_random_generator<std::mt19937> first(engine);
        uuids::basic_uuid_random_generator<std::mt19937> copy = first;
        EXPECT_NE(first(), copy());
    }
    engine(); // still alive and usable after both generators are gone
}

} // namespace
