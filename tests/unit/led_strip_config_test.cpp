/*
 * Exercises the LED strip manager's configuration handling end to end. On first start it writes
 * and applies the defaults. A missing or broken file falls back to its backup and then to the
 * defaults. Bad values are refused with nothing applied or written, and sets either take effect
 * whole or change nothing. Each test writes JSON into a temporary directory and relies on the
 * relative path "./ledstrip.conf" resolving there. The manager's log goes to stdout, which the
 * tests capture and split into lines. Every strip driver it makes goes to a LedStripRecorder,
 * whose records show how many drivers were made, configured, fed frames or destroyed.
 */
#include "vesk/vesk_led_strip_manager.h"

#include "rigs/led_strip_recorder.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using stl::ErrorE;
using stl::color::RGB;
using vesk::LEDHardwareE;
using vesk::LEDStripManager;

// Compared byte for byte with what the manager writes on a first start, so this text keeps its
// keys sorted and its four-space indentation; any change to the manager's output format must be
// mirrored here. The layout is one 29-LED strip, with zone 0 covering all of it and zones 1 and 2
// at offsets 11 and 13 above it.
const char* const kDefaultFile = R"({
    "brightness_auto": true,
    "brightness_max": 100,
    "led_color_charging": [
        0,
        255,
        20
    ],
    "led_color_charging_default": [
        0,
        255,
        20
    ],
    "led_color_charging_done": [
        255,
        255,
        255
    ],
    "led_color_charging_done_default": [
        255,
        255,
        255
    ],
    "led_color_ev_connected": [
        0,
        100,
        255
    ],
    "led_color_ev_connected_default": [
        0,
        100,
        255
    ],
    "led_color_idle": [
        0,
        255,
        20
    ],
    "led_color_idle_default": [
        0,
        255,
        20
    ],
    "led_strip": [
        {
            "gpio_clk": 27,
            "gpio_data": 22,
            "hardware": "sk9822",
            "inverse": false,
            "led_count": 29
        }
    ],
    "led_zone": [
        {
            "effect": {
                "direction": "forward"
            },
            "led_count": 29,
            "led_offset": 0,
            "z_index": 0
        },
        {
            "effect": {
                "direction": "forward"
            },
            "led_count": 7,
            "led_offset": 11,
            "z_index": 1
        },
        {
            "effect": {
                "direction": "forward"
            },
            "led_count": 3,
            "led_offset": 13,
            "z_index": 2
        }
    ]
})";

// A valid file that differs from the defaults wherever it can.
json customDocument()
{
    // Two strips of 10 and 20 LEDs, whose 30 together match zone 0's count. Several entries check
    // how the manager normalises what it reads: the upper-case hardware name, the second strip
    // without an "inverse" key, and the directions "FoRwArD" and "". The custom file test spells
    // out the saved form each one turns into.
    return json{
        {"brightness_max", 40},
        {"brightness_auto", false},
        {"led_color_idle", {1, 2, 3}},
        {"led_color_idle_default", {4, 5, 6}},
        {"led_color_ev_connected", {7, 8, 9}},
        {"led_color_ev_connected_default", {10, 11, 12}},
        {"led_color_charging", {13, 14, 15}},
        {"led_color_charging_default", {16, 17, 18}},
        {"led_color_charging_done", {19, 20, 21}},
        {"led_color_charging_done_default", {22, 23, 24}},
        {"led_strip",
         {{{"hardware", "SK9822"}, {"led_count", 10}, {"gpio_clk", 5}, {"gpio_data", 6}, {"inverse", true}},
          {{"hardware", "sk9822"}, {"led_count", 20}, {"gpio_clk", 7}, {"gpio_data", 8}}}},
        {"led_zone",
         {{{"led_offset", 0}, {"led_count", 30}, {"z_index", 0}, {"effect", {{"direction", "FoRwArD"}}}},
          {{"led_offset", 10}, {"led_count", 5}, {"z_index", 3}, {"effect", {{"direction", "backward"}}}},
          {{"led_offset", 20}, {"led_count", 5}, {"z_index", 1}, {"effect", {{"direction", ""}}}}}},
    };
}

// Gives each test its own temporary directory and driver recorder. Every manager built in a test
// shares m_strips, so its counts add up across managers and sets within that test.
class LedStripConfig : public ::testing::Test {
protected:
    LedStripConfig() : m_dir(true) {}

