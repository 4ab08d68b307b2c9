#ifndef VESK_VESK_LED_STRIP_RECORDS_H
#define VESK_VESK_LED_STRIP_RECORDS_H

#include "drivers/led/color.h"
#include "stl/parameter.h"
#include "stl/types.h"
#include "vesk/vesk_led_zone.h"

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

// Visits every field of the record once, in declaration order.
template <class Record, class Visitor>
auto forEachField(Record& record, Visitor&& visit)
    -> decltype(record.hardware, record.inverse, void())
{
    visit(record.hardware);
    visit(record.dataPin);
    visit(record.clkPin);
    visit(record.ledCount);
    visit(record.brightnessMax);
    visit(record.inverse);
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

template <class Record, class Visitor>
auto forEachField(Record& record, Visitor&& visit)
    -> decltype(record.brightnessAuto, record.ledZoneList, void())
{
    visit(record.brightnessMax);
    visit(record.brightnessAuto);
    visit(record.colorIdle);
    visit(record.colorIdleDefault);
    visit(record.colorEVConnected);
    visit(record.colorEVConnectedDefault);
    visit(record.colorCharging);
    visit(record.colorChargingDefault);
    visit(record.colorChargingDone);
    visit(record.colorChargingDoneDefault);
    visit(record.ledZoneList);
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
