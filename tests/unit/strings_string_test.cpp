/*
 * Checks stl::String and the free text helpers. String is treated as a length-counted byte buffer:
 * each result is compared by its length through expectText, which also checks the terminator after
 * the last byte. The helper tests cover character classes, hex text, reversing, prefix and suffix
 * checks, and bounded copying. They also cover replacing invalid UTF-8, and printable and
 * printableLines, which escape bytes for one-line and multi-line logging. Death tests expect each
 * contract violation to end the process with exit code 255.
 */
#include "stl/string.h"
#include "stl/printable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace {

using stl::SizeT;
using stl::String;

// The whole text by its length, embedded NUL bytes included.
std::string bytes(const String& s)
{
    return std::string(s.data(), static_cast<size_t>(s.length()));
}

// Checks the bytes, the size, and that c_str() has a NUL just past the last byte, even when the
// text holds NULs of its own.
void expectText(const String& s, const std::string& expected)
{
    EXPECT_EQ(bytes(s), expected);
    EXPECT_EQ(s.size(), expected.size());
    EXPECT_EQ(s.c_str()[s.size()], '\0') << "missing terminator";
}

TEST(String, Constructors)
{
    const String empty;
    expectText(empty, "");
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ(empty.c_str(), "");
    // An empty text reserves nothing, while the five-byte constructor below reserves exactly five.
    EXPECT_EQ(empty.reserved(), 0u);

    expectText(String("abc"), "abc");
    // The three-argument form takes an offset and then a count, so three bytes of "hello" from
    // offset 1 are "ell". The char form takes the character first and the repeat count second.
    expectText(String("hello", 1, 3), "ell");
    expectText(String('x', 3), "xxx");
    expectText(String('x', 0), "");
    expectText(String("abc", 0), "");

    const char raw[] = {'a', 'b', '\0', 'c', 'd'};
    const String withNul(raw, sizeof raw);
    expectText(withNul, std::string(raw, sizeof raw));
    EXPECT_EQ(withNul.reserved(), 5u);
}

TEST(String, CopyAndMoveKeepEveryByte)
{
    const String original(std::string("a\0b", 3).c_str(), 3);
    String copy(original);
    expectText(copy, std::string("a\0b", 3));

    String moved(std::move(copy));
    expectText(moved, std::string("a\0b", 3));
    expectText(copy, ""); // NOLINT: a moved-from text is a valid empty text
    copy.append("still usable");
    expectText(copy, "still usable");

    String target("old");
    target = std::move(moved);
    expectText(target, std::string("a\0b", 3));
    expectText(moved, ""); // NOLINT
    // Move assignment leaves the source empty with nothing reserved, not just with a zero length.
    EXPECT_EQ(moved.reserved(), 0u);

    String assigned("something longer");
    assigned = original;
    expectText(assigned, std::string("a\0b", 3));
    assigned = "xy";
    expectText(assigned, "xy");
}

TEST(String, SelfAssignmentAndSelfAppendKeepTheText)
{
    String s("abc");
    String& alias = s;
    // Assigning or moving a text into itself keeps it, and append and insert read a source that is
    // the same text before changing it. Worked through: inserting bytes 0 to 1 of "abcabc" at
    // position 1 gives "a" + "ab" + "bcabc" = "aabbcabc".
    s = alias;
    expectText(s, "abc");
    s = std::move(alias);
    expectText(s, "abc");
    s.append(alias);
    expectText(s, "abcabc");
    s.insert(1, alias, 0, 2);
    expectText(s, "aabbcabc");
    s.append(s.c_str() + 1, 2); // a pointer into the text being changed
    // Bytes 1 and 2 of "aabbcabc" are "ab", read before the append moves anything.
    expectText(s, "aabbcabcab");
}