    // Indents by two, unlike the manager's four, so text written here no longer matches once the
    // manager rewrites the file. Tests that check nothing was written compare against the text
    // read back right after writing.
    void writeConfig(const json& document) const { m_dir.write("ledstrip.conf", document.dump(2)); }
    // Parses what is on disk, so comparisons ignore formatting and look only at values.
    json savedConfig() const { return json::parse(m_dir.read("ledstrip.conf")); }

    // Loads through a fresh manager and returns what it logged.
    std::string load(LEDStripManager& manager, ErrorE expected) const
    {
        // Starts at a result no test expects, so a configLoad that never assigned it cannot pass
        // by accident.
        ErrorE result = ErrorE::UnknownError;
        const std::string out = rigs::captureStdout([&] { result = manager.configLoad(); });
        // The captured log goes into the failure message, showing which branch the load took.
        EXPECT_EQ(result, expected) << out;
        return out;
    }

    rigs::TempDir m_dir;
    rigs::LedStripRecorder m_strips;
};

TEST_F(LedStripConfig, FirstStartWritesTheDefaultFileAndLoadsIt)
{
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::Ok);
    // With neither the file nor its backup present, the manager writes the defaults and then
    // applies them.
    EXPECT_EQ(m_dir.read("ledstrip.conf"), kDefaultFile);

    const vesk::LEDStripConfigGet config = manager.get();
    ASSERT_EQ(config.deviceConfigList.size(), 1u);
    const vesk::LEDStripDeviceConfig& strip = config.deviceConfigList[0];
    EXPECT_EQ(strip.hardware, LEDHardwareE::SK9822_SPI);
    EXPECT_EQ(strip.dataPin, 22u);
    EXPECT_EQ(strip.clkPin, 27u);
    EXPECT_EQ(strip.ledCount, 29u);
    // The strip's brightnessMax is expected to equal the common brightness_max of 100, although
    // the strip entry in the file carries no brightness.
    EXPECT_EQ(strip.brightnessMax, 100u);
    EXPECT_FALSE(strip.inverse.get());
    EXPECT_EQ(config.config.brightnessMax, 100u);
    EXPECT_TRUE(config.config.brightnessAuto.get());
    EXPECT_EQ(config.config.colorEVConnected, RGB(0, 100, 255));
    const std::vector<vesk::LEDZone>& zones = config.config.ledZoneList.get();
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[1].ledOffset(), 11u);
    EXPECT_EQ(zones[1].ledCount(), 7u);
    EXPECT_EQ(zones[2].zIndex(), 2u);
    // No event has reached the manager yet, so no zone has a persistent effect and no charging
    // effect is running.
    for (const vesk::LEDZone& zone : zones) {
        EXPECT_EQ(zone.persistentEffect(), vesk::PersistentEffectE::None);
        EXPECT_FALSE(zone.m_effectCharging.running());
    }

    // One driver on the default pins, set up once with its dark frame.
    const std::vector<rigs::StripRecord> made = m_strips.strips();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].dataPin, 22);
    EXPECT_EQ(made[0].clkPin, 27);
    EXPECT_EQ(made[0].ledCount, 29u);
    // configured is a count: exactly one set-up shows that loading does not configure the driver
    // twice.
    EXPECT_EQ(made[0].configured, 1);
}

TEST_F(LedStripConfig, ALostFileIsTakenFromItsBackupNotFromTheDefaults)
{
    // Only the backup exists, and its brightness of 40, against the default 100, proves where the
    // values came from.
    m_dir.write("ledstrip.conf.backup", customDocument().dump());
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::Ok);
    EXPECT_EQ(manager.get().config.brightnessMax, 40u);
    // Put back in its saved form from the backup.
    EXPECT_EQ(savedConfig()["brightness_max"], 40);

    // A backup that does not load either: the defaults after all.
    rigs::TempDir other(true);
    // The test expects "./ledstrip.conf" now to resolve inside other. The fresh manager therefore
    // finds no main file and only a backup that cannot be parsed, and the load still succeeds with
    // the defaults written out.
    other.write("ledstrip.conf.backup", "{ not json");
    LEDStripManager fresh("./ledstrip.conf", m_strips);
    load(fresh, ErrorE::Ok);
    EXPECT_EQ(other.read("ledstrip.conf"), kDefaultFile);
}

