/*
 * Tests the SK9822 strip driver against a simulated GPIO bank: gpio_sim records the events on the
 * data and clock pins, and rigs::decodeSk9822 turns them back into the bytes the strip received.
 * Cases pin the exact frame for given colours, brightness and order; the gap kept between pin
 * calls, measured on a clock passed to the constructor; the pin set-up order in configureHardware;
 * what clear sends; and that apply rejects a list of the wrong length without touching any pin.
 * The fixture resets the simulator before and after each test, so recordings and pin states do not
 * carry over.
 */
#include "drivers/led/sk9822.h"

#include "rigs/sk9822_decoder.h"

#include "gpio/gpio.h"
#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using stl::ErrorE;
using stl::color::RGBA;
using stl::driver::led::SK9822;

// The station's default strip pins.
constexpr int kData = 22;
constexpr int kClock = 27;

class Sk9822Strip : public ::testing::Test {
protected:
    void SetUp() override { gpio_sim::reset(); }
    void TearDown() override { gpio_sim::reset(); }

    // What the strip received while `action` ran.
    template <class Action>
    static rigs::Sk9822Capture capture(Action action)
    {
        // Only the strip's two pins are recorded; the recording also holds Start entries, which
        // are not pin calls.
        gpio_sim::startRecording({kData, kClock});
        action();
        return rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock);
    }

    // Every frame leaves both lines driven low, ready for the next one.
    static void expectPinsIdleOutputs()
    {
        for (int pin : {kData, kClock}) {
            EXPECT_EQ(gpio_sim::direction(pin), OUTPUT) << "pin " << pin;
            EXPECT_EQ(gpio_sim::level(pin), LOW) << "pin " << pin;
        }
    }

    // An all-off frame sets every LED to brightness 0 and colour 0 and leaves no bits after the
    // last whole byte.
    static void expectAllOff(const rigs::Sk9822Capture& got, std::size_t ledCount)
    {
        EXPECT_EQ(got.bytes, rigs::sk9822Frame(std::vector<rigs::Sk9822Led>(ledCount, {0, 0, 0, 0})));
        EXPECT_EQ(got.trailingBits, 0);
        expectPinsIdleOutputs();
    }
};

