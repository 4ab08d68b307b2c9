#ifndef VESK_VESK_LED_STRIP_MANAGER_H
#define VESK_VESK_LED_STRIP_MANAGER_H

#include "drivers/led/color.h"
#include "drivers/led/led_strip.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_energymeter_observer.h"
#include "vesk/vesk_evse_observer.h"
#include "vesk/vesk_led_strip_records.h"
#include "vesk/vesk_led_zone.h"
#include "vesk/vesk_rfid_observer.h"

#include <functional>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace vesk {

// Makes the driver of one strip: the SK9822 on the station's pins, a
// recording strip in tests.
class LEDStripDriverFactory {
public:
    virtual stl::UniquePtr<stl::driver::led::LEDStripBase> makeSK9822(stl::UInt16T dataPin, stl::UInt16T clkPin,
                                                                       stl::SizeT ledCount) = 0;

protected:
    ~LEDStripDriverFactory() = default;
};

// The factory of real SK9822 drivers.
LEDStripDriverFactory& sk9822Drivers();

// Runs the station's LED strips: the zones and strips of "./ledstrip.conf",
// the effects that charging-point, card-reader and energy meter events switch
// on, and a worker at real-time priority that renders a frame and then
// rests 25 ms.
//
// Lock order: a notifier may hold its own lock when it calls a handler,
// which then takes this manager's lock; the manager calls no other manager
// while holding it.
class LEDStripManager : public EVSEObserver,
                        public RFIDObserver,
                        public EnergymeterObserver,
                        public stl::Runnable<stl::WorkerFunctionT<LEDStripManager>, LEDStripManager*> {
public:
    static constexpr stl::SizeT LED_COUNT_MAX = 2048;
    // The worker's rest after every frame, however long the frame took.
    static constexpr stl::Int64T FRAME_PERIOD_MS = 25;
    // Percent; the strips are never dimmer, and exactly this at night.
    static constexpr stl::UInt32T BRIGHTNESS_NIGHT = 5;

    // One physical strip: its configuration and, once a drivable one was
    // set, its driver. Movable.
    class LEDStripDevice {
    public:
        explicit LEDStripDevice(LEDStripDriverFactory& drivers = sk9822Drivers());
        LEDStripDevice(LEDStripDevice&&) = default;
        LEDStripDevice& operator=(LEDStripDevice&&) = default;

        // Takes the configuration; for SK9822_SPI replaces the driver with a
        // new one, which sets its pins up and shows one dark frame. Other
        // hardware: UnsupportedDevice, the old driver kept.
        stl::ErrorE set(const LEDStripDeviceConfig& config);
        LEDStripDeviceConfig get() const { return m_config; }
        // The configuration with its flags, which are then cleared.
        LEDStripDeviceConfig getUpdate();
        // Percent, capped at 100 by the driver; nothing without a driver.
        void brightness(stl::UInt32T percent);
        // DeviceNotReadyForOperation without a driver; else the driver's
        // answer (InvalidArgument unless count is the strip's LED count).
        stl::ErrorE apply(const stl::color::RGBA* list, stl::SizeT count, bool inverse);

        bool hasDriver() const { return static_cast<bool>(m_device); }

    private:
        LEDStripDriverFactory* m_drivers;
        LEDStripDeviceConfig m_config;
        stl::UniquePtr<stl::driver::led::LEDStripBase> m_device;
    };

    explicit LEDStripManager(std::filesystem::path configPath);
    LEDStripManager(std::filesystem::path configPath, LEDStripDriverFactory& drivers);
    // Stops the worker (the strips go dark) before anything is released.
    ~LEDStripManager() override;

    LEDStripManager(const LEDStripManager&) = delete;
    LEDStripManager& operator=(const LEDStripManager&) = delete;

    // Loads "./ledstrip.conf" and applies it; a missing file whose backup
    // does not load either is first written with the defaults. A save that
    // fails after the apply is logged; what was loaded stays in force.
    stl::ErrorE configLoad();
    // Makes the configuration the one in force and saved, or changes
    // nothing: InvalidArgument for more than LED_COUNT_MAX LEDs in all,
    // UnsupportedDevice for a strip that is not an SK9822, a strip driver's
    // failure, or the save's.
    stl::ErrorE set(const LEDStripConfigSet& set);
    // set with the configuration as it stands, changed by `patch`, under one
    // hold of the lock: nothing set in between is lost. The patch must not
    // call into this manager.
    stl::ErrorE setPatched(const std::function<void(LEDStripConfigSet&)>& patch);
    LEDStripConfigGet get();
    // The same read-out, after which every flag is cleared at the source.
    LEDStripConfigGet getUpdate();

    // "unknown" or "sk9822"; a value past the table is a broken contract.
    static const char* ledHardwareToString(LEDHardwareE hardware);
    // Ignores letter case; Unknown for any other text.
    static LEDHardwareE ledHardwareFromString(const char* text);

    // Starts the worker; false when it is already running.
    bool start();
    // Stops the worker, whose last frame blanks every strip, then releases
    // the strip devices.
    void stop();

    void handleEVSEEvent(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                         EVSEInternalConfig configInternal, EVSEStatus status, EVSEMeasurement measurement) override;
    // Card feedback on the reader's zone, the authorization-required state
    // while any reader is enabled, a reader's offline state on its zone.
    void handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet reader, const RFIDCardData* card) override;
    // An enabled meter's offline state on its zone. Only for a registered
    // observer (assertion).
    void handleEnergymeterStatusUpdateEvent(const EnergymeterGet& meter) override;
    void handleEnergymeterENetMonitorEvent(bool present) override;

    // One frame as the worker renders it, at the given local time: the
    // brightness, every zone in ascending z-index, every strip its slice.
    // The effects' clocks read the uptime.
    void renderFrame(const stl::time::DateTime& localNow);

    static void worker(const stl::RunnableBase::Params* params, LEDStripManager* owner);

    // Seam for the worker's request for first-in-first-out scheduling at
    // the highest priority: 0 when granted, else the error number. Null
    // restores the system's request.
    using PriorityRequestT = int (*)();
    static void setPriorityRequest(PriorityRequestT request);

