/*
 * Checks the text conversions in stl::string. Integer-to-text conversion in bases 2 to 36 is
 * compared with std::to_chars, and floating-point text with six decimals is compared with
 * snprintf's "%f". Single hex digits, hex text and stringTo, which reads a leading run of decimal
 * digits, are covered as well. text() turns a String into a std::string by its length, so results
 * compare as plain bytes. The stringTo cases go through expectReads, which also checks that the ok
 * flag and the count of used characters are written on every call; death tests expect contract
 * violations to exit with code 255.
 */
#include "stl/convert.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using stl::SizeT;
using stl::String;
using stl::string::stringTo;
using stl::string::toString;

// Copies by length rather than up to a NUL, so embedded NUL bytes take part in comparisons.
std::string text(const String& s)
{
    return std::string(s.data(), static_cast<size_t>(s.length()));
}

template <typename T>
class ToStringOfEveryIntegerType : public testing::Test {};

using IntegerTypes = testing::Types<signed char, unsigned char, short, unsigned short, int, unsigned int, long,
                                    unsigned long, long long, unsigned long long>;
TYPED_TEST_SUITE(ToStringOfEveryIntegerType, IntegerTypes);

// The standard library's own base conversion writes the same format (lowercase
// digits, a leading "-", no prefix or padding), so it serves as the reference.
TYPED_TEST(ToStringOfEveryIntegerType, MatchesTheReferenceInEveryBase)
{
    using T = TypeParam;
    using Lim = std::numeric_limits<T>;
    // Lim::min() + 1 and Lim::max() - 1 are cast back to T because the arithmetic promotes small
    // types to int.
    std::vector<T> values = {Lim::min(), static_cast<T>(Lim::min() + 1), 0, 1, 35, 36,
                             static_cast<T>(Lim::max() - 1), Lim::max()};
    if (std::is_signed_v<T>) {
        values.push_back(static_cast<T>(-1));
        values.push_back(static_cast<T>(-36));
    }
    // The fixed seed keeps the fifty random values the same on every run; the cast truncates each
    // one to T.
    std::mt19937_64 engine(20240305);
    for (int i = 0; i < 50; ++i) {
        values.push_back(static_cast<T>(engine()));
    }
    for (const T value : values) {
        for (int base = 2; base <= 36; ++base) {
            char reference[80];
            const auto converted = std::to_chars(reference, reference + sizeof reference, value, base);
            ASSERT_EQ(converted.ec, std::errc());
            // The base is passed as a T, and 36 still fits in signed char. The unary + prints
            // one-byte types as numbers rather than characters.
            EXPECT_EQ(text(toString<T>(value, static_cast<T>(base))), std::string(reference, converted.ptr))
                << "value " << +value << " base " << base;
        }
        // The one-argument form defaults to base 10, and the call without template arguments must
        // deduce the same conversion.
        EXPECT_EQ(text(toString<T>(value)), text(toString<T>(value, 10)));
        EXPECT_EQ(text(toString(value)), text(toString<T>(value, 10)));
    }
}

TYPED_TEST(ToStringOfEveryIntegerType, BaseOutsideTwoToThirtySixGivesTheEmptyText)
{
    using T = TypeParam;
    for (const int base : {0, 1, 37, 100}) {
        // Bases 0, 1, 37 and 100 all give the empty text rather than an error; for signed types a
        // negative base does the same.
        EXPECT_EQ(text(toString<T>(static_cast<T>(10), static_cast<T>(base))), "") << base;
    }
    if (std::is_signed_v<T>) {
        EXPECT_EQ(text(toString<T>(static_cast<T>(10), static_cast<T>(-10))), "");
    }
}

