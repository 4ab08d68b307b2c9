/*
 * Tests the small library utilities: forward and move, the traits that strip references and array
 * extents, a reference wrapper, the Less comparator, numeric limits and the float math helpers.
 * The math tests are tables of edge inputs such as signed zero, subnormals, infinity and NaN. Any
 * change in how those helpers treat such inputs shows up here case by case.
 */
#include "stl/math.h"
#include "stl/utility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

namespace {

enum class Category { Lvalue, Rvalue };

Category categoryOf(std::string&)
{
    return Category::Lvalue;
}
Category categoryOf(std::string&&)
{
    return Category::Rvalue;
}

// Passes its argument on through stl::forward. The overload that categoryOf picks shows whether
// the caller's value category survived.
template <class T>
Category relay(T&& value)
{
    return categoryOf(stl::forward<T>(value));
}

TEST(Casts, ForwardKeepsTheCallersFormAndMoveMakesAnRvalue)
{
    std::string named = "text";
    EXPECT_EQ(relay(named), Category::Lvalue);
    EXPECT_EQ(relay(std::string("temp")), Category::Rvalue);
    EXPECT_EQ(categoryOf(stl::move(named)), Category::Rvalue);

    // The source string is left empty, which shows that stl::move produced an rvalue and the move
    // constructor ran.
    std::string target = stl::move(named);
    EXPECT_EQ(target, "text");
    EXPECT_TRUE(named.empty());

    static_assert(std::is_same<stl::RemoveReference<int&&>::Type, int>::value, "");
    static_assert(std::is_same<stl::RemoveExtentT<char[]>, char>::value, "");
    static_assert(std::is_same<stl::RemoveExtentT<int[4]>, int>::value, "");
}

TEST(ReferenceWrapper, MovedWrapperAndItsSourceReferToTheSameObject)
{
    int first = 1;
    int second = 2;
    stl::ReferenceWrapper<int> source(first);
    // Moving a wrapper copies the reference rather than taking it away: the source still refers to
    // the same object afterwards.
    stl::ReferenceWrapper<int> moved(stl::move(source));
    EXPECT_EQ(&moved.get(), &first);
    EXPECT_EQ(&source.get(), &first);

    stl::ReferenceWrapper<int> other(second);
    // Move assignment rebinds other to first instead of writing through to second.
    other = stl::move(moved);
    EXPECT_EQ(&other.get(), &first);
    EXPECT_EQ(&moved.get(), &first);

    // The wrapper converts to a plain reference, so writing through it changes first itself.
    int& asReference = other;
    asReference = 9;
    EXPECT_EQ(first, 9);
}

TEST(Less, OrdersPointersByAddress)
{
    int values[3] = {};
    // The map iterates in ascending key order. With stl::Less on pointers that is the array's
    // address order, so the values come out 0, 1, 2 whatever the insertion order.
    std::map<int*, int, stl::Less<int*>> byAddress;
    byAddress[&values[2]] = 2;
    byAddress[&values[0]] = 0;
    byAddress[&values[1]] = 1;
    int expected = 0;
    for (const auto& entry : byAddress) {
        EXPECT_EQ(entry.second, expected++);
    }
    EXPECT_TRUE(stl::Less<int>()(1, 2));
    EXPECT_FALSE(stl::Less<int>()(2, 2));
}

TEST(Limits, ValuesInUse)
{
    EXPECT_EQ(stl::Limits<unsigned char>::max(), 255u);
    EXPECT_EQ(stl::Limits<unsigned int>::max(), 4294967295u);
    EXPECT_EQ(stl::Limits<int>::max(), 2147483647);
    EXPECT_EQ(stl::Limits<unsigned long long>::max(), 18446744073709551615ull);
    EXPECT_EQ(stl::Limits<unsigned int>::min(), 0u);

    // The smallest subnormal: bit pattern 1, not the spacing of floats at 1.0.
    const float eps = stl::Limits<float>::epsilon();
    stl::UInt32T bits = 0;
    static_assert(sizeof bits == sizeof eps, "");
    // memcpy reads the float's bits without breaking aliasing rules; the static_assert above
    // guarantees the sizes match.
    std::memcpy(&bits, &eps, sizeof bits);
    EXPECT_EQ(bits, 1u);
}

TEST(Math, EqualIsExact)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        float a;
        float b;
        bool equal;
    };
    // equal() is tried on adjacent floats, signed zeros, the smallest subnormal, infinities and
    // NaN; only the rows marked true may compare equal.
    const Case cases[] = {
        {1.0f, std::nextafter(1.0f, 2.0f), false},
        {1.0f, 1.0f, true},
        {0.0f, -0.0f, true},
        {tiny, 0.0f, false},
        {tiny, tiny, true},
        {inf, inf, false},
        {-inf, -inf, false},
        {inf, 1.0f, false},
        {nan, nan, false},
        {nan, 1.0f, false},
        {123456.789f, 123456.789f, true},
        {-3.5f, 3.5f, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stl::math::equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(Math, SignGivesPlusOrMinusOneForAnyNonZeroValue)
{
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        float x;
        float sign;
    };
    // sign() returns 1 or -1 for any nonzero input, including the smallest subnormal and infinity.
    // It returns 0 for both zeros and -1 for NaN.
    const Case cases[] = {
        {tiny, 1.0f},  {-tiny, -1.0f},  {0.0f, 0.0f}, {-0.0f, 0.0f},
        {5.0f, 1.0f},  {-7.25f, -1.0f}, {std::numeric_limits<float>::infinity(), 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), -1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stl::math::sign(c.x), c.sign) << c.x;
    }
}

TEST(Math, MinMaxAbsAndSine)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(stl::math::min(2u, 3u), 2u);
    EXPECT_EQ(stl::math::max(stl::UInt64T{2}, stl::UInt64T{3}), 3u);
    // The explicit template argument makes both values UInt8T, so 200 fits without wrapping.
    EXPECT_EQ(stl::math::max<stl::UInt8T>(200, 100), 200);
    // A not-a-number makes the comparison fail, so the second argument wins.
    EXPECT_EQ(stl::math::min(nan, 1.0f), 1.0f);
    EXPECT_EQ(stl::math::max(nan, 1.0f), 1.0f);
    // With NaN as the second argument the comparison still fails, so the second argument, the NaN,
    // is returned.
    EXPECT_TRUE(std::isnan(stl::math::min(1.0f, nan)));
    EXPECT_TRUE(std::isnan(stl::math::max(1.0f, nan)));

    EXPECT_EQ(stl::math::abs(stl::Int64T{-5}), 5);
    EXPECT_EQ(stl::math::abs(-2.5f), 2.5f);
    EXPECT_TRUE(std::signbit(stl::math::abs(-0.0f))) << "-0 is not below 0 and stays -0";
    EXPECT_TRUE(std::isnan(stl::math::abs(nan)));

    // Single-precision sine is checked to float tolerance, and PI_DBL is compared with acos(-1) to
    // double tolerance.
    EXPECT_FLOAT_EQ(stl::math::sin(stl::math::PI_FLT / 2.0f), 1.0f);
    EXPECT_NEAR(stl::math::sin(stl::math::PI_FLT), 0.0f, 1e-6f);
    EXPECT_NEAR(stl::math::PI_DBL, std::acos(-1.0), 1e-15);
}

} // namespace