TEST_F(Sk9822Strip, SendsTheExactFrame)
{
    struct Case {
        const char* name;
        unsigned brightnessPercent;
        std::vector<RGBA> colors;
        bool inverse;
        std::vector<rigs::Sk9822Led> expected; // LED 0 first
    };
    // The brightness field runs from 0 to 31, is scaled by both the strip percent and the alpha,
    // and is truncated: alpha 128 at 100 % gives 31 × 128 / 255 = 15.56, so 15, and 66 % with
    // alpha 128 gives 31 × 0.66 × 0.502 = 10.27, so 10. The last three rows pin the number of end
    // bytes around 16 LEDs.
    const Case cases[] = {
        {"full brightness, alpha full and dark", 100,
         {RGBA(0x10, 0x20, 0x30, 255), RGBA(0xFF, 0x80, 0x01, 0)}, false,
         {{31, 0x10, 0x20, 0x30}, {0, 0xFF, 0x80, 0x01}}},
        {"inverse sends the last entry first", 100,
         {RGBA(1, 2, 3, 255), RGBA(4, 5, 6, 128), RGBA(7, 8, 9, 0)}, true,
         {{0, 7, 8, 9}, {15, 4, 5, 6}, {31, 1, 2, 3}}},
        // 50 % of 31 is 15.5: truncated, not rounded.
        {"half brightness", 50, {RGBA(9, 9, 9, 255)}, false, {{15, 9, 9, 9}}},
        {"99 % truncates 30.69", 99, {RGBA(9, 9, 9, 255)}, false, {{30, 9, 9, 9}}},
        {"above 100 % is full", 150, {RGBA(9, 9, 9, 255)}, false, {{31, 9, 9, 9}}},
        {"0 % is dark", 0, {RGBA(9, 9, 9, 255)}, false, {{0, 9, 9, 9}}},
        {"strip brightness and alpha multiply", 66, {RGBA(9, 9, 9, 128)}, false, {{10, 9, 9, 9}}},
        {"16 LEDs take one end byte", 100, std::vector<RGBA>(16, RGBA(1, 2, 3, 255)), false,
         std::vector<rigs::Sk9822Led>(16, {31, 1, 2, 3})},
        {"17 LEDs still one", 100, std::vector<RGBA>(17, RGBA(1, 2, 3, 255)), false,
         std::vector<rigs::Sk9822Led>(17, {31, 1, 2, 3})},
        {"18 LEDs two", 100, std::vector<RGBA>(18, RGBA(1, 2, 3, 255)), false,
         std::vector<rigs::Sk9822Led>(18, {31, 1, 2, 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SK9822 strip(kData, kClock, c.colors.size());
        strip.brightness(c.brightnessPercent);
        // Starts as UnknownError so the check fails if the lambda never ran apply.
        ErrorE result = ErrorE::UnknownError;
        const rigs::Sk9822Capture got =
            capture([&] { result = strip.apply(c.colors.data(), c.colors.size(), c.inverse); });
        EXPECT_EQ(result, ErrorE::Ok);
        EXPECT_EQ(got.bytes, rigs::sk9822Frame(c.expected));
        EXPECT_EQ(got.trailingBits, 0);
        expectPinsIdleOutputs();
    }
}

TEST_F(Sk9822Strip, FrameBytesOnTheWire)
{
    // Spelled out once without the rig's frame builder: start frame,
    // brightness byte, blue, green, red, and for 2 LEDs one end byte.
    SK9822 strip(kData, kClock, 2);
    // 0xE0 with 31 in its low five bits gives 0xFF, and the second LED's alpha 0 leaves 0xE0; the
    // colour bytes go out blue first, so 0x11, 0x22, 0x33 are sent as 0x33, 0x22, 0x11.
    const RGBA colors[] = {RGBA(0x11, 0x22, 0x33, 255), RGBA(0x44, 0x55, 0x66, 0)};
    const rigs::Sk9822Capture got = capture([&] { strip.apply(colors, 2, false); });
    const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x00, 0x00, 0xFF, 0x33, 0x22, 0x11,
                                                0xE0, 0x66, 0x55, 0x44, 0x00};
    EXPECT_EQ(got.bytes, expected);

    // The station's default strip: 4 + 4 * 29 + 2 bytes.
    SK9822 station(kData, kClock, 29);
    const std::vector<RGBA> lit(29, RGBA(1, 2, 3, 255));
    EXPECT_EQ(capture([&] { station.apply(lit.data(), lit.size(), false); }).bytes.size(), 122u);
}

// A clock that moves on by a fixed step at every reading, and notes how many
// pin calls the bank had seen when it was read.
struct SteppingClock {
    // The members are static because the driver takes the clock as the plain function
    // &SteppingClock::read; each case sets them again before it builds its strip.
    static inline std::int64_t now = 0;
    static inline std::int64_t step = 1;
    static inline std::vector<std::pair<std::int64_t, std::uint64_t>> readings;

    static std::int64_t read()
    {
        now += step;
        // Each reading is stored with the number of digitalWrite and pinMode calls seen so far,
        // which ties it to the next pin call.
        readings.emplace_back(now, gpio_sim::callCount(gpio_sim::CallE::DigitalWrite) +
                                       gpio_sim::callCount(gpio_sim::CallE::PinMode));
        return now;
    }
};

TEST_F(Sk9822Strip, EveryPinChangeKeepsItsGapOnOneClockReadingOnceTheGapHasPassed)
{
    struct Case {
        std::int64_t stepNs;
        std::size_t readingsPerPinCall; // after the frame's first
    };
    // Readings 10 ns apart: four to get past 35 ns. 36 ns or more: one.
    const Case cases[] = {{10, 4}, {36, 1}, {1000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stepNs);
        SteppingClock::now = 1000000;
        SteppingClock::step = c.stepNs;
        SteppingClock::readings.clear();
        // The fourth argument gives the driver its clock, so every time it reads the clock the
        // reading goes through SteppingClock.
        SK9822 strip(kData, kClock, 29, &SteppingClock::read);
        const std::vector<RGBA> lit(29, RGBA(0x5A, 0xA5, 0x0F, 255));
        // Reset after construction so the pin-call count the clock notes starts at zero for this
        // frame.
        gpio_sim::reset();
        gpio_sim::startRecording({kData, kClock});
        ASSERT_EQ(strip.apply(lit.data(), lit.size(), false), ErrorE::Ok);
        const std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();
        const std::size_t calls = events.size() - 2; // less the two Start events
        // Two set-ups of both pins, and three level changes per bit.
        ASSERT_EQ(calls, 8u + 3u * 8u * 122u);

        // The last reading before each pin call is the time it went on.
        std::vector<std::int64_t> at(calls, -1);
        std::vector<std::size_t> readings(calls, 0);
        // Indexing by the calls seen before a reading keeps, for each pin call, its last reading
        // and how many readings came before it.
        for (const auto& [time, callsBefore] : SteppingClock::readings) {
            ASSERT_LT(callsBefore, calls) << "a reading after the last pin call";
            at[callsBefore] = time;
            ++readings[callsBefore];
        }
        for (std::size_t i = 0; i < calls; ++i) {
            ASSERT_GE(at[i], 0) << "pin call " << i << " went on without a reading";
            if (i == 0) {
                continue;
            }
            // Successive pin calls must be more than 35 ns apart on the driver's clock.
            EXPECT_GT(at[i] - at[i - 1], 35) << "pin call " << i;
            // The count is exact, not a minimum: the driver stops reading once a reading has
            // crossed the gap.
            EXPECT_EQ(readings[i], c.readingsPerPinCall) << "pin call " << i;
        }
    }
}

TEST_F(Sk9822Strip, ConfigureHardwareSetsThePinsUpThenSwitchesEveryLedOff)
{
    SK9822 strip(kData, kClock, 3);
    gpio_sim::startRecording({kData, kClock});
    EXPECT_EQ(strip.configureHardware(), ErrorE::Ok);
    const std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();

    // Each pin is latched low before it starts driving, so neither line
    // glitches high and clocks a stray bit into the strip.
    std::vector<std::vector<int>> setUp;
    for (const gpio_sim::PinEvent& e : events) {
        // The first four pin events after the Start entries make up the set-up.
        if (e.kind != gpio_sim::EventKindE::Start && setUp.size() < 4) {
            setUp.push_back({e.pin, static_cast<int>(e.kind), e.value});
        }
    }
    const int write = static_cast<int>(gpio_sim::EventKindE::Write);
    const int mode = static_cast<int>(gpio_sim::EventKindE::Mode);
    EXPECT_EQ(setUp, (std::vector<std::vector<int>>{
                         {kData, write, LOW}, {kData, mode, OUTPUT}, {kClock, write, LOW}, {kClock, mode, OUTPUT}}));

    // After the set-up, configureHardware sends a frame that switches all 3 LEDs off.
    expectAllOff(rigs::decodeSk9822(events, kData, kClock), 3);
}

TEST_F(Sk9822Strip, ClearSwitchesOffWhatTheLastFrameLit)
{
    SK9822 strip(kData, kClock, 20);
    strip.configureHardware();
    const std::vector<RGBA> lit(20, RGBA(200, 100, 50, 255));
    strip.apply(lit.data(), lit.size(), false);

    // clear is recorded on its own after a fully lit frame and must send off values for all 20
    // LEDs.
    expectAllOff(capture([&] { strip.clear(); }), 20);
}

TEST_F(Sk9822Strip, WrongListLengthSendsNothingAndLeavesThePinsAlone)
{
    SK9822 strip(kData, kClock, 4);
    strip.configureHardware();
    const std::vector<RGBA> colors(5, RGBA(1, 2, 3, 255));
    struct Case {
        const char* name;
        const RGBA* list;
        stl::SizeT length;
    };
    // Lists that are too short, too long, empty or null, each tried in both orders; the strip
    // expects exactly its 4 LEDs.
    const Case cases[] = {
        {"one short", colors.data(), 3},
        {"one long", colors.data(), 5},
        {"empty", colors.data(), 0},
        {"no list", nullptr, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool inverse : {false, true}) {
            gpio_sim::startRecording({kData, kClock});
            EXPECT_EQ(strip.apply(c.list, c.length, inverse), ErrorE::InvalidArgument);
            const std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();
            // A recording that holds only Start entries means apply returned before any pin call.
            for (const gpio_sim::PinEvent& e : events) {
                EXPECT_EQ(e.kind, gpio_sim::EventKindE::Start) << "pin " << e.pin << " touched";
            }
        }
    }

    // A strip built for 0 LEDs rejects an empty list even though the lengths match.
    SK9822 none(kData, kClock, 0);
    EXPECT_EQ(none.apply(colors.data(), 0, false), ErrorE::InvalidArgument);
}

TEST(LedStripBrightness, PercentIsCappedAtFull)
{
    SK9822 strip(0, 1, 1);
    EXPECT_EQ(strip.brightness(), 1.0f);
    const struct {
        unsigned percent;
        float expected;
    } cases[] = {{0, 0.0f}, {50, 0.5f}, {100, 1.0f}, {101, 1.0f}, {4000000000u, 1.0f}};
    for (const auto& c : cases) {
        strip.brightness(c.percent);
        EXPECT_EQ(strip.brightness(), c.expected) << c.percent << " %";
    }
    EXPECT_EQ(strip.ledCount(), 1u);
}

} // namespace
