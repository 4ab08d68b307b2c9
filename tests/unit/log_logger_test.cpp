/*
 * Tests for logging::Logger, its level parsing and the LOG_AT, LOG_MARK and LOG_TAGGED statements,
 * all read back from captured stdout. A message written through logging::Message begins with a
 * "[file #line: date]" prefix, checked with rigs::parseLogPrefix, followed by a coloured level
 * marker built by rigs::logMarker, the text and "\r\n". The logger keeps a gate set by the last
 * level it was given: text without a level, dumps and later plain lines follow it, and a threshold
 * change acts only from the next level on. Tests on the shared logging::log save its threshold
 * first and put it back at the end.
 */
#include "log/log.h"

#include "rigs/log_line.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using logging::LvlE;
using rigs::captureStdout;
using namespace std::string_literals;

// ANSI escape sequences: RESET ends a colour, and colour(31) gives "\033[31m".
const std::string RESET = "\033[0m";
std::string colour(int code)
{
    return "\033[" + std::to_string(code) + "m";
}

// marker is the level marker of a logger that already selected a colour, so it carries a reset;
// firstMarker, built with false, is the one written when no colour was selected before.
std::string marker(const char* name, int code)
{
    return rigs::logMarker(name, code);
}

std::string firstMarker(const char* name, int code)
{
    return rigs::logMarker(name, code, false);
}

// Splits a line into its file-and-line prefix, which must name this file and
// line, and the rest.
struct Prefixed {
    bool matched = false;
    std::string date;
    std::string rest;
};
// parseLogPrefix returns the prefix length or 0; matched is set only when the prefix parses and
// names the given file and line, otherwise date and rest stay empty.
Prefixed splitPrefix(const std::string& line, const std::string& file, int lineNumber)
{
    rigs::LogPrefix prefix;
    const std::size_t length = rigs::parseLogPrefix(line, 0, prefix);
    Prefixed result;
    if (length != 0 && prefix.file == file && prefix.line == lineNumber) {
        result.matched = true;
        result.date = prefix.date;
        result.rest = line.substr(length);
    }
    return result;
}

// The first line of a text (line end included) and what follows it.
std::pair<std::string, std::string> firstLine(const std::string& text)
{
    // Splits after the first "\r\n", which stays in the first part; text without one is returned
    // whole with an empty rest.
    const std::string::size_type end = text.find("\r\n");
    if (end == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, end + 2), text.substr(end + 2)};
}

class LoggerTest : public testing::Test {
protected:
    void message(LvlE level, const std::string& text)
    {
        logging::Message(logger, level, "base", 29).stream() << text.c_str() << stl::endl;
    }
    // Puts the logger past its first colour selection, as the process
    // logger is after the start banner.
    void selectColour()
    {
        // The Gray line is captured and thrown away; only the recorded selection matters, which
        // makes later markers start with a reset.
        captureStdout([&] { logger << stl::ClrE::Gray << stl::endl; });
    }

    logging::Logger logger;
};

TEST_F(LoggerTest, LineHasPrefixColouredMarkerTextAndLineEnd)
{
    // Dates read before and after the writes bracket them, so the prefix date must equal one of
    // them even when the minute turns over in between.
    const std::string before = stl::time::DateTime().text();
    const std::string out = captureStdout([&] {
        message(LvlE::Error, "Could not init GPIO library");
        message(LvlE::Success, "second");
    });
    const std::string after = stl::time::DateTime().text();

    const auto [line1, line2] = firstLine(out);
    const Prefixed first = splitPrefix(line1, "base", 29);
    const Prefixed second = splitPrefix(line2, "base", 29);
    ASSERT_TRUE(first.matched) << out;
    ASSERT_TRUE(second.matched) << out;
    EXPECT_TRUE(first.date == before || first.date == after) << first.date << " not " << before;

    // The fresh logger had selected no colour, so only the first marker lacks the reset the second
    // one carries.
    EXPECT_EQ(first.rest, firstMarker("Error", 31) + "Could not init GPIO library\r\n");
    EXPECT_EQ(second.rest, marker("Success", 32) + "second\r\n");
}

