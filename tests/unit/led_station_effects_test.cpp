#include "vesk/vesk_led_effects.h"

#include "rigs/led_strip_recorder.h"
#include "rigs/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vesk::effects;
using rigs::alphas;
using stl::SizeT;
using stl::color::RGB;
using stl::color::RGBA;

const RGBA kUntouched(7, 7, 7, 7);

// What the effect draws `time` after a fresh start over a frame of `ledCount`
// LEDs that held kUntouched; its cycle and repetition as a zone sets them.
std::vector<RGBA> renderAt(EffectBaseT& effect, float cycle, bool repeat, std::chrono::milliseconds time,
                           SizeT ledCount)
{
    rigs::ManualClock clock;
    effect.effectDurationMax(cycle);
    effect.repeat(repeat);
    effect.reset();
    effect.start();
    clock.advance(time);
    std::vector<RGBA> leds(ledCount, kUntouched);
    effect.update(leds.data(), leds.size());
    return leds;
}

// The effect's colour on every LED.
void expectHue(const std::vector<RGBA>& leds, const RGB& color)
{
    for (const RGBA& led : leds) {
        EXPECT_EQ(RGB(led.red(), led.green(), led.blue()), color);
    }
}

void expectWithinOne(const std::vector<int>& got, const std::vector<int>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(std::abs(got[i] - expected[i]), 1) << "LED " << i << ": " << got[i] << " vs " << expected[i];
    }
}

TEST(LedStationEffects, FillEffectsLightTheWholeZoneWhateverTheClock)
{
    struct Case {
        const char* name;
        std::unique_ptr<EffectBaseT> effect;
    };
    std::vector<Case> cases;
    cases.push_back({"idle", std::make_unique<LEDEffectIdle>()});
    cases.push_back({"vehicle connected", std::make_unique<LEDEffectVehicleConnected>()});
    cases.push_back({"charging done", std::make_unique<LEDEffectChargingDone>()});
    cases.push_back({"meter offline", std::make_unique<LEDEffectEnergymeterOffline>()});
    cases.push_back({"reader offline", std::make_unique<LEDEffectRFIDOffline>()});
    cases.push_back({"general error, not 34 LEDs", std::make_unique<LEDEffectGeneralError>()});
    const RGB teal(0, 128, 128);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Never coloured: white.
        std::vector<RGBA> leds = renderAt(*c.effect, 1.0f, true, 0ms, 29);
        EXPECT_EQ(alphas(leds), std::vector<int>(29, 255));
        expectHue(leds, RGB(255, 255, 255));

        c.effect->color(teal);
        for (auto time : {300ms, 2700ms}) {
            leds = renderAt(*c.effect, 1.0f, true, time, 29);
            EXPECT_EQ(alphas(leds), std::vector<int>(29, 255));
            expectHue(leds, teal);
        }
        // A zone of no LEDs: nothing written.
        RGBA only = kUntouched;
        c.effect->update(&only, 0);
        EXPECT_EQ(only, kUntouched);
    }
}

TEST(LedStationEffects, GeneralErrorLightsFourGroupsOnlyOn34Leds)
{
    const RGBA red(255, 0, 0, 255);
    struct Case {
        SizeT ledCount;
        std::vector<SizeT> lit; // every other LED keeps what it held
    };
    const Case cases[] = {
        {33, {}},
        {34, {3, 4, 5, 6, 11, 12, 13, 14, 22, 23, 24, 25, 30, 31, 32, 33}},
        {35, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ledCount);
        LEDEffectGeneralError effect;
        effect.color(RGB(255, 0, 0));
        const std::vector<RGBA> leds = renderAt(effect, 2.0f, true, 500ms, c.ledCount);
        std::vector<RGBA> expected(c.ledCount, c.lit.empty() ? red : kUntouched);
        for (SizeT index : c.lit) {
            expected[index] = red;
        }
        EXPECT_EQ(leds, expected);
    }
}

