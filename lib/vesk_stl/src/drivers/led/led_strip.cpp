#include "drivers/led/led_strip.h"

#include "stl/math.h"

namespace stl {
namespace driver {
namespace led {

void LEDStripBase::brightness(unsigned percent)
{
    m_brightness = static_cast<float>(math::min(percent, 100u)) / 100.0f;
}

} // namespace led
} // namespace driver
} // namespace stl
