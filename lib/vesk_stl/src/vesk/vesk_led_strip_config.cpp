// The LED configuration: strip devices, "./ledstrip.conf" and applying it.
#include "vesk/vesk_led_strip_manager.h"

#include "drivers/led/sk9822.h"
#include "log/log.h"
#include "parsers/json.h"
#include "parsers/json_config.h"
#include "parsers/json_number.h"
#include "stl/math.h"
#include "stl/string.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vesk {

namespace {

using nlohmann::json;
using stl::parser::JSON_wholeNumber;
using stl::color::RGB;

// Indexed by LEDHardwareE value; the static_assert keeps the table the same length as the enum's
// _Count.
constexpr const char* kHardwareNames[] = {"unknown", "sk9822"};
static_assert(sizeof(kHardwareNames) / sizeof(kHardwareNames[0]) ==
              static_cast<stl::SizeT>(LEDHardwareE::_Count));

// Driver factory that builds SK9822 strips; sk9822Drivers() hands out one shared instance.
class SK9822Drivers : public LEDStripDriverFactory {
public:
    stl::UniquePtr<stl::driver::led::LEDStripBase> makeSK9822(stl::UInt16T dataPin, stl::UInt16T clkPin,
                                                               stl::SizeT ledCount) override
    {
        return stl::makeUnique<stl::driver::led::SK9822>(dataPin, clkPin, ledCount);
    }
};

// A colour key of the file with the line logged before it is read.
struct ColorKey {
    // Name of the JSON member that holds the colour.
    const char* key;
    // Info line logged just before the colour is read.
    const char* line;
    // Pointer to member into LEDStripCommonConfig, so loading and saving share this one table.
    stl::Parameter<RGB> LEDStripCommonConfig::*field;
};
// Entries are read, logged and written in this order; during a load, the first missing or
// malformed colour ends it.
const ColorKey kColorKeys[] = {
    {"led_color_idle", "Loading IDLE LED color..", &LEDStripCommonConfig::colorIdle},
    {"led_color_idle_default", "Loading IDLE DEFAULT LED color..", &LEDStripCommonConfig::colorIdleDefault},
    {"led_color_ev_connected", "Loading EV CONNECTED LED color..", &LEDStripCommonConfig::colorEVConnected},
    {"led_color_ev_connected_default", "Loading EV CONNECTED DEFAULT LED color..",
     &LEDStripCommonConfig::colorEVConnectedDefault},
    {"led_color_charging", "Loading CHARGING LED color..", &LEDStripCommonConfig::colorCharging},
    {"led_color_charging_default", "Loading CHARGING DEFAULT LED color..",
     &LEDStripCommonConfig::colorChargingDefault},
    {"led_color_charging_done", "Loading CHARGING DONE LED color..", &LEDStripCommonConfig::colorChargingDone},
    {"led_color_charging_done_default", "Loading CHARGING DONE DEFAULT LED color..",
     &LEDStripCommonConfig::colorChargingDoneDefault},
};

// ASCII letters compared without case, every byte counted (a NUL too).
bool equalIgnoringCase(const std::string& text, const char* word)
{
    // The word's length stops at its first NUL while the text's size counts every byte, so a text
    // with a NUL inside never equals the word.
    const std::size_t length = std::char_traits<char>::length(word);
    if (text.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // Only A to Z are lowered; every other byte must match exactly.
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(word[i])) {
            return false;
        }
    }
    return true;
}

// A text with a NUL inside names no hardware, whatever precedes the NUL.
LEDHardwareE hardwareFromText(const std::string& text)
{
    // c_str() would cut the text at the NUL, so "sk9822" followed by a NUL and more bytes would
    // otherwise match; rejecting it keeps every byte significant.
    if (text.find('\0') != std::string::npos) {
        return LEDHardwareE::Unknown;
    }
    return LEDStripManager::ledHardwareFromString(text.c_str());
}

const json& arrayAt(const json& document, const char* key)
{
    // at() throws when the key is missing and the non-array case throws domain_error;
    // configLoadInternal catches both and turns them into InvalidConfig.
    const json& value = document.at(key);
    if (!value.is_array()) {
        throw std::domain_error(std::string("\"") + key + "\" is not an array");
    }
    return value;
}