TEST(LedStationEffects, SnakesRunHalfTheZoneOverAGlow)
{
    // 29 LEDs: a snake of 14. At the start of a later cycle it covers the
    // zone's first half; in the first cycle it has yet to grow out of LED 0.
    std::vector<int> laterCycle = {0, 56, 110, 158, 199, 229, 248, 255, 248, 229, 199, 158, 110, 56, 0};
    laterCycle.resize(29, 9);
    std::vector<int> firstCycle(29, 9);
    firstCycle[0] = 0;

    struct Case {
        const char* name;
        std::unique_ptr<EffectBaseT> effect;
        float cycle;
    };
    std::vector<Case> cases;
    cases.push_back({"charging", std::make_unique<LEDEffectCharging>(), 2.5f});
    cases.push_back({"init", std::make_unique<LEDEffectInit>(), 3.5f});
    cases.push_back({"timer idle", std::make_unique<LEDEffectTimerIdle>(), 2.5f});
    const RGB green(0, 255, 20);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.effect->color(green);
        const auto cycle = std::chrono::milliseconds(static_cast<int>(c.cycle * 1000));

        std::vector<RGBA> leds = renderAt(*c.effect, c.cycle, true, 0ms, 29);
        EXPECT_EQ(alphas(leds), firstCycle);
        expectHue(leds, green);

        leds = renderAt(*c.effect, c.cycle, true, cycle, 29);
        EXPECT_FALSE(c.effect->firstCycle());
        expectWithinOne(alphas(leds), laterCycle);
        expectHue(leds, green);

        // A third into a later cycle the snake covers LEDs 10 to 23; the
        // other 15 glow, never dark and never full.
        leds = renderAt(*c.effect, c.cycle, true, cycle + cycle / 3, 29);
        const std::vector<int> third = alphas(leds);
        for (std::size_t i = 0; i < third.size(); ++i) {
            if (i < 10 || i > 23) {
                EXPECT_EQ(third[i], 9) << "LED " << i;
            } else {
                EXPECT_GT(third[i], 9) << "LED " << i;
            }
        }

        // Reversed, the snake runs back in time: at t it stands where the
        // forward snake stands at cycle - t.
        for (auto quarter : {1, 3}) {
            const auto into = cycle * quarter / 4;
            c.effect->snakeDirectionInvert(true);
            const std::vector<int> reversed = alphas(renderAt(*c.effect, c.cycle, true, cycle + into, 29));
            c.effect->snakeDirectionInvert(false);
            const std::vector<int> forward = alphas(renderAt(*c.effect, c.cycle, true, cycle + cycle - into, 29));
            expectWithinOne(reversed, forward);
            EXPECT_NE(reversed, alphas(renderAt(*c.effect, c.cycle, true, cycle + into, 29)));
        }
    }
}

TEST(LedStationEffects, CardBlinksAlternateLitAndDarkPhases)
{
    struct Case {
        const char* name;
        std::unique_ptr<EffectBaseT> effect;
        float cycle;
        std::vector<std::chrono::milliseconds> times;
        std::vector<bool> lit;
    };
    std::vector<Case> cases;
    // The frame at the end of the cycle begins a phase of its own, an even
    // one: lit. A played cycle holds that frame.
    cases.push_back({"accepted: two blinks in 0.4 s", std::make_unique<LEDEffectRFIDAccepted>(), 0.4f,
                     {50ms, 150ms, 250ms, 350ms, 399ms, 400ms, 900ms},
                     {true, false, true, false, false, true, true}});
    cases.push_back({"rejected: three blinks in 0.6 s", std::make_unique<LEDEffectRFIDRejected>(), 0.6f,
                     {50ms, 150ms, 250ms, 350ms, 450ms, 550ms, 599ms, 600ms},
                     {true, false, true, false, true, false, false, true}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.effect->color(RGB(0, 255, 0));
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            SCOPED_TRACE(c.times[i].count());
            const std::vector<RGBA> leds = renderAt(*c.effect, c.cycle, false, c.times[i], 5);
            EXPECT_EQ(alphas(leds), std::vector<int>(5, c.lit[i] ? 255 : 0));
            expectHue(leds, RGB(0, 255, 0));
        }
        // Played once: at the end of its cycle it has stopped.
        EXPECT_FALSE(c.effect->running());
    }
}

TEST(LedStationEffects, ChargingDoneCopiesTheClockButFadesInAfresh)
{
    rigs::ManualClock clock;
    LEDEffectChargingDone effect;
    effect.color(RGB(1, 2, 3));
    effect.effectDurationMax(2.0f);
    effect.repeat(true);
    effect.start();
    clock.advance(700ms);
    std::vector<RGBA> leds(3);
    effect.update(leds.data(), leds.size());

    const LEDEffectChargingDone copy(effect);
    EXPECT_FLOAT_EQ(copy.effectDuration(), 0.7f);
    EXPECT_TRUE(copy.running());
    EXPECT_EQ(copy.color(), RGB(1, 2, 3));
    EXPECT_TRUE(copy.fadeIn());
}

} // namespace
