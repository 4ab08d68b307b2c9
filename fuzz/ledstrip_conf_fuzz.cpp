// "./ledstrip.conf" and its backup against a reference reading of the file:
// which copy is read, whether it is valid, whether its strips can be
// driven; and for a file that loads, that the saved form loads back to
// itself, that the frame holds every strip and that a frame renders.
#include "log/log.h"
#include "vesk/vesk_led_strip_manager.h"

#include "fuzz_files.h"

#include "rigs/config_fuzz_input.h"
#include "rigs/led_strip_recorder.h"
#include "rigs/manual_clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using nlohmann::json;

using rigs::require;

// The numbers by the files' one rule: whole, within the field's width.
bool hasNumbers(const json& object, std::initializer_list<const char*> keys, long double highest = fuzz::kU32)
{
    // A key that is missing fails just as an out-of-range one does, and every listed key must
    // pass; highest defaults to the width of a 32-bit field.
    for (const char* key : keys) {
        if (!object.contains(key) || !fuzz::whole(object[key], 0, highest)) {
            return false;
        }
    }
    return true;
}

// ledCount is the sum of the strips' led_count; it is filled only for Ok and UnsupportedDevice and
// stays 0 otherwise.
struct Expected {
    stl::ErrorE result;
    std::uint64_t ledCount = 0;
};

