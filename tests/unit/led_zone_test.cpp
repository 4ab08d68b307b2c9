/*
 * Unit tests for vesk::LEDZone: each test builds a zone over an offset and count of LEDs with a
 * z-index, sets persistent and temporary effects, calls update on an RGBA frame and compares what
 * was written. The tests move time only through the fixture's rigs::ManualClock, and the effect
 * durations they check follow those steps exactly, so 500 ms gives 0.5 s. They reach into the
 * zone's effect members to recolour them and to read running, firstCycle and effectDuration, so
 * renaming those members breaks them. Where a test checks the zone's "ended" messages, it reads
 * them from captured stdout.
 */
#include "vesk/vesk_led_zone.h"

#include "log/log.h"
#include "rigs/led_strip_recorder.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rigs::alphas;
using stl::ErrorE;
using stl::color::RGB;
using stl::color::RGBA;
using vesk::LEDZone;
using vesk::PersistentEffectE;
using vesk::TemporaryEffectE;

// A colour no effect in these tests draws, so any LED still holding it after update was left alone
// by the zone.
const RGBA kUntouched(7, 7, 7, 7);

class LedZone : public ::testing::Test {
protected:
    // Some tests raise the process logger to Debug to see the zone's messages; saving the level
    // here and restoring it in TearDown keeps that from reaching later tests.
    void SetUp() override { m_level = logging::log.maxLevel(); }
    void TearDown() override { logging::log.setMaxLevel(m_level); }

    // Every effect in its own colour, so a frame tells which one was drawn.
    static void paint(LEDZone& zone)
    {
        // Charging differs from RFIDAccepted only by its blue value of 20, so hueOf(frame[0])
        // tells the snake from the acceptance blink.
        zone.m_effectCharging.color(RGB(0, 255, 20));
        zone.m_effectRFIDAccepted.color(RGB(0, 255, 0));
        zone.m_effectRFIDRejected.color(RGB(255, 0, 0));
        zone.m_effectVehicleConnected.color(RGB(0, 100, 255));
        zone.m_effectIdle.color(RGB(0, 0, 1));
    }

    // Each test gets a fresh clock, so every duration checked below is the sum of that test's
    // advance calls.
    rigs::ManualClock m_clock;
    logging::LvlE m_level = logging::LvlE::Info;
};

// Drops alpha, so a check compares colour alone.
RGB hueOf(const RGBA& led)
{
    return RGB(led.red(), led.green(), led.blue());
}

TEST_F(LedZone, StartsWithNothingToDrawAndEveryCycleSet)
{
    LEDZone zone(2, 3, 9);
    EXPECT_EQ(zone.ledOffset(), 2u);
    EXPECT_EQ(zone.ledCount(), 3u);
    EXPECT_EQ(zone.zIndex(), 9u);
    EXPECT_EQ(zone.persistentEffect(), PersistentEffectE::None);
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::None);

    // Held by reference, so the loop reads the zone's own objects; only the two RFID blinks are
    // expected not to repeat, and every other effect loops with the cycle length listed.
    struct Cycle {
        const stl::driver::led::LEDStripEffectBase& effect;
        float seconds;
        bool repeat;
    };
    const Cycle cycles[] = {
        {zone.m_effectVehicleConnected, 1.0f, true},  {zone.m_effectCharging, 2.5f, true},
        {zone.m_effectChargingDone, 2.0f, true},      {zone.m_effectCannotAuthorizeError, 1.0f, true},
        {zone.m_effectInit, 3.5f, true},              {zone.m_effectIdle, 1.0f, true},
        {zone.m_effectRFIDRejected, 0.6f, false},     {zone.m_effectRFIDAccepted, 0.4f, false},
        {zone.m_effectGeneralError, 2.0f, true},      {zone.m_effectEnergymeterOffline, 1.0f, true},
        {zone.m_effectRFIDReaderOffline, 1.0f, true}, {zone.m_effectTimerIdle, 2.5f, true},
    };
    for (const Cycle& cycle : cycles) {
        EXPECT_FLOAT_EQ(cycle.effect.effectDurationMax(), cycle.seconds);
        EXPECT_EQ(cycle.effect.repeat(), cycle.repeat);
        EXPECT_FALSE(cycle.effect.running());
    }

    // Transparent: the frame keeps what lower zones drew.
    std::vector<RGBA> frame(8, kUntouched);
    // With no effect chosen, update still returns Ok on a frame longer than the zone and writes no
    // LED.
    EXPECT_EQ(zone.update(frame.data(), frame.size()), ErrorE::Ok);
    EXPECT_EQ(frame, std::vector<RGBA>(8, kUntouched));
}