TEST_F(LoggerTest, EveryLevelHasItsNameAndColour)
{
    // Debug is the lowest threshold, so every level in the table is shown.
    logger.setMaxLevel(LvlE::Debug);
    selectColour();
    struct Case {
        LvlE level;
        const char* name;
        int code;
    };
    // Fail and Error share code 31; only their names tell them apart.
    const Case cases[] = {
        {LvlE::Debug, "Debug", 34},     {LvlE::Info, "Info", 37}, {LvlE::Success, "Success", 32},
        {LvlE::Warning, "Warning", 33}, {LvlE::Fail, "Fail", 31}, {LvlE::Error, "Error", 31},
        {LvlE::Exception, "Exception", 35},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(captureStdout([&] { logger << c.level << "t" << stl::endl; }), marker(c.name, c.code) + "t\r\n")
            << c.name;
        EXPECT_STREQ(logging::levelToString(c.level), c.name);
    }
}

TEST_F(LoggerTest, ThresholdDropsWholeMessagesBelowIt)
{
    struct Case {
        stl::UInt64T threshold;
        LvlE level;
        bool shown;
    };
    // A message shows when its level is at least the threshold; the cases pin Debug at 0 and
    // Exception at 6, so thresholds 7 and ~0 hide everything.
    const Case cases[] = {
        {1, LvlE::Debug, false},     {1, LvlE::Info, true},          {1, LvlE::Exception, true},
        {0, LvlE::Debug, true},      {3, LvlE::Success, false},      {3, LvlE::Warning, true},
        {6, LvlE::Error, false},     {6, LvlE::Exception, true},     {7, LvlE::Exception, false},
        {~0ull, LvlE::Debug, false}, {~0ull, LvlE::Exception, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", level " + logging::levelToString(c.level));
        logging::Logger fresh;
        // The threshold is cast from a raw number, even ~0, and maxLevel must hand it back
        // unchanged.
        fresh.setMaxLevel(static_cast<LvlE>(c.threshold));
        EXPECT_EQ(static_cast<stl::UInt64T>(fresh.maxLevel()), c.threshold);

        // With the prefix; text without a level then follows the same gate.
        const std::string prefixed = captureStdout([&] {
            logging::Message(fresh, c.level, "f.cpp", 7).stream() << "m" << stl::endl;
            // "after" carries no level, so it is shown or dropped with the message before it.
            fresh << "after" << stl::endl;
        });
        const Prefixed line = splitPrefix(prefixed, "f.cpp", 7);
        EXPECT_EQ(line.matched, c.shown) << prefixed;
        // A dropped message writes nothing at all, not even its line end.
        EXPECT_EQ(prefixed.empty(), !c.shown);
        if (c.shown) {
            EXPECT_EQ(line.rest, firstMarker(logging::levelToString(c.level),
                                             stl::colorToCode(logging::levelToColor(c.level))) +
                                     "m\r\nafter\r\n");
        }

        // With the marker only.
        const std::string marked = captureStdout([&] { fresh << c.level << "n" << stl::endl; });
        EXPECT_EQ(marked.empty(), !c.shown);
    }
}

TEST_F(LoggerTest, GateFollowsTheLastMessageAndThresholdChangesWaitForTheNext)
{
    // Before any level is given the gate is open, so a plain banner shows.
    EXPECT_EQ(captureStdout([&] { logger << "banner before any message" << stl::endl; }),
              "banner before any message\r\n");

    EXPECT_EQ(captureStdout([&] {
                  message(LvlE::Debug, "hidden");
                  logger << "hidden banner" << stl::endl;
                  // Lowering the threshold after a hidden Debug message leaves the gate closed
                  // until the next level is given.
                  logger.setMaxLevel(LvlE::Debug);
                  logger << "still hidden" << stl::endl;
              }),
              "");

    const Prefixed info = splitPrefix(captureStdout([&] { message(LvlE::Info, "shown"); }), "base", 29);
    ASSERT_TRUE(info.matched);
    // The hidden Debug message still recorded its colour, so this first shown marker carries the
    // reset.
    EXPECT_EQ(info.rest, marker("Info", 37) + "shown\r\n");

    // The threshold set earlier now applies, so a Debug message shows.
    EXPECT_TRUE(splitPrefix(captureStdout([&] { message(LvlE::Debug, "now shown"); }), "base", 29).matched);
}

