/*
 * Decodes SK9822 LED-strip traffic from recorded pin events, and builds the frame a strip of given
 * LEDs should receive, so a test can compare the two. decodeSk9822 tracks the data pin's latest
 * level and samples it on each rising clock edge, most significant bit first. sk9822Frame lays out
 * a four-byte zero start frame, one four-byte frame per LED, and a trailing run of zero bytes.
 */
#include "rigs/sk9822_decoder.h"

namespace rigs {

Sk9822Capture decodeSk9822(const std::vector<gpio_sim::PinEvent>& events, int dataPin, int clockPin)
{
    Sk9822Capture capture;
    int data = LOW;
    int clock = LOW;
    std::uint8_t shift = 0;
    for (const gpio_sim::PinEvent& e : events) {
        if (e.pin == dataPin) {
            data = e.level;
        } else if (e.pin == clockPin) {
            // A Start event only sets the initial level and never counts as an edge; only LOW to
            // HIGH on the clock samples a bit.
            const bool rising = e.kind != gpio_sim::EventKindE::Start && clock == LOW && e.level == HIGH;
            clock = e.level;
            if (rising) {
                shift = static_cast<std::uint8_t>((shift << 1) | (data == HIGH ? 1 : 0));
                // trailingBits keeps the bits after the last whole byte: 35 rising edges give 4
                // bytes and trailingBits 3.
                if (++capture.trailingBits == 8) {
                    capture.bytes.push_back(shift);
                    capture.trailingBits = 0;
                    shift = 0;
                }
            }
        }
    }
    return capture;
}

std::vector<std::uint8_t> sk9822Frame(const std::vector<Sk9822Led>& leds)
{
    std::vector<std::uint8_t> frame(4, 0x00);
    for (const Sk9822Led& led : leds) {
        // The top three bits are always set, brightness keeps its low five bits, and the colours
        // follow in blue, green, red order.
        frame.push_back(static_cast<std::uint8_t>(0xE0 | (led.brightness & 0x1F)));
        frame.push_back(led.blue);
        frame.push_back(led.green);
        frame.push_back(led.red);
    }
    // (n + 14) / 16 zero bytes end the frame: none for 1 LED, 1 for 2 LEDs, 2 for 18 LEDs.
    frame.insert(frame.end(), (leds.size() + 14) / 16, 0x00);
    return frame;
}

} // namespace rigs
