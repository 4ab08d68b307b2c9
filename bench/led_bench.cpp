// The cost of one LED frame as the LED worker renders it (every zone drawn,
// every strip sent), on the station's default strip and on the longest chain
// the frame allows, once with the bits sent through the GPIO layer and once
// with the drawing alone; and the bare driver's frame with the clock
// readings that its gaps between pin changes cost.
#include "drivers/led/sk9822.h"
#include "log/log.h"
#include "vesk/vesk_led_strip_manager.h"

#include "rigs/temp_dir.h"

#include "gpio/gpio_sim.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Takes every frame and sends nothing: what the zones cost on their own.
class UnsentStrip : public stl::driver::led::LEDStripBase {
public:
    using LEDStripBase::LEDStripBase;
    stl::ErrorE configureHardware() override { return stl::ErrorE::Ok; }
    stl::ErrorE apply(const stl::color::RGBA* colorList, stl::SizeT, bool) override
    {
        benchmark::DoNotOptimize(colorList);
        return stl::ErrorE::Ok;
    }
    void clear() override {}
};

class UnsentStrips : public vesk::LEDStripDriverFactory {
public:
    stl::UniquePtr<stl::driver::led::LEDStripBase> makeSK9822(stl::UInt16T, stl::UInt16T,
                                                               stl::SizeT ledCount) override
    {
        return stl::makeUnique<UnsentStrip>(ledCount);
    }
};

// One strip of `leds` on the default pins. 29 LEDs get the default zones;
// a longer chain one zone over all of it and one per charging point of 29.
vesk::LEDStripConfigSet chain(stl::UInt32T leds)
{
    vesk::LEDStripConfigSet set;
    vesk::LEDStripDeviceConfig strip;
    strip.ledCount = leds;
    set.deviceConfigList.push_back(strip);
    std::vector<vesk::LEDZone>& zones = set.config.ledZoneList.change();
    if (leds == 29) {
        zones.emplace_back(0, 29, 0);
        zones.emplace_back(11, 7, 1);
        zones.emplace_back(13, 3, 2);
    } else {
        zones.emplace_back(0, leds, 0);
        for (stl::UInt32T offset = 0; offset + 29 <= leds; offset += 29) {
            zones.emplace_back(offset, 29, 1);
        }
    }
    return set;
}

void frame(benchmark::State& state, bool sent)
{
    const logging::LvlE level = logging::log.maxLevel();
    logging::log.setMaxLevel(logging::LvlE::_Count);
    gpio_sim::reset();
    rigs::TempDir dir(true);
    UnsentStrips unsent;
    vesk::LEDStripManager manager("./ledstrip.conf", sent ? vesk::sk9822Drivers() : unsent);
    const stl::UInt32T leds = static_cast<stl::UInt32T>(state.range(0));
    if (manager.set(chain(leds)) != stl::ErrorE::Ok) {
        state.SkipWithError("the chain was refused");
        return;
    }
    // The moving effects on every zone: snakes below, blinks and fills above.
    const stl::SizeT zoneCount = manager.get().config.ledZoneList.get().size();
    vesk::EVSEInternalConfig point;
    for (stl::UInt32T zone = 0; zone < zoneCount; ++zone) {
        point.ledZoneIndex = zone;
        const vesk::EVSEEventE event = zone == 0 ? vesk::EVSEEventE::Charging
                                       : zone % 2 ? vesk::EVSEEventE::Init
                                                  : vesk::EVSEEventE::Error;
        manager.handleEVSEEvent(event, {}, {}, point, {}, {});
    }
    const stl::time::DateTime noon = stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0);
    for (auto _ : state) {
        manager.renderFrame(noon);
    }
    state.counters["leds"] = leds;
    state.counters["zones"] = static_cast<double>(zoneCount);
    logging::log.setMaxLevel(level);
    gpio_sim::reset();
}

std::uint64_t g_readings = 0;

STimeT countedClock()
{
    ++g_readings;
    return stl::thread::MinimumGap::monotonicNs();
}

std::uint64_t pinCalls()
{
    return gpio_sim::callCount(gpio_sim::CallE::DigitalWrite) + gpio_sim::callCount(gpio_sim::CallE::PinMode);
}

void driverFrame(benchmark::State& state)
{
    gpio_sim::reset();
    stl::driver::led::SK9822 strip(22, 27, 29, &countedClock);
    (void)strip.configureHardware();
    const std::vector<stl::color::RGBA> leds(29, stl::color::RGBA(0x5A, 0xA5, 0x0F, 255));
    g_readings = 0;
    const std::uint64_t before = pinCalls();
    for (auto _ : state) {
        benchmark::DoNotOptimize(strip.apply(leds.data(), leds.size(), false));
    }
    const double changes = static_cast<double>(pinCalls() - before);
    state.counters["readings_per_pin_call"] = static_cast<double>(g_readings) / changes;
    state.counters["pin_calls_per_frame"] = changes / static_cast<double>(state.iterations());
    gpio_sim::reset();
}

BENCHMARK(driverFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame, sent_sk9822, true)->Arg(29)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame, drawn_only, false)->Arg(29)->Arg(2048)->Unit(benchmark::kMicrosecond);

} // namespace
