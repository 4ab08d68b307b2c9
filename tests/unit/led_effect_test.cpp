/*
 * Tests the timing and drawing of the LED strip effect base through ProbeEffect, a subclass whose
 * updateInternal hands the base's protected colour and clock state to the shared sinSnakeCircular
 * or blink helper. Each test moves time only by advancing a rigs::ManualClock, calls update on a
 * vector of LEDs, and reads back the elapsed time, the running and loop flags, or the alpha each
 * LED got. start, update and reset drive the clock together: start resumes, update advances and
 * then wraps or stops, and reset opens a new first cycle.
 */
#include "drivers/led/effect.h"

#include "rigs/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stl::SizeT;
using stl::UInt8T;
using stl::color::RGB;
using stl::color::RGBA;
using stl::driver::led::LEDStripEffectBase;

// Draws one of the shared shapes from the base's own clock, the way the
// station's effects do, and counts what the base asks of it.
class ProbeEffect : public LEDStripEffectBase {
public:
    // Picks which base helper updateInternal calls; the public fields below are that helper's
    // arguments, set directly by the tests.
    enum class ShapeE { Snake, Blink };

    ShapeE shape = ShapeE::Snake;
    SizeT snakeLeds = 4;
    SizeT blinkCount = 3;
    UInt8T maxBrightness = 255;
    UInt8T minBrightness = 9;
    // draws counts updateInternal calls and resets counts resetInternal calls, so tests can see
    // how often the base invokes each hook.
    int draws = 0;
    int resets = 0;

protected:
    // Passes the base's own colour, cycle length, elapsed time, direction and first-cycle flag to
    // the helper, so the picture follows from the base's clock alone.
    void updateInternal(RGBA* ledList, SizeT ledCount) override
    {
        ++draws;
        if (shape == ShapeE::Snake) {
            sinSnakeCircular(ledList, m_color, ledCount, snakeLeds, maxBrightness, minBrightness,
                             m_effectDurationTimeMax, m_effectDurationTime, m_snakeDirectionInvert, m_firstCycle);
        } else {
            blink(ledList, m_color, ledCount, blinkCount, maxBrightness, m_effectDurationTimeMax,
                  m_effectDurationTime);
        }
    }
    void resetInternal() override { ++resets; }
};

// Alpha of each LED as an int, so expected rows can be written as plain int lists.
std::vector<int> alphas(const std::vector<RGBA>& leds)
{
    std::vector<int> result;
    for (const RGBA& led : leds) {
        result.push_back(led.alpha());
    }
    return result;
}

// What the effect draws `time` after a fresh start, on LEDs that held
// something else before.
std::vector<RGBA> renderAt(ProbeEffect& effect, std::chrono::milliseconds time, SizeT ledCount)
{
    rigs::ManualClock clock;
    effect.reset();
    effect.start();
    clock.advance(time);
    // Every LED starts at 1, 1, 1, 1, so any LED the effect left unwritten shows up in the result.
    std::vector<RGBA> leds(ledCount, RGBA(1, 1, 1, 1));
    effect.update(leds.data(), leds.size());
    return leds;
}

// Compares only red, green and blue: the shapes vary alpha for brightness but must keep the
// effect's hue.
void expectHue(const std::vector<RGBA>& leds, const RGB& color)
{
    for (const RGBA& led : leds) {
        EXPECT_EQ(RGB(led.red(), led.green(), led.blue()), color);
    }
}

