/*
 * Tests the LED strip manager against a recording strip double (`LedStripRecorder`) and a manual
 * clock, so that every frame and every rest of the worker can be checked exactly. The fixture
 * builds a layout with `layout`, feeds charge point events into zones with `event`, then either
 * calls `renderFrame` directly or starts the worker thread and steps `m_clock` to let frames out.
 * Strips are created from the loaded device list and are destroyed when the worker stops, so tests
 * that restart the worker apply the layout again. The priority request hook is static and is reset
 * after each test.
 */
#include "vesk/vesk_led_strip_manager.h"

#include "rigs/led_strip_recorder.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rigs::StripFrame;
using rigs::StripRecord;
using stl::ErrorE;
using stl::color::RGB;
using stl::color::RGBA;
using vesk::EVSEEventE;
using vesk::LEDStripManager;

// 23:30 serves as night. With automatic brightness the cases below expect the 0.05 floor at this
// time and the configured maximum at noon.
const stl::time::DateTime kNoon = stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0);
const stl::time::DateTime kMidnight = stl::time::DateTime::fromLocal(2024, 6, 21, 23, 30);

// The colour an `Error` event draws with the default configuration; `kBlue` is what
// `CannotAuthorizeTooMuchDevicesReady` draws.
const RGBA kRed(255, 0, 0, 255);
const RGBA kBlue(0, 0, 255, 255);

// One strip device: its LED count and whether it is wired last LED first.
struct Strip {
    stl::UInt32T ledCount;
    bool inverse;
};
// A zone over the whole chain of strips. Its index in the list is the zone number that events
// name.
struct Zone {
    stl::UInt32T offset;
    stl::UInt32T count;
    stl::UInt32T zIndex;
};

// Builds a configuration from strips and zones. Automatic brightness is off, so the time passed to
// `renderFrame` only matters where a test turns it back on.
vesk::LEDStripConfigSet layout(const std::vector<Strip>& strips, const std::vector<Zone>& zones)
{
    vesk::LEDStripConfigSet set;
    for (const Strip& strip : strips) {
        vesk::LEDStripDeviceConfig config;
        config.ledCount = strip.ledCount;
        config.inverse = strip.inverse;
        set.deviceConfigList.push_back(config);
    }
    for (const Zone& zone : zones) {
        set.config.ledZoneList.change().emplace_back(zone.offset, zone.count, zone.zIndex);
    }
    set.config.brightnessAuto = false;
    return set;
}

class LedStripManagerTest : public ::testing::Test {
protected:
    // The manager builds its strips through `m_strips`. The clock, directory and recorder are
    // declared before the manager, so they exist before it and outlive it.
    LedStripManagerTest() : m_dir(true), m_manager("./ledstrip.conf", m_strips) {}
    // The hook is static, so a test that sets it would otherwise leak it into the next test.
    ~LedStripManagerTest() override { LEDStripManager::setPriorityRequest(nullptr); }

    // The `ASSERT` ends only this helper on failure, not the calling test.
    void apply(const vesk::LEDStripConfigSet& set) { ASSERT_EQ(m_manager.set(set), ErrorE::Ok); }

    // Only the zone index is set; the event shows on that zone.
    void event(EVSEEventE event, stl::UInt32T zone)
    {
        vesk::EVSEInternalConfig point;
        point.ledZoneIndex = zone;
        m_manager.handleEVSEEvent(event, {}, {}, point, {}, {});
    }

    // The last frame each live strip received.
    std::vector<StripFrame> lastFrames() const
    {
        std::vector<StripFrame> frames;
        for (const StripRecord& strip : m_strips.live()) {
            // A strip with no frames still takes a slot, so positions match `live()`.
            frames.push_back(strip.frames.empty() ? StripFrame{} : strip.frames.back());
        }
        return frames;
    }

    // Waits for the worker's frame and then for its next read of the clock,
    // the start of its rest: the frame is counted before that read, and a
    // test that advances the clock in between moves the rest along with it.
    bool waitForRestAfterFrame(std::size_t frames)
    {
        if (!rigs::waitUntil([&] { return m_strips.frameCount() == frames; })) {
            return false;
        }
        // The read count is taken once the frame is in, so any later read is the worker starting
        // its rest.
        const std::uint64_t seen = m_clock.reads();
        return rigs::waitUntil([&] { return m_clock.reads() > seen; });
    }

    rigs::ManualClock m_clock;
    rigs::TempDir m_dir;
    rigs::LedStripRecorder m_strips;
    LEDStripManager m_manager;
};

std::vector<RGBA> repeat(const RGBA& led, std::size_t count)
{
    return std::vector<RGBA>(count, led);
}

