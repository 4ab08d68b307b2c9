/*
 * Tests the stl stream output layer: what each kind of value writes when inserted into an
 * OStreamBase, how the member and free insertion forms differ, what manipulators record, the hex
 * dump and fill helpers, colour codes, and the console streams. Most checks write into a
 * rigs::MemoryOStream and compare its collected text, while the console checks capture real
 * standard output. Table-driven tests build a fresh stream per case, so modes set by one insertion
 * cannot leak into the next.
 */
#include "stl/stream.h"

#include "rigs/memory_ostream.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

namespace {

using stl::stream::OStreamBase;
using namespace std::string_literals;

// Each call gets its own stream, so leftover text or a hex or precision mode from an earlier case
// never shows up in this one.
std::string textOf(const std::function<void(OStreamBase&)>& insert)
{
    rigs::MemoryOStream stream;
    insert(stream);
    return stream.text();
}

TEST(StreamInsertion, ValuesWriteTheirTexts)
{
    // These live outside the lambdas and are captured by reference; the two null pointers hit the
    // char* and const char* overloads separately, and both must write "<null>".
    char mutableText[] = "mutable";
    char* nullMutable = nullptr;
    const char* nullText = nullptr;
    struct Case {
        const char* what;
        std::function<void(OStreamBase&)> insert;
        std::string expected;
    };
    // char writes the byte ('A') while unsigned char writes the number (65); floats always show
    // six decimals, so 0.1f gives 0.100000; ErrorE 0 and 51 write nothing at all.
    const Case cases[] = {
        {"unsigned char is a number", [](OStreamBase& s) { s << static_cast<unsigned char>(65); }, "65"},
        {"char is a byte", [](OStreamBase& s) { s << static_cast<char>(65); }, "A"},
        {"true", [](OStreamBase& s) { s << true; }, "true"},
        {"false", [](OStreamBase& s) { s << false; }, "false"},
        {"short", [](OStreamBase& s) { s << static_cast<short>(SHRT_MIN); }, "-32768"},
        {"unsigned short", [](OStreamBase& s) { s << static_cast<unsigned short>(USHRT_MAX); }, "65535"},
        {"int zero", [](OStreamBase& s) { s << 0; }, "0"},
        {"int", [](OStreamBase& s) { s << INT_MIN; }, "-2147483648"},
        {"unsigned int", [](OStreamBase& s) { s << UINT_MAX; }, "4294967295"},
        {"long", [](OStreamBase& s) { s << -120L; }, "-120"},
        {"unsigned long", [](OStreamBase& s) { s << 3000000000UL; }, "3000000000"},
        {"long long", [](OStreamBase& s) { s << LLONG_MIN; }, "-9223372036854775808"},
        {"unsigned long long", [](OStreamBase& s) { s << ULLONG_MAX; }, "18446744073709551615"},
        {"count type", [](OStreamBase& s) { s << stl::SizeT{1} << static_cast<stl::UInt64T>(42); }, "142"},
        {"float zero", [](OStreamBase& s) { s << 0.0f; }, "0.000000"},
        {"negative float", [](OStreamBase& s) { s << -1.5f; }, "-1.500000"},
        {"float", [](OStreamBase& s) { s << 230.5f; }, "230.500000"},
        {"float not exact in binary", [](OStreamBase& s) { s << 0.1f; }, "0.100000"},
        {"double", [](OStreamBase& s) { s << 2.0 / 3.0; }, "0.666667"},
        {"text", [](OStreamBase& s) { s << "abc"; }, "abc"},
        {"mutable text", [&](OStreamBase& s) { s << mutableText; }, "mutable"},
        {"null text", [&](OStreamBase& s) { s << nullText; }, "<null>"},
        {"null mutable text", [&](OStreamBase& s) { s << nullMutable; }, "<null>"},
        {"empty text", [](OStreamBase& s) { s << ""; }, ""},
        {"write by length", [](OStreamBase& s) { s.write("a\0b", 3); }, "a\0b"s},
        {"std::string by length", [](OStreamBase& s) { s << "a\0b"s; }, "a\0b"s},
        {"String by length", [](OStreamBase& s) { s << stl::String("ab\0cd", 5); }, "ab\0cd"s},
        {"result code Ok", [](OStreamBase& s) { s << stl::ErrorE::Ok; }, "Ok = 1"},
        {"result code", [](OStreamBase& s) { s << stl::ErrorE::NotAuthorized; }, "NotAuthorized"},
        {"no result code", [](OStreamBase& s) { s << static_cast<stl::ErrorE>(0) << static_cast<stl::ErrorE>(51); }, ""},
        {"version", [](OStreamBase& s) { s << stl::Version(7, 23, 3); }, "7.23.3"},
        {"version bounds", [](OStreamBase& s) { s << stl::Version(0, 0, 0) << " " << stl::Version(255, 255, 255); },
         "0.0.0 255.255.255"},
        {"path", [](OStreamBase& s) { s << std::filesystem::path("/tmp/a b/c.json"); }, "/tmp/a b/c.json"},
        {"chain", [](OStreamBase& s) { s << "x=" << 1 << ',' << true; }, "x=1,true"},
    };
    // c.what is appended only to a failing expectation's message, naming the case.
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(c.insert), c.expected) << c.what;
    }
}

