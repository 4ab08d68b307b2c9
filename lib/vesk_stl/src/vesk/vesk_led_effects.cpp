#include "vesk/vesk_led_effects.h"

namespace vesk {
namespace effects {

namespace {

constexpr stl::UInt8T kPeakBrightness = 255;
constexpr stl::UInt8T kGlowBrightness = 9;

// The four lit groups of a 34-LED zone, counted from the zone's first LED.
struct Group {
    stl::SizeT first;
    stl::SizeT count;
};
constexpr Group kGroups[] = {{3, 4}, {11, 4}, {22, 4}, {30, 4}};

void snake(const EffectBaseT& effect, stl::color::RGBA* ledList, stl::SizeT ledCount, float elapsed, bool firstCycle)
{
    EffectBaseT::sinSnakeCircular(ledList, effect.color(), ledCount, ledCount / 2, kPeakBrightness, kGlowBrightness,
                                  effect.effectDurationMax(), elapsed, effect.snakeDirectionInvert(), firstCycle);
}

// The base's blink phase is twice cycle / count long, so four times the
// blink count gives the 2 x count phases of a blink. The frame at the end of
// the cycle, which a played cycle holds, begins a phase of its own, an even
// one, and is lit; it is drawn from the middle of that phase, so that single
// precision cannot round it into the dark phase before.
void blinkPhases(const EffectBaseT& effect, stl::color::RGBA* ledList, stl::SizeT ledCount, stl::SizeT blinks)
{
    const float cycle = effect.effectDurationMax();
    const float phase = cycle / static_cast<float>(2 * blinks);
    const float elapsed = effect.effectDuration() < cycle ? effect.effectDuration() : cycle + phase / 2.0f;
    EffectBaseT::blink(ledList, effect.color(), ledCount, 4 * blinks, kPeakBrightness, cycle, elapsed);
}

} // namespace

void LEDEffectIdle::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    fill(m_color, ledList, ledCount);
}

void LEDEffectVehicleConnected::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    fill(m_color, ledList, ledCount);
}

void LEDEffectChargingDone::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    fill(m_color, ledList, ledCount);
}

void LEDEffectEnergymeterOffline::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    fill(m_color, ledList, ledCount);
}

void LEDEffectRFIDOffline::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    fill(m_color, ledList, ledCount);
}

void LEDEffectGeneralError::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    if (ledCount != GROUPED_LED_COUNT) {
        fill(m_color, ledList, ledCount);
        return;
    }
    for (const Group& group : kGroups) {
        fill(m_color, ledList + group.first, group.count);
    }
}

void LEDEffectCharging::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    snake(*this, ledList, ledCount, m_effectDurationTime, m_firstCycle);
}

void LEDEffectInit::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    snake(*this, ledList, ledCount, m_effectDurationTime, m_firstCycle);
}

void LEDEffectTimerIdle::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    snake(*this, ledList, ledCount, m_effectDurationTime, m_firstCycle);
}

void LEDEffectRFIDAccepted::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    blinkPhases(*this, ledList, ledCount, BLINK_COUNT);
}

void LEDEffectRFIDRejected::updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount)
{
    blinkPhases(*this, ledList, ledCount, BLINK_COUNT);
}

} // namespace effects
} // namespace vesk