// Missing, or not exactly three elements: false, and the load ends quietly.
bool readColor(const json& document, const char* key, RGB& color)
{
    if (!document.contains(key)) {
        return false;
    }
    // size() also counts an object's members, so a three-member object passes here and then throws
    // at at(0), which the load reports as an invalid config.
    const json& value = document[key];
    if (value.size() != 3) {
        return false;
    }
    color = RGB(JSON_wholeNumber<stl::UInt8T>(value.at(0)), JSON_wholeNumber<stl::UInt8T>(value.at(1)),
                JSON_wholeNumber<stl::UInt8T>(value.at(2)));
    return true;
}

json colorArray(const RGB& color)
{
    // Written in red, green, blue order, the order readColor reads it back.
    return json::array({color.red(), color.green(), color.blue()});
}

// Four effects take their colours from the config and the rest get fixed colours; runs on every
// takeCommonConfig, so zones follow each new configuration.
void colorZones(std::vector<LEDZone>& zones, const LEDStripCommonConfig& config)
{
    for (LEDZone& zone : zones) {
        zone.m_effectVehicleConnected.color(config.colorEVConnected.get());
        zone.m_effectCharging.color(config.colorCharging.get());
        zone.m_effectChargingDone.color(config.colorChargingDone.get());
        zone.m_effectCannotAuthorizeError.color(RGB(0, 0, 255));
        zone.m_effectInit.color(RGB(255, 255, 255));
        zone.m_effectIdle.color(config.colorIdle.get());
        zone.m_effectRFIDRejected.color(RGB(255, 0, 0));
        zone.m_effectRFIDAccepted.color(RGB(0, 255, 0));
        zone.m_effectGeneralError.color(RGB(255, 0, 0));
        zone.m_effectEnergymeterOffline.color(RGB(255, 0, 255));
        zone.m_effectRFIDReaderOffline.color(RGB(255, 0, 255));
        zone.m_effectTimerIdle.color(RGB(0, 100, 255));
    }
}

// Writes the same keys configLoadInternal reads. A zone's direction is taken from its charging
// effect alone, "backward" when that snake is inverted.
json buildDocument(const LEDStripConfigGet& config)
{
    json document = json::object();
    document["brightness_max"] = config.config.brightnessMax.get();
    document["brightness_auto"] = config.config.brightnessAuto.get();
    for (const ColorKey& color : kColorKeys) {
        document[color.key] = colorArray((config.config.*color.field).get());
    }
    json strips = json::array();
    for (const LEDStripDeviceConfig& strip : config.deviceConfigList) {
        strips.push_back({{"hardware", LEDStripManager::ledHardwareToString(strip.hardware.get())},
                          {"led_count", strip.ledCount.get()},
                          {"gpio_clk", strip.clkPin.get()},
                          {"gpio_data", strip.dataPin.get()},
                          {"inverse", strip.inverse.get()}});
    }
    document["led_strip"] = strips;
    json zones = json::array();
    for (const LEDZone& zone : config.config.ledZoneList.get()) {
        zones.push_back({{"led_offset", zone.ledOffset()},
                         {"led_count", zone.ledCount()},
                         {"z_index", zone.zIndex()},
                         {"effect", {{"direction", zone.m_effectCharging.snakeDirectionInvert() ? "backward"
                                                                                                  : "forward"}}}});
    }
    document["led_zone"] = zones;
    return document;
}

// The file a first start writes: one strip of the station's own, three zones.
LEDStripConfigGet defaultConfig()
{
    // Zone arguments follow the load's order of offset, count and z index: LEDs 0..28, then 11..17
    // and 13..15, which come later in draw order because of their higher z.
    LEDStripConfigGet defaults;
    std::vector<LEDZone>& defaultZones = defaults.config.ledZoneList.change();
    defaultZones.emplace_back(0, 29, 0);
    defaultZones.emplace_back(11, 7, 1);
    defaultZones.emplace_back(13, 3, 2);
    // One strip with the field defaults of LEDStripDeviceConfig.
    defaults.deviceConfigList.emplace_back();
    return defaults;
}

} // namespace

// Function-local static: built on the first call, then the same factory on every call.
LEDStripDriverFactory& sk9822Drivers()
{
    static SK9822Drivers drivers;
    return drivers;
}

// ---------------------------------------------------------------------------
// Strip devices

LEDStripManager::LEDStripDevice::LEDStripDevice(LEDStripDriverFactory& drivers) : m_drivers(&drivers)
{
}