TEST_F(LedZone, DrawsOnlyWhereItFitsTheFrame)
{
    struct Case {
        const char* name;
        stl::UInt32T offset;
        stl::UInt32T count;
        stl::SizeT frameLength; // may claim more than the buffer holds
        ErrorE result;
    };
    // A zone fits when offset + count is at most the frame length: 10 + 5 = 15 fails against 12
    // and passes against 15; 0xFFFFFFFF + 2 = 0x100000001 is one past 0x100000000, and the two
    // maxima give 0x1FFFFFFFE, one past 0x1FFFFFFFD.
    const Case cases[] = {
        {"ends past the frame", 10, 5, 12, ErrorE::Overflow},
        {"ends with the frame", 10, 5, 15, ErrorE::Ok},
        // In 32 bits the end would wrap to 1 and pass.
        {"end beyond 32 bits", 0xFFFFFFFFu, 2, 0x100000000ull, ErrorE::Overflow},
        {"both at their maximum", 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1FFFFFFFDull, ErrorE::Overflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LEDZone zone(c.offset, c.count, 0);
        zone.setPersistentEffect(PersistentEffectE::Idle);
        // The buffer holds only 15 LEDs while some cases claim far more, so an Overflow case must
        // return before writing anything; the comparison with the unchanged frame checks that.
        std::vector<RGBA> frame(15, kUntouched);
        EXPECT_EQ(zone.update(frame.data(), c.frameLength), c.result);
        std::vector<RGBA> expected(15, kUntouched);
        if (c.result == ErrorE::Ok) {
            for (std::size_t i = c.offset; i < c.offset + c.count; ++i) {
                // Idle, not recoloured in this test, is expected as opaque white on each LED of
                // the zone.
                expected[i] = RGBA(255, 255, 255, 255);
            }
        }
        EXPECT_EQ(frame, expected);
    }
}

TEST_F(LedZone, EachValuePlaysItsOwnEffectObject)
{
    LEDZone zone(0, 4, 0);
    struct Case {
        PersistentEffectE effect;
        stl::driver::led::LEDStripEffectBase& object;
    };
    // AuthorizationRequired plays m_effectVehicleConnected, so the mapping from value to object
    // does not follow the names.
    const Case cases[] = {
        {PersistentEffectE::Init, zone.m_effectInit},
        {PersistentEffectE::Idle, zone.m_effectIdle},
        {PersistentEffectE::CannotAuthorizeError, zone.m_effectCannotAuthorizeError},
        {PersistentEffectE::Charging, zone.m_effectCharging},
        {PersistentEffectE::ChargingDone, zone.m_effectChargingDone},
        {PersistentEffectE::AuthorizationRequired, zone.m_effectVehicleConnected},
        {PersistentEffectE::GeneralError, zone.m_effectGeneralError},
        {PersistentEffectE::EnergymeterOffline, zone.m_effectEnergymeterOffline},
        {PersistentEffectE::RFIDReaderOffline, zone.m_effectRFIDReaderOffline},
        {PersistentEffectE::TimerIdle, zone.m_effectTimerIdle},
    };
    // Each effect gets its own red value, 1 to 10 for the persistent ones and 11 and 12 for the
    // two blinks, so the red channel names the object drawn.
    stl::UInt8T marker = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.effect));
        c.object.color(RGB(marker, 0, 0));
        zone.setPersistentEffect(c.effect);
        EXPECT_EQ(zone.persistentEffect(), c.effect);
        EXPECT_TRUE(c.object.running());
        std::vector<RGBA> frame(4);
        ASSERT_EQ(zone.update(frame.data(), frame.size()), ErrorE::Ok);
        for (const RGBA& led : frame) {
            EXPECT_EQ(led.red(), marker);
        }
        ++marker;
    }
    struct Temporary {
        TemporaryEffectE effect;
        stl::driver::led::LEDStripEffectBase& object;
    };
    // The temporaries are set while TimerIdle is still the persistent effect, so an opaque marker
    // colour in frame[0] shows the blink drawn over it.
    for (const Temporary& t : {Temporary{TemporaryEffectE::RFIDAccepted, zone.m_effectRFIDAccepted},
                               Temporary{TemporaryEffectE::RFIDRejected, zone.m_effectRFIDRejected}}) {
        t.object.color(RGB(marker, 0, 0));
        zone.setTemporaryEffect(t.effect);
        std::vector<RGBA> frame(4);
        ASSERT_EQ(zone.update(frame.data(), frame.size()), ErrorE::Ok);
        EXPECT_EQ(frame[0], RGBA(marker, 0, 0, 255));
        ++marker;
    }
}