TEST_F(LoggerTest, ColourSelectionResetsOnlyAfterAnEarlierSelection)
{
    EXPECT_EQ(captureStdout([&] { logger << stl::ClrE::Red << stl::endl; }), colour(31) + "\r\n");
    EXPECT_EQ(captureStdout([&] { logger << stl::ClrE::LightGreen << "g" << stl::endl; }),
              RESET + colour(32) + "g\r\n");
    // _Count writes no code yet is stored as fgColor, and it counts as no earlier selection: Blue
    // after it again comes without a reset.
    EXPECT_EQ(captureStdout([&] { logger << stl::ClrE::_Count << stl::endl; }), "\r\n");
    EXPECT_EQ(logger.fgColor(), stl::ClrE::_Count);
    EXPECT_EQ(captureStdout([&] { logger << stl::ClrE::Blue << stl::endl; }), colour(34) + "\r\n");

    // Recorded while the gate is closed, so the next shown marker resets.
    logging::Logger quiet;
    quiet.setMaxLevel(LvlE::Exception);
    EXPECT_EQ(captureStdout([&] { quiet << LvlE::Debug << stl::ClrE::Aqua << "x" << stl::endl; }), "");
    EXPECT_EQ(quiet.fgColor(), stl::ClrE::Aqua);
    EXPECT_EQ(captureStdout([&] { quiet << LvlE::Exception << "y" << stl::endl; }), marker("Exception", 35) + "y\r\n");
}

TEST_F(LoggerTest, DumpContinuesItsMessageAndSharesItsGate)
{
    const stl::UInt8T frame[] = {0x48, 0x69, 0x00, 0xFF};
    // A row is laid out for 20 bytes of two hex digits and a space each, 59 characters without the
    // last space; the 4 bytes take 11, so 48 spaces pad the hex column before the text column.
    const std::string dumped = "Data dump [4]:\r\n48 69 00 FF" + std::string(48, ' ') + " | Hi..\r\n";
    auto pushLine = [&] {
        logging::Message(logger, LvlE::Debug, "evse.cpp", 3).stream() << "EVSE " << 1 << " to push: ";
        // The dump continues the open Debug message on the same line, after "to push: ".
        logger.dump(frame, sizeof frame, 20, true);
    };

    // The default threshold hides Debug, so both the continuing dump and a dump of its own are
    // dropped.
    EXPECT_EQ(captureStdout([&] {
                  pushLine();
                  logger.dump(frame, sizeof frame, 20, true);
              }),
              "");

    logger.setMaxLevel(LvlE::Debug);
    const Prefixed line = splitPrefix(captureStdout(pushLine), "evse.cpp", 3);
    ASSERT_TRUE(line.matched);
    EXPECT_EQ(line.rest, marker("Debug", 34) + "EVSE 1 to push: " + dumped);

    // A dump of its own follows the gate that the last message left.
    EXPECT_EQ(captureStdout([&] { logger.dump(frame, sizeof frame, 20, true); }), dumped);
}

TEST_F(LoggerTest, LineWithoutLineEndIsKeptUntilFlushedOrContinued)
{
    // Text without a line end is held back; flush writes it without adding one.
    EXPECT_EQ(captureStdout([&] { logger << "partial "; }), "");
    EXPECT_EQ(captureStdout([&] { logger.flush(); }), "partial ");
    // A level starts a new held line, with no output until more comes.
    EXPECT_EQ(captureStdout([&] { logger << LvlE::Info << "a"; }), "");
    // The next message hands out the unended one before it begins.
    const std::string out = captureStdout([&] { logger << LvlE::Info << "b" << stl::endl; });
    // The held "a" comes out first with no line end of its own, then b's marker, which carries the
    // reset because a colour was selected before it.
    EXPECT_EQ(out, firstMarker("Info", 37) + "a" + marker("Info", 37) + "b\r\n");
}

