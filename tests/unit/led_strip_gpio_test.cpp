// The LED strip manager on the station's real strip driver, read back from
// the simulated pins the way an SK9822 strip reads them.
#include "vesk/vesk_led_strip_manager.h"

#include "vesk/vesk_energymeter_manager.h"

#include "rigs/manual_clock.h"
#include "rigs/sk9822_decoder.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdint>
#include <vector>

namespace {

using stl::ErrorE;
using vesk::EVSEEventE;
using vesk::LEDStripManager;

// The default strip: data on 22, clock on 27, 29 LEDs.
constexpr int kData = 22;
constexpr int kClock = 27;
constexpr std::size_t kLeds = 29;

class LedStripOnPins : public ::testing::Test {
protected:
    LedStripOnPins() : m_dir(true) {}

    void SetUp() override
    {
        gpio_sim::reset();
        LEDStripManager::setPriorityRequest([] { return EPERM; });
        ErrorE loaded = ErrorE::UnknownError;
        rigs::captureStdout([&] { loaded = m_manager.configLoad(); });
        ASSERT_EQ(loaded, ErrorE::Ok);
    }
    void TearDown() override
    {
        m_manager.stop();
        LEDStripManager::setPriorityRequest(nullptr);
        gpio_sim::reset();
    }

    void send(EVSEEventE event, stl::UInt32T zone)
    {
        vesk::EVSEInternalConfig point;
        point.ledZoneIndex = zone;
        rigs::captureStdout([&] { m_manager.handleEVSEEvent(event, {}, {}, point, {}, {}); });
    }

    // Zone 0 done (white), zone 2 (LEDs 13 to 15) in error (red).
    static std::vector<rigs::Sk9822Led> doneWithError(std::uint8_t brightness)
    {
        std::vector<rigs::Sk9822Led> leds(kLeds, {brightness, 255, 255, 255});
        for (std::size_t i = 13; i <= 15; ++i) {
            leds[i] = {brightness, 255, 0, 0};
        }
        return leds;
    }

    rigs::ManualClock m_clock;
    rigs::TempDir m_dir;
    LEDStripManager m_manager{"./ledstrip.conf"};
};

TEST_F(LedStripOnPins, DefaultStripShowsTheZonesFrameByFrame)
{
    send(EVSEEventE::ChargingDone, 0);
    send(EVSEEventE::Error, 2);

    gpio_sim::startRecording({kData, kClock});
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    rigs::Sk9822Capture got = rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock);
    EXPECT_EQ(got.bytes, rigs::sk9822Frame(doneWithError(31)));
    EXPECT_EQ(got.trailingBits, 0);

    // At night 5 percent: 31 x 0.05, truncated.
    gpio_sim::startRecording({kData, kClock});
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 23, 30));
    got = rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock);
    EXPECT_EQ(got.bytes, rigs::sk9822Frame(doneWithError(1)));
}

TEST_F(LedStripOnPins, StoppingTheWorkerSendsOneDarkFrame)
{
    send(EVSEEventE::ChargingDone, 0);
    send(EVSEEventE::Error, 2);
    const std::vector<std::uint8_t> lit = rigs::sk9822Frame(doneWithError(31));
    const std::vector<std::uint8_t> dark = rigs::sk9822Frame(std::vector<rigs::Sk9822Led>(kLeds, {0, 0, 0, 0}));

    gpio_sim::startRecording({kData, kClock});
    rigs::captureStdout([&] {
        ASSERT_TRUE(m_manager.start());
        // The clock stands still: exactly one frame, whatever the wait.
        ASSERT_TRUE(rigs::waitUntil([&] {
            return rigs::decodeSk9822(gpio_sim::recorded(), kData, kClock).bytes.size() >= lit.size();
        }));
        m_manager.stop();
    });
    const rigs::Sk9822Capture got = rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock);
    // Noon or night depends on when the test runs; the colours do not.
    ASSERT_EQ(got.bytes.size(), lit.size() + dark.size());
    const std::vector<std::uint8_t> last(got.bytes.end() - static_cast<std::ptrdiff_t>(dark.size()), got.bytes.end());
    EXPECT_EQ(last, dark);
    for (int pin : {kData, kClock}) {
        EXPECT_EQ(gpio_sim::level(pin), 0) << pin;
    }
}