TEST(String, EmbeddedNulIsOrdinaryByLengthAndEndsComparisonsAndSearches)
{
    const String s(std::string("ab\0cd", 5).data(), 5);
    EXPECT_EQ(s.size(), 5u);
    // Comparing with a C string stops at the NUL, so the five-byte text equals "ab". find for a
    // single character still looks at every byte by length.
    EXPECT_TRUE(s == "ab");
    EXPECT_TRUE("ab" == s);
    EXPECT_FALSE(s != "ab");
    EXPECT_EQ(s.find('\0'), 2u);
    EXPECT_EQ(s.find('d'), 4u);
    // The search for "cd" returns nPos although those bytes start at index 3: it does not look
    // past the embedded NUL.
    EXPECT_EQ(s.csFind("cd"), String::nPos);
    expectText(s.substr(3), "cd");

    // Appending, removing and concatenating all work by length, so they keep the NUL as an
    // ordinary byte.
    String grown(s);
    grown.append("!");
    expectText(grown, std::string("ab\0cd!", 6));
    grown.remove(0, 1);
    expectText(grown, std::string("b\0cd!", 5));
    expectText(grown + String("?"), std::string("b\0cd!?", 6));
    expectText(grown + "?", std::string("b\0cd!?", 6));
    expectText(grown + '?', std::string("b\0cd!?", 6));
}

