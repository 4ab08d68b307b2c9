#ifndef VESK_TEST_RIGS_SK9822_DECODER_H
#define VESK_TEST_RIGS_SK9822_DECODER_H

#include "gpio/gpio_sim.h"

#include <cstdint>
#include <vector>

namespace rigs {

// What an SK9822 strip would have received.
struct Sk9822Capture {
    std::vector<std::uint8_t> bytes; // most significant bit first, as the strip shifts them in
    int trailingBits = 0;            // bits clocked in after the last whole byte
};

// Reads a recording of the simulated pin bank (gpio_sim::startRecording with
// both pins) the way the strip does: the data line's level is taken at every
// rising edge of the clock's level. Writes that do not change a level, and
// writes to a pin that is still an input, clock nothing. Without a Start event
// a pin is taken to begin LOW.
Sk9822Capture decodeSk9822(const std::vector<gpio_sim::PinEvent>& events, int dataPin, int clockPin);

// One LED of an expected frame; `brightness` is the 5-bit global brightness.
struct Sk9822Led {
    std::uint8_t brightness;
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

// The exact frame for these LEDs, LED 0 first: four 0x00 bytes, then per LED
// 0xE0 | brightness, blue, green, red, then (n + 14) / 16 bytes 0x00.
std::vector<std::uint8_t> sk9822Frame(const std::vector<Sk9822Led>& leds);

} // namespace rigs

#endif
