/*
 * Checks that one logging::Logger shared by two threads hands each message to standard output
 * whole and in order, that the level of a thread's last message decides only that thread's plain
 * text, and that unended text still appears once its thread ends. The first two tests run their
 * bodies through runTogether, capture stdout, then walk the captured text with prefixAt and
 * compare it, message by message, with the text each message must produce. The fixture keeps
 * infoMessage and infoText side by side, so a change to the written form must be matched in the
 * expected form.
 */
#include "log/log.h"

#include "rigs/log_line.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <string>
#include <thread>

namespace {

using logging::LvlE;
using rigs::captureStdout;

// Messages per thread, enough for the two threads' writes to overlap many times.
constexpr int MESSAGES = 2000;

std::string marker(const char* name, int code)
{
    // The code argument is passed through unchanged, so the expected texts read like the calls
    // that make them.
    return rigs::logMarker(name, code);
}

// Runs both bodies on threads of their own, released at the same moment.
void runTogether(const std::function<void()>& first, const std::function<void()>& second)
{
    // Both threads wait on one shared_future, so neither body starts before go.set_value() and the
    // two run as closely together as possible.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::thread a([&] {
        start.wait();
        first();
    });
    std::thread b([&] {
        start.wait();
        second();
    });
    // Released only once both threads exist; each is blocked in start.wait() until here.
    go.set_value();
    // Both are joined before returning because the lambdas hold first and second by reference.
    a.join();
    b.join();
}

class LoggerThreads : public testing::Test {
protected:
    void SetUp() override
    {
        // Sends a colour switch and a line end into a discarded capture before each test, so each
        // test's own capture starts after this output.
        captureStdout([&] { logger << stl::ClrE::White << stl::endl; });
    }

    // Many small pieces per message, so that pieces of different threads
    // would mix if messages were not handed out whole.
    void infoMessage(int i)
    {
        // The Message is a temporary that lives to the end of the full expression, so every piece
        // below belongs to the same message.
        logging::Message(logger, LvlE::Info, "i.cpp", 1).stream()
            << "info " << i << ' ' << 'a' << ' ' << 2.5f << ' ' << true << stl::endl;
    }
    // Expected output of infoMessage(i): 2.5f is printed with six decimals, true as a word, and
    // the line ends with CR LF; for i = 7 the tail is "info 7 a 2.500000 true\r\n".
    static std::string infoText(int i) { return marker("Info", 37) + "info " + std::to_string(i) + " a 2.500000 true\r\n"; }

    // The one logger both threads of a test write to.
    logging::Logger logger;
};

// Reads the file-and-line prefix at `pos` and returns the file's first
// letter (each thread logs from a file of its own), or 0 when there is none.
char prefixAt(const std::string& out, std::string::size_type& pos)
{
    rigs::LogPrefix prefix;
    const std::size_t length = rigs::parseLogPrefix(out, pos, prefix);
    if (length == 0) {
        return 0;
    }
    // pos moves only on success, so after a failure the caller's message shows the text at the
    // position that did not parse.
    pos += length;
    return prefix.file[0];
}

// Only the info thread's text is expected: the debug messages and the debug thread's plain rows
// after them must all be missing, while the info thread's plain rows appear.
TEST_F(LoggerThreads, LevelOfOneThreadNeverDecidesAnothersOutput)
{
    const std::string out = captureStdout([&] {
        runTogether(
            [&] {
                for (int i = 0; i < MESSAGES; ++i) {
                    logging::Message(logger, LvlE::Debug, "d.cpp", 2).stream() << "debug " << i << " x" << stl::endl;
                    logger << "debug row" << stl::endl;
                }
            },
            [&] {
                for (int i = 0; i < MESSAGES; ++i) {
                    infoMessage(i);
                    logger << "row " << i << stl::endl;
                }
            });
    });

    std::string::size_type pos = 0;
    for (int i = 0; i < MESSAGES; ++i) {
        ASSERT_EQ(prefixAt(out, pos), 'i') << "message " << i << " at " << out.substr(pos, 80);
        // Each info message is followed directly by that thread's plain row, so the pair is
        // matched as one block, e.g. infoText(5) then "row 5\r\n".
        const std::string expected = infoText(i) + "row " + std::to_string(i) + "\r\n";
        ASSERT_EQ(out.compare(pos, expected.size(), expected), 0) << "message " << i << ": " << out.substr(pos, 80);
        pos += expected.size();
    }
    // Nothing may remain after the last row, so any debug text fails here.
    EXPECT_EQ(pos, out.size());
}

TEST_F(LoggerThreads, MessagesOfShownLevelsNeverInterleave)
{
    // Debug is now shown, so both threads' messages appear, in any order between the threads.
    logger.setMaxLevel(LvlE::Debug);
    stl::UInt8T frame[24];
    for (stl::UInt8T i = 0; i < sizeof frame; ++i) {
        // Fills the frame with the letters 'A' to 'X'.
        frame[i] = static_cast<stl::UInt8T>('A' + i);
    }
    // A debug line continued by a dump of two rows, as a bus frame is logged.
    auto pushText = [&](int i) {
        // One frame message: the dump writes 20 bytes per row, hex then a bar and the characters;
        // the last row has 4 bytes and is padded with 48 spaces, three columns for each of the 16
        // missing bytes, so its bar lines up.
        return marker("Debug", 34) + "frame " + std::to_string(i) + " to push: Data dump [24]:\r\n" +
               "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 | ABCDEFGHIJKLMNOPQRST\r\n" + "55 56 57 58" +
               std::string(48, ' ') + " | UVWX\r\n";
    };

    const std::string out = captureStdout([&] {
        runTogether(
            [&] {
                for (int i = 0; i < MESSAGES; ++i) {
                    // No line end here: the dump call finishes the message, so the text and both
                    // dump rows must come out as one unit.
                    logging::Message(logger, LvlE::Debug, "p.cpp", 3).stream() << "frame " << i << " to push: ";
                    logger.dump(frame, sizeof frame, 20, true);
                }
            },
            [&] {
                for (int i = 0; i < MESSAGES; ++i) {
                    infoMessage(i);
                }
            });
    });

    // next[0] counts push messages and next[1] info messages; each thread's messages must keep
    // their own order even when the two interleave.
    int next[2] = {0, 0};
    std::string::size_type pos = 0;
    while (pos < out.size()) {
        const char thread = prefixAt(out, pos);
        // Every message begins with a prefix from p.cpp or i.cpp, so text torn out of another
        // message fails here.
        ASSERT_TRUE(thread == 'p' || thread == 'i') << "no message begins at " << out.substr(pos, 80);
        const int index = thread == 'p' ? 0 : 1;
        ASSERT_LT(next[index], MESSAGES);
        const std::string expected = index == 0 ? pushText(next[index]) : infoText(next[index]);
        ASSERT_EQ(out.compare(pos, expected.size(), expected), 0) << out.substr(pos, expected.size());
        pos += expected.size();
        ++next[index];
    }
    // Both counts must be complete, so no message was lost or merged.
    EXPECT_EQ(next[0], MESSAGES);
    EXPECT_EQ(next[1], MESSAGES);
}

TEST_F(LoggerThreads, UnendedTextIsHandedOutWhenItsThreadEnds)
{
    const std::string out = captureStdout([&] {
        // The text has no line end, and it must be in the capture once the thread has been joined.
        std::thread([&] { logger << "no line end"; }).join();
    });
    // No prefix is expected for text written straight into the logger.
    EXPECT_EQ(out, "no line end");
}

} // namespace