TEST(String, Changes)
{
    struct Case {
        const char* name;
        std::string start;
        std::function<void(String&)> change;
        std::string expected;
    };
    // Each case starts from a fresh text. insert takes a position, a source, an offset and a
    // count; the forms without a position insert in front, and a single count takes the first
    // bytes of the source.
    const Case cases[] = {
        {"insert nothing", "abc", [](String& s) { s.insert(1, "xyz", 0, 0); }, "abc"},
        {"insert in front", "7", [](String& s) { s.insert("0"); }, "07"},
        {"insert middle part", "abc", [](String& s) { s.insert(1, "XYZ", 1, 2); }, "aYZbc"},
        {"insert at end", "abc", [](String& s) { s.insert(3, "de", 0, 2); }, "abcde"},
        {"insert first bytes", "abc", [](String& s) { s.insert("xyz", 2); }, "xyabc"},
        {"insert from offset", "abc", [](String& s) { s.insert("xyz", 1, 2); }, "yzabc"},
        {"insert text part", "abc", [](String& s) { s.insert(2, String("uvw"), 1, 2); }, "abvwc"},
        {"insert text in front", "abc", [](String& s) { s.insert(String("uv")); }, "uvabc"},
        {"insert text first bytes", "abc", [](String& s) { s.insert(String("uvw"), 1); }, "uabc"},
        {"insert text from offset", "abc", [](String& s) { s.insert(String("uvw"), 2, 1); }, "wabc"},
        {"append char", "ab", [](String& s) { s.append('c'); }, "abc"},
        {"append NUL char", "ab", [](String& s) { s.append('\0'); }, std::string("ab\0", 3)},
        {"append text", "ab", [](String& s) { s.append("cd"); }, "abcd"},
        {"append first bytes", "ab", [](String& s) { s.append("cdef", 3); }, "abcde"},
        {"append from offset", "ab", [](String& s) { s.append("cdef", 1, 2); }, "abde"},
        {"append string", "ab", [](String& s) { s.append(String("cd")); }, "abcd"},
        {"append string first bytes", "ab", [](String& s) { s.append(String("cdef"), 2); }, "abcd"},
        {"append string part", "ab", [](String& s) { s.append(String("cdef"), 2, 2); }, "abef"},
        {"remove all", "abc", [](String& s) { s.remove(0, s.size()); }, ""},
        {"remove nothing", "abc", [](String& s) { s.remove(1, 0); }, "abc"},
        {"remove middle", "abcde", [](String& s) { s.remove(1, 3); }, "ae"},
        {"remove tail", "abcde", [](String& s) { s.remove(3, 2); }, "abc"},
        {"resize longer", "abc", [](String& s) { s.resize(5); }, std::string("abc\0\0", 5)},
        {"resize shorter", "abc", [](String& s) { s.resize(2); }, "ab"},
        {"resize to zero", "abc", [](String& s) { s.resize(0); }, ""},
        {"clear", "abc", [](String& s) { EXPECT_TRUE(s.clear()); }, ""},
        {"+= char", "a", [](String& s) { s += 'b'; }, "ab"},
        {"+= text", "a", [](String& s) { s += "bc"; }, "abc"},
        {"+= string", "a", [](String& s) { s += String("bc"); }, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        String s(c.start.data(), c.start.size());
        c.change(s);
        expectText(s, c.expected);
        // After every change the reservation equals the size exactly, so no change leaves spare
        // capacity.
        EXPECT_EQ(s.reserved(), s.size());
    }
}

TEST(String, ReplaceCountsAndChangesInPlace)
{
    String s("banana");
    // replace returns how many bytes it changed: the three 'a's of "banana" give 3, and an absent
    // character gives 0. NUL is replaced like any other byte.
    EXPECT_EQ(s.replace('a', 'b'), 3u);
    expectText(s, "bbnbnb");
    EXPECT_EQ(s.replace('x', 'y'), 0u);
    String withNul(std::string("a\0a\0", 4).data(), 4);
    EXPECT_EQ(withNul.replace('\0', '-'), 2u);
    expectText(withNul, "a-a-");
}

TEST(String, ReserveGrowsOnlyAndChangesDropIt)
{
    String s("abc");
    // reserve only grows, so the smaller request leaves 100. A copy keeps the source's
    // reservation, and the next append drops it back to the new size.
    s.reserve(100);
    expectText(s, "abc");
    EXPECT_EQ(s.reserved(), 100u);
    s.reserve(10);
    EXPECT_EQ(s.reserved(), 100u);

    const String copy(s);
    expectText(copy, "abc");
    EXPECT_EQ(copy.reserved(), 100u);

    s.append('d');
    expectText(s, "abcd");
    EXPECT_EQ(s.reserved(), 4u);
}

TEST(String, TemporariesOnTheRightKeepTheirText)
{
    String right("xy");
    String s("a");
    // Passing a text as an rvalue does not empty it, because append, += and + all copy from it.
    // The sum is "a" followed by "xy" three times, "axyxyxy", with no spare reservation.
    s.append(std::move(right));
    expectText(right, "xy"); // NOLINT: the text must survive being handed over
    s += std::move(right);
    expectText(right, "xy"); // NOLINT
    const String sum = s + std::move(right);
    expectText(right, "xy"); // NOLINT
    expectText(sum, "axyxyxy");
    EXPECT_EQ(sum.reserved(), sum.size());
}

TEST(String, Concatenation)
{
    const String s("ab");
    expectText(s + 'c', "abc");
    expectText(s + "cd", "abcd");
    expectText(s + String("cd"), "abcd");
    // + returns a new text and leaves its left operand unchanged.
    expectText(s + String(), "ab");
    expectText(s, "ab");
}

TEST(String, Comparison)
{
    // csSign is the expected sign of csCompare, and ciEqual says whether ciCompare gives zero.
    // offset picks where own starts, and toCompare caps how many bytes are compared, with nPos
    // meaning all of them.
    struct Case {
        const char* own;
        SizeT offset;
        const char* other;
        SizeT toCompare;
        int csSign;
        bool ciEqual;
    };
    const SizeT all = String::nPos;
    // "abc" against "ABC" is positive because 'a' is above 'A', yet equal ignoring case. "["
    // against "{" differs by 0x20, like a letter pair, but is not folded. From offset 1 with a cap
    // of 2, "xabc" compares "ab" with "ab" and is equal. A cap of 5 on "ab" against "abc" still
    // runs out at the shorter text.
    const Case cases[] = {
        {"abc", 0, "abd", all, -1, false},
        {"abd", 0, "abc", all, 1, false},
        {"abc", 0, "abc", all, 0, true},
        {"ab", 0, "abc", all, -1, false},
        {"abc", 0, "ab", all, 1, false},
        {"", 0, "", all, 0, true},
        {"abc", 0, "ABC", all, 1, true},
        {"abd", 0, "ABC", all, 1, false},
        {"\xc8", 0, "a", all, 1, false}, // bytes compare unsigned
        {"[", 0, "{", all, -1, false},   // the byte after Z is no letter
        {"xabc", 1, "abc", all, 0, true},
        {"xabc", 4, "", all, 0, true},
        {"xabc", 1, "abd", 2, 0, true},
        {"xabc", 1, "ABD", 2, 1, true},
        {"xabc", 1, "abd", 3, -1, false},
        {"abc", 0, "zzz", 0, 0, true},
        {"ab", 0, "abc", 5, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.own) + " @" + std::to_string(c.offset) + " vs " + c.other + " n=" +
                     std::to_string(c.toCompare));
        const String own(c.own);
        const String other(c.other);
        // Only the sign of csCompare is fixed, except for the one byte difference checked at the
        // end.
        const auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(own.csCompare(c.offset, c.other, c.toCompare)), c.csSign);
        EXPECT_EQ(sign(own.csCompare(c.offset, other, c.toCompare)), c.csSign);
        EXPECT_EQ(own.ciCompare(c.offset, c.other, c.toCompare) == 0, c.ciEqual);
        EXPECT_EQ(own.ciCompare(c.offset, other, c.toCompare) == 0, c.ciEqual);
        if (c.toCompare == all) {
            EXPECT_EQ(sign(own.csCompare(c.offset, c.other)), c.csSign);
            EXPECT_EQ(own.ciCompare(c.offset, other) == 0, c.ciEqual);
        }
        if (c.toCompare == all && c.offset == 0) {
            EXPECT_EQ(sign(own.csCompare(c.other)), c.csSign);
            EXPECT_EQ(sign(own.csCompare(other)), c.csSign);
            EXPECT_EQ(own.ciCompare(c.other) == 0, c.ciEqual);
            EXPECT_EQ(own.ciCompare(other) == 0, c.ciEqual);
            EXPECT_EQ(own == other, c.csSign == 0);
            EXPECT_EQ(own != other, c.csSign != 0);
            EXPECT_EQ(own == c.other, c.csSign == 0);
            EXPECT_EQ(c.other != own, c.csSign != 0);
            EXPECT_EQ(own < other, c.csSign < 0);
            EXPECT_EQ(own <= other, c.csSign <= 0);
            EXPECT_EQ(own > other, c.csSign > 0);
            EXPECT_EQ(own >= other, c.csSign >= 0);
        }
    }
    // The result is the difference of the first differing bytes, with the end of the shorter text
    // counting as 0: here 0 - 'c' gives -'c'.
    EXPECT_EQ(String("ab").csCompare("abc"), -'c');
}