TEST(StreamInsertion, TimeValuesWriteTheirUnitAndDateText)
{
    using namespace stl::time;
    struct Case {
        std::function<void(OStreamBase&)> insert;
        std::string expected;
    };
    // Unit conversions truncate toward zero: raw -1500000 gives -1 ms, raw -1 gives 0 ms, and raw
    // 1999999999 gives 1 s rather than 2; a bare TimeValue writes no unit.
    const Case cases[] = {
        {[](OStreamBase& s) { s << TimeValue(1500); }, "1500"},
        {[](OStreamBase& s) { s << TimeValue(-7); }, "-7"},
        {[](OStreamBase& s) { s << Millis(Sec(1) + Millis(500)); }, "1500 ms"},
        {[](OStreamBase& s) { s << Sec(TimeValue(1999999999)); }, "1 s"},
        {[](OStreamBase& s) { s << Millis(TimeValue(-1500000)); }, "-1 ms"},
        {[](OStreamBase& s) { s << Millis(TimeValue(-1)); }, "0 ms"},
        {[](OStreamBase& s) { s << Nanos(5) << ' ' << Micros(7) << ' ' << Mins(2) << ' ' << Hours(3); },
         "5 ns 7 us 2 m 3 h"},
        {[](OStreamBase& s) { s << DateTime::fromLocal(2024, 3, 5, 9, 7, 59); }, "5.3. 2024 9:7"},
        {[](OStreamBase& s) { s << DateTime::fromLocal(2023, 12, 31, 23, 59); }, "31.12. 2023 23:59"},
    };
    // Dates write day.month. year hour:minute with no zero padding and no seconds, so 9:07:59
    // becomes "9:7".
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(c.insert), c.expected);
    }
}

// A plain insertion takes the member form; the free forms are reached only
// by naming them, and each writes what its own contract says.
TEST(StreamInsertion, FreeFormsDifferWhereTheirContractsDo)
{
    const stl::String text("ab\0cd", 5);
    const stl::time::DateTime date = stl::time::DateTime::fromLocal(2024, 3, 5, 9, 7);
    rigs::MemoryOStream memory;
    OStreamBase& stream = memory;

    stream << text;
    // take returns the collected text and empties the stream, so each expectation sees only the
    // insertion just before it.
    EXPECT_EQ(memory.take(), "ab\0cd"s);
    stl::stream::operator<<(stream, text);
    // The free form for String stops at the first NUL, giving "ab" where the member form wrote all
    // five bytes.
    EXPECT_EQ(memory.take(), "ab");

    stream << date;
    EXPECT_EQ(memory.take(), "5.3. 2024 9:7");
    stl::stream::operator<<(stream, date);
    // The free form for a date appends " U:" and the UTC timestamp to the member form's text.
    EXPECT_EQ(memory.take(), "5.3. 2024 9:7 U:" + std::to_string(date.utcTimestamp()));

    stl::stream::operator<<(stream, stl::time::Millis(1500));
    stl::stream::operator<<(stream, stl::time::TimeValue(3));
    EXPECT_EQ(memory.take(), "1500 ms3");
}