TEST_F(LedStripConfig, CustomFileIsAppliedAndWrittenBackInItsSavedForm)
{
    writeConfig(customDocument());
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::Ok);

    const vesk::LEDStripConfigGet config = manager.get();
    EXPECT_EQ(config.config.brightnessMax, 40u);
    EXPECT_FALSE(config.config.brightnessAuto.get());
    EXPECT_EQ(config.config.colorIdle, RGB(1, 2, 3));
    EXPECT_EQ(config.config.colorChargingDoneDefault, RGB(22, 23, 24));
    ASSERT_EQ(config.deviceConfigList.size(), 2u);
    // The second strip has no "inverse" key and is read as false.
    EXPECT_TRUE(config.deviceConfigList[0].inverse.get());
    EXPECT_FALSE(config.deviceConfigList[1].inverse.get());
    EXPECT_EQ(config.deviceConfigList[1].dataPin, 8u);

    // Zone colours come from the configuration or are fixed.
    const std::vector<vesk::LEDZone>& zones = config.config.ledZoneList.get();
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[0].m_effectIdle.color(), RGB(1, 2, 3));
    EXPECT_EQ(zones[0].m_effectVehicleConnected.color(), RGB(7, 8, 9));
    EXPECT_EQ(zones[0].m_effectCharging.color(), RGB(13, 14, 15));
    EXPECT_EQ(zones[0].m_effectChargingDone.color(), RGB(19, 20, 21));
    // The colours from here on are not in the file; these expectations pin the values the manager
    // sets by itself.
    EXPECT_EQ(zones[0].m_effectCannotAuthorizeError.color(), RGB(0, 0, 255));
    EXPECT_EQ(zones[0].m_effectInit.color(), RGB(255, 255, 255));
    EXPECT_EQ(zones[0].m_effectRFIDRejected.color(), RGB(255, 0, 0));
    EXPECT_EQ(zones[0].m_effectRFIDAccepted.color(), RGB(0, 255, 0));
    EXPECT_EQ(zones[0].m_effectGeneralError.color(), RGB(255, 0, 0));
    EXPECT_EQ(zones[0].m_effectEnergymeterOffline.color(), RGB(255, 0, 255));
    EXPECT_EQ(zones[0].m_effectRFIDReaderOffline.color(), RGB(255, 0, 255));
    EXPECT_EQ(zones[0].m_effectTimerIdle.color(), RGB(0, 100, 255));

    // "forward" in any case runs forwards, every other text reversed, except
    // the timer-idle snake and the reader-offline fill.
    const bool reversed[] = {false, true, true};
    // Zone 0's "FoRwArD" runs forwards, while zone 1's "backward" and zone 2's empty text run
    // reversed, matching the three entries of reversed.
    for (std::size_t i = 0; i < zones.size(); ++i) {
        SCOPED_TRACE(i);
        // Casting each effect to the common base lets one loop ask the same question of the ten
        // effects whose direction follows the zone.
        for (const stl::driver::led::LEDStripEffectBase* effect :
             {static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectCannotAuthorizeError),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectCharging),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectChargingDone),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectEnergymeterOffline),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectGeneralError),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectIdle),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectInit),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectRFIDAccepted),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectRFIDRejected),
              static_cast<const stl::driver::led::LEDStripEffectBase*>(&zones[i].m_effectVehicleConnected)}) {
            EXPECT_EQ(effect->snakeDirectionInvert(), reversed[i]);
        }
        EXPECT_FALSE(zones[i].m_effectTimerIdle.snakeDirectionInvert());
        EXPECT_FALSE(zones[i].m_effectRFIDReaderOffline.snakeDirectionInvert());
    }

    // The saved form differs from what was written only where the manager normalises. The hardware
    // name is lowercased, the missing inverse is written as false, and each direction becomes
    // "forward" or "backward", so the empty text is saved as "backward". Everything else comes
    // back unchanged, including the zone order with z_index 3 before 1.
    json expected = customDocument();
    expected["led_strip"][0]["hardware"] = "sk9822";
    expected["led_strip"][1]["inverse"] = false;
    expected["led_zone"][0]["effect"]["direction"] = "forward";
    expected["led_zone"][2]["effect"]["direction"] = "backward";
    EXPECT_EQ(savedConfig(), expected);
    // The previous good copy is the backup.
    EXPECT_EQ(json::parse(m_dir.read("ledstrip.conf.backup")), customDocument());
}

