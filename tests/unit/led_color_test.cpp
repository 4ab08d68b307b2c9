/*
 * Checks the colour types the LED drivers use: RGB and RGBA compare equal only when every
 * component matches, assigning an RGB to an RGBA changes its hue but keeps its alpha, and the four
 * arithmetic operators work per component and clamp to 0 to 255.
 */
#include "drivers/led/color.h"

#include <gtest/gtest.h>

namespace {

using stl::color::RGB;
using stl::color::RGBA;

TEST(LedColor, EqualityComparesEveryComponent)
{
    const RGB base(10, 20, 30);
    EXPECT_TRUE(base == RGB(10, 20, 30));
    EXPECT_FALSE(base != RGB(10, 20, 30));
    // Each candidate differs from base in one component only, so a comparison that skipped any
    // component would fail here.
    for (const RGB& other : {RGB(11, 20, 30), RGB(10, 21, 30), RGB(10, 20, 31)}) {
        EXPECT_FALSE(base == other);
        EXPECT_TRUE(base != other);
    }
    EXPECT_EQ(RGB(), RGB(0, 0, 0));

    const RGBA lit(10, 20, 30, 40);
    for (const RGBA& other : {RGBA(11, 20, 30, 40), RGBA(10, 21, 30, 40), RGBA(10, 20, 31, 40), RGBA(10, 20, 30, 41)}) {
        EXPECT_NE(lit, other);
    }
    EXPECT_EQ(RGBA(), RGBA(0, 0, 0, 0));
}

TEST(LedColor, AssigningAHueKeepsTheLedsAlpha)
{
    RGBA led(1, 2, 3, 77);
    led = RGB(200, 150, 100);
    EXPECT_EQ(led, RGBA(200, 150, 100, 77));
    led.alpha(5);
    EXPECT_EQ(led, RGBA(200, 150, 100, 5));
}

TEST(LedColor, ArithmeticSaturatesPerComponent)
{
    struct Case {
        const char* name;
        RGB actual;
        RGB expected;
    };
    // Clamping is per component: 16 × 16 = 256 becomes 255, 10 − 11 becomes 0, and any division by
    // 0, even 0 / 0, gives 255.
    const Case cases[] = {
        {"sum", RGB(100, 200, 0) + RGB(100, 56, 0), RGB(200, 255, 0)},
        {"sum past full", RGB(200, 255, 1) + RGB(100, 1, 255), RGB(255, 255, 255)},
        {"difference", RGB(100, 50, 7) - RGB(40, 50, 0), RGB(60, 0, 7)},
        {"difference below zero", RGB(10, 0, 5) - RGB(11, 255, 6), RGB(0, 0, 0)},
        {"product", RGB(3, 16, 0) * RGB(5, 15, 200), RGB(15, 240, 0)},
        {"product past full", RGB(16, 255, 2) * RGB(16, 2, 128), RGB(255, 255, 255)},
        {"quotient", RGB(100, 7, 255) / RGB(3, 7, 1), RGB(33, 1, 255)},
        {"zero divisor", RGB(100, 0, 1) / RGB(0, 0, 0), RGB(255, 255, 255)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
    // Traced: 250 + 10 clamps to 255, 20 − 30 clamps to 0, 20 − 5 = 15; then × (1, 9, 2) gives
    // 255, 0, 30, and ÷ (5, 1, 2) gives 51, 0, 15.
    RGB compound(250, 10, 10);
    compound += RGB(10, 10, 10);
    compound -= RGB(0, 30, 5);
    compound *= RGB(1, 9, 2);
    compound /= RGB(5, 1, 2);
    EXPECT_EQ(compound, RGB(51, 0, 15));
}

} // namespace
