#ifndef DRIVERS_LED_SK9822_H
#define DRIVERS_LED_SK9822_H

#include "drivers/board/gpio.h"
#include "drivers/led/led_strip.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace led {

// SK9822 LEDs bit-banged over a data and a clock pin. Each frame is four 0x00
// bytes; per LED the global brightness byte 0xE0 | 5 bits, then blue, green
// and red; and (n + 14) / 16 bytes 0x00 that clock the last LEDs' data
// through the chain. Pin numbers are the owner's to validate.
//
// Every call that touches a pin comes more than 35 ns after the previous one
// (on `clock`, the monotonic clock unless a test gives its own): the
// strip's minimum gap between pin changes, one clock reading each once it
// has passed.
class SK9822 : public LEDStripBase {
public:
    SK9822(board::GPIOT dataPin, board::GPIOT clkPin, SizeT ledCount,
           thread::MinimumGap::ClockT clock = &thread::MinimumGap::monotonicNs);
    ~SK9822() override;

    ErrorE configureHardware() override;
    ErrorE apply(const color::RGBA* colorList, SizeT colorListLength, bool inverse) override;
    void clear() override;

private:
    void init();
    void startFrame();
    void endFrame(SizeT ledCount);
    void sendColor(UInt8T red, UInt8T green, UInt8T blue, UInt8T alpha);
    void transfer(UInt8T byte);
    void level(board::GPIOT pin, board::GPIOLvlE value);
    void direction(board::GPIOT pin, board::GPIODirE value);

    board::GPIOT m_dataPin;
    board::GPIOT m_clkPin;
    thread::MinimumGap m_gap;
};

} // namespace led
} // namespace driver
} // namespace stl

#endif