TEST_F(LoggerTest, TextsWithNulBytes)
{
    // Both texts hold a NUL byte in the middle and a length of 5.
    const stl::String text("ab\0cd", 5);
    const std::string standard("ef\0gh", 5);
    // Inserted with <<, the stl::String keeps all five bytes; the std::string and the explicit
    // logging::operator<< call stop at the NUL.
    EXPECT_EQ(captureStdout([&] {
                  logger << text << "|" << standard << "|";
                  logging::operator<<(logger, text) << stl::endl;
              }),
              "ab\0cd|ef|ab\r\n"s);
}

TEST_F(LoggerTest, ValuesPassTheGateWhateverTheirType)
{
    selectColour();
    const stl::UInt8T byte = 7;
    // Debug is below the default threshold: none of these value types, nor dump, fill, write or
    // flush, writes anything while the gate is closed.
    EXPECT_EQ(captureStdout([&] {
                  logger << LvlE::Debug << 1 << 'c' << 2.5f << true << stl::ErrorE::Ok << stl::Version(1, 2, 3)
                         << stl::time::Millis(5) << stl::String("s") << "t"s << std::filesystem::path("p")
                         << stl::ClrE::Red << stl::endl;
                  logger.dump(&byte, 1, 4, true);
                  logger.fill(' ', 3);
                  logger.write("w", 1);
                  logger.flush();
              }),
              "");

    // Shown values are joined with no separator: the float with six decimals, the bool as "true",
    // then the texts of the error, the version and the milliseconds.
    EXPECT_EQ(captureStdout([&] {
                  logger << LvlE::Info << 1 << 'c' << 2.5f << true << stl::ErrorE::Ok << stl::Version(1, 2, 3)
                         << stl::time::Millis(5) << stl::endl;
              }),
              marker("Info", 37) + "1c2.500000trueOk = 11.2.35 ms\r\n");
}

// A value whose computation logs a message of its own, in the middle of
// another message.
TEST_F(LoggerTest, NestedMessageIsShownApartAndTheOuterKeepsItsLevel)
{
    selectColour();
    // The inner message is written while the outer statement's arguments are evaluated; the cases
    // check each line is shown by its own level.
    auto nested = [&](LvlE outerLevel, LvlE innerLevel) {
        auto inner = [&] {
            logging::Message(logger, innerLevel, "inner.cpp", 2).stream() << "inner" << stl::endl;
            return 42;
        };
        return captureStdout([&] {
            logging::Message(logger, outerLevel, "outer.cpp", 1).stream() << "outer " << inner() << stl::endl;
        });
    };
    const std::string innerLine = "inner\r\n";
    const std::string outerLine = "outer 42\r\n";

    // The Debug inner is hidden; the Warning outer still shows with its own marker.
    const Prefixed outerOnly = splitPrefix(nested(LvlE::Warning, LvlE::Debug), "outer.cpp", 1);
    ASSERT_TRUE(outerOnly.matched);
    EXPECT_EQ(outerOnly.rest, marker("Warning", 33) + outerLine);

    // Both shown: the inner line comes out first, and the outer follows with Info, not the inner's
    // Fail.
    const auto [first, second] = firstLine(nested(LvlE::Info, LvlE::Fail));
    const Prefixed innerShown = splitPrefix(first, "inner.cpp", 2);
    const Prefixed outerShown = splitPrefix(second, "outer.cpp", 1);
    ASSERT_TRUE(innerShown.matched && outerShown.matched) << first << second;
    EXPECT_EQ(innerShown.rest, marker("Fail", 31) + innerLine);
    EXPECT_EQ(outerShown.rest, marker("Info", 37) + outerLine);

    logger.setMaxLevel(LvlE::Exception);
    // Threshold Exception hides the Debug outer, yet the inner Exception line shows alone.
    const Prefixed innerOnly = splitPrefix(nested(LvlE::Debug, LvlE::Exception), "inner.cpp", 2);
    ASSERT_TRUE(innerOnly.matched);
    EXPECT_EQ(innerOnly.rest, marker("Exception", 35) + innerLine);
}