TEST_F(LedZone, CardBlinkCoversThePersistentEffectOnceThenLetsItContinue)
{
    // Debug lets the zone's "ended" message reach the captured stdout.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    LEDZone zone(0, 29, 0);
    paint(zone);
    std::vector<RGBA> frame(29);

    zone.setPersistentEffect(PersistentEffectE::Charging);
    m_clock.advance(500ms);
    zone.update(frame.data(), frame.size());
    // Charging has run 0.5 s when the 0.4 s, non-repeating acceptance blink starts on top of it.
    zone.setTemporaryEffect(TemporaryEffectE::RFIDAccepted);

    std::string out = rigs::captureStdout([&] {
        for (int step = 0; step < 4; ++step) {
            m_clock.advance(100ms);
            ASSERT_EQ(zone.update(frame.data(), frame.size()), ErrorE::Ok);
            // The blink's last frame ends its cycle and still shows it.
            EXPECT_EQ(hueOf(frame[0]), RGB(0, 255, 0)) << step;
        }
    });
    // Four 100 ms steps reach exactly the blink's 0.4 s, yet nothing ended and nothing was logged.
    EXPECT_EQ(out.find("ended"), std::string::npos);
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::RFIDAccepted);
    // Covered, the snake's clock stood still.
    EXPECT_FLOAT_EQ(zone.m_effectCharging.effectDuration(), 0.5f);

    out = rigs::captureStdout([&] {
        // 25 ms past its cycle the blink ends on this update and the zone returns to Charging,
        // whose duration becomes 0.5 s before the blink + 0.4 s covered + 0.025 s = 0.925 s.
        m_clock.advance(25ms);
        ASSERT_EQ(zone.update(frame.data(), frame.size()), ErrorE::Ok);
    });
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::None);
    EXPECT_EQ(hueOf(frame[0]), RGB(0, 255, 20));
    // Drawn again, the snake moved on by the whole time it was covered.
    EXPECT_FLOAT_EQ(zone.m_effectCharging.effectDuration(), 0.925f);
    const std::vector<std::string> lines = rigs::plainLogLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    // The expected remainder after the zone's source file name is the level tag and the message.
    EXPECT_EQ(rigs::afterPrefix(lines[0], "vesk_led_zone.cpp"), "[Debug] Effect 1 ended");
}

TEST_F(LedZone, SettingAnEffectRestartsItFromAFirstCycle)
{
    LEDZone zone(0, 6, 0);
    paint(zone);
    std::vector<RGBA> frame(6);

    zone.setPersistentEffect(PersistentEffectE::Charging);
    // 3000 ms is past Charging's 2.5 s cycle, so after this update the effect has left its first
    // cycle.
    m_clock.advance(3000ms);
    zone.update(frame.data(), frame.size());
    ASSERT_FALSE(zone.m_effectCharging.firstCycle());
    // Setting the effect that already plays still restarts it, back to its first cycle at duration
    // zero.
    zone.setPersistentEffect(PersistentEffectE::Charging);
    EXPECT_TRUE(zone.m_effectCharging.firstCycle());
    EXPECT_EQ(zone.m_effectCharging.effectDuration(), 0.0f);

    // A rejection while the acceptance blinks starts from its beginning.
    zone.setTemporaryEffect(TemporaryEffectE::RFIDAccepted);
    m_clock.advance(150ms);
    zone.update(frame.data(), frame.size());
    // 150 ms into the acceptance's 0.4 s blink, the rejection replaces it.
    zone.setTemporaryEffect(TemporaryEffectE::RFIDRejected);
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::RFIDRejected);
    EXPECT_EQ(zone.m_effectRFIDRejected.effectDuration(), 0.0f);
    m_clock.advance(50ms);
    zone.update(frame.data(), frame.size());
    // 50 ms in, the rejection draws opaque red on the first LED.
    EXPECT_EQ(frame[0], RGBA(255, 0, 0, 255));

    // None stops drawing: the frame keeps what it held.
    zone.setTemporaryEffect(TemporaryEffectE::None);
    zone.setPersistentEffect(PersistentEffectE::None);
    std::vector<RGBA> kept(6, kUntouched);
    EXPECT_EQ(zone.update(kept.data(), kept.size()), ErrorE::Ok);
    EXPECT_EQ(kept, std::vector<RGBA>(6, kUntouched));
}

