#include "drivers/led/effect.h"

#include "stl/error.h"
#include "stl/math.h"

#include <cmath>

namespace stl {
namespace driver {
namespace led {

void LEDStripEffectBase::update(color::RGBA* ledList, SizeT ledCount)
{
    STL_ASSERT(m_effectDurationTimeMax != 0.0f);
    if (m_running) {
        const time::Millis previous = m_lastUpdateTime;
        m_lastUpdateTime = time::getUpTime();
        m_effectDurationTime += static_cast<float>((m_lastUpdateTime - previous).value()) / 1000.0f;
        if (m_effectDurationTime >= m_effectDurationTimeMax) {
            if (m_repeat) {
                // The remainder of taking whole cycles off, computed exactly
                // and in one step: after a long gap, subtracting one cycle at
                // a time could stop making progress in single precision.
                m_effectDurationTime = std::fmod(m_effectDurationTime, m_effectDurationTimeMax);
                m_loopStarted = true;
                m_firstCycle = false;
            } else {
                m_effectDurationTime = m_effectDurationTimeMax;
                m_running = false;
            }
            m_loopEnded = true;
        }
    }
    updateInternal(ledList, ledCount);
}

void LEDStripEffectBase::start()
{
    m_running = true;
    m_lastUpdateTime = time::getUpTime();
}

void LEDStripEffectBase::reset()
{
    m_effectDurationTime = 0.0f;
    m_loopStarted = true;
    m_loopEnded = false;
    m_firstCycle = true;
    resetInternal();
}

void LEDStripEffectBase::fill(const color::RGB& color, color::RGBA* ledList, SizeT ledCount)
{
    for (SizeT i = 0; i < ledCount; ++i) {
        ledList[i] = color::RGBA(color.red(), color.green(), color.blue(), 255);
    }
}

void LEDStripEffectBase::sinSnakeCircular(color::RGBA* ledList, const color::RGB& color, SizeT ledCount,
                                          SizeT snakeLedCount, UInt8T maxBrightness, UInt8T minBrightness,
                                          float maxDuration, float duration, bool invert, bool firstCycle)
{
    // Positions are fractions of the ring.
    const float ledDistance = 1.0f / static_cast<float>(ledCount);
    const float snakeLength = static_cast<float>(snakeLedCount) / static_cast<float>(ledCount);
    float effectDurationNorm = math::min(duration / maxDuration, 1.0f);
    if (invert) {
        effectDurationNorm = 1.0f - effectDurationNorm;
    }
    const float head = firstCycle ? effectDurationNorm + snakeLength * effectDurationNorm
                                  : effectDurationNorm + snakeLength;
    const float brightnessScale = static_cast<float>(maxBrightness) / 255.0f;

    for (SizeT i = 0; i < ledCount; ++i) {
        float distance = ledDistance * static_cast<float>(i) - head;
        if (distance + 1.0f < snakeLength) {
            distance += 1.0f; // around the ring
        }
        float level = 0.0f;
        UInt8T floor = minBrightness;
        // A snake of no length has no inside (and would divide zero by zero).
        if (snakeLength > 0.0f && -snakeLength <= distance && distance <= 0.0f) {
            level = std::sin(std::fabs(distance / snakeLength) * math::PI_FLT) * 255.0f;
            floor = 0;
        }
        level *= brightnessScale;
        // Through a signed integer: sin(pi) rounds to a hair below zero.
        const UInt8T alpha = static_cast<UInt8T>(static_cast<Int32T>(level) & 0xFF);
        ledList[i] = color::RGBA(color.red(), color.green(), color.blue(), math::max(alpha, floor));
    }
}

void LEDStripEffectBase::blink(color::RGBA* ledList, const color::RGB& color, SizeT ledCount, SizeT blinkCount,
                               UInt8T maxBrightness, float maxDuration, float duration)
{
    const float phaseTime = (maxDuration / static_cast<float>(blinkCount)) * 2.0f;
    const float phase = duration / phaseTime;
    // Even whole phases are lit. Kept in floating point so that a phase of no
    // finite size (a zero cycle or blink count) is no undefined conversion.
    const bool on = std::fmod(std::trunc(phase), 2.0f) == 0.0f;
    const UInt8T alpha = on ? maxBrightness : 0;
    for (SizeT i = 0; i < ledCount; ++i) {
        ledList[i] = color::RGBA(color.red(), color.green(), color.blue(), alpha);
    }
}

} // namespace led
} // namespace driver
} // namespace stl
