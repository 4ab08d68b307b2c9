#ifndef VESK_VESK_LED_EFFECTS_H
#define VESK_VESK_LED_EFFECTS_H

#include "drivers/led/effect.h"
#include "stl/types.h"

// What a LED zone shows, one class per picture. Each draws one frame of its
// zone for the point of its cycle that the base's clock has reached; the zone
// sets cycle lengths and repetition, the strip manager colours and directions.

namespace vesk {
namespace effects {

using EffectBaseT = stl::driver::led::LEDStripEffectBase;

// The whole zone in the effect's colour.
class LEDEffectIdle : public EffectBaseT {
protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

class LEDEffectVehicleConnected : public EffectBaseT {
protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

class LEDEffectChargingDone : public EffectBaseT {
public:
    LEDEffectChargingDone() = default;
    // The base state only: a copy starts with its own fade-in flag.
    LEDEffectChargingDone(const LEDEffectChargingDone& other) : EffectBaseT(other) {}
    LEDEffectChargingDone& operator=(const LEDEffectChargingDone& other)
    {
        EffectBaseT::operator=(other);
        return *this;
    }

    bool fadeIn() const { return m_fadeIn; }

protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override { m_fadeIn = true; }

private:
    bool m_fadeIn = true;
};

class LEDEffectEnergymeterOffline : public EffectBaseT {
protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

class LEDEffectRFIDOffline : public EffectBaseT {
protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

// The whole zone, except that a zone of exactly 34 LEDs lights four groups
// of four and leaves its other LEDs as they are.
class LEDEffectGeneralError : public EffectBaseT {
public:
    static constexpr stl::SizeT GROUPED_LED_COUNT = 34;

protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

// A sine-shaped snake of half the zone travelling once around it per cycle
// over a glow of alpha 9.
class LEDEffectCharging : public EffectBaseT {
protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

class LEDEffectInit : public EffectBaseT {
protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

class LEDEffectTimerIdle : public EffectBaseT {
protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

// Lit and dark in turn, the cycle split into twice the blink count equal
// phases, lit first.
class LEDEffectRFIDAccepted : public EffectBaseT {
public:
    static constexpr stl::SizeT BLINK_COUNT = 2;

protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

class LEDEffectRFIDRejected : public EffectBaseT {
public:
    static constexpr stl::SizeT BLINK_COUNT = 3;

protected:
    void updateInternal(stl::color::RGBA* ledList, stl::SizeT ledCount) override;
    void resetInternal() override {}
};

} // namespace effects
} // namespace vesk

#endif