TEST_F(LedStripConfig, WholeNumbersWrittenAsFractionsAreTheirIntegers)
{
    json document = customDocument();
    // Whole numbers in fractional notation are accepted: 255.0 and 1e2 give 255 and 100, and -0.0
    // counts as 0 rather than as a negative value.
    document["led_color_idle"] = {255.0, 1e2, -0.0};
    document["led_strip"][0]["gpio_clk"] = 3.0;
    writeConfig(document);
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::Ok);
    const vesk::LEDStripConfigGet config = manager.get();
    EXPECT_EQ(config.config.colorIdle, RGB(255, 100, 0));
    ASSERT_EQ(config.deviceConfigList.size(), 2u);
    EXPECT_EQ(config.deviceConfigList[0].clkPin, 3u);
    // The pin is saved back as the integer 3, not 3.0.
    EXPECT_EQ(savedConfig()["led_strip"][0]["gpio_clk"], 3);
}

TEST_F(LedStripConfig, BadFilesAreRefusedAndChangeNothing)
{
    // Each case edits the custom document in one place. It names the last Info line the log must
    // reach before the refusal, plus the exception text when one follows.
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string exceptionLine; // "" when no line follows the last Info
        std::string lastInfo;
    };
    const std::string idle = "Loading IDLE LED color..";
    // Colours of the wrong length are refused without an exception line, while type and range
    // faults report a message. Range messages show the bounds of each target type: 65536 + 3 is
    // reported as 65539 against 0 to 65535 for a pin, and 1e300 fits no 32-bit count.
    const Case cases[] = {
        {"colour key missing", [](json& d) { d.erase("led_color_idle"); }, "", idle},
        {"colour of two", [](json& d) { d["led_color_idle"] = {0, 255}; }, "", idle},
        {"colour of four", [](json& d) { d["led_color_charging_done"] = {0, 1, 2, 3}; }, "",
         "Loading CHARGING DONE LED color.."},
        {"colour component a text", [](json& d) { d["led_color_idle"] = {0, 255, "x"}; },
         "type must be number, but is string", idle},
        {"no zones", [](json& d) { d.erase("led_zone"); }, "key 'led_zone' not found",
         "Loading LED zone config.."},
        {"zone without z_index", [](json& d) { d["led_zone"][1].erase("z_index"); }, "key 'z_index' not found",
         "Loading LED zone config.."},
        {"zones not a list", [](json& d) { d["led_zone"] = {{"led_offset", 0}}; }, "\"led_zone\" is not an array",
         "Loading LED zone config.."},
        {"strip without pins", [](json& d) { d["led_strip"][0].erase("gpio_data"); }, "key 'gpio_data' not found",
         "Loading LED strip config .."},
        {"inverse a number", [](json& d) { d["led_strip"][1]["inverse"] = 1; }, "type must be boolean, but is number",
         "Loading LED strip config .."},
        {"count a boolean", [](json& d) { d["led_strip"][0]["led_count"] = true; },
         "type must be number, but is boolean", "Loading LED strip config .."},
        {"count too large for any integer", [](json& d) { d["led_strip"][0]["led_count"] = 1e300; },
         "number 1e+300 is not a whole number from 0 to 4294967295", "Loading LED strip config .."},
        {"colour component beyond a byte", [](json& d) { d["led_color_idle"] = {256, 0, 0}; },
         "number 256 is not a whole number from 0 to 255", idle},
        {"colour component negative", [](json& d) { d["led_color_idle"] = {0, -1, 0}; },
         "number -1 is not a whole number from 0 to 255", idle},
        {"colour component a fraction", [](json& d) { d["led_color_idle"] = {0, 0, 2.9}; },
         "number 2.9 is not a whole number from 0 to 255", idle},
        {"pin beyond 16 bits", [](json& d) { d["led_strip"][0]["gpio_clk"] = 65536 + 3; },
         "number 65539 is not a whole number from 0 to 65535", "Loading LED strip config .."},
        {"brightness a text", [](json& d) { d["brightness_max"] = "full"; }, "type must be number, but is string",
         "Loading LED manager config color.."},
        {"top level a list", [](json& d) { d = json::array({1, 2}); }, "cannot use at() with array",
         "Loading LED manager config color.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json document = customDocument();
        c.edit(document);
        writeConfig(document);
        // Read before loading, so the check at the end shows the refused file was neither
        // rewritten nor replaced by defaults.
        const std::string before = m_dir.read("ledstrip.conf");
        LEDStripManager manager("./ledstrip.conf", m_strips);
        const std::vector<std::string> lines = rigs::plainLogLines(load(manager, ErrorE::InvalidConfig));

        ASSERT_FALSE(lines.empty());
        // info starts past the end to mean not found. The loop keeps the last line ending with
        // lastInfo, so when an exception line follows that Info line, info ends one before the
        // last index.
        std::size_t info = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Matches on the line's ending, so the log prefix does not matter; the length check
            // keeps the offset from underflowing on short lines.
            if (lines[i].size() >= c.lastInfo.size() &&
                lines[i].compare(lines[i].size() - c.lastInfo.size(), c.lastInfo.size(), c.lastInfo) == 0) {
                info = i;
            }
        }
        ASSERT_LT(info, lines.size()) << "no line " << c.lastInfo;
        const std::string prefix = "Config \"./ledstrip.conf\" is not valid. Exception occured: ";
        // Without an exception line, the Info line must be the last one logged; with one, exactly
        // one line follows it.
        if (c.exceptionLine.empty()) {
            EXPECT_EQ(info + 1, lines.size()) << lines.back();
        } else {
            ASSERT_EQ(info + 2, lines.size());
            // afterPrefix drops everything up to the source file name, and value_or("") makes a
            // line without that name fail. rfind at position 0 tests that the rest starts with
            // "[Exception] " and the prefix.
            EXPECT_EQ(rigs::afterPrefix(lines.back(), "vesk_led_strip_config.cpp").value_or("").rfind(
                          "[Exception] " + prefix, 0),
                      0u)
                << lines.back();
            EXPECT_NE(lines.back().find(c.exceptionLine), std::string::npos) << lines.back();
        }
        // Nothing applied, nothing written, no strip made.
        EXPECT_TRUE(manager.get().config.ledZoneList.get().empty());
        EXPECT_TRUE(manager.get().deviceConfigList.empty());
        EXPECT_EQ(m_dir.read("ledstrip.conf"), before);
        EXPECT_EQ(m_strips.made(), 0u);
    }
}