private:
    stl::ErrorE configLoadInternal();
    stl::ErrorE configSaveInternal();
    // Loading's order: the configuration in force step by step, what a strip
    // refuses reported after it; no save.
    stl::ErrorE applyInternal(const LEDStripConfigSet& set);
    // A set's: checked, its strips made and the file written before any of
    // it is in force.
    stl::ErrorE setWholeInternal(const LEDStripConfigSet& set);
    static void warnAboutBrightness(const LEDStripConfigSet& set);
    static stl::UInt64T ledTotal(const LEDStripConfigSet& set);
    // The common configuration in force: brightness capped, the zones
    // coloured and put in drawing order.
    void takeCommonConfig(const LEDStripCommonConfig& config);
    LEDStripConfigGet getInternal() const;
    stl::ErrorE saveDocument(const LEDStripConfigGet& config);

    // The caller holds m_lock. An index past the zones is logged and
    // changes nothing; an effect already active is left running.
    void setPersistentEffect(stl::SizeT zoneIndex, PersistentEffectE effect);
    void setTemporaryEffect(stl::SizeT zoneIndex, TemporaryEffectE effect);
    // The persistent effect of a vehicle waiting at a point.
    PersistentEffectE waitingEffect() const;
    // The zones for drawing and switching effects: the effects' state is no
    // change of the configuration, so the list's flag stays as it is.
    std::vector<LEDZone>& zones();
    // Whether the zone, which must exist, shows one of the effects.
    bool zoneShows(stl::SizeT zoneIndex, std::initializer_list<PersistentEffectE> effects);
    // Ends a device's offline state on its zone, and only that: the zone may
    // show what a charging point set there since.
    void clearOfflineEffect(stl::SizeT zoneIndex, PersistentEffectE offline);
    // Switches every zone showing `from` to `to` without restarting it.
    void switchInPlace(PersistentEffectE from, PersistentEffectE to);

    // Frame steps, under m_lock.
    void updateBrightness(const stl::time::DateTime& localNow);
    void preprocess();
    void apply();
    void clear();

    stl::Mutex m_lock;
    std::filesystem::path m_configPath;
    LEDStripDriverFactory& m_drivers;
    LEDStripCommonConfig m_config;
    bool m_authorizationEnabled = false;
    bool m_authorizationTimerEnabled = false;
    bool m_authorizationTimerActive = false;
    std::vector<LEDStripDevice> m_container;
    std::vector<stl::color::RGBA> m_ledList;
    // Indices into the zone list in drawing order, fixed when zones are set,
    // so that a frame allocates nothing.
    std::vector<stl::SizeT> m_drawOrder;
};

} // namespace vesk

#endif