TEST_F(LedZone, StoppedPersistentEffectIsDropped)
{
    // Only a switch in place (without a start) leaves a persistent effect
    // that does not run; the zone then ends it.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    LEDZone zone(0, 3, 0);
    // Writes the active value directly, so Idle is chosen but its effect object was never started.
    zone.m_activePrimaryEffect = PersistentEffectE::Idle;
    std::vector<RGBA> frame(3, kUntouched);
    // update finds the chosen effect not running, drops it to None, logs its end and draws
    // nothing.
    const std::string out = rigs::captureStdout([&] { EXPECT_EQ(zone.update(frame.data(), 3), ErrorE::Ok); });
    EXPECT_EQ(zone.persistentEffect(), PersistentEffectE::None);
    EXPECT_EQ(frame, std::vector<RGBA>(3, kUntouched));
    EXPECT_NE(out.find("Effect 2 ended"), std::string::npos) << out;
}

TEST_F(LedZone, CopyContinuesFromTheSamePointOfItsCycle)
{
    LEDZone zone(1, 10, 4);
    paint(zone);
    // A non-default setting, so the copy is seen to carry the effect's configuration and not only
    // its defaults.
    zone.m_effectCharging.snakeDirectionInvert(true);
    std::vector<RGBA> frame(11);
    zone.setPersistentEffect(PersistentEffectE::Charging);
    zone.setTemporaryEffect(TemporaryEffectE::RFIDRejected);
    m_clock.advance(300ms);
    zone.update(frame.data(), frame.size());

    // Taken mid-blink, 0.3 s into the 0.6 s rejection.
    LEDZone copy = zone;
    EXPECT_EQ(copy.ledOffset(), 1u);
    EXPECT_EQ(copy.zIndex(), 4u);
    EXPECT_EQ(copy.persistentEffect(), PersistentEffectE::Charging);
    EXPECT_EQ(copy.temporaryEffect(), TemporaryEffectE::RFIDRejected);
    EXPECT_FLOAT_EQ(copy.m_effectRFIDRejected.effectDuration(), 0.3f);
    EXPECT_TRUE(copy.m_effectCharging.snakeDirectionInvert());

    // 400 ms more carries both zones past the rejection's 0.6 s end, so the equal frames also
    // cover how each one leaves the blink.
    m_clock.advance(400ms);
    std::vector<RGBA> fromCopy(11);
    zone.update(frame.data(), frame.size());
    copy.update(fromCopy.data(), fromCopy.size());
    EXPECT_EQ(fromCopy, frame);
}

TEST(LedZoneDeathTest, ValuesWithoutAPictureAreBrokenContracts)
{
    // The zone's contract checks are expected to end the process with exit code 255.
    const testing::ExitedWithCode assertion(255);
    LEDZone zone(0, 1, 0);
    // VehicleConnected has no effect object of its own (AuthorizationRequired plays that one), and
    // 12 and 3 are cast past every value used above.
    EXPECT_EXIT(zone.setPersistentEffect(PersistentEffectE::VehicleConnected), assertion, "");
    EXPECT_EXIT(zone.setPersistentEffect(static_cast<PersistentEffectE>(12)), assertion, "");
    EXPECT_EXIT(zone.setTemporaryEffect(static_cast<TemporaryEffectE>(3)), assertion, "");
}

} // namespace