stl::ErrorE LEDStripManager::LEDStripDevice::set(const LEDStripDeviceConfig& config)
{
    // The config is stored even when the hardware is refused, so get() still reports what was
    // asked for.
    m_config = config;
    // Any hardware but SK9822 is refused and leaves the previous driver, if any, in place.
    if (config.hardware.get() != LEDHardwareE::SK9822_SPI) {
        return stl::ErrorE::UnsupportedDevice;
    }
    LOG_AT(Info) << "Using " << ledHardwareToString(config.hardware.get()) << " hw for LED strip." << stl::endl;
    m_device = m_drivers->makeSK9822(config.dataPin.get(), config.clkPin.get(), config.ledCount.get());
    // The new driver is kept even if configuring the hardware fails; that failure is returned to
    // the caller.
    return m_device->configureHardware();
}

LEDStripDeviceConfig LEDStripManager::LEDStripDevice::getUpdate()
{
    // The copy is taken before the fields are marked updated, so the caller sees the change flags
    // as they stood.
    LEDStripDeviceConfig copy = m_config;
    forEachField(m_config, [](const char*, const auto& field) { field.updated(); });
    return copy;
}

void LEDStripManager::LEDStripDevice::brightness(stl::UInt32T percent)
{
    // With no driver yet, brightness is ignored.
    if (m_device) {
        m_device->brightness(percent);
    }
}