TEST(ToString, DocumentedValues)
{
    struct Case {
        String actual;
        const char* expected;
    };
    const Case cases[] = {
        {toString<unsigned int>(0u), "0"},
        {toString<int>(-1, 2), "-1"},
        {toString<int>(-255, 16), "-ff"},
        {toString<unsigned char>(255, 2), "11111111"},
        {toString<short>(-32768), "-32768"},
        {toString<long long>(std::numeric_limits<long long>::min()), "-9223372036854775808"},
        {toString<unsigned long long>(std::numeric_limits<unsigned long long>::max(), 36), "3w5e11264sgsf"},
        {toString<unsigned char>(200, 37), ""},
        {toString<int>(10, 1), ""},
        {toString(std::numeric_limits<stl::Int32T>::min()), "-2147483648"},
        {toString(std::numeric_limits<stl::UInt64T>::max()), "18446744073709551615"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.actual), c.expected);
    }
}

TEST(ToString, DigitTableIsMirroredAroundZero)
{
    const char* table = stl::string::g_intConvTable;
    // The array holds 72 bytes: 71 digit characters plus the terminator. Index 35 holds '0' and
    // the two sides mirror each other, so a remainder r from -35 to 35 finds its digit at 35 + r.
    // For example, r = -15 and r = 15 both give 'f'.
    EXPECT_EQ(sizeof stl::string::g_intConvTable, 72u);
    EXPECT_EQ(std::strlen(table), 71u);
    EXPECT_EQ(table[35], '0');
    for (int r = 1; r <= 35; ++r) {
        EXPECT_EQ(table[35 + r], table[35 - r]) << r;
        EXPECT_EQ(table[35 + r], r < 10 ? '0' + r : 'a' + r - 10) << r;
    }
}

TEST(ToString, FloatingPointHasSixDecimals)
{
    struct Case {
        String actual;
        const char* expected;
    };
    const Case cases[] = {
        {toString(1.5f), "1.500000"},
        {toString(12345.0f), "12345.000000"},
        {toString(-0.25), "-0.250000"},
        {toString(0.1f), "0.100000"},
        {toString(1e-7), "0.000000"},
        {toString(7.5e-7), "0.000001"},
        {toString(1e20), "100000000000000000000.000000"},
        {toString(16777217.0f), "16777216.000000"}, // the float's own value, widened
        {toString<float>(2.0f), "2.000000"},
        {toString(std::numeric_limits<double>::infinity()), "inf"},
        {toString(-std::numeric_limits<float>::infinity()), "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.actual), c.expected);
    }
    // Whether NaN is printed with a minus sign depends on the C library, so either text is
    // accepted.
    const std::string nan = text(toString(std::nan("")));
    EXPECT_TRUE(nan == "nan" || nan == "-nan") << nan;

    const std::string largest = text(toString(std::numeric_limits<double>::max()));
    // The largest double has 309 integer digits, and ".000000" adds seven characters.
    EXPECT_EQ(largest.size(), 309u + 7u);
    EXPECT_EQ(largest.substr(0, 6), "179769");
    EXPECT_EQ(largest.substr(largest.size() - 7), ".000000");
}

// Whole values and a few binary places take a short way round the C
// library; every value must still read exactly as "%f" writes it.
TEST(ToString, FloatingPointTextIsPrintfsOnEitherWay)
{
    // Both lambdas use a buffer of FIXED_TEXT_CAPACITY. fixedChars must also write a terminator at
    // the length it returns, which strlen checks.
    const auto printf = [](double value) {
        char expected[stl::string::FIXED_TEXT_CAPACITY];
        std::snprintf(expected, sizeof expected, "%f", value);
        return std::string(expected);
    };
    const auto fixed = [](double value) {
        char actual[stl::string::FIXED_TEXT_CAPACITY];
        const SizeT length = stl::string::fixedChars(value, actual);
        EXPECT_EQ(std::strlen(actual), length) << value;
        return std::string(actual, static_cast<size_t>(length));
    };
    const double edge = 140737488355328.0; // 2^47: its sixty-fourths no longer fit 53 bits
    std::vector<double> values = {0.0,
                                  -0.0,
                                  230.0,
                                  57.25,
                                  -0.015625,
                                  1.0 / 128,
                                  0.1,
                                  static_cast<double>(0.1f) * 3,
                                  999999.984375,
                                  -123456789.75,
                                  4294967296.5,
                                  18446744073709551616.0,
                                  edge - 1.0 / 64,
                                  edge,
                                  -edge + 0.5,
                                  edge * 64,
                                  1e300,
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::min()};
    // k / 64.0 covers -31.25 to 31.25 in steps of one sixty-fourth, all exact in a double. k *
    // 0.25f * 3.1f is computed in float and then widened, which gives values with long binary
    // fractions.
    for (int k = -2000; k <= 2000; ++k) {
        values.push_back(k / 64.0);
        values.push_back(k * 0.25f * 3.1f);
    }
    std::mt19937_64 random(12);
    // Random bit patterns reinterpreted as doubles cover every exponent, with infinities and NaNs
    // dropped. The second value takes the top 53 bits of a draw, which are exact in a double, and
    // scales them by 2^0 down to 2^-59, giving a random number of binary places.
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) {
            values.push_back(value);
        }
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 60)));
    }
    for (double value : values) {
        // hexfloat prints a failing value exactly, so the mismatch can be reproduced.
        EXPECT_EQ(fixed(value), printf(value)) << std::hexfloat << value;
    }
}