// The default precision is pinned to 10 here, so a change to FLOAT_PRECISION_DEFAULT fails this
// test.
TEST(StreamManipulators, RecordTheirModesAndTheLineEndResetsThem)
{
    rigs::MemoryOStream stream;
    EXPECT_EQ(stream.integerMode(), stl::IntegerModeE::Dec);
    EXPECT_EQ(stream.floatPrecision(), OStreamBase::FLOAT_PRECISION_DEFAULT);
    EXPECT_EQ(stream.floatPrecision(), 10u);

    // hex and Precision(3) are recorded, yet the written text is still decimal, and the float
    // still has six decimals.
    stream << stl::hex << 255 << ' ' << stl::Precision(3) << 1.5f;
    EXPECT_EQ(stream.integerMode(), stl::IntegerModeE::Hex);
    EXPECT_EQ(stream.floatPrecision(), 3u);
    // Numbers stay decimal with six decimals whatever the manipulators say.
    EXPECT_EQ(stream.take(), "255 1.500000");

    stream << stl::oct;
    EXPECT_EQ(stream.integerMode(), stl::IntegerModeE::Oct);
    stream << stl::dec;
    EXPECT_EQ(stream.integerMode(), stl::IntegerModeE::Dec);
    // endl writes "\r\n" and restores Dec mode and precision 10, undoing the oct and Precision(0)
    // set on the same line.
    stream << stl::oct << stl::Precision(0) << stl::endl;
    EXPECT_EQ(stream.take(), "\r\n");
    EXPECT_EQ(stream.integerMode(), stl::IntegerModeE::Dec);
    EXPECT_EQ(stream.floatPrecision(), 10u);

    // A fresh stream reports terminal output, normal format and the _Count value as its foreground
    // colour.
    EXPECT_EQ(stream.output(), stl::OutputE::Terminal);
    EXPECT_EQ(stream.currentFormat(), stl::FmtE::Normal);
    EXPECT_EQ(stream.fgColor(), stl::ClrE::_Count);
}

// Each row is hex bytes joined by single spaces, then " | " and the bytes as text; a short row is
// padded to full width, 3 × perLine − 1 characters. With 20 per line a full row is 59 characters,
// so a lone "1F" gets 57 blanks and the bars line up.
TEST(StreamDump, WritesHeaderRowsAndAlignedFiller)
{
    // 'H', 'i', NUL, 0xFF: the last two are not printable and show as '.'.
    const stl::UInt8T sample[] = {0x48, 0x69, 0x00, 0xFF};
    stl::UInt8T frame[21];
    // Bytes step by 3 from 0x2A up to 0x63 ('c'), all printable; the first and last are then
    // overwritten with 0x7F and 0x1F so each row also shows a '.'.
    for (stl::UInt8T i = 0; i < sizeof frame; ++i) {
        frame[i] = static_cast<stl::UInt8T>(0x2A + i * 3);
    }
    frame[0] = 0x7F;
    frame[20] = 0x1F;
    const std::string blanks6(6, ' ');
    const std::string blanks57(57, ' ');
    struct Case {
        const char* what;
        const stl::UInt8T* data;
        stl::SizeT size;
        stl::SizeT perLine;
        bool upper;
        std::string expected;
    };
    const Case cases[] = {
        {"short row, upper case", sample, 4, 6, true, "Data dump [4]:\r\n48 69 00 FF" + blanks6 + " | Hi..\r\n"},
        {"lower case", sample, 4, 4, false, "Data dump [4]:\r\n48 69 00 ff | Hi..\r\n"},
        {"rows of one", sample, 2, 1, true, "Data dump [2]:\r\n48 | H\r\n69 | i\r\n"},
        {"nothing to dump", sample, 0, 20, true, "Data dump [0]:\r\n"},
        {"one full row and one of one byte", frame, 21, 20, true,
         "Data dump [21]:\r\n"
         "7F 2D 30 33 36 39 3C 3F 42 45 48 4B 4E 51 54 57 5A 5D 60 63 | .-0369<?BEHKNQTWZ]`c\r\n"
         "1F" + blanks57 + " | .\r\n"},
    };
    for (const Case& c : cases) {
        rigs::MemoryOStream stream;
        stream.dump(c.data, c.size, c.perLine, c.upper);
        EXPECT_EQ(stream.text(), c.expected) << c.what;
    }
}

TEST(StreamDump, PrintableRangeIsSpaceToTilde)
{
    // The values sit on both sides of each edge of 32..126: only 32 (space) and 126 ('~') print as
    // themselves.
    const stl::UInt8T bytes[] = {31, 32, 126, 127, 128, 255};
    rigs::MemoryOStream stream;
    stream.dump(bytes, sizeof bytes, 6, true);
    EXPECT_EQ(stream.text(), "Data dump [6]:\r\n1F 20 7E 7F 80 FF | . ~...\r\n");
}