TEST_F(LedStripConfig, UnreadableFileAndBackupAreAReadError)
{
    // A truncated document with no backup cannot be parsed. The load is a read error, not an
    // invalid configuration, and the broken text stays as it was.
    m_dir.write("ledstrip.conf", "{ \"brightness_max\": ");
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::ReadError);
    EXPECT_EQ(m_dir.read("ledstrip.conf"), "{ \"brightness_max\": ");

    // A broken file whose backup loads is read from the backup.
    m_dir.write("ledstrip.conf.backup", customDocument().dump());
    // The same manager loads again and now finds a backup it can use, so a failed load does not
    // prevent a later one.
    load(manager, ErrorE::Ok);
    EXPECT_EQ(manager.get().config.brightnessMax, 40u);
}

TEST_F(LedStripConfig, StripsTheStationCannotDriveAreRefusedWithoutSaving)
{
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        ErrorE result;
        std::size_t stripsMade;
        std::size_t sent; // LEDs the strips receive in a frame afterwards
    };
    // LED counts add up along the chain, and the first strip has 10, so 2039 on the second makes
    // 2049 while 2038 makes the accepted 2048. 4294967295 is refused too, although adding 10 in
    // 32-bit arithmetic would wrap to 9. An unsupported first strip gets no driver while the
    // second still gets one. The string with a NUL keeps all eight characters, so it does not
    // match "sk9822".
    const Case cases[] = {
        {"hardware not sk9822", [](json& d) { d["led_strip"][0]["hardware"] = "ws2812"; },
         ErrorE::UnsupportedDevice, 1, 20},
        {"hardware with a NUL", [](json& d) { d["led_strip"][0]["hardware"] = std::string("sk9822\0x", 8); },
         ErrorE::UnsupportedDevice, 1, 20},
        {"2049 LEDs", [](json& d) { d["led_strip"][1]["led_count"] = 2039; }, ErrorE::InvalidArgument, 0, 0},
        {"billions of LEDs", [](json& d) { d["led_strip"][1]["led_count"] = 4294967295u; },
         ErrorE::InvalidArgument, 0, 0},
        {"2048 LEDs", [](json& d) { d["led_strip"][1]["led_count"] = 2038; }, ErrorE::Ok, 2, 2048},
        {"no strips at all", [](json& d) { d["led_strip"] = json::array(); }, ErrorE::Ok, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory and recorder, so made() and the frame totals start from
        // zero.
        rigs::TempDir dir(true);
        rigs::LedStripRecorder strips;
        json document = customDocument();
        c.edit(document);
        dir.write("ledstrip.conf", document.dump());
        LEDStripManager manager("./ledstrip.conf", strips);
        const std::vector<std::string> lines = rigs::plainLogLines(load(manager, c.result));

        // The common configuration and the zones hold in memory either way.
        EXPECT_EQ(manager.get().config.ledZoneList.get().size(), 3u);
        EXPECT_EQ(manager.get().config.brightnessMax, 40u);
        EXPECT_EQ(strips.made(), c.stripsMade);
        // On success the strips are saved. On refusal the file keeps the exact text written, and
        // the last log line gives the error code as its integer value.
        if (c.result == ErrorE::Ok) {
            EXPECT_EQ(json::parse(dir.read("ledstrip.conf"))["led_strip"].size(), document["led_strip"].size());
        } else {
            EXPECT_EQ(dir.read("ledstrip.conf"), document.dump());
            EXPECT_EQ(rigs::afterPrefix(lines.back(), "vesk_led_strip_config.cpp"),
                      "[Error] Could not set LED public config " + std::to_string(static_cast<int>(c.result)));
        }
        // A strip without a driver stays dark; the later ones get their slice.
        manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
        // Counts LEDs over every frame of every recorded strip. In the unsupported-hardware cases
        // only the 20-LED second strip draws, and in the 2048 case both strips draw their full
        // length.
        std::size_t sent = 0;
        for (const rigs::StripRecord& strip : strips.strips()) {
            for (const rigs::StripFrame& frame : strip.frames) {
                sent += frame.leds.size();
            }
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// What the private and public gets show of the configuration.
json shown(LEDStripManager& manager)
{
    const vesk::LEDStripConfigGet config = manager.get();
    json strips = json::array();
    for (const vesk::LEDStripDeviceConfig& strip : config.deviceConfigList) {
        // Each strip becomes an array of hardware as an integer, LED count, clock pin, data pin
        // and inverse, and each zone its offset, count and z-index. One equality can then compare
        // the whole visible state.
        strips.push_back({static_cast<int>(strip.hardware.get()), strip.ledCount.get(), strip.clkPin.get(),
                          strip.dataPin.get(), strip.inverse.get()});
    }
    json zones = json::array();
    for (const vesk::LEDZone& zone : config.config.ledZoneList.get()) {
        zones.push_back({zone.ledOffset(), zone.ledCount(), zone.zIndex()});
    }
    const stl::color::RGB idle = config.config.colorIdle.get();
    return json{{"strips", strips},
                {"zones", zones},
                {"brightness", config.config.brightnessMax.get()},
                {"idle", {idle.red(), idle.green(), idle.blue()}}};
}

TEST_F(LedStripConfig, ASetThatCannotTakeEffectWholeChangesNothing)
{
    writeConfig(customDocument());
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::Ok);
    // The saved text and the shown state are the reference that every refused set below must leave
    // untouched.
    const std::string saved = m_dir.read("ledstrip.conf");
    const json before = shown(manager);

    struct Case {
        const char* name;
        std::function<void(vesk::LEDStripConfigSet&)> edit;
        ErrorE result;
        std::size_t stripsMade; // new drivers, none of which stays
        bool unwritable;        // a directory where the file belongs
    };
    const Case cases[] = {
        {"2049 LEDs", [](vesk::LEDStripConfigSet& set) { set.deviceConfigList[1].ledCount = 2039u; },
         ErrorE::InvalidArgument, 0, false},
        {"a strip that is no SK9822",
         [](vesk::LEDStripConfigSet& set) { set.deviceConfigList[1].hardware = LEDHardwareE::Unknown; },
         ErrorE::UnsupportedDevice, 0, false},
        {"a file that cannot be written", [](vesk::LEDStripConfigSet&) {}, ErrorE::WriteError, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the current configuration and changes brightness, idle colour and
        // zone count, so a partly applied set would show in shown(), in the file or in the
        // drivers.
        vesk::LEDStripConfigSet set;
        set.config = manager.get().config;
        set.deviceConfigList = manager.get().deviceConfigList;
        set.config.brightnessMax = 7u;
        set.config.colorIdle = stl::color::RGB(9, 9, 9);
        set.config.ledZoneList.change().emplace_back(2, 4, 9);
        c.edit(set);
        // Drivers made before this set, so only those the set makes are counted.
        const std::size_t made = m_strips.made();
        // A directory in the file's place makes writing fail. The expected two new drivers show
        // the strips were built first, and none of them may outlive the refusal.
        if (c.unwritable) {
            std::filesystem::remove(m_dir.file("ledstrip.conf"));
            std::filesystem::create_directory(m_dir.file("ledstrip.conf"));
        }
        EXPECT_EQ(manager.set(set), c.result);
        // Puts the saved file back, so the checks below and the next case see it as before.
        if (c.unwritable) {
            std::filesystem::remove(m_dir.file("ledstrip.conf"));
            m_dir.write("ledstrip.conf", saved);
        }
        EXPECT_EQ(shown(manager), before);
        EXPECT_EQ(m_dir.read("ledstrip.conf"), saved);
        EXPECT_EQ(m_strips.made(), made + c.stripsMade);
        // The strips in force go on drawing: each its own slice.
        m_strips.forgetFrames();
        manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
        const std::vector<rigs::StripRecord> live = m_strips.live();
        ASSERT_EQ(live.size(), 2u);
        EXPECT_EQ(live[0].frames.size(), 1u);
        EXPECT_EQ(live[1].frames.size(), 1u);
    }
    // A set that can take effect does, whole.
    vesk::LEDStripConfigSet set;
    // This set adds a zone and drops the second strip, and it applies whole: four zones shown and
    // saved, and one live driver.
    set.config = manager.get().config;
    set.deviceConfigList = manager.get().deviceConfigList;
    set.config.ledZoneList.change().emplace_back(2, 4, 9);
    set.deviceConfigList.pop_back();
    EXPECT_EQ(manager.set(set), ErrorE::Ok);
    EXPECT_EQ(shown(manager)["zones"].size(), 4u);
    EXPECT_EQ(savedConfig()["led_zone"].size(), 4u);
    EXPECT_EQ(m_strips.live().size(), 1u);
}

TEST_F(LedStripConfig, BrightnessAboveAHundredIsCorrected)
{
    json document = customDocument();
    // 150 is above the limit of 100. The load still succeeds, logs a warning, and applies and
    // saves 100.
    document["brightness_max"] = 150;
    writeConfig(document);
    LEDStripManager manager("./ledstrip.conf", m_strips);
    const std::vector<std::string> lines = rigs::plainLogLines(load(manager, ErrorE::Ok));
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "Value will be corrected."), "vesk_led_strip_config.cpp"),
              "[Warning] Max led brightness is bigger than 100 [150]. Value will be corrected.");
    EXPECT_EQ(manager.get().config.brightnessMax, 100u);
    EXPECT_EQ(savedConfig()["brightness_max"], 100);
}