TEST(LedEffectClock, AdvancesByTheUptimeBetweenUpdates)
{
    struct Step {
        std::chrono::milliseconds advance;
        float elapsed;
        bool running;
        bool loopStarted;
        bool loopEnded;
        bool firstCycle;
    };
    struct Case {
        const char* name;
        bool repeat;
        bool start;
        std::vector<Step> steps;
    };
    // No cycle length is set, so the default of 1 s applies, as 400 ms reading 0.4 shows. When
    // repeating, 0.4 + 2.1 = 2.5 s wraps to 0.5 with both loop flags set, and exactly 1.0 s wraps
    // to 0.0. Played once, 0.4 + 0.7 = 1.1 s stops at 1.0 with running false, and later updates
    // leave it there.
    const Case cases[] = {
        {"repeating, wraps after a long gap", true, true,
         {{400ms, 0.4f, true, false, false, true},
          {2100ms, 0.5f, true, true, true, false},
          {300ms, 0.8f, true, true, true, false}}},
        {"repeating, wraps exactly at the end", true, true, {{1000ms, 0.0f, true, true, true, false}}},
        {"once, stops at its end and stays there", false, true,
         {{400ms, 0.4f, true, false, false, true},
          {700ms, 1.0f, false, false, true, true},
          {500ms, 1.0f, false, false, true, true}}},
        {"never started", true, false,
         {{5000ms, 0.0f, false, false, false, true}, {5000ms, 0.0f, false, false, false, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rigs::ManualClock clock;
        ProbeEffect effect;
        effect.repeat(c.repeat);
        if (c.start) {
            effect.start();
        }
        std::vector<RGBA> leds(8);
        int step = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(step);
            clock.advance(s.advance);
            effect.update(leds.data(), leds.size());
            EXPECT_FLOAT_EQ(effect.effectDuration(), s.elapsed);
            EXPECT_EQ(effect.running(), s.running);
            EXPECT_EQ(effect.loopStarted(), s.loopStarted);
            EXPECT_EQ(effect.loopEnded(), s.loopEnded);
            EXPECT_EQ(effect.firstCycle(), s.firstCycle);
            // A stopped effect keeps drawing its last state.
            EXPECT_EQ(effect.draws, ++step);
        }
    }
}

TEST(LedEffectClock, StartRunsFromNowAndKeepsTheElapsedTime)
{
    rigs::ManualClock clock;
    ProbeEffect effect;
    // A 2 s cycle keeps 0.3 + 0.2 = 0.5 s inside the first cycle; had the 5 s pause counted, 5.5 s
    // would have wrapped to 1.5.
    effect.effectDurationMax(2.0f);
    std::vector<RGBA> leds(8);

    effect.start();
    clock.advance(300ms);
    effect.update(leds.data(), leds.size());
    // An owner that stops rendering for a while and starts the effect again
    // resumes where it was: the pause does not count.
    clock.advance(5000ms);
    effect.start();
    clock.advance(200ms);
    effect.update(leds.data(), leds.size());
    EXPECT_FLOAT_EQ(effect.effectDuration(), 0.5f);
    EXPECT_TRUE(effect.running());
    EXPECT_FALSE(effect.loopEnded());
}

TEST(LedEffectClock, ResetBeginsAFirstCycleWithoutTouchingRunning)
{
    rigs::ManualClock clock;
    std::vector<RGBA> leds(8);
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "repeating" : "once");
        ProbeEffect effect;
        effect.repeat(repeat);
        effect.start();
        // 1.3 s passes the default 1 s cycle, so a one-shot effect has stopped while a repeating
        // one still runs; running is kept to show that reset leaves it unchanged.
        clock.advance(1300ms);
        effect.update(leds.data(), leds.size());
        ASSERT_TRUE(effect.loopEnded());
        const bool running = effect.running();
        EXPECT_EQ(running, repeat);

        effect.reset();
        EXPECT_EQ(effect.effectDuration(), 0.0f);
        EXPECT_TRUE(effect.loopStarted());
        EXPECT_FALSE(effect.loopEnded());
        EXPECT_TRUE(effect.firstCycle());
        EXPECT_EQ(effect.running(), running);
        // reset calls the subclass's resetInternal exactly once.
        EXPECT_EQ(effect.resets, 1);
    }
}

// update with a cycle length of 0 must end the process with exit code 255; the empty pattern
// accepts any output.
TEST(LedEffectDeathTest, ZeroCycleLengthIsABrokenContract)
{
    ProbeEffect effect;
    effect.effectDurationMax(0.0f);
    std::vector<RGBA> leds(1);
    EXPECT_EXIT(effect.update(leds.data(), leds.size()), testing::ExitedWithCode(255), "");
}