TEST(LogLevels, WordsIgnoreCase)
{
    struct Case {
        const char* word;
        LvlE level;
    };
    // Words match a level name in any case; the empty word, unknown names, a trailing space or
    // extra letters all give Debug.
    const Case cases[] = {
        {"WARNING", LvlE::Warning}, {"Warning", LvlE::Warning}, {"debug", LvlE::Debug},
        {"info", LvlE::Info},       {"SuCcEsS", LvlE::Success}, {"fail", LvlE::Fail},
        {"ERROR", LvlE::Error},     {"exception", LvlE::Exception}, {"", LvlE::Debug},
        {"verbose", LvlE::Debug},   {"info ", LvlE::Debug},     {"errors", LvlE::Debug},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logging::strToLvl(c.word), c.level) << '"' << c.word << '"';
    }
}

TEST(LogStatements, WriteThroughTheProcessLogger)
{
    // The process logger is shared by all tests, so its threshold is saved here and put back after
    // the capture.
    const LvlE threshold = logging::log.maxLevel();
    logging::log.setMaxLevel(LvlE::Info);
    // The line without a level below follows the gate of this thread's last
    // message, whatever test wrote it: a shown one opens it.
    LOG_AT(Info) << "statements follow" << stl::endl;
    int line = 0;
    const std::string out = captureStdout([&] {
        // White lines bracket the output; the first is split off as the banner before the lines
        // under test.
        logging::log << stl::ClrE::White << stl::endl;
        // Records the line of the LOG_AT below, which its prefix must name.
        line = __LINE__ + 1;
        LOG_AT(Warning) << "with prefix" << stl::endl;
        LOG_MARK(Info) << "marker only" << stl::endl;
        // Debug is below Info, so both dropped statements write nothing.
        LOG_AT(Debug) << "dropped" << stl::endl;
        LOG_MARK(Debug) << "dropped" << stl::endl;
        logging::log << stl::ClrE::White << stl::endl;
    });
    logging::log.setMaxLevel(threshold);

    const auto [banner, rest] = firstLine(out);
    const auto [prefixed, plain] = firstLine(rest);
    const Prefixed first = splitPrefix(prefixed, "log_logger_test.cpp", line);
    ASSERT_TRUE(first.matched) << out;
    EXPECT_EQ(first.rest, marker("Warning", 33) + "with prefix\r\n");
    EXPECT_EQ(plain, marker("Info", 37) + "marker only\r\n");
}

// A statement whose level is not shown evaluates none of its insertions, yet
// leaves its thread's gate as writing it would have: a dump or trace that
// follows it is dropped with it.
TEST(LogStatements, DroppedStatementBuildsNothingAndClosesTheGateForWhatFollows)
{
    const LvlE threshold = logging::log.maxLevel();
    struct Case {
        LvlE threshold;
        bool shown;
    };
    for (const Case& c : {Case{LvlE::Info, false}, Case{LvlE::Debug, true}}) {
        SCOPED_TRACE(static_cast<int>(c.threshold));
        logging::log.setMaxLevel(c.threshold);
        // counted runs only when the statement is shown: 2 calls when Debug shows, 0 otherwise.
        int evaluated = 0;
        const auto counted = [&evaluated] { return ++evaluated; };
        const std::uint8_t bytes[] = {0xAB, 0xCD};
        const std::string out = captureStdout([&] {
            LOG_AT(Debug) << "value " << counted() << " to push: ";
            logging::log.dump(bytes, sizeof bytes, 20, true);
            LOG_MARK(Debug) << counted() << stl::endl;
            // gateOpen reports the gate the last statement left, whether it was shown or not.
            EXPECT_EQ(logging::log.gateOpen(), c.shown);
            logging::log << "trace row" << stl::endl;
        });
        EXPECT_EQ(evaluated, c.shown ? 2 : 0);
        EXPECT_EQ(out.find("AB CD") != std::string::npos, c.shown) << out;
        EXPECT_EQ(out.find("trace row") != std::string::npos, c.shown) << out;
        EXPECT_EQ(out.empty(), !c.shown) << out;
    }
    logging::log.setMaxLevel(threshold);
}