// `a` is taken by value, so it can be appended to and returned.
std::vector<RGBA> operator+(std::vector<RGBA> a, const std::vector<RGBA>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(LedStripManagerTest, ZonesAreDrawnInAscendingZIndexLaterListEntriesOnTop)
{
    // Listed first but drawn last: the highest z-index there is.
    vesk::LEDStripConfigSet set = layout({{15, false}}, {{8, 4, 4294967295u}, {0, 10, 5}, {5, 10, 5}});
    set.config.colorChargingDone = RGB(1, 2, 3);
    apply(set);
    event(EVSEEventE::CannotAuthorizeTooMuchDevicesReady, 0);
    event(EVSEEventE::Error, 1);
    event(EVSEEventE::ChargingDone, 2);
    // Drawn in ascending z: zone 1 (LEDs 0 to 9) is red, then zone 2 at the same z but later in
    // the list puts done colour over LEDs 5 to 14, then zone 0 puts blue over LEDs 8 to 11. That
    // gives 5 red, 3 done, 4 blue and 3 done.
    m_manager.renderFrame(kNoon);

    const RGBA done(1, 2, 3, 255);
    const std::vector<StripFrame> frames = lastFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].leds, repeat(kRed, 5) + repeat(done, 3) + repeat(kBlue, 4) + repeat(done, 3));
}

TEST_F(LedStripManagerTest, EveryStripGetsItsSliceOfTheChain)
{
    apply(layout({{10, false}, {20, true}}, {{0, 10, 0}, {10, 10, 0}, {20, 10, 0}}));
    event(EVSEEventE::Error, 0);
    event(EVSEEventE::CannotAuthorizeTooMuchDevicesReady, 1);
    event(EVSEEventE::ChargingDone, 2);
    // The 30-LED chain splits by LED count: strip 0 gets entries 0 to 9, strip 1 gets 10 to 29.
    // Zone 2 shows `ChargingDone` in its default white.
    m_manager.renderFrame(kNoon);

    const std::vector<StripFrame> frames = lastFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].leds, repeat(kRed, 10));
    EXPECT_FALSE(frames[0].inverse);
    // Entries 10 to 29, for the strip to send last LED first.
    EXPECT_EQ(frames[1].leds, repeat(kBlue, 10) + repeat(RGBA(255, 255, 255, 255), 10));
    EXPECT_TRUE(frames[1].inverse);
}

TEST_F(LedStripManagerTest, AStripThatRefusesItsSliceDoesNotStopTheOthers)
{
    apply(layout({{10, false}, {0, false}, {5, false}}, {{0, 15, 0}}));
    event(EVSEEventE::Error, 0);
    // The 0-LED strip refuses its empty slice once. Strip 2 still gets chain entries 10 to 14,
    // which lie inside zone 0.
    m_manager.renderFrame(kNoon);

    const std::vector<StripRecord> strips = m_strips.live();
    ASSERT_EQ(strips.size(), 3u);
    EXPECT_EQ(strips[0].frames.size(), 1u);
    EXPECT_EQ(strips[1].refused, 1);
    ASSERT_EQ(strips[2].frames.size(), 1u);
    EXPECT_EQ(strips[2].frames[0].leds, repeat(kRed, 5));
}

TEST_F(LedStripManagerTest, BrightnessFollowsTheSunWhenAutomatic)
{
    struct Case {
        bool automatic;
        stl::UInt32T maximum;
        const stl::time::DateTime& when;
        float brightness;
    };
    // With `automatic` set, noon gives maximum/100 and night gives 0.05. A maximum of 3 falls
    // below the 0.05 floor, and 150 is held at 1.0. Manual mode ignores the time: 80 gives 0.8
    // even at night, and 0 gives the floor.
    const Case cases[] = {
        {true, 100, kMidnight, 0.05f}, {true, 100, kNoon, 1.0f},    {true, 60, kNoon, 0.6f},
        {true, 3, kNoon, 0.05f},       {true, 3, kMidnight, 0.05f}, {false, 0, kNoon, 0.05f},
        {false, 80, kMidnight, 0.8f},  {true, 150, kNoon, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.automatic << " " << c.maximum << " at " << c.when.hours());
        vesk::LEDStripConfigSet set = layout({{4, false}, {6, false}}, {{0, 10, 0}});
        set.config.brightnessAuto = c.automatic;
        set.config.brightnessMax = c.maximum;
        apply(set);
        m_manager.renderFrame(c.when);
        // Every strip gets the same brightness.
        for (const StripFrame& frame : lastFrames()) {
            EXPECT_FLOAT_EQ(frame.brightness, c.brightness);
        }
    }
}

