#ifndef VESK_TEST_RIGS_LED_STRIP_RECORDER_H
#define VESK_TEST_RIGS_LED_STRIP_RECORDER_H

#include "drivers/led/color.h"
#include "vesk/vesk_led_strip_manager.h"

#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rigs {

// One frame a strip was given, as the strip saw it.
struct StripFrame {
    std::vector<stl::color::RGBA> leds; // as handed over, before `inverse` is applied
    bool inverse = false;
    float brightness = 1.0f; // the strip's brightness fraction when it was sent
};

// What one strip driver was asked to do over its life.
struct StripRecord {
    std::uint16_t dataPin = 0;
    std::uint16_t clkPin = 0;
    std::uint64_t ledCount = 0;
    int configured = 0; // configureHardware calls
    int cleared = 0;    // clear calls
    std::vector<StripFrame> frames; // accepted applies, in order
    int refused = 0;                // applies refused for their count
    bool destroyed = false;
};

// Stands in for the SK9822 drivers of the LED strip manager: every strip it
// makes records what it receives, and answers like the real driver (a count
// other than its LED count, or 0, is refused with InvalidArgument). Records
// outlive the strips; reading them is safe while the manager's worker runs.
class LedStripRecorder : public vesk::LEDStripDriverFactory {
public:
    LedStripRecorder();
    ~LedStripRecorder();
    LedStripRecorder(const LedStripRecorder&) = delete;
    LedStripRecorder& operator=(const LedStripRecorder&) = delete;

    stl::UniquePtr<stl::driver::led::LEDStripBase> makeSK9822(stl::UInt16T dataPin, stl::UInt16T clkPin,
                                                               stl::SizeT ledCount) override;

    // Every strip made so far, in the order made.
    std::vector<StripRecord> strips() const;
    std::size_t made() const;
    // The strips still owned by the manager, in the order made.
    std::vector<StripRecord> live() const;
    // Accepted frames of every strip together.
    std::size_t frameCount() const;
    // Forgets the frames recorded so far (the strips stay known).
    void forgetFrames();
    // Runs in every strip's apply from now on, before the frame is taken
    // (say, to let the clock run as a long strip clocked out bit by bit).
    void whileApplying(std::function<void()> action);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// A frame's alpha values, the colours left out.
std::vector<int> alphas(const std::vector<stl::color::RGBA>& leds);

} // namespace rigs

#endif
