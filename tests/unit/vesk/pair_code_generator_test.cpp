/*
 * Tests the pair code generator. activate draws a six-digit code and opens a two-minute window.
 * check accepts the matching code once and then closes the window. A wrong code leaves the window
 * open. A check made after the window has passed closes it with a timeout, and deactivate closes
 * it while keeping the code. The fixture raises logging to Debug and captures stdout around each
 * call, so the tests can show that the code never appears in any log line. The fixture's
 * ManualClock decides the time the window is measured by.
 */
#include "vesk/vesk_pair_code_generator.h"

#include "log/log.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;

class PairCodeGeneratorTest : public ::testing::Test {
protected:
    // Raising the level to Debug makes even debug lines visible, so a leaked code would be caught.
    // TearDown restores the saved level so that later tests keep theirs.
    void SetUp() override
    {
        m_savedLevel = logging::log.maxLevel();
        logging::log.setMaxLevel(logging::LvlE::Debug);
    }
    void TearDown() override { logging::log.setMaxLevel(m_savedLevel); }

    // The log lines of one check, and its result.
    bool check(vesk::PairCodeGenerator& generator, const std::string& code, std::vector<std::string>& lines)
    {
        bool accepted = false;
        // The check runs inside the capture: its result lands in accepted and its printed output
        // in lines.
        lines = rigs::plainLogLines(rigs::captureStdout([&] { accepted = generator.check(code.c_str()); }));
        return accepted;
    }

    // The clock lives for the whole test. Advancing it moves the time against which the generator
    // measures its window.
    rigs::ManualClock m_clock;
    logging::LvlE m_savedLevel = logging::LvlE::Info;
};

std::string codeOf(const vesk::PairCodeGenerator& generator)
{
    return generator.pairCode().c_str();
}

bool mentions(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(PairCodeGeneratorTest, BeforeTheFirstActivationTheCodeIsBlankAndNothingIsAccepted)
{
    vesk::PairCodeGenerator generator;
    // Before any draw, the code is six spaces, and even that text is refused.
    EXPECT_EQ(codeOf(generator), "      ");
    EXPECT_FALSE(generator.active());

    std::vector<std::string> lines;
    EXPECT_FALSE(check(generator, "      ", lines));
    EXPECT_TRUE(mentions(lines, "Pairing not active"));
}

TEST_F(PairCodeGeneratorTest, AnActivationDrawsSixDigitsThatAreAcceptedOnceAndNeverLogged)
{
    vesk::PairCodeGenerator generator;
    std::string generated;
    const auto activation = rigs::plainLogLines(rigs::captureStdout([&] { generator.activate(); }));
    generated = codeOf(generator);
    ASSERT_EQ(generated.size(), 6u);
    for (char c : generated) {
        EXPECT_TRUE(c >= '0' && c <= '9') << generated;
    }
    EXPECT_TRUE(mentions(activation, "Generated pair code: "));
    // The activation's log line announces the generation but must not carry the digits.
    EXPECT_FALSE(mentions(activation, generated));

    std::vector<std::string> lines;
    EXPECT_TRUE(check(generator, generated, lines));
    EXPECT_FALSE(mentions(lines, generated));
    EXPECT_FALSE(generator.active());
    // The code survives its use, but is not accepted a second time.
    EXPECT_EQ(codeOf(generator), generated);
    EXPECT_FALSE(check(generator, generated, lines));
    EXPECT_TRUE(mentions(lines, "Pairing not active"));
}

TEST_F(PairCodeGeneratorTest, AWrongCodeLeavesTheWindowOpenForTheRightOne)
{
    vesk::PairCodeGenerator generator;
    generator.activate();
    const std::string right = codeOf(generator);
    std::string wrong = right;
    // Only the last digit changes, with 9 wrapping to 0. For example, "123459" becomes "123450",
    // so wrong always differs from right.
    wrong[5] = right[5] == '9' ? '0' : static_cast<char>(right[5] + 1);

    std::vector<std::string> lines;
    EXPECT_FALSE(check(generator, wrong, lines));
    EXPECT_TRUE(generator.active());
    // 119 s is just inside the two-minute window, so the failed check neither closed nor shortened
    // it.
    m_clock.advance(119s);
    EXPECT_TRUE(check(generator, right, lines));
}

TEST_F(PairCodeGeneratorTest, TheWindowClosesAfterTwoMinutesAtTheNextCheck)
{
    vesk::PairCodeGenerator generator;
    generator.activate();
    const std::string code = codeOf(generator);
    // 121 s is just past the window, but active() stays true until a check notices.
    m_clock.advance(121s);
    // Nothing watches the window: it is noticed by the check.
    EXPECT_TRUE(generator.active());

    std::vector<std::string> lines;
    EXPECT_FALSE(check(generator, code, lines));
    EXPECT_TRUE(mentions(lines, "Pairing timeout"));
    EXPECT_FALSE(generator.active());
    EXPECT_FALSE(check(generator, code, lines));
    EXPECT_TRUE(mentions(lines, "Pairing not active"));
}

TEST_F(PairCodeGeneratorTest, ANewActivationReplacesTheCodeAndRestartsTheWindow)
{
    vesk::PairCodeGenerator generator;
    generator.activate();
    m_clock.advance(100s);
    // Draws until the code differs, so that the old one must be refused.
    std::string first = codeOf(generator);
    std::set<std::string> seen{first};
    // At most 20 more draws. Each activation restarts the window, so after the second 100 s
    // advance (200 s since the first draw), the last code is still only 100 s old.
    for (int i = 0; i < 20 && seen.size() < 2; ++i) {
        generator.activate();
        seen.insert(codeOf(generator));
    }
    ASSERT_EQ(seen.size(), 2u) << "twenty draws gave the same six digits";
    const std::string second = codeOf(generator);
    m_clock.advance(100s);

    std::vector<std::string> lines;
    // The first code is refused even though the window is open, because the new draw replaced it.
    EXPECT_FALSE(check(generator, first, lines));
    EXPECT_TRUE(check(generator, second, lines));
}

TEST_F(PairCodeGeneratorTest, DeactivationKeepsTheCodeButRefusesIt)
{
    vesk::PairCodeGenerator generator;
    generator.activate();
    const std::string code = codeOf(generator);
    generator.deactivate();
    EXPECT_FALSE(generator.active());
    EXPECT_EQ(codeOf(generator), code);

    std::vector<std::string> lines;
    EXPECT_FALSE(check(generator, code, lines));
    EXPECT_TRUE(mentions(lines, "Pairing not active"));
}

TEST_F(PairCodeGeneratorTest, DrawsAreSpreadOverEveryDigit)
{
    vesk::PairCodeGenerator generator;
    std::set<char> digits;
    // 50 activations of six digits each give the 300 draws the chance below is based on.
    for (int i = 0; i < 50; ++i) {
        generator.activate();
        for (char c : codeOf(generator)) {
            digits.insert(c);
        }
    }
    // 300 draws miss one of ten digits with a chance of about 10^-13.
    EXPECT_EQ(digits.size(), 10u);
}

} // namespace
