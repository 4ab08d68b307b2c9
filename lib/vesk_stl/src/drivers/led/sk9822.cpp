#include "drivers/led/sk9822.h"

#include "stl/thread.h"

namespace stl {
namespace driver {
namespace led {

namespace {

// Minimum gap between pin changes. A pre-empted thread only stretches the
// clock, which the strip tolerates: order matters, not speed. The gap runs
// from the reading before one pin change to the reading before the next, so
// the time a pin change itself takes counts towards it.
constexpr STimeT kBitGapNs = 35;

constexpr UInt8T kStartByte = 0x00;
constexpr UInt8T kEndByte = 0x00;
constexpr UInt8T kBrightnessMarker = 0xE0;
constexpr UInt8T kBrightnessMask = 0x1F;

} // namespace

SK9822::SK9822(board::GPIOT dataPin, board::GPIOT clkPin, SizeT ledCount, thread::MinimumGap::ClockT clock)
    : LEDStripBase(ledCount), m_dataPin(dataPin), m_clkPin(clkPin), m_gap(kBitGapNs, clock)
{
}

SK9822::~SK9822() = default;

ErrorE SK9822::configureHardware()
{
    init();
    clear();
    return ErrorE::Ok;
}

ErrorE SK9822::apply(const color::RGBA* colorList, SizeT colorListLength, bool inverse)
{
    if (colorList == nullptr || colorListLength == 0 || colorListLength != m_ledCount) {
        return ErrorE::InvalidArgument;
    }
    startFrame();
    for (SizeT i = 0; i < colorListLength; ++i) {
        const color::RGBA& led = colorList[inverse ? colorListLength - 1 - i : i];
        sendColor(led.red(), led.green(), led.blue(), led.alpha());
    }
    endFrame(colorListLength);
    return ErrorE::Ok;
}

void SK9822::clear()
{
    startFrame();
    const color::RGBA off;
    for (SizeT i = 0; i < m_ledCount; ++i) {
        sendColor(off.red(), off.green(), off.blue(), off.alpha());
    }
    endFrame(m_ledCount);
}

void SK9822::level(board::GPIOT pin, board::GPIOLvlE value)
{
    m_gap.wait();
    board::GPIO_setLvl(pin, value);
}

void SK9822::direction(board::GPIOT pin, board::GPIODirE value)
{
    m_gap.wait();
    board::GPIO_setDir(pin, value);
}

void SK9822::init()
{
    level(m_dataPin, board::GPIOLvlE::Low);
    direction(m_dataPin, board::GPIODirE::Output);
    level(m_clkPin, board::GPIOLvlE::Low);
    direction(m_clkPin, board::GPIODirE::Output);
}

void SK9822::startFrame()
{
    init();
    for (int i = 0; i < 4; ++i) {
        transfer(kStartByte);
    }
}

void SK9822::endFrame(SizeT ledCount)
{
    // Every LED passes the data on half a clock late, so the chain needs
    // about half a clock per LED after the last colour to shift it home.
    const SizeT bytes = (ledCount + 14) / 16;
    for (SizeT i = 0; i < bytes; ++i) {
        transfer(kEndByte);
    }
    init();
}

void SK9822::sendColor(UInt8T red, UInt8T green, UInt8T blue, UInt8T alpha)
{
    // The strip's 5-bit global brightness carries both the strip's brightness
    // and the LED's alpha, truncated.
    const float level = (m_brightness * 31.0f) * (static_cast<float>(alpha) / 255.0f);
    const UInt32T bits = static_cast<UInt32T>(level);
    transfer(static_cast<UInt8T>(kBrightnessMarker | (bits & kBrightnessMask)));
    transfer(blue);
    transfer(green);
    transfer(red);
}

void SK9822::transfer(UInt8T byte)
{
    for (int bit = 7; bit >= 0; --bit) {
        const bool high = ((byte >> bit) & 1) != 0;
        level(m_dataPin, high ? board::GPIOLvlE::High : board::GPIOLvlE::Low);
        level(m_clkPin, board::GPIOLvlE::High);
        level(m_clkPin, board::GPIOLvlE::Low);
    }
}

} // namespace led
} // namespace driver
} // namespace stl
