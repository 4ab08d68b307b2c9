/*
 * Joins the EVSE manager to card reader and energy meter managers on one bus and feeds the
 * manager's events into the same EvseEventRecorder the device tests use. The bench's constructor
 * makes the manager observe the reader and meters and its own observer watch the manager; the
 * destructor stops the manager, then undoes the registrations in reverse. The fixture adds board
 * 2, sets both boards to no vehicle, starts the bus worker and steps the manual clock every 10 ms.
 */
#include "rigs/evse_manager_bench.h"

#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "vesk/vesk_charging_report.h"

namespace rigs {

void EvseObserverRecorder::handleEVSEEvent(vesk::EVSEEventE event, vesk::EVSEInfo info,
                                           vesk::EVSEInternalInfo infoInternal,
                                           vesk::EVSEInternalConfig configInternal, vesk::EVSEStatus status,
                                           vesk::EVSEMeasurement measurement)
{
    // Passing the recorder as `arg` reuses the device recorder's locking and hook.
    EvseEventRecorder::callback(event, std::move(info), std::move(infoInternal), std::move(configInternal),
                                std::move(status), measurement, &recorder);
}

vesk::EVSEInternalSet evseEntry(std::uint32_t boardId, std::uint32_t priority)
{
    vesk::EVSEInternalSet set;
    set.configInternal = chargingConfig(boardId);
    // Only the priority differs from chargingConfig's.
    set.configInternal.priority = priority;
    return set;
}

vesk::EVSEInternalSetList evseEntries(const std::vector<std::uint32_t>& boardIds)
{
    vesk::EVSEInternalSetList list;
    for (std::uint32_t id : boardIds) {
        // Each entry gets evseEntry's default priority.
        list.push_back(evseEntry(id));
    }
    return list;
}

EvseManagerBench::EvseManagerBench(stl::driver::board::RS485& bus)
{
    rfid.setBus(bus);
    meters.setBus(bus);
    manager.setBus(bus);
    manager.setChargingReport(&reportWriter());
    rfid.registerObserver(manager);
    meters.registerObserver(manager);
    manager.registerObserver(observer);
}

EvseManagerBench::~EvseManagerBench()
{
    // The manager is stopped before the observers come off.
    manager.stop();
    manager.unregisterObserver(observer);
    meters.unregisterObserver(manager);
    rfid.unregisterObserver(manager);
}

void EvseManagerBusTest::SetUp()
{
    rigs::resetReport();
    board::BoardTable second;
    second.boardId = 2;
    bench.sim.addBoard(second);
    bench.sim.setControlState(1, boardState(board::vehicleState::NotConnected));
    bench.sim.setControlState(2, boardState(board::vehicleState::NotConnected));
    bench.startBus();
    stepper = std::make_unique<ClockStepper>(bench.clock, std::chrono::milliseconds(10));
}

void EvseManagerBusTest::TearDown()
{
    // Empties the manager, reader and meter configurations while the bus still runs, with their
    // output captured.
    captureStdout([&] {
        mb.manager.stop();
        mb.manager.evseInternalSet({});
        mb.rfid.set({});
        mb.meters.set({});
    });
    bench.stopBus();
    stepper.reset();
    // Restores port 80 for the next test.
    vesk::setNetworkMeterPort(80);
    rigs::resetReport();
}

} // namespace rigs