// Rows render a fresh 1 s cycle of 8 LEDs with a snake of 4 after `time`
// from its start; 1.5 s lies half-way through the second cycle.
TEST(LedEffectShapes, SineSnakeTravelsAroundTheRing)
{
    struct Row {
        const char* name;
        std::chrono::milliseconds time;
        bool repeat;
        bool invert;
        UInt8T maxBrightness;
        std::vector<int> expected;
    };
    // The LED at the head is 0, then 180, 255, 180 and 0 run across the snake, and every LED
    // outside it sits at the floor of 9. 180 is 255 × sin 45° = 180.3 truncated; with a maximum of
    // 100 the same point gives 70.7, so 70.
    const Row rows[] = {
        // LED 0 sits exactly at the head: dark.
        {"start", 0ms, true, false, 255, {0, 9, 9, 9, 9, 9, 9, 9}},
        {"growing out of LED 0", 250ms, true, false, 255, {180, 255, 180, 0, 9, 9, 9, 9}},
        {"half-way, first cycle", 500ms, true, false, 255, {9, 9, 0, 180, 255, 180, 0, 9}},
        {"half-way, later cycle: whole and ahead", 1500ms, true, false, 255, {0, 9, 9, 9, 0, 180, 255, 180}},
        {"end of a single cycle", 1000ms, false, false, 255, {0, 180, 255, 180, 0, 9, 9, 9}},
        {"the other way round", 250ms, true, true, 255, {180, 0, 9, 9, 9, 0, 180, 255}},
        {"dimmed", 500ms, true, false, 100, {9, 9, 0, 70, 100, 70, 0, 9}},
    };
    const RGB orange(255, 80, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProbeEffect effect;
        effect.color(orange);
        effect.repeat(row.repeat);
        effect.snakeDirectionInvert(row.invert);
        effect.maxBrightness = row.maxBrightness;
        const std::vector<RGBA> leds = renderAt(effect, row.time, 8);
        EXPECT_EQ(alphas(leds), row.expected);
        expectHue(leds, orange);
    }
}

TEST(LedEffectShapes, BlinkAlternatesWholePhases)
{
    struct Row {
        SizeT blinkCount;
        float cycle;
        bool repeat;
        std::chrono::milliseconds time;
        bool lit;
    };
    // A phase is twice cycle / count long: with 3 the first two thirds of the
    // cycle are lit, with 2 the whole cycle until its very end.
    const Row rows[] = {
        {3, 0.6f, false, 0ms, true},     {3, 0.6f, false, 399ms, true},  {3, 0.6f, false, 400ms, false},
        {3, 0.6f, false, 599ms, false},  {3, 0.6f, false, 600ms, false}, {3, 0.6f, true, 700ms, true},
        {2, 1.0f, false, 999ms, true},   {2, 1.0f, false, 1000ms, false}, {4, 1.0f, false, 499ms, true},
        {4, 1.0f, false, 500ms, false},
    };
    // 3 blinks in 0.6 s give 0.4 s phases: 0 to 399 ms are lit, 400 ms onward are dark, and a
    // one-shot effect at 600 ms holds that dark frame. When repeating, 700 ms is 100 ms into the
    // second cycle and lit again. 4 blinks in 1 s give 0.5 s phases.
    const RGB blue(0, 0, 255);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.blinkCount << " blinks in " << row.cycle << " s at "
                                        << row.time.count() << " ms");
        ProbeEffect effect;
        effect.shape = ProbeEffect::ShapeE::Blink;
        effect.blinkCount = row.blinkCount;
        // 200 rather than 255, so lit LEDs show that blink takes its level from this argument.
        effect.maxBrightness = 200;
        effect.color(blue);
        effect.effectDurationMax(row.cycle);
        effect.repeat(row.repeat);
        const std::vector<RGBA> leds = renderAt(effect, row.time, 4);
        EXPECT_EQ(alphas(leds), std::vector<int>(4, row.lit ? 200 : 0));
        expectHue(leds, blue);
    }
}

TEST(LedEffectShapes, DrawOnlyTheGivenLeds)
{
    const RGBA untouched(7, 7, 7, 7);
    const RGB green(0, 255, 0);
    std::vector<RGBA> leds(4, untouched);

    // fill is given 3 of the 4 LEDs and sets each to the colour at alpha 255; the fourth keeps
    // what it held.
    LEDStripEffectBase::fill(green, leds.data(), 3);
    EXPECT_EQ(leds, (std::vector<RGBA>{RGBA(0, 255, 0, 255), RGBA(0, 255, 0, 255), RGBA(0, 255, 0, 255), untouched}));

    // A snake of no length has no inside: everything glows at the floor.
    LEDStripEffectBase::sinSnakeCircular(leds.data(), green, 3, 0, 255, 9, 1.0f, 0.0f, false, true);
    EXPECT_EQ(alphas(leds), (std::vector<int>{9, 9, 9, 7}));

    // With 0 LEDs neither helper writes anything, so the 9s from the snake above and the untouched
    // fourth LED remain.
    LEDStripEffectBase::blink(leds.data(), green, 0, 3, 255, 1.0f, 0.0f);
    LEDStripEffectBase::sinSnakeCircular(leds.data(), green, 0, 0, 255, 9, 1.0f, 0.0f, false, true);
    EXPECT_EQ(leds[3], untouched);
    EXPECT_EQ(alphas(leds), (std::vector<int>{9, 9, 9, 7}));
}

} // namespace