// The file format, read independently of the loader.
Expected expect(const json& document)
{
    const Expected invalid{stl::ErrorE::InvalidConfig};
    if (!document.is_object() || !hasNumbers(document, {"brightness_max"}) || !document.contains("brightness_auto") ||
        !document["brightness_auto"].is_boolean()) {
        return invalid;
    }
    // Each of the eight colours must be an array of exactly three whole numbers within 0..kU8.
    for (const char* key : {"led_color_idle", "led_color_idle_default", "led_color_ev_connected",
                            "led_color_ev_connected_default", "led_color_charging", "led_color_charging_default",
                            "led_color_charging_done", "led_color_charging_done_default"}) {
        if (!document.contains(key) || !document[key].is_array() || document[key].size() != 3) {
            return invalid;
        }
        for (const json& component : document[key]) {
            if (!fuzz::whole(component, 0, fuzz::kU8)) {
                return invalid;
            }
        }
    }
    if (!document.contains("led_strip") || !document["led_strip"].is_array()) {
        return invalid;
    }
    // One strip whose hardware is not "sk9822" makes the whole file UnsupportedDevice; the file is
    // still valid and its count is still reported.
    bool drivable = true;
    std::uint64_t total = 0;
    for (const json& strip : document["led_strip"]) {
        if (!strip.is_object() || !strip.contains("hardware") || !strip["hardware"].is_string() ||
            !hasNumbers(strip, {"led_count"}) || !hasNumbers(strip, {"gpio_clk", "gpio_data"}, fuzz::kU16) ||
            (strip.contains("inverse") && !strip["inverse"].is_boolean())) {
            return invalid;
        }
        std::string hardware = strip["hardware"].get<std::string>();
        // Only ASCII capitals are lowered, so "SK9822" matches but other bytes are compared as
        // they are.
        for (char& c : hardware) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        drivable = drivable && hardware == "sk9822";
        // hasNumbers has just checked led_count against the same bound, so the optional holds a
        // value here.
        total += *fuzz::whole(strip["led_count"], 0, fuzz::kU32);
    }
    // Zones are checked before the LED limit, so a file with too many LEDs and a malformed zone is
    // InvalidConfig, not InvalidArgument.
    if (!document.contains("led_zone") || !document["led_zone"].is_array()) {
        return invalid;
    }
    for (const json& zone : document["led_zone"]) {
        if (!zone.is_object() || !hasNumbers(zone, {"led_offset", "led_count", "z_index"}) ||
            !zone.contains("effect") || !zone["effect"].is_object() || !zone["effect"].contains("direction") ||
            !zone["effect"]["direction"].is_string()) {
            return invalid;
        }
    }
    // For example, two strips of 600 LEDs give a total of 1200; if that is above LED_COUNT_MAX the
    // result is InvalidArgument with ledCount 0, whatever the hardware.
    if (total > vesk::LEDStripManager::LED_COUNT_MAX) {
        return {stl::ErrorE::InvalidArgument};
    }
    return {drivable ? stl::ErrorE::Ok : stl::ErrorE::UnsupportedDevice, total};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // This runs once per process: it silences logging, then builds the path once.
    static const std::string path = [] {
        logging::log.setMaxLevel(logging::LvlE::_Count);
        return rigs::fuzzDirectory() + "/ledstrip.conf";
    }();
    rigs::ManualClock clock;

    // The input is split into file and backup contents, which are placed at the path, with either
    // one possibly absent.
    const rigs::ConfigFuzzInput input = rigs::splitConfigFuzzInput(data, size);
    rigs::layOutConfig(input, path);
    rigs::LedStripRecorder strips;
    vesk::LEDStripManager manager(path, strips);
    const stl::ErrorE result = manager.configLoad();

    // The reference takes the file first and falls back to the backup only when the file does not
    // parse.
    std::optional<json> source = rigs::parsedConfig(input.file);
    if (!source) {
        source = rigs::parsedConfig(input.backup);
    }
    bool generated = false;
    // Defaults are written only when there is no file at all; a present but broken file with a
    // broken backup gets none.
    if (!source && !input.file) {
        // Neither loads: the defaults are written, then loaded.
        generated = true;
        source = rigs::parsedConfig(rigs::readConfigFile(path));
        require(source.has_value());
    }
    // There is a file, it does not load, and the backup does not load either: no strip is made and
    // the file is left as it was.
    if (!source) {
        require(result == stl::ErrorE::ReadError);
        require(strips.made() == 0);
        require(rigs::readConfigFile(path) == input.file);
        return 0;
    }

    const Expected expected = expect(*source);
    require(result == expected.result);
    const vesk::LEDStripConfigGet config = manager.get();
    if (result == stl::ErrorE::InvalidConfig) {
        // Refused before anything was applied.
        require(strips.made() == 0);
        require(config.deviceConfigList.empty() && config.config.ledZoneList.get().empty());
    } else {
        // Any result past validation keeps brightness at most 100, whatever whole brightness_max
        // up to 32 bits the file held.
        require(config.config.brightnessMax.get() <= 100);
    }
    if (result != stl::ErrorE::Ok) {
        // Nothing saved over what was there.
        require(rigs::readConfigFile(path) == input.file);
        return 0;
    }

    // Each device in the config must have one live strip in the recorder.
    require(strips.live().size() == config.deviceConfigList.size());
    // The saved form loads back to itself.
    const std::optional<std::string> saved = rigs::readConfigFile(path);
    require(saved.has_value());
    // The defaults hold one strip and three zones.
    if (generated) {
        require(config.deviceConfigList.size() == 1 && config.config.ledZoneList.get().size() == 3);
    }
    {
        // A second manager on the same path and recorder must load Ok and leave the saved bytes
        // unchanged; it is destroyed at the end of the block, before the frames are drawn.
        vesk::LEDStripManager again(path, strips);
        require(again.configLoad() == stl::ErrorE::Ok);
        require(rigs::readConfigFile(path) == saved);
    }

    // Every zone switched on, then frames drawn: each strip gets its slice.
    vesk::EVSEInternalConfig point;
    // At most eight zones are driven: odd zones get Charging and even zones Error, each followed
    // by Authorized.
    for (stl::UInt32T zone = 0; zone < config.config.ledZoneList.get().size() && zone < 8; ++zone) {
        point.ledZoneIndex = zone;
        manager.handleEVSEEvent(zone % 2 ? vesk::EVSEEventE::Charging : vesk::EVSEEventE::Error, {}, {}, point, {},
                                {});
        manager.handleEVSEEvent(vesk::EVSEEventE::Authorized, {}, {}, point, {}, {});
    }
    // Frames recorded before this point are dropped, so only the three below are counted.
    strips.forgetFrames();
    for (int frame = 0; frame < 3; ++frame) {
        clock.advance(std::chrono::milliseconds(250));
        manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    }
    std::uint64_t sent = 0;
    for (const rigs::StripRecord& strip : strips.live()) {
        for (const rigs::StripFrame& frame : strip.frames) {
            sent += frame.leds.size();
        }
    }
    std::uint64_t receiving = 0;
    for (const vesk::LEDStripDeviceConfig& strip : config.deviceConfigList) {
        receiving += strip.ledCount.get();
    }
    // For example, strips of 10 and 20 LEDs give 30 receiving LEDs, and three frames must send 90.
    require(receiving == expected.ledCount);
    require(sent == 3 * receiving);
    return 0;
}