TEST_F(LedStripManagerTest, LedsNoZoneDrawsKeepTheirLastColour)
{
    apply(layout({{6, false}}, {{0, 4, 0}}));
    event(EVSEEventE::Authorized, 0);
    m_manager.renderFrame(kNoon);
    // The `Authorized` blink shows green on zone LEDs 0 to 3. LEDs 4 and 5 belong to no zone and
    // stay at the default `RGBA()`.
    EXPECT_EQ(lastFrames()[0].leds, repeat(RGBA(0, 255, 0, 255), 4) + repeat(RGBA(), 2));

    // The blink has ended and the zone shows nothing: its LEDs keep the
    // blink's last frame, a lit one, instead of being cleared.
    m_clock.advance(400ms);
    m_manager.renderFrame(kNoon);
    m_clock.advance(25ms);
    // A frame one period later. By then the zone's effect reads `None`, so this frame shows what
    // its LEDs keep once nothing draws them.
    m_manager.renderFrame(kNoon);
    EXPECT_EQ(m_manager.get().config.ledZoneList.get()[0].temporaryEffect(), vesk::TemporaryEffectE::None);
    EXPECT_EQ(lastFrames()[0].leds, repeat(RGBA(0, 255, 0, 255), 4) + repeat(RGBA(), 2));
}

TEST_F(LedStripManagerTest, WorkerRendersOnTheUptimeClockAndLeavesTheStripsDark)
{
    LEDStripManager::setPriorityRequest([] { return EPERM; });
    apply(layout({{8, false}}, {{0, 8, 0}}));
    event(EVSEEventE::Error, 0);
    // The frame count starts from zero, so the counts below are worker frames only.
    m_strips.forgetFrames();

    rigs::StdoutCapture out;
    ASSERT_TRUE(m_manager.start());
    // A second start while running is refused.
    EXPECT_FALSE(m_manager.start());
    ASSERT_TRUE(waitForRestAfterFrame(1));
    // Time stands still: no second frame however long the test waits.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(m_strips.frameCount(), 1u);
    // The period is 25 ms: 24 ms of uptime brings no frame, and the one more millisecond below
    // brings it.
    m_clock.advance(24ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(m_strips.frameCount(), 1u);
    m_clock.advance(1ms);
    ASSERT_TRUE(rigs::waitUntil([&] { return m_strips.frameCount() == 2; }));

    m_manager.stop();
    EXPECT_FALSE(m_manager.running());
    const std::vector<StripRecord> strips = m_strips.strips();
    ASSERT_EQ(strips.size(), 1u);
    // Two lit frames and the dark frame sent on stop.
    ASSERT_EQ(strips[0].frames.size(), 3u);
    EXPECT_EQ(strips[0].frames[1].leds, repeat(kRed, 8));
    // Stopped: one dark frame, then the strip is let go.
    EXPECT_EQ(strips[0].frames[2].leds, repeat(RGBA(), 8));
    EXPECT_TRUE(strips[0].destroyed);
    EXPECT_TRUE(m_manager.get().deviceConfigList.empty());

    const std::vector<std::string> lines = rigs::plainLogLines(out.text());
    // The hook returns `EPERM`, so the worker logs the warning for priority 1 and carries on.
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "thread priority 1"), "vesk_led_strip_manager.cpp"),
              "[Warning] Could not set LED Strip thread priority 1");
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "LED Strip started"), "vesk_led_strip_manager.cpp"),
              "[Info] LED Strip started");
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "LED Strip stopped"), "vesk_led_strip_manager.cpp"),
              "[Warning] LED Strip stopped");

    // A stopped manager can run again, without strips until a load.
    ASSERT_TRUE(m_manager.start());
    m_manager.stop();
    // With no strips after the stop, the restarted worker adds no frames.
    EXPECT_EQ(m_strips.strips()[0].frames.size(), 3u);
}

TEST_F(LedStripManagerTest, TheWorkerRestsTheWholePeriodAfterEveryFrameHoweverLongItTook)
{
    LEDStripManager::setPriorityRequest([] { return EPERM; });
    apply(layout({{8, false}}, {{0, 8, 0}}));
    event(EVSEEventE::Error, 0);
    // The clock advances during each frame by `frameTime`. The next frame still comes exactly 25
    // ms after the rest begins, even when the frame took longer than the period (40 ms).
    for (const auto frameTime : {0ms, 20ms, 40ms}) {
        SCOPED_TRACE(frameTime.count());
        m_strips.forgetFrames();
        // Each frame takes this much uptime to send.
        m_strips.whileApplying([this, frameTime] { m_clock.advance(frameTime); });
        ASSERT_TRUE(m_manager.start());
        ASSERT_TRUE(waitForRestAfterFrame(1));
        m_clock.advance(24ms);
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(m_strips.frameCount(), 1u);
        m_clock.advance(1ms);
        EXPECT_TRUE(rigs::waitUntil([&] { return m_strips.frameCount() == 2; }));
        m_strips.whileApplying(nullptr);
        m_manager.stop();
        // The strips were let go with the worker: back for the next round.
        apply(layout({{8, false}}, {{0, 8, 0}}));
        event(EVSEEventE::Error, 0);
    }
}