stl::ErrorE LEDStripManager::LEDStripDevice::apply(const stl::color::RGBA* list, stl::SizeT count, bool inverse)
{
    // Drawing needs a driver, which only a successful set() creates.
    if (!m_device) {
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    return m_device->apply(list, count, inverse);
}

// ---------------------------------------------------------------------------
// Hardware names

const char* LEDStripManager::ledHardwareToString(LEDHardwareE hardware)
{
    const stl::SizeT index = static_cast<stl::SizeT>(hardware);
    // The enum value indexes kHardwareNames directly.
    STL_ASSERT(index < static_cast<stl::SizeT>(LEDHardwareE::_Count));
    return kHardwareNames[index];
}

LEDHardwareE LEDStripManager::ledHardwareFromString(const char* text)
{
    STL_ASSERT(text != nullptr);
    const stl::String given(text);
    for (stl::SizeT i = 0; i < static_cast<stl::SizeT>(LEDHardwareE::_Count); ++i) {
        // Case-insensitive, so "SK9822" and "sk9822" both match; "unknown" yields index 0.
        if (given.ciCompare(stl::String(kHardwareNames[i])) == 0) {
            return static_cast<LEDHardwareE>(i);
        }
    }
    return LEDHardwareE::Unknown;
}

// ---------------------------------------------------------------------------
// Configuration operations

stl::ErrorE LEDStripManager::configLoad()
{
    // Each public operation takes m_lock and calls its Internal counterpart, which expects the
    // lock to be held already.
    stl::LockGuard<> lock(m_lock);
    return configLoadInternal();
}

stl::ErrorE LEDStripManager::set(const LEDStripConfigSet& set)
{
    stl::LockGuard<> lock(m_lock);
    return setWholeInternal(set);
}

stl::ErrorE LEDStripManager::setPatched(const std::function<void(LEDStripConfigSet&)>& patch)
{
    stl::LockGuard<> lock(m_lock);
    // The patch edits a copy of the current config; the whole result then goes through the same
    // checks, save and swap as set().
    const LEDStripConfigGet current = getInternal();
    LEDStripConfigSet set{current.deviceConfigList, current.config};
    patch(set);
    return setWholeInternal(set);
}

LEDStripConfigGet LEDStripManager::get()
{
    stl::LockGuard<> lock(m_lock);
    return getInternal();
}

LEDStripConfigGet LEDStripManager::getUpdate()
{
    stl::LockGuard<> lock(m_lock);
    LEDStripConfigGet copy;
    copy.config = m_config;
    // Clears the change flags of the common config; each device clears its own below.
    forEachField(m_config, [](const char*, const auto& field) { field.updated(); });
    for (LEDStripDevice& device : m_container) {
        copy.deviceConfigList.push_back(device.getUpdate());
    }
    return copy;
}

LEDStripConfigGet LEDStripManager::getInternal() const
{
    LEDStripConfigGet copy;
    copy.config = m_config;
    for (const LEDStripDevice& device : m_container) {
        copy.deviceConfigList.push_back(device.get());
    }
    return copy;
}

void LEDStripManager::warnAboutBrightness(const LEDStripConfigSet& set)
{
    // Only warns; the clamping happens in takeCommonConfig and in setWholeInternal's saved copy.
    if (set.config.brightnessMax.get() > 100) {
        LOG_AT(Warning) << "Max led brightness is bigger than 100 [" << set.config.brightnessMax.get()
                        << "]. Value will be corrected." << stl::endl;
    }
}

void LEDStripManager::takeCommonConfig(const LEDStripCommonConfig& config)
{
    m_config = config;
    // Values above 100 are stored as 100, e.g. 150 becomes 100.
    m_config.brightnessMax = stl::math::min(m_config.brightnessMax.get(), stl::UInt32T(100));
    colorZones(zones(), m_config);

    const std::vector<LEDZone>& zoneList = m_config.ledZoneList.get();
    // The draw order lists zone indexes sorted by ascending z index; the stable sort keeps equal z
    // in list order. Example: z {2, 0, 0} gives {1, 2, 0}.
    m_drawOrder.resize(zoneList.size());
    for (stl::SizeT i = 0; i < m_drawOrder.size(); ++i) {
        m_drawOrder[i] = i;
    }
    std::stable_sort(m_drawOrder.begin(), m_drawOrder.end(),
                     [&zoneList](stl::SizeT a, stl::SizeT b) { return zoneList[a].zIndex() < zoneList[b].zIndex(); });
}

stl::UInt64T LEDStripManager::ledTotal(const LEDStripConfigSet& set)
{
    // Summed in 64 bits so many 32-bit counts cannot wrap before the comparison with
    // LED_COUNT_MAX.
    stl::UInt64T total = 0;
    for (const LEDStripDeviceConfig& strip : set.deviceConfigList) {
        total += strip.ledCount.get();
    }
    return total;
}

stl::ErrorE LEDStripManager::applyInternal(const LEDStripConfigSet& set)
{
    warnAboutBrightness(set);
    // The common config is taken before the count check, so a refused LED count still leaves the
    // new colours and zones in place.
    takeCommonConfig(set.config);

    // Counted before any strip is set up: a strip of billions of LEDs would
    // otherwise hold the caller in its first dark frame for hours, only to
    // be refused afterwards. The strips then keep what they had, which
    // still matches the frame.
    const stl::UInt64T total = ledTotal(set);
    if (total > LED_COUNT_MAX) {
        return stl::ErrorE::InvalidArgument;
    }

    // Surplus strips are dropped and missing ones added, so each config entry gets exactly one
    // device.
    if (m_container.size() > set.deviceConfigList.size()) {
        m_container.erase(m_container.begin() + static_cast<std::ptrdiff_t>(set.deviceConfigList.size()),
                          m_container.end());
    }
    while (m_container.size() < set.deviceConfigList.size()) {
        m_container.emplace_back(m_drivers);
    }
    stl::ErrorE failure = stl::ErrorE::Ok;
    // Every strip is set even after one fails; the last failure is returned and the LED buffer is
    // still resized.
    for (stl::SizeT i = 0; i < m_container.size(); ++i) {
        const stl::ErrorE result = m_container[i].set(set.deviceConfigList[i]);
        if (result != stl::ErrorE::Ok) {
            failure = result;
        }
    }
    m_ledList.resize(static_cast<std::size_t>(total));
    return failure;
}

stl::ErrorE LEDStripManager::setWholeInternal(const LEDStripConfigSet& set)
{
    warnAboutBrightness(set);
    // Every check runs before any driver is made, so a refusal here changes nothing.
    if (ledTotal(set) > LED_COUNT_MAX) {
        return stl::ErrorE::InvalidArgument;
    }
    for (const LEDStripDeviceConfig& strip : set.deviceConfigList) {
        if (strip.hardware.get() != LEDHardwareE::SK9822_SPI) {
            return stl::ErrorE::UnsupportedDevice;
        }
    }

    // The new strips are made beside the old ones, which keep drawing until
    // the file holds the new configuration.
    std::vector<LEDStripDevice> strips;
    strips.reserve(set.deviceConfigList.size());
    for (const LEDStripDeviceConfig& strip : set.deviceConfigList) {
        // Each new strip is configured as it is added; the first failure returns and leaves the
        // running strips untouched.
        strips.emplace_back(m_drivers);
        const stl::ErrorE result = strips.back().set(strip);
        if (result != stl::ErrorE::Ok) {
            return result;
        }
    }
    LEDStripConfigGet saved;
    saved.config = set.config;
    // Clamped like takeCommonConfig, so the file holds the brightness actually in use.
    saved.config.brightnessMax = stl::math::min(saved.config.brightnessMax.get(), stl::UInt32T(100));
    saved.deviceConfigList = set.deviceConfigList;
    // The state is swapped only after the file is written; a failed save keeps the old
    // configuration running.
    const stl::ErrorE result = saveDocument(saved);
    if (result != stl::ErrorE::Ok) {
        return result;
    }

    takeCommonConfig(set.config);
    // The old strips are replaced in one move, after the common config has been taken.
    m_container = stl::move(strips);
    m_ledList.resize(static_cast<std::size_t>(ledTotal(set)));
    return stl::ErrorE::Ok;
}

stl::ErrorE LEDStripManager::saveDocument(const LEDStripConfigGet& config)
{
    json document;
    try {
        // Any exception while building the JSON is reported as InvalidConfig; a failed write is
        // reported as WriteError.
        document = buildDocument(config);
    } catch (...) {
        LOG_AT(Error) << "Config \"" << m_configPath << "\" is not valid." << stl::endl;
        return stl::ErrorE::InvalidConfig;
    }
    if (stl::parser::JSON_save(m_configPath, document) != stl::parser::JSONError::Ok) {
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE LEDStripManager::configSaveInternal()
{
    return saveDocument(getInternal());
}


stl::ErrorE LEDStripManager::configLoadInternal()
{
    json document;
    const stl::ErrorE loaded =
        stl::parser::JSON_loadConfig(m_configPath, document, [] { return buildDocument(defaultConfig()); });
    if (loaded != stl::ErrorE::Ok) {
        return loaded;
    }

    LEDStripConfigSet set;
    try {
        LOG_AT(Info) << "Loading LED manager config color.." << stl::endl;
        // at() throws on a missing key and get<bool>() on a wrong type; the handlers below turn
        // either into InvalidConfig.
        set.config.brightnessMax = JSON_wholeNumber<stl::UInt32T>(document.at("brightness_max"));
        set.config.brightnessAuto = document.at("brightness_auto").get<bool>();
        for (const ColorKey& color : kColorKeys) {
            LOG_AT(Info) << color.line << stl::endl;
            RGB value;
            // A missing or malformed colour marks the file invalid and returns without throwing.
            if (!readColor(document, color.key, value)) {
                stl::parser::JSON_markInvalid(m_configPath);
                return stl::ErrorE::InvalidConfig;
            }
            set.config.*color.field = value;
        }

        LOG_AT(Info) << "Loading LED strip config .." << stl::endl;
        for (const json& element : arrayAt(document, "led_strip")) {
            LEDStripDeviceConfig strip;
            strip.hardware = hardwareFromText(element.at("hardware").get<std::string>());
            strip.ledCount = JSON_wholeNumber<stl::UInt32T>(element.at("led_count"));
            strip.clkPin = JSON_wholeNumber<stl::UInt16T>(element.at("gpio_clk"));
            strip.dataPin = JSON_wholeNumber<stl::UInt16T>(element.at("gpio_data"));
            // "inverse" is optional; when absent, the strip keeps its default.
            if (element.contains("inverse")) {
                strip.inverse = element.at("inverse").get<bool>();
            }
            set.deviceConfigList.push_back(strip);
        }

        LOG_AT(Info) << "Loading LED zone config.." << stl::endl;
        std::vector<LEDZone>& loadedZones = set.config.ledZoneList.change();
        for (const json& element : arrayAt(document, "led_zone")) {
            loadedZones.emplace_back(JSON_wholeNumber<stl::UInt32T>(element.at("led_offset")),
                                     JSON_wholeNumber<stl::UInt32T>(element.at("led_count")),
                                     JSON_wholeNumber<stl::UInt32T>(element.at("z_index")));
            const std::string direction = element.at("effect").at("direction").get<std::string>();
            // Any direction but "forward" (in any case) inverts the zone, so "backward" and a
            // misspelling both do.
            directZone(loadedZones.back(), !equalIgnoringCase(direction, "forward"));
        }
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. Exception occured: " << e.what()
                          << stl::endl;
        stl::parser::JSON_markInvalid(m_configPath);
        return stl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. " << stl::endl;
        stl::parser::JSON_markInvalid(m_configPath);
        return stl::ErrorE::InvalidConfig;
    }

    // The parsed set is applied only once the whole document has been read.
    const stl::ErrorE applied = applyInternal(set);
    if (applied != stl::ErrorE::Ok) {
        LOG_AT(Error) << "Could not set LED public config " << static_cast<stl::UInt32T>(applied) << stl::endl;
        return applied;
    }
    // The file is then rewritten from the applied state, and JSON_savedWhileLoading receives that
    // save's result.
    return stl::parser::JSON_savedWhileLoading(m_configPath, configSaveInternal());
}

} // namespace vesk