TEST_F(LedStripConfig, AReadOutHandedBackChangesNothingButRenewsEveryDriver)
{
    writeConfig(customDocument());
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::Ok);
    const std::string saved = m_dir.read("ledstrip.conf");
    // Two drivers from the load, one per strip.
    ASSERT_EQ(m_strips.made(), 2u);

    const vesk::LEDStripConfigGet config = manager.get();
    vesk::LEDStripConfigSet set;
    set.deviceConfigList = config.deviceConfigList;
    set.config = config.config;
    // The read-out handed back unchanged leaves the file text identical byte for byte.
    EXPECT_EQ(manager.set(set), ErrorE::Ok);
    EXPECT_EQ(m_dir.read("ledstrip.conf"), saved);

    // Even with nothing changed, the set destroys both drivers and builds two new ones, each
    // configured once.
    const std::vector<rigs::StripRecord> made = m_strips.strips();
    ASSERT_EQ(made.size(), 4u);
    EXPECT_TRUE(made[0].destroyed);
    EXPECT_TRUE(made[1].destroyed);
    EXPECT_EQ(made[2].configured, 1);
    EXPECT_EQ(made[3].configured, 1);
    EXPECT_FALSE(made[3].destroyed);

    // A shorter chain drops the surplus strip with its driver.
    set.deviceConfigList.pop_back();
    // Dropping the last strip removes its driver and its entry in the saved file.
    EXPECT_EQ(manager.set(set), ErrorE::Ok);
    EXPECT_EQ(m_strips.live().size(), 1u);
    EXPECT_EQ(savedConfig()["led_strip"].size(), 1u);
}

