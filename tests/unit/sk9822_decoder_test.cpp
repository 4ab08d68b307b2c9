#include "rigs/sk9822_decoder.h"

#include "gpio/gpio.h"
#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kData = 10;
constexpr int kClock = 11;

// Two LEDs: full brightness (0x10, 0x20, 0x30) and brightness 5 (0xFF, 0x80, 0x00).
const std::vector<std::uint8_t> kTwoLedFrame = {
    0x00, 0x00, 0x00, 0x00, // start frame
    0xFF, 0x30, 0x20, 0x10, // brightness, blue, green, red
    0xE5, 0x00, 0x80, 0xFF, //
    0x00,                   // (2 + 14) / 16 end bytes
};

enum class Style {
    Plain,              // data, clock high, clock low
    DataMovesWhileHigh, // the data line changes again before the clock falls
    RepeatedWrites,     // every write twice
};

// Bit-bangs bytes through the library calls alone, independently of the
// product's strip driver.
void bitBang(const std::vector<std::uint8_t>& bytes, Style style, int extraBits = 0)
{
    const int repeat = style == Style::RepeatedWrites ? 2 : 1;
    auto write = [&](int pin, int level) {
        for (int i = 0; i < repeat; ++i) {
            digitalWrite(pin, level);
        }
    };
    auto sendBit = [&](int bit) {
        write(kData, bit);
        write(kClock, HIGH);
        if (style == Style::DataMovesWhileHigh) {
            write(kData, bit == HIGH ? LOW : HIGH);
        }
        write(kClock, LOW);
    };
    for (const std::uint8_t byte : bytes) {
        for (int i = 7; i >= 0; --i) {
            sendBit((byte >> i) & 1);
        }
    }
    for (int i = 0; i < extraBits; ++i) {
        sendBit(HIGH);
    }
    write(kData, LOW);
}

class Sk9822Decoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpio_sim::reset();
        digitalWrite(kData, LOW);
        pinMode(kData, OUTPUT);
        digitalWrite(kClock, LOW);
        pinMode(kClock, OUTPUT);
    }
    void TearDown() override { gpio_sim::reset(); }
};

TEST_F(Sk9822Decoder, ReadsTheDataLineAtEachRisingClockEdge)
{
    struct Case {
        const char* name;
        Style style;
        int extraBits;
    };
    const Case cases[] = {
        {"plain", Style::Plain, 0},
        {"data moves while the clock is high", Style::DataMovesWhileHigh, 0},
        {"repeated writes", Style::RepeatedWrites, 0},
        {"three bits past the last byte", Style::Plain, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpio_sim::startRecording({kData, kClock});
        digitalWrite(12, HIGH); // another pin's writes are no part of the frame
        bitBang(kTwoLedFrame, c.style, c.extraBits);
        const rigs::Sk9822Capture capture = rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock);
        EXPECT_EQ(capture.bytes, kTwoLedFrame);
        EXPECT_EQ(capture.trailingBits, c.extraBits);
    }
}

TEST_F(Sk9822Decoder, ClockThatIsNotYetDrivingClocksNothing)
{
    pinMode(kClock, INPUT);
    digitalWrite(kClock, HIGH); // only the latch: the line is not driven yet
    gpio_sim::startRecording({kData, kClock});
    bitBang({0xAA}, Style::Plain);
    pinMode(kClock, OUTPUT); // starts driving LOW (the last write)
    bitBang({0x81, 0x7E}, Style::Plain);
    const rigs::Sk9822Capture capture = rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock);
    EXPECT_EQ(capture.bytes, (std::vector<std::uint8_t>{0x81, 0x7E}));
    EXPECT_EQ(capture.trailingBits, 0);
}

TEST_F(Sk9822Decoder, RecordingThatBeginsWithTheClockHighNeedsAFallFirst)
{
    digitalWrite(kData, HIGH);
    digitalWrite(kClock, HIGH);
    gpio_sim::startRecording({kData, kClock});
    digitalWrite(kClock, LOW);
    bitBang({0x3C}, Style::Plain);
    const rigs::Sk9822Capture capture = rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock);
    EXPECT_EQ(capture.bytes, (std::vector<std::uint8_t>{0x3C}));
    EXPECT_EQ(capture.trailingBits, 0);
}

TEST(Sk9822Frame, BuildsTheExactFrame)
{
    EXPECT_EQ(rigs::sk9822Frame({{31, 0x10, 0x20, 0x30}, {5, 0xFF, 0x80, 0x00}}), kTwoLedFrame);

    // End bytes: (n + 14) / 16, so none for one LED and two for 29.
    EXPECT_EQ(rigs::sk9822Frame({{0, 1, 2, 3}}), (std::vector<std::uint8_t>{0, 0, 0, 0, 0xE0, 3, 2, 1}));
    const std::vector<std::uint8_t> full = rigs::sk9822Frame(std::vector<rigs::Sk9822Led>(29, {31, 0, 0, 0}));
    ASSERT_EQ(full.size(), 122u);
    EXPECT_EQ(full[4], 0xFF);
    EXPECT_EQ(full[116], 0xFF);
    EXPECT_EQ(full[120], 0x00);
    EXPECT_EQ(full[121], 0x00);
}

} // namespace