TEST(HexDigitValue, EitherCaseAndNothingElse)
{
    // The characters just outside each accepted range must give -1: '/' and ':' around the digits,
    // and '@', 'G', '`' and 'g' around the letters. NUL and 0xFF must give -1 too, and 0xFF is
    // negative where char is signed.
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'G', -1},
                 {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(stl::string::hexDigitValue(c.c), c.value) << static_cast<int>(c.c);
    }
}

TEST(ToHex, TwoDigitsHighNibbleFirst)
{
    struct Case {
        unsigned char value;
        bool upper;
        const char* expected;
    };
    const Case cases[] = {
        {0x0F, true, "0F"}, {0x0F, false, "0f"}, {0xA0, false, "a0"},
        {0x00, true, "00"}, {0xFF, true, "FF"},  {0x5C, false, "5c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(stl::string::toHex<unsigned char>(c.value, c.upper)), c.expected);
    }
    // Wider types give two digits per byte with leading zeros kept, so 0x0102A0B0 as an unsigned
    // int gives eight digits starting with "01".
    EXPECT_EQ(text(stl::string::toHex<unsigned short>(0x1A2B, false)), "1a2b");
    EXPECT_EQ(text(stl::string::toHex(0x0102A0B0u, true)), "0102A0B0");
}

// length is how many bytes the reader may see, which can stop short of the input. used is how many
// of those bytes it consumed.
template <typename T>
struct ReadCase {
    std::string input;
    SizeT length;
    T value;
    bool ok;
    SizeT used;
};

template <typename T>
void expectReads(const std::vector<ReadCase<T>>& cases)
{
    for (const ReadCase<T>& c : cases) {
        SCOPED_TRACE("\"" + c.input + "\" length " + std::to_string(c.length));
        bool ok = !c.ok; // the reading must set the flag either way
        // used starts at 99, a count no case expects, so a reader that leaves it unwritten is
        // caught.
        SizeT used = 99;
        const T value = stringTo<T>(c.input.data(), c.length, ok, used);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(used, c.used);
        // The String overload takes no length, so it is only checked when a case covers the whole
        // input.
        if (c.length == c.input.size()) {
            ok = !c.ok;
            used = 99;
            const String s(c.input.data(), c.input.size());
            EXPECT_EQ(stringTo<T>(s, ok, used), c.value);
            EXPECT_EQ(ok, c.ok);
            EXPECT_EQ(used, c.used);
        }
    }
}

SizeT all(const char* s)
{
    return std::strlen(s);
}

TEST(StringTo, UnsignedCharWrapsAndTakesTheSign)
{
    // Empty input reads as 0 with ok true. Otherwise ok is false when no digit follows the
    // optional '-', and a lone '-' still counts as one character used. Reading stops at the first
    // non-digit, so "0x1" reads just the 0, and a leading '+' or space is refused. Values wrap
    // modulo 256: "300" gives 300 - 256 = 44 and "-1" gives 255. A length of 2 reads only "12",
    // and an embedded NUL ends the read after "1".
    expectReads<unsigned char>({
        {"", 0, 0, true, 0},
        {"-", 1, 0, false, 1},
        {"-0", 2, 0, true, 2},
        {"-x", 2, 0, false, 1},
        {"abc", 3, 0, false, 0},
        {"+5", 2, 0, false, 0},
        {" 5", 2, 0, false, 0},
        {"0x1", 3, 0, true, 1},
        {"255", 3, 255, true, 3},
        {"256", 3, 0, true, 3},
        {"300", 3, 44, true, 3},
        {"-1", 2, 255, true, 2},
        {"7abc", 4, 7, true, 1},
        {"12345", 2, 12, true, 2},
        {std::string("1\0" "2", 3), 3, 1, true, 1},
        {"0042", 4, 42, true, 4},
    });
}

TEST(StringTo, UnsignedInt)
{
    // "4294967296" wraps to 0 and "-1" to the largest value. "12.5" reads 12 and stops at the
    // point with ok still true.
    expectReads<unsigned int>({
        {"", 0, 0, true, 0},
        {"4294967295", all("4294967295"), 4294967295u, true, 10},
        {"4294967296", all("4294967296"), 0u, true, 10},
        {"-1", 2, 4294967295u, true, 2},
        {"NULL", 4, 0, false, 0},
        {"12.5", 4, 12, true, 2},
    });
}

TEST(StringTo, LongLongWrapsWithoutOverflowFaults)
{
    const long long lowest = std::numeric_limits<long long>::min();
    const long long highest = std::numeric_limits<long long>::max();
    // 9223372036854775808 is one past the largest value and wraps to the lowest;
    // 18446744073709551617 is 2^64 + 1 and wraps to 1.
    expectReads<long long>({
        {"-12", 3, -12, true, 3},
        {"9223372036854775807", 19, highest, true, 19},
        {"-9223372036854775808", 20, lowest, true, 20},
        {"9223372036854775808", 19, lowest, true, 19},
        {"18446744073709551617", 20, 1, true, 20},
        {"-", 1, 0, false, 1},
        {"1700000000000", 13, 1700000000000LL, true, 13},
    });
}

TEST(StringTo, FloatReadsDigitsOnlyInSinglePrecision)
{
    // Only digits are read, so "12.5" and "1e5" stop at the point or the e. Worked through for
    // "167772171": after "16777217" the float holds 16777216, ten times that is 167772160, and
    // adding 1 rounds back to 167772160.
    expectReads<float>({
        {"", 0, 0.0f, true, 0},
        {"12.5", 4, 12.0f, true, 2},
        {"12.500000", 9, 12.0f, true, 2},
        {"-3", 2, -3.0f, true, 2},
        {"1e5", 3, 1.0f, true, 1},
        {"NULL", 4, 0.0f, false, 0},
        // Accumulating in double and rounding once would give 167772176.
        {"167772171", 9, 167772160.0f, true, 9},
    });
}

TEST(StringTo, FromAnOffset)
{
    const String version("1.23.x");
    bool ok = false;
    SizeT used = 99;
    // From offset 2 the reader sees "23.x", takes 23 and uses two characters. From offset 5 it
    // sees "x", reads nothing, and reports ok false with zero used.
    EXPECT_EQ(stringTo<unsigned char>(2, version, ok, used), 23);
    EXPECT_TRUE(ok);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(stringTo<unsigned char>(5, version, ok, used), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(used, 0u);
}

TEST(StringToDeathTest, OffsetMustLieInsideTheText)
{
    const String s("12");
    bool ok = false;
    SizeT used = 0;
    // The offset must be less than the length: offset 2 in a two-character text, or offset 0 in an
    // empty one, ends the process.
    EXPECT_EXIT(stringTo<unsigned char>(2, s, ok, used), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(stringTo<unsigned char>(0, String(), ok, used), testing::ExitedWithCode(255), "");
}

} // namespace
