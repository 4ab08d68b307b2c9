#ifndef DRIVERS_LED_LED_STRIP_H
#define DRIVERS_LED_LED_STRIP_H

#include "drivers/led/color.h"
#include "stl/error.h"
#include "stl/types.h"

namespace stl {
namespace driver {
namespace led {

// An addressable LED strip of a fixed length. Holds no frame between calls
// and takes no lock: its owner drives it from one thread at a time.
class LEDStripBase {
public:
    explicit LEDStripBase(SizeT ledCount) : m_ledCount(ledCount) {}
    virtual ~LEDStripBase() = default;

    // Sets the pins up and switches every LED off.
    virtual ErrorE configureHardware() = 0;
    // Shows one colour per LED, entry 0 on LED 0, or with inverse the last
    // entry on LED 0. InvalidArgument, and nothing sent, unless the list
    // holds exactly ledCount() entries.
    virtual ErrorE apply(const color::RGBA* colorList, SizeT colorListLength, bool inverse) = 0;
    // Switches every LED off.
    virtual void clear() = 0;

    // 0.0 to 1.0, scaling every LED's alpha.
    float brightness() const { return m_brightness; }
    // Percent; anything above 100 is full brightness.
    void brightness(unsigned percent);
    SizeT ledCount() const { return m_ledCount; }

protected:
    float m_brightness = 1.0f;
    SizeT m_ledCount;
};

} // namespace led
} // namespace driver
} // namespace stl

#endif
