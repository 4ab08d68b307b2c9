#ifndef DRIVERS_LED_EFFECT_H
#define DRIVERS_LED_EFFECT_H

#include "drivers/led/color.h"
#include "stl/time.h"
#include "stl/types.h"

namespace stl {
namespace driver {
namespace led {

// A timed LED animation. The base runs the effect's clock (how far into its
// cycle it is, whether it repeats, whether it still runs) and an effect draws
// its LEDs for the current clock in updateInternal. The clock reads the
// monotonic uptime, so an effect keeps its pace however irregularly it is
// rendered. Not locked: one owner advances it from one thread.
class LEDStripEffectBase {
public:
    LEDStripEffectBase() = default;
    LEDStripEffectBase(const LEDStripEffectBase&) = default;
    LEDStripEffectBase& operator=(const LEDStripEffectBase&) = default;
    // Virtual so that an owner may keep and destroy effects through the base.
    virtual ~LEDStripEffectBase() = default;

    // Advances the clock by the uptime elapsed since the last advance (only
    // while running), then draws, also when stopped: a stopped effect keeps
    // showing its last state. A zero cycle length is a broken contract.
    void update(color::RGBA* ledList, SizeT ledCount);
    // Runs the clock from now on; the elapsed time is kept.
    void start();
    // Back to the start of a first cycle; running or not stays as it is.
    void reset();

    bool running() const { return m_running; }
    bool repeat() const { return m_repeat; }
    void repeat(bool value) { m_repeat = value; }
    float effectDurationMax() const { return m_effectDurationTimeMax; }
    void effectDurationMax(float seconds) { m_effectDurationTimeMax = seconds; }
    // Seconds into the current cycle.
    float effectDuration() const { return m_effectDurationTime; }
    const color::RGB& color() const { return m_color; }
    void color(const color::RGB& value) { m_color = value; }
    bool snakeDirectionInvert() const { return m_snakeDirectionInvert; }
    void snakeDirectionInvert(bool value) { m_snakeDirectionInvert = value; }
    bool firstCycle() const { return m_firstCycle; }
    // Set by reset and whenever a cycle wraps; only reset clears it.
    bool loopStarted() const { return m_loopStarted; }
    // Set when a cycle reaches its end; only reset clears it. An owner ends a
    // temporary effect on it.
    bool loopEnded() const { return m_loopEnded; }

    // Drawing functions shared by the effects.

    // Every LED in the colour at full alpha.
    static void fill(const color::RGB& color, color::RGBA* ledList, SizeT ledCount);

    // A sine-shaped bump of snakeLedCount LEDs, dark at both ends, that
    // travels once around the ring of ledCount LEDs per cycle; the other LEDs
    // glow at minBrightness. In the first cycle the snake grows out of LED 0
    // instead of appearing whole. invert runs it the other way.
    static void sinSnakeCircular(color::RGBA* ledList, const color::RGB& color, SizeT ledCount, SizeT snakeLedCount,
                                 UInt8T maxBrightness, UInt8T minBrightness, float maxDuration, float duration,
                                 bool invert, bool firstCycle);

    // Every LED lit at maxBrightness or dark, alternating in phases of twice
    // maxDuration / blinkCount: with 3 the first two thirds of a cycle are lit.
    static void blink(color::RGBA* ledList, const color::RGB& color, SizeT ledCount, SizeT blinkCount,
                      UInt8T maxBrightness, float maxDuration, float duration);

protected:
    // Draws the LEDs for the current clock.
    virtual void updateInternal(color::RGBA* ledList, SizeT ledCount) = 0;
    // Clears the effect's own state when the base resets.
    virtual void resetInternal() = 0;

    bool m_running = false;
    bool m_repeat = false;
    bool m_loopStarted = false;
    bool m_loopEnded = false;
    float m_effectDurationTimeMax = 1.0f;
    float m_effectDurationTime = 0.0f;
    time::Millis m_lastUpdateTime;
    bool m_snakeDirectionInvert = false;
    color::RGB m_color{255, 255, 255};
    bool m_firstCycle = true;
};

} // namespace led
} // namespace driver
} // namespace stl

#endif
