/*
 * Checks stl::Version through its text form: construction from numbers or from text, the parse
 * result and the value it leaves behind, and the six comparison operators. The text helper turns
 * each version into a std::string so that gtest can compare and print it. Parse cases all start
 * from 9.9.9, so a failed parse shows that the version was left untouched. The ordering cases pick
 * pairs whose texts sort differently from their numbers.
 */
#include "stl/version.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using stl::String;
using stl::Version;

// Copies exactly length() characters from data(), so the result never depends on a terminator
// being present.
std::string text(const Version& v)
{
    const String s = v.toString();
    return std::string(s.data(), static_cast<size_t>(s.length()));
}

TEST(Version, ConstructionAndText)
{
    EXPECT_EQ(text(Version()), "1.0.0");
    EXPECT_EQ(text(Version(0, 0, 0)), "0.0.0");
    EXPECT_EQ(text(Version(255, 255, 255)), "255.255.255");
    EXPECT_EQ(text(Version(7, 23, 3)), "7.23.3");
    EXPECT_EQ(text(Version(String("1.0.0"))), "1.0.0");
    EXPECT_EQ(text(Version(String("10.20.30"))), "10.20.30");
    // Text that does not parse gives 0.0.0, not the 1.0.0 of the default constructor.
    EXPECT_EQ(text(Version(String("garbage"))), "0.0.0");

    Version v(1, 2, 3);
    // The non-const accessors return writable references, so assigning through them changes the
    // stored parts.
    v.major() = 4;
    v.minor() = 5;
    v.revision() = 6;
    // Reading through a const reference checks the const accessors against the values written
    // above.
    const Version& view = v;
    EXPECT_EQ(view.major(), 4);
    EXPECT_EQ(view.minor(), 5);
    EXPECT_EQ(view.revision(), 6);

    Version moved(std::move(v));
    EXPECT_EQ(text(moved), "4.5.6");
    EXPECT_EQ(text(v), "4.5.6"); // NOLINT: a moved-from version keeps its value
}

TEST(Version, Parse)
{
    struct Case {
        std::string input;
        bool ok;
        const char* expected; // the version afterwards
    };
    // The expectations show that text after the third number is ignored, leading zeros are dropped
    // and each part wraps to eight bits: 300 becomes 44 and -1 becomes 255. The last input is
    // built with an explicit length of 5 so that its NUL byte stays in the string.
    const Case cases[] = {
        {"1.0.0", true, "1.0.0"},
        {"10.20.30", true, "10.20.30"},
        {"7.23.3 beta", true, "7.23.3"},
        {"1.2.3-rc1", true, "1.2.3"},
        {"1.2.3.4", true, "1.2.3"},
        {"300.1.1", true, "44.1.1"},
        {"01.002.0003", true, "1.2.3"},
        {"-1.0.0", true, "255.0.0"},
        {"1.2", false, "9.9.9"},
        {"1.2.", false, "9.9.9"},
        {"1.", false, "9.9.9"},
        {".1.2", false, "9.9.9"},
        {"1..2", false, "9.9.9"},
        {"a.b.c", false, "9.9.9"},
        {"", false, "9.9.9"},
        {"1", false, "9.9.9"},
        {"1.2.x", false, "9.9.9"},
        {"1,2,3", false, "9.9.9"},
        {"-.1.2", false, "9.9.9"},
        {"1.2.-", false, "9.9.9"},
        {std::string("1.\0" "2.3", 5), false, "9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.input + "\"");
        Version v(9, 9, 9);
        // The String is built from data and size, so the embedded NUL reaches parse.
        EXPECT_EQ(v.parse(String(c.input.data(), c.input.size())), c.ok);
        EXPECT_EQ(text(v), c.expected);
    }
}

TEST(Version, OrderComparesNumbersNotTexts)
{
    struct Case {
        Version a;
        Version b;
        int order; // sign of a - b
    };
    // As text, "7.9.5" sorts after "7.23.3" because '9' follows '2', but as numbers 9 < 23, so the
    // expected order is -1.
    const Case cases[] = {
        {Version(7, 9, 5), Version(7, 23, 3), -1},
        {Version(8, 5, 0), Version(7, 255, 255), 1},
        {Version(5, 0, 0), Version(5, 0, 0), 0},
        {Version(1, 0, 0), Version(1, 0, 1), -1},
        {Version(1, 2, 0), Version(1, 1, 255), 1},
        {Version(0, 0, 255), Version(1, 0, 0), -1},
        {Version(String("7.9.5")), Version(String("7.23.3")), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.a) + " vs " + text(c.b));
        EXPECT_EQ(c.a < c.b, c.order < 0);
        EXPECT_EQ(c.a <= c.b, c.order <= 0);
        EXPECT_EQ(c.a > c.b, c.order > 0);
        EXPECT_EQ(c.a >= c.b, c.order >= 0);
        EXPECT_EQ(c.a == c.b, c.order == 0);
        EXPECT_EQ(c.a != c.b, c.order != 0);
        // Swapping the operands checks that < agrees with the reverse comparison.
        EXPECT_EQ(c.b < c.a, c.order > 0);
    }
}

} // namespace