TEST(String, Ordering)
{
    const String a("a"), ab("ab"), b("b"), abc("abc");
    EXPECT_TRUE(a < ab);
    EXPECT_TRUE(ab > a);
    EXPECT_TRUE(a <= ab);
    EXPECT_TRUE(ab >= a);
    // Ordering goes byte by byte, not by length, so "b" sorts above "abc".
    EXPECT_TRUE(b > abc);
    EXPECT_TRUE(abc <= abc);
    EXPECT_TRUE(abc >= abc);
    EXPECT_FALSE(abc < abc);
}

TEST(String, Search)
{
    struct Case {
        const char* text;
        const char* needle;
        SizeT length;
        SizeT cs;
        SizeT ci;
    };
    // none and all are both nPos: one as the result for no match, the other as a length meaning
    // the whole needle.
    const SizeT none = String::nPos;
    const SizeT all = String::nPos;
    // An empty needle and a zero length both give nPos rather than 0. A length of 2 on "bcd"
    // searches only for "bc", found at 1. ciFind finds "AB" in "xab" and "Y" in "xyz", which
    // csFind misses. "aaab" finds "aab" at 1, so a partial match that fails must restart from the
    // next position.
    const Case cases[] = {
        {"aab", "ab", all, 1, 1},   {"abc", "c", all, 2, 2},    {"abc", "", all, none, none},
        {"abc", "abc", 0, none, none}, {"xab", "AB", all, none, 1}, {"abc", "abcd", all, none, none},
        {"abc", "bcd", 2, 1, 1},    {"aaab", "aab", all, 1, 1}, {"", "a", all, none, none},
        {"abcabc", "ca", all, 2, 2}, {"abc", "cx", all, none, none}, {"xyz", "Y", all, none, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
        const String text(c.text);
        const String needle(c.needle);
        EXPECT_EQ(text.csFind(c.needle, c.length), c.cs);
        EXPECT_EQ(text.ciFind(c.needle, c.length), c.ci);
        EXPECT_EQ(text.ciFind(needle, c.length), c.ci);
        if (c.length == all) {
            EXPECT_EQ(text.find(c.needle), c.cs);
            EXPECT_EQ(text.csFind(c.needle), c.cs);
            EXPECT_EQ(text.csFind(needle), c.cs);
            EXPECT_EQ(text.ciFind(c.needle), c.ci);
            EXPECT_EQ(text.ciFind(needle), c.ci);
        }
    }
    EXPECT_EQ(String("abc").find('z'), String::nPos);
    EXPECT_EQ(String("abcb").find('b'), 1u);
    // nPos is the largest SizeT, with every bit set.
    EXPECT_EQ(String::nPos, ~static_cast<SizeT>(0));
}

TEST(String, Substr)
{
    const String s("abcdef");
    expectText(s.substr(2, 3), "cde");
    expectText(s.substr(0, 6), "abcdef");
    // An offset equal to the length is allowed and gives the empty text. Only an offset past it,
    // or a count running beyond the end, is refused.
    expectText(s.substr(6), "");
    expectText(s.substr(6, 0), "");
    expectText(s.substr(4), "ef");
}

TEST(String, IndexReadsAndWrites)
{
    String s("abc");
    s[1] = 'X';
    expectText(s, "aXc");
    const String& view = s;
    EXPECT_EQ(view[2], 'c');
}

TEST(StringDeathTest, ContractViolationsEndTheProcess)
{
    const testing::ExitedWithCode assertion(255);
    String s("abc");
    const char* null = nullptr;
    // Index 3 of "abc" is the terminator's position and is refused, and each null C string is
    // refused even with a zero length. Insert at 4 is past the end, and taking 2 bytes from offset
    // 1 of a two-byte source runs past its end. remove(2, 2), substr(1, 3) and csCompare from
    // offset 4 all reach beyond the three bytes.
    EXPECT_EXIT(s[3], assertion, "");
    EXPECT_EXIT(String{null}, assertion, "");
    EXPECT_EXIT(String(null, 0), assertion, "");
    EXPECT_EXIT(s = null, assertion, "");
    EXPECT_EXIT(s += null, assertion, "");
    EXPECT_EXIT(s.append(null), assertion, "");
    EXPECT_EXIT(s.insert(4, "x", 0, 1), assertion, "");
    EXPECT_EXIT(s.insert(0, String("xy"), 1, 2), assertion, "");
    EXPECT_EXIT(s.remove(2, 2), assertion, "");
    EXPECT_EXIT(s.substr(1, 3), assertion, "");
    EXPECT_EXIT(s.substr(4), assertion, "");
    EXPECT_EXIT(s.csCompare(4, "x"), assertion, "");
    EXPECT_EXIT(s.ciCompare(null), assertion, "");
    EXPECT_EXIT(s.csFind(null), assertion, "");
}

TEST(StringHelpers, CharacterClassesAndLowerCase)
{
    // Runs through all 256 byte values. isDigit accepts only '0' to '9' and isPrint only 32 to
    // 126. toLower changes only 'A' to 'Z', adding 32, and leaves bytes such as 0xC8 and the
    // brackets alone.
    for (int c = 0; c < 256; ++c) {
        const unsigned char u = static_cast<unsigned char>(c);
        EXPECT_EQ(stl::string::isDigit(u), c >= '0' && c <= '9') << c;
        EXPECT_EQ(stl::string::isPrint(u), c >= 32 && c <= 126) << c;
        const char lowered = stl::string::toLower(static_cast<char>(c));
        const int expected = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        EXPECT_EQ(static_cast<unsigned char>(lowered), expected) << c;
    }
    EXPECT_EQ(stl::copyLower("MiXeD 123 [Z]\xc8"), "mixed 123 [z]\xc8");
    EXPECT_EQ(stl::copyLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(StringHelpers, HexDigitsAndHexText)
{
    const char lower[] = "0123456789abcdef";
    const char upper[] = "0123456789ABCDEF";
    for (unsigned v = 0; v < 256; ++v) {
        // nibbleToHex uses only the low four bits, so 0x1A and 0x0A give the same digit.
        EXPECT_EQ(stl::string::nibbleToHex(static_cast<unsigned char>(v), false), lower[v & 15]);
        EXPECT_EQ(stl::string::nibbleToHex(static_cast<unsigned char>(v), true), upper[v & 15]);
    }
    const unsigned char data[] = {0x0A, 0xFF, 0x00, 0x5C};
    // toHex reads the given number of bytes and writes two digits for each, high nibble first; a
    // count of 0 gives the empty text.
    expectText(stl::string::toHex(data, 2, false), "0aff");
    expectText(stl::string::toHex(data, 2, true), "0AFF");
    expectText(stl::string::toHex(data, 4, true), "0AFF005C");
    expectText(stl::string::toHex(data, 0, true), "");
}

TEST(StringHelpers, LengthAndReverse)
{
    EXPECT_EQ(stl::string::length(""), 0u);
    EXPECT_EQ(stl::string::length("abc"), 3u);

    struct Case {
        std::string text;
        SizeT length;
        std::string expected;
    };
    const Case cases[] = {
        {"abcd", 4, "dcba"}, {"abcde", 5, "edcba"}, {"abcde", 2, "bacde"},
        {"abc", 0, "abc"},   {"a", 1, "a"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.text;
        // The pointer-and-length form reverses only the first length bytes, so "abcde" with 2
        // gives "bacde".
        stl::string::reverse(&buffer[0], c.length);
        EXPECT_EQ(buffer, c.expected) << c.text << " " << c.length;
    }
    char text[] = "hello";
    stl::string::reverse(text);
    EXPECT_STREQ(text, "olleh");
    // The two-pointer form includes the end byte: on "olleh", bytes 1 to 3, "lle", become "ell",
    // which gives "oellh".
    stl::string::reverse(text + 1, text + 3);
    EXPECT_STREQ(text, "oellh");
}

TEST(StringHelpers, PrefixIgnoresCaseSuffixDoesNot)
{
    struct Case {
        const char* input;
        const char* with;
        bool starts;
        bool ends;
    };
    // startsWith ignores case, so "Hello" starts with both "he" and "HELLO". endsWith does not, so
    // "LO" fails and "lo" matches. The empty string is both a prefix and a suffix, and a longer
    // argument never matches.
    const Case cases[] = {
        {"Hello", "he", true, false}, {"Hello", "LO", false, false}, {"Hello", "lo", false, true},
        {"lo", "hello", false, false}, {"Hello", "", true, true},    {"Hello", "HELLO", true, false},
        {"Hello", "Hello", true, true}, {"", "x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " / " + c.with);
        const String input(c.input);
        EXPECT_EQ(stl::string::startsWith(input, c.with), c.starts);
        EXPECT_EQ(stl::string::startsWith(input, String(c.with)), c.starts);
        EXPECT_EQ(stl::string::endsWith(input, c.with), c.ends);
        EXPECT_EQ(stl::string::endsWith(input, String(c.with)), c.ends);
    }
}

TEST(StringHelpers, CopyNeedsRoomForTheTerminator)
{
    const char source[] = "abc\0def";
    char out[8] = "zzzzzzz";
    // The last argument is the room in out, terminator included, so three bytes need 4. When they
    // do not fit, the result is nullptr and out is left as it was.
    EXPECT_EQ(stl::string::copy(source, source + 3, out, 3), nullptr);
    EXPECT_STREQ(out, "zzzzzzz");
    EXPECT_EQ(stl::string::copy(source, source + 3, out, 4), out);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(stl::string::copy(source, source + 6, out, 8), out); // stops at the NUL
    EXPECT_STREQ(out, "abc");
    // An empty range still writes the terminator, which needs a room of 1.
    EXPECT_EQ(stl::string::copy(source + 1, source + 1, out, 1), out);
    EXPECT_STREQ(out, "");
}

TEST(StringHelpers, InvalidUtf8BecomesOneReplacementPerMaximalInvalidPart)
{
    const std::string r = "\xEF\xBF\xBD";
    // r is the sequence each invalid part becomes. A sequence cut short after a valid start
    // becomes one r, whether the text ends there or ASCII or a new lead byte follows. Where a byte
    // cannot start or continue a valid character at its place, each byte becomes its own r, as in
    // the overlong, surrogate and out-of-range cases.
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80" "b", "a" + r + "b"},
        {"never a lead", "\xC0\xC1\xF5\xFF", r + r + r + r},
        {"cut at the end", "ab\xE2\x82", "ab" + r},
        {"cut before ascii", "\xF0\x9F\x98x", r + "x"},
        {"cut before a new lead", "\xE2\xC3\xA9", r + "\xC3\xA9"},
        {"overlong three-byte", "\xE0\x80\x80", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", r + r + r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stl::string::replaceInvalidUtf8(c.in), c.out) << c.what;
    }
}

TEST(StringHelpers, PrintableShowsEveryByteOnOneLineAndTellsThemApart)
{
    // Every byte that is not kept is written as \x and two uppercase hex digits, and a backslash
    // is doubled, so "\x41" in the input cannot pass for an escaped byte. Valid UTF-8 is kept,
    // except the listed controls and separators, whose bytes are all escaped. Their neighbouring
    // characters, and characters sharing their trailing bytes, stay as they are.
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain path", "/device/status/get?x=1", "/device/status/get?x=1"},
        {"empty", "", ""},
        {"NUL does not cut it", std::string("/get\0/rest", 10), "/get\\x00/rest"},
        {"CR LF start no line", "/a\r\n[Error] forged", "/a\\x0D\\x0A[Error] forged"},
        {"tab, escape and DEL", "\t\x1B[31m\x7F", "\\x09\\x1B[31m\\x7F"},
        {"backslash doubled", "a\\x41\\", "a\\\\x41\\\\"},
        {"valid UTF-8 kept", "/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80" "b", "a\\x80b"},
        {"cut sequence at the end", "ab\xE2\x82", "ab\\xE2\\x82"},
        {"cut before ascii", "\xF0\x9F\x98x", "\\xF0\\x9F\\x98x"},
        {"overlong", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        // Valid UTF-8 that a terminal or a reader of lines acts on: each of
        // its bytes escaped.
        {"NEL ends a line", "/q\xC2\x85[Error] x", "/q\\xC2\\x85[Error] x"},
        {"C1 bounds, CSI", "\xC2\x80\xC2\x9B" "2J\xC2\x9F", "\\xC2\\x80\\xC2\\x9B" "2J\\xC2\\x9F"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\xE2\\x80\\xA8" "b\\xE2\\x80\\xA9"},
        {"embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD\\xE2\\x80\\xAE"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
        {"direction marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C"},
        // Their neighbours are text.
        {"no-break space after C1", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
        {"around the separators", "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF",
         "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF"},
        {"around the isolates", "\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xD8\x9D",
         "\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xD8\x9D"},
        {"same low bytes in other characters", "\xC3\x85\xE3\x80\xA8\xF0\x9F\x80\xAE",
         "\xC3\x85\xE3\x80\xA8\xF0\x9F\x80\xAE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stl::string::printable(c.in), c.out) << c.what;
    }
}

TEST(StringHelpers, PrintableLinesKeepsLineBreaksTabsAndBackslashesAndEscapesTheRest)
{
    // Unlike printable, this keeps CR, LF, tab and backslash unchanged, so JSON with its own
    // escapes is shown as it came. Other C0 controls, DEL, the same UTF-8 controls and invalid
    // bytes are still escaped.
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"JSON as it came", "{\"args\": {\"name\": \"caf\xC3\xA9 \\\"a\\\\b\\u0007\"}}",
         "{\"args\": {\"name\": \"caf\xC3\xA9 \\\"a\\\\b\\u0007\"}}"},
        {"empty", "", ""},
        {"lines and tabs", "{\r\n\t\"a\": 1\n}\r", "{\r\n\t\"a\": 1\n}\r"},
        {"escape sequences", "{}\x1B[2J\x1B]0;title\x07", "{}\\x1B[2J\\x1B]0;title\\x07"},
        {"other C0, DEL", std::string("\0\x08\x0B\x0C\x1F\x7F", 6), "\\x00\\x08\\x0B\\x0C\\x1F\\x7F"},
        {"C1", "\xC2\x85\xC2\x9B", "\\xC2\\x85\\xC2\\x9B"},
        {"separators and bidirectional controls", "\xE2\x80\xA8\xE2\x80\xAE\xE2\x81\xA7\xD8\x9C",
         "\\xE2\\x80\\xA8\\xE2\\x80\\xAE\\xE2\\x81\\xA7\\xD8\\x9C"},
        {"not UTF-8", "a\xFF\xC3(\xED\xA0\x80", "a\\xFF\\xC3(\\xED\\xA0\\x80"},
        // As it came: here the text \x41 and an escaped byte look alike,
        // unlike on a path's line.
        {"a backslash stays single", "\\x41\\", "\\x41\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stl::string::printableLines(c.in), c.out) << c.what;
        // Each case also goes through the rvalue overload, which must give the same text.
        EXPECT_EQ(stl::string::printableLines(std::string(c.in)), c.out) << c.what << ", handed over";
    }

    // A large body with nothing to escape is logged without a copy of it.
    std::string body(64 * 1024, 'a');
    const char* const bytes = body.data();
    const std::string shown = stl::string::printableLines(std::move(body));
    EXPECT_EQ(shown, std::string(64 * 1024, 'a'));
    // The same data pointer shows that the result took over the moved-in buffer.
    EXPECT_EQ(shown.data(), bytes);
}

TEST(StringHelpersDeathTest, NullArgumentsEndTheProcess)
{
    const testing::ExitedWithCode assertion(255);
    char buffer[4] = "abc";
    char* null = nullptr;
    // A null pointer is refused even with a zero count. reverse refuses a null start or end,
    // startsWith a null prefix, and copy a range whose start lies after its end.
    EXPECT_EXIT(stl::string::toHex(nullptr, 0, false), assertion, "");
    EXPECT_EXIT(stl::string::reverse(null), assertion, "");
    EXPECT_EXIT(stl::string::reverse(buffer, null), assertion, "");
    EXPECT_EXIT(stl::string::startsWith(String("a"), static_cast<const char*>(nullptr)), assertion, "");
    EXPECT_EXIT(stl::string::copy(buffer + 2, buffer, buffer, 4), assertion, "");
}

} // namespace