TEST_F(LedStripConfig, ReadOutsReportChangesOnce)
{
    writeConfig(customDocument());
    LEDStripManager manager("./ledstrip.conf", m_strips);
    load(manager, ErrorE::Ok);

    // Right after a load, the first getUpdate reports the loaded fields as updated.
    vesk::LEDStripConfigGet first = manager.getUpdate();
    EXPECT_TRUE(first.config.brightnessMax.updated());
    EXPECT_TRUE(first.config.colorIdle.updated());
    EXPECT_TRUE(first.config.ledZoneList.updated());
    EXPECT_TRUE(first.deviceConfigList[0].inverse.updated());

    // Effects switched and drawn are no change of the configuration.
    vesk::EVSEInternalConfig point;
    // A default EVSEInternalConfig targets zone 0, which the last check shows switched to
    // Charging.
    manager.handleEVSEEvent(vesk::EVSEEventE::Charging, {}, {}, point, {}, {});
    manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));

    // The first getUpdate consumed the flags, so the second finds none set, even after an event
    // and a frame.
    vesk::LEDStripConfigGet second = manager.getUpdate();
    // ORs updated() over every field forEachField visits. Calling updated() before the OR keeps it
    // evaluated for each field instead of short-circuited once one is set.
    const auto anyFlag = [](auto& record) {
        bool any = false;
        vesk::forEachField(record, [&any](const char*, const auto& field) { any = field.updated() || any; });
        return any;
    };
    EXPECT_FALSE(anyFlag(second.config));
    for (vesk::LEDStripDeviceConfig& strip : second.deviceConfigList) {
        EXPECT_FALSE(anyFlag(strip));
    }
    // A plain read-out leaves the flags alone, and shows the zone's effect.
    EXPECT_EQ(manager.get().config.ledZoneList.get()[0].persistentEffect(), vesk::PersistentEffectE::Charging);
}

