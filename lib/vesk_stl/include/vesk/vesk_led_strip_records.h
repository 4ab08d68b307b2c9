#ifndef VESK_VESK_LED_STRIP_RECORDS_H
#define VESK_VESK_LED_STRIP_RECORDS_H

#include "drivers/led/color.h"
#include "stl/parameter.h"
#include "stl/types.h"
#include "vesk/vesk_led_zone.h"

#include <type_traits>
#include <vector>

namespace vesk {

enum class LEDHardwareE : stl::UInt32T { Unknown = 0, SK9822_SPI = 1, _Count = 2 };

// One physical strip of the chain. Copies take every value with its flag.
struct LEDStripDeviceConfig {
    // Only SK9822_SPI can be driven.
    stl::Parameter<LEDHardwareE> hardware{LEDHardwareE::SK9822_SPI};
    stl::Parameter<stl::UInt16T> dataPin{stl::UInt16T(22)};
    stl::Parameter<stl::UInt16T> clkPin{stl::UInt16T(27)};
    stl::Parameter<stl::UInt32T> ledCount{stl::UInt32T(29)};
    // Carried in the records only: neither in the file nor in the rendering.
    stl::Parameter<stl::UInt32T> brightnessMax{stl::UInt32T(100)};
    // The strip's slice of the frame goes out last LED first.
    stl::Parameter<bool> inverse{false};
};

// The one list of the record's fields with their keys in "./ledstrip.conf":
// visit(key, field) for every field in declaration order.
template <class Config, class Visitor,
          std::enable_if_t<std::is_same_v<std::remove_const_t<Config>, LEDStripDeviceConfig>, int> = 0>
void forEachField(Config& config, Visitor&& visit)
{
    visit("hardware", config.hardware);
    visit("gpio_data", config.dataPin);
    visit("gpio_clk", config.clkPin);
    visit("led_count", config.ledCount);
    // Not part of the file.
    visit("brightness_max", config.brightnessMax);
    visit("inverse", config.inverse);
}

// The strips in chain order: the first shows the frame's first ledCount LEDs.
using LEDStripDeviceConfigList = std::vector<LEDStripDeviceConfig>;

// What all strips share. The *Default colours are factory values: kept,
// saved and reported, never drawn.
struct LEDStripCommonConfig {
    // Percent, 0 to 100.
    stl::Parameter<stl::UInt32T> brightnessMax{stl::UInt32T(100)};
    // Dims to 5 percent outside daylight hours.
    stl::Parameter<bool> brightnessAuto{true};
    stl::Parameter<stl::color::RGB> colorIdle{stl::color::RGB(0, 255, 20)};
    stl::Parameter<stl::color::RGB> colorIdleDefault{stl::color::RGB(0, 255, 20)};
    // Drawn for AuthorizationRequired.
    stl::Parameter<stl::color::RGB> colorEVConnected{stl::color::RGB(0, 100, 255)};
    stl::Parameter<stl::color::RGB> colorEVConnectedDefault{stl::color::RGB(0, 100, 255)};
    stl::Parameter<stl::color::RGB> colorCharging{stl::color::RGB(0, 255, 20)};
    stl::Parameter<stl::color::RGB> colorChargingDefault{stl::color::RGB(0, 255, 20)};
    stl::Parameter<stl::color::RGB> colorChargingDone{stl::color::RGB(255, 255, 255)};
    stl::Parameter<stl::color::RGB> colorChargingDoneDefault{stl::color::RGB(255, 255, 255)};
    // In file order, each zone with the state of its effects.
    stl::Parameter<std::vector<LEDZone>> ledZoneList;
};

template <class Config, class Visitor,
          std::enable_if_t<std::is_same_v<std::remove_const_t<Config>, LEDStripCommonConfig>, int> = 0>
void forEachField(Config& config, Visitor&& visit)
{
    visit("brightness_max", config.brightnessMax);
    visit("brightness_auto", config.brightnessAuto);
    visit("led_color_idle", config.colorIdle);
    visit("led_color_idle_default", config.colorIdleDefault);
    visit("led_color_ev_connected", config.colorEVConnected);
    visit("led_color_ev_connected_default", config.colorEVConnectedDefault);
    visit("led_color_charging", config.colorCharging);
    visit("led_color_charging_default", config.colorChargingDefault);
    visit("led_color_charging_done", config.colorChargingDone);
    visit("led_color_charging_done_default", config.colorChargingDoneDefault);
    visit("led_zone", config.ledZoneList);
}

// A read-out of the LED configuration, zones copied whole.
struct LEDStripConfigGet {
    LEDStripDeviceConfigList deviceConfigList;
    LEDStripCommonConfig config;
};

// A LED configuration to apply; its zones replace the current ones.
struct LEDStripConfigSet {
    LEDStripDeviceConfigList deviceConfigList;
    LEDStripCommonConfig config;
};

} // namespace vesk

#endif