// The LEDs of one frame as the strip took them.
std::vector<rigs::Sk9822Led> frameLeds(const std::vector<std::uint8_t>& bytes)
{
    std::vector<rigs::Sk9822Led> leds;
    for (std::size_t at = 4; at + 4 <= bytes.size() && leds.size() < kLeds; at += 4) {
        leds.push_back({static_cast<std::uint8_t>(bytes[at] & 0x1F), bytes[at + 3], bytes[at + 2], bytes[at + 1]});
    }
    return leds;
}

TEST_F(LedStripOnPins, AChargingSessionShowsOnItsZoneFrameByFrameAndAMeterOfflineLeavesIt)
{
    using namespace std::chrono_literals;
    // One primary colour per state, so that a lit LED tells which it shows.
    vesk::LEDStripConfigGet config = m_manager.get();
    vesk::LEDStripConfigSet set{config.deviceConfigList, config.config};
    set.config.colorIdle = stl::color::RGB(0, 0, 255);
    set.config.colorCharging = stl::color::RGB(0, 255, 0);
    set.config.colorChargingDone = stl::color::RGB(255, 0, 0);
    set.config.brightnessAuto = false;
    ErrorE applied = ErrorE::UnknownError;
    rigs::captureStdout([&] { applied = m_manager.set(set); });
    ASSERT_EQ(applied, ErrorE::Ok);
    vesk::EnergymeterManager meters("./energymeter.conf");
    meters.registerObserver(m_manager);

    // Whether some frame of a second of them lights an LED in [first, last]
    // with only the channels the test names.
    auto someFrameShows = [&](std::size_t first, std::size_t last, const std::function<bool(const rigs::Sk9822Led&)>& is) {
        bool seen = false;
        for (int frame = 0; frame < 40; ++frame) {
            gpio_sim::startRecording({kData, kClock});
            m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
            const std::vector<rigs::Sk9822Led> leds =
                frameLeds(rigs::decodeSk9822(gpio_sim::stopRecording(), kData, kClock).bytes);
            for (std::size_t i = first; i <= last && i < leds.size(); ++i) {
                seen = seen || is(leds[i]);
            }
            m_clock.advance(25ms);
        }
        return seen;
    };
    const auto blue = [](const rigs::Sk9822Led& led) { return led.blue > 0 && led.red == 0 && led.green == 0; };
    const auto green = [](const rigs::Sk9822Led& led) { return led.green > 0 && led.red == 0 && led.blue == 0; };
    const auto red = [](const rigs::Sk9822Led& led) { return led.red > 0 && led.green == 0 && led.blue == 0; };
    const auto otherThanRed = [](const rigs::Sk9822Led& led) { return (led.green > 0 || led.blue > 0); };

    // Zone 0 (the whole strip, LEDs 0 to 10 uncovered by zones 1 and 2).
    send(EVSEEventE::VehicleDisconnected, 0);
    EXPECT_TRUE(someFrameShows(0, 10, blue));
    send(EVSEEventE::VehicleConnected, 0);
    EXPECT_TRUE(someFrameShows(0, 10, blue));
    EXPECT_FALSE(someFrameShows(0, 10, green));
    send(EVSEEventE::Charging, 0);
    EXPECT_TRUE(someFrameShows(0, 10, green));
    EXPECT_FALSE(someFrameShows(0, 10, blue));
    send(EVSEEventE::ChargingDone, 0);
    EXPECT_TRUE(someFrameShows(0, 28, red));
    EXPECT_FALSE(someFrameShows(0, 28, otherThanRed));

    // The grid meter's zone 1 (LEDs 11 to 17) shows it offline over the
    // point's state, which stays on the rest and comes back with the meter.
    vesk::EnergymeterGet meter;
    meter.config.enable = true;
    meter.config.ledZoneIndex = 1u;
    meter.status.connectionStatus = stl::driver::energymeter::ConnectionStatusE::Offline;
    rigs::captureStdout([&] { m_manager.handleEnergymeterStatusUpdateEvent(meter); });
    EXPECT_TRUE(someFrameShows(11, 17, otherThanRed));
    EXPECT_TRUE(someFrameShows(0, 10, red));
    EXPECT_FALSE(someFrameShows(0, 10, otherThanRed));
    meter.status.connectionStatus = stl::driver::energymeter::ConnectionStatusE::Online;
    rigs::captureStdout([&] { m_manager.handleEnergymeterStatusUpdateEvent(meter); });
    EXPECT_FALSE(someFrameShows(0, 28, otherThanRed));
    EXPECT_TRUE(someFrameShows(11, 17, red));
    meters.unregisterObserver(m_manager);
}

} // namespace