TEST(StreamFill, RepeatsTheCharacterExactly)
{
    // Zero must write nothing, and 150 must give exactly 150 dots.
    for (const stl::SizeT count : {stl::SizeT{0}, stl::SizeT{1}, stl::SizeT{64}, stl::SizeT{150}}) {
        rigs::MemoryOStream stream;
        stream.fill('.', count);
        EXPECT_EQ(stream.text(), std::string(count, '.'));
    }
}

TEST(StreamColours, LightColoursShareTheirBaseCode)
{
    using stl::ClrE;
    struct Case {
        ClrE colour;
        stl::UInt32T code;
    };
    // Each light variant maps to its base ANSI foreground code (30–37); Gray, White and
    // BrightWhite all give 37, and _Count or an out-of-range value gives 0.
    const Case cases[] = {
        {ClrE::Black, 30},     {ClrE::Red, 31},          {ClrE::LightRed, 31},    {ClrE::Green, 32},
        {ClrE::LightGreen, 32}, {ClrE::Yellow, 33},      {ClrE::LightYellow, 33}, {ClrE::Blue, 34},
        {ClrE::LightBlue, 34},  {ClrE::Purple, 35},      {ClrE::LightPurple, 35}, {ClrE::Aqua, 36},
        {ClrE::LightAqua, 36},  {ClrE::Gray, 37},        {ClrE::White, 37},       {ClrE::BrightWhite, 37},
        {ClrE::_Count, 0},      {static_cast<ClrE>(99), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stl::colorToCode(c.colour), c.code) << static_cast<int>(c.colour);
    }
}

TEST(ConsoleStreams, InputReadsNothing)
{
    stl::UInt8T buffer[4] = {1, 2, 3, 4};
    // Reading returns 0 and leaves the buffer as it was, which the first and last bytes confirm.
    EXPECT_EQ(stl::cin.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_FALSE(stl::cin.seek(0, stl::stream::StreamBase::SeekModeE::Beg));
    EXPECT_EQ(stl::cin.position(), 0u);
    EXPECT_EQ(stl::cin.size(), 0u);
}

TEST(ConsoleStreams, OutputGoesToStandardOutputWhole)
{
    // Insertions on the console keep its own type, so its own members chain.
    static_assert(std::is_same_v<decltype(stl::cout << 1 << "x"), stl::stream::OStream&>);
    // Chaining on cout keeps its own OStream type, so members such as dump stay reachable after
    // insertions.
    static_assert(std::is_same_v<decltype(stl::cout << stl::String()), stl::stream::OStream&>);

    const std::string out = rigs::captureStdout([] {
        const stl::UInt8T raw[] = {'r', 0, 'w'};
        stl::SizeT written = stl::cout.write(raw, sizeof raw);
        // write returns the 3 bytes written, which are then inserted as "3"; String and
        // std::string both keep their NUL bytes.
        stl::cout << written << stl::String("s\0t", 3) << "s\0t"s << stl::endl;
        const stl::UInt8T bytes[] = {0x41, 0x0A};
        stl::cout.dump(bytes, sizeof bytes, 20, true);
    });
    // The dump pads "41 0A" (5 characters) to the 59-character row for 20 per line, hence 54
    // blanks.
    EXPECT_EQ(out, "r\0w3s\0ts\0t\r\n"s + "Data dump [2]:\r\n41 0A" + std::string(54, ' ') + " | A.\r\n");

    // Standard output cannot seek, and it reports position and size as 0.
    EXPECT_FALSE(stl::cout.seek(0, stl::stream::StreamBase::SeekModeE::End));
    EXPECT_EQ(stl::cout.position(), 0u);
    EXPECT_EQ(stl::cout.size(), 0u);
}

TEST(StreamContractDeathTest, NullBufferAndEmptyRowsAreAssertions)
{
    rigs::MemoryOStream stream;
    // Contract breaches end the process with code 255 instead of returning; the empty pattern
    // accepts any message.
    EXPECT_EXIT(stream.write(static_cast<const char*>(nullptr), 3), testing::ExitedWithCode(255), "");
    const stl::UInt8T byte = 0;
    EXPECT_EXIT(stream.dump(&byte, 1, 0, true), testing::ExitedWithCode(255), "");
}

} // namespace