TEST_F(LedStripManagerTest, FramesLongerThanThePeriodStillLeaveTheLockToOthers)
{
    LEDStripManager::setPriorityRequest([] { return EPERM; });
    apply(layout({{8, false}}, {{0, 8, 0}}));
    // Every frame takes 40 ms of uptime, longer than the period, and the
    // clock runs on between frames five times as fast as real time.
    m_strips.whileApplying([this] {
        m_clock.advance(40ms);
        std::this_thread::sleep_for(1ms);
    });
    std::atomic<bool> ticking{true};
    // Runs the clock on at 5 ms per real millisecond, so the worker is never held by its rest.
    std::thread ticker([&] {
        while (ticking.load()) {
            m_clock.advance(5ms);
            std::this_thread::sleep_for(1ms);
        }
    });
    rigs::StdoutCapture out;
    ASSERT_TRUE(m_manager.start());
    EXPECT_TRUE(rigs::waitUntil([&] { return m_strips.frameCount() >= 3; }));

    // A reader waits for the frame being drawn, not for an endless row of them.
    const std::size_t before = m_strips.frameCount();
    // Each `get()` has to take the lock the worker draws under.
    for (int i = 0; i < 10; ++i) {
        (void)m_manager.get();
    }
    const std::size_t drawn = m_strips.frameCount() - before;
    m_manager.stop();
    ticking.store(false);
    ticker.join();
    m_strips.whileApplying(nullptr);
    // `drawn` counts the frames sent while the ten reads ran. The bound allows three frames per
    // read.
    EXPECT_LE(drawn, 30u);
}

TEST_F(LedStripManagerTest, WorkerRunsWhateverPriorityTheSystemGrants)
{
    // The fixture's destructor reset the hook, so this start makes the system's own priority
    // request, which may succeed or fail.
    apply(layout({{3, false}}, {{0, 3, 0}}));
    m_strips.forgetFrames();
    const std::string out = rigs::captureStdout([&] {
        ASSERT_TRUE(m_manager.start());
        ASSERT_TRUE(rigs::waitUntil([&] { return m_strips.frameCount() >= 1; }));
        m_manager.stop();
    });
    // Granted or refused: at most the Warning, and the frames went out.
    for (const std::string& line : rigs::plainLogLines(out)) {
        if (line.find("thread priority") != std::string::npos) {
            EXPECT_NE(line.find("[Warning] Could not set LED Strip thread priority "), std::string::npos) << line;
        }
    }
    // After stop, the last frame sent is dark.
    EXPECT_EQ(m_strips.strips()[0].frames.back().leds, repeat(RGBA(), 3));
}

TEST(LedStripManagerLifetime, DestroyingARunningManagerStopsItsWorkerFirst)
{
    rigs::ManualClock clock;
    rigs::TempDir dir(true);
    rigs::LedStripRecorder strips;
    // `EPERM` keeps the run independent of what the system would grant.
    LEDStripManager::setPriorityRequest([] { return EPERM; });
    {
        LEDStripManager manager("./ledstrip.conf", strips);
        ASSERT_EQ(manager.set(layout({{5, false}}, {{0, 5, 0}})), ErrorE::Ok);
        vesk::EVSEInternalConfig point;
        manager.handleEVSEEvent(EVSEEventE::Error, {}, {}, point, {}, {});
        ASSERT_TRUE(manager.start());
        // The clock never moves, so only this one lit frame is sent before the scope ends.
        ASSERT_TRUE(rigs::waitUntil([&] { return strips.frameCount() >= 1; }));
    }
    // Reset here because the hook is static and this test has no fixture to reset it.
    LEDStripManager::setPriorityRequest(nullptr);
    const std::vector<StripRecord> made = strips.strips();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].destroyed);
    // Destruction stopped the worker: one red frame, then the dark frame, then the strip was
    // destroyed.
    ASSERT_EQ(made[0].frames.size(), 2u);
    EXPECT_EQ(made[0].frames[0].leds, repeat(kRed, 5));
    EXPECT_EQ(made[0].frames[1].leds, repeat(RGBA(), 5));
}

} // namespace