TEST(LedHardwareNames, TextsIgnoreLetterCase)
{
    EXPECT_STREQ(LEDStripManager::ledHardwareToString(LEDHardwareE::Unknown), "unknown");
    EXPECT_STREQ(LEDStripManager::ledHardwareToString(LEDHardwareE::SK9822_SPI), "sk9822");
    struct Case {
        const char* text;
        LEDHardwareE hardware;
    };
    // Names match with letter case ignored but otherwise exactly: a trailing space, an empty text
    // or another chip name all give Unknown.
    const Case cases[] = {{"sk9822", LEDHardwareE::SK9822_SPI}, {"SK9822", LEDHardwareE::SK9822_SPI},
                          {"sK9822", LEDHardwareE::SK9822_SPI}, {"unknown", LEDHardwareE::Unknown},
                          {"UNKNOWN", LEDHardwareE::Unknown},   {"sk9822 ", LEDHardwareE::Unknown},
                          {"", LEDHardwareE::Unknown},          {"ws2812", LEDHardwareE::Unknown}};
    for (const Case& c : cases) {
        EXPECT_EQ(LEDStripManager::ledHardwareFromString(c.text), c.hardware) << c.text;
    }
}

TEST(LedHardwareNamesDeathTest, OutsideTheTableIsABrokenContract)
{
    // A broken contract ends the process with exit code 255, which each death test requires; the
    // log text is not checked.
    const testing::ExitedWithCode assertion(255);
    // A value the name table does not cover, and a null text, are both broken contracts rather
    // than Unknown.
    EXPECT_EXIT(LEDStripManager::ledHardwareToString(static_cast<LEDHardwareE>(2)), assertion, "");
    EXPECT_EXIT(LEDStripManager::ledHardwareFromString(nullptr), assertion, "");
}

} // namespace