// "[Info] [Success] ": each tag is shown or dropped by its own level, so a
// threshold between the two shows the second tag alone, without a prefix.
TEST(LogStatements, TaggedLineShowsEachTagByItsOwnLevel)
{
    const LvlE threshold = logging::log.maxLevel();
    struct Case {
        LvlE threshold;
        bool prefixed;
        bool tagged;
    };
    const Case cases[] = {
        {LvlE::Debug, true, true},   {LvlE::Info, true, true},      {LvlE::Success, false, true},
        {LvlE::Fail, false, true},   {LvlE::Error, false, false},   {LvlE::_Count, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.threshold));
        logging::log.setMaxLevel(LvlE::Info);
        // At Info this line shows, which selects a colour, so the tagged line's markers carry a
        // reset, and opens the gate before the threshold under test is set.
        LOG_AT(Info) << "a colour is selected" << stl::endl;
        logging::log.setMaxLevel(c.threshold);
        int line = 0;
        const std::string out = captureStdout([&] {
            line = __LINE__ + 1;
            LOG_TAGGED(Info, Fail) << stl::endl;
        });
        std::string expected;
        if (c.tagged) {
            // Each tag passes by its own level: Info needs a threshold at most Info and Fail one
            // at most Fail, so Success and Fail show the Fail tag alone, and Error or _Count show
            // nothing.
            expected = (c.prefixed ? marker("Info", 37) : "") + marker("Fail", 31) + "\r\n";
        }
        if (c.prefixed) {
            const Prefixed prefixed = splitPrefix(out, "log_logger_test.cpp", line);
            ASSERT_TRUE(prefixed.matched) << out;
            EXPECT_EQ(prefixed.rest, expected);
        } else {
            EXPECT_EQ(out, expected);
        }
    }
    logging::log.setMaxLevel(threshold);
}

// The date check of the tests above is only as good as the rig's parser.
TEST(LogLineRig, AcceptsOnlyTheLogsPrefixShape)
{
    struct Case {
        const char* text;
        std::size_t length;
    };
    // The counted length includes the space after the closing bracket, 26 for the first text. Day,
    // month and hour come without leading zeros and a space follows the month's dot; a leading
    // zero, a missing space, seconds, a missing '#' or an empty file name give 0.
    const Case cases[] = {
        {"[base #29: 5.3. 2024 9:7] x", 26},
        {"[a b.cpp #1: 31.12. 2023 23:59] ", 32},
        {"[base #29: 05.3. 2024 9:7] ", 0},
        {"[base #29: 5.3. 2024 9:07] ", 0},
        {"[base #29: 5.3.2024 9:7] ", 0},
        {"[base #29: 5.3. 2024 9:7:12] ", 0},
        {"[base 29: 5.3. 2024 9:7] ", 0},
        {"[ #29: 5.3. 2024 9:7] ", 0},
    };
    for (const Case& c : cases) {
        rigs::LogPrefix prefix;
        EXPECT_EQ(rigs::parseLogPrefix(c.text, 0, prefix), c.length) << c.text;
    }
    rigs::LogPrefix prefix;
    // A file name may hold a space, and the date is kept as written.
    ASSERT_NE(rigs::parseLogPrefix("[a b.cpp #1: 31.12. 2023 23:59] ", 0, prefix), 0u);
    EXPECT_EQ(prefix.file, "a b.cpp");
    EXPECT_EQ(prefix.line, 1);
    EXPECT_EQ(prefix.date, "31.12. 2023 23:59");
}

TEST(LoggerDeathTest, LevelOutsideTheTableIsAnAssertion)
{
    logging::Logger logger;
    // The cases above put Exception at 6, so 7 lies past every named level and the logger's check
    // ends the process with code 255.
    EXPECT_EXIT(logger << static_cast<LvlE>(7), testing::ExitedWithCode(255), "");
}

} // namespace
