/*
 * Builds a device manager on a bus that is never started and fills it through the managers' own
 * setters, returning the first result that is not Ok. furnish() replaces any earlier manager, so
 * one object can furnish more than once. The destructor resets the manager while the bus it was
 * given still exists.
 */
#include "rigs/furnished_station.h"

#include "rigs/evse_bench.h"

#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_led_strip_manager.h"
#include "vesk/vesk_rfid_manager.h"

namespace rigs {

FurnishedStation::~FurnishedStation()
{
    m_manager.reset();
}

stl::ErrorE FurnishedStation::furnish()
{
    // The old manager is released before the new one is made, so two managers never exist at the
    // same time.
    m_manager.reset();
    m_manager = std::make_unique<vesk::DeviceManager>(stl::Version(1, 0, 0));
    vesk::DeviceManager& dm = *m_manager;
    dm.evseManager().setBus(m_bus);
    dm.rfidManager().setBus(m_bus);
    dm.energyMeterManager().setBus(m_bus);

    // The config loads run in this order. The unary + turns each captureless lambda into a plain
    // function pointer, so the braced list has a single element type.
    for (const auto step : {+[](vesk::DeviceManager& d) { return d.configLoad(); },
                            +[](vesk::DeviceManager& d) { return d.ledStripManager().configLoad(); },
                            +[](vesk::DeviceManager& d) { return d.rfidManager().configLoad(); },
                            +[](vesk::DeviceManager& d) { return d.energyMeterManager().configLoad(); }}) {
        const stl::ErrorE result = step(dm);
        if (result != stl::ErrorE::Ok) {
            return result;
        }
    }

    stl::ErrorE result = dm.evseManager().evseInternalSet({{chargingConfig(1)}, {chargingConfig(2)}});
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // A new EVSE manager starts without timers; their ids are 0 and 1.
    for (int hour = 1; hour <= 2; ++hour) {
        stl::UInt32T id = 0;
        // Hour 1 gives a timer from minute 60 to minute 600, and hour 2 gives one from 120 to 600.
        // Both use the day indices {0, 2}. The id written back is not used.
        result = dm.evseManager().addTimer(stl::time::Mins(60 * hour), stl::time::Mins(600), {0, 2}, id);
        if (result != stl::ErrorE::Ok) {
            return result;
        }
    }

    vesk::RFIDSet reader;
    reader.config.manufacturer = stl::driver::rfid::ManufacturerE::Netronix;
    reader.config.model = stl::driver::rfid::ModelE::D4R;
    reader.config.communication = stl::driver::rfid::ConnectionTypeE::RS485;
    reader.config.rs485Id = 3u;
    reader.config.enable = false;
    result = dm.rfidManager().set({reader});
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // Cards already stored (from a file of an earlier manager) are kept.
    (void)dm.rfidManager().add({card(0, "A1"), card(1, "B2"), card(2, "C3")});

    vesk::EnergymeterSetList meters;
    for (const stl::UInt32T address : {11u, 12u}) {
        using namespace stl::driver::energymeter;
        vesk::EnergymeterConfig config;
        config.manufacturer = ManufacturerE::Eastron;
        config.model = ModelE::SDM630;
        config.communication = ConnectionTypeE::RS485;
        config.usage = UsageE::EVSEMonitor;
        config.rs485Iid = address;
        meters.push_back(vesk::EnergymeterSet{config});
    }
    // The two meters differ only in their address. The result of this set is the result of the
    // whole furnish.
    return dm.energyMeterManager().set(meters);
}

} // namespace rigs
