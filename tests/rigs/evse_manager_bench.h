#ifndef VESK_TEST_RIGS_EVSE_MANAGER_BENCH_H
#define VESK_TEST_RIGS_EVSE_MANAGER_BENCH_H

#include "rigs/evse_bench.h"
#include "rigs/fake_display_service.h"
#include "rigs/rfid_bench.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_evse_observer.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

// What the EVSE manager tests share: an observer that records the manager's
// events, configuration entries, and the manager with the two managers it
// is built on, all in a working directory of their own.
namespace rigs {

// Records every event the EVSE manager hands its observers.
class EvseObserverRecorder : public vesk::EVSEObserver {
public:
    EvseObserverRecorder() : EVSEObserver(stl::String("EvseObserverRecorder")) {}

    void handleEVSEEvent(vesk::EVSEEventE event, vesk::EVSEInfo info, vesk::EVSEInternalInfo infoInternal,
                         vesk::EVSEInternalConfig configInternal, vesk::EVSEStatus status,
                         vesk::EVSEMeasurement measurement) override;

    EvseEventRecorder recorder;
};

// One charging point's configuration entry for the board with that id.
vesk::EVSEInternalSet evseEntry(std::uint32_t boardId, std::uint32_t priority = 0);
vesk::EVSEInternalSetList evseEntries(const std::vector<std::uint32_t>& boardIds);

// The EVSE manager on `bus`, with an RFID manager and an energy meter
// manager of its own, registered with both and with the recorder as its
// observer; every file in the working directory the test entered. The
// manager's worker is not started: tests make its passes themselves.
class EvseManagerBench {
public:
    explicit EvseManagerBench(stl::driver::board::RS485& bus);
    ~EvseManagerBench();
    EvseManagerBench(const EvseManagerBench&) = delete;
    EvseManagerBench& operator=(const EvseManagerBench&) = delete;

    vesk::RFIDManager rfid{"./rfid.conf"};
    vesk::EnergymeterManager meters{"./energymeter.conf"};
    vesk::EVSEManager manager{"./evse.conf", rfid, meters};
    EvseObserverRecorder observer;
};

// The manager on a running bus with two simulated boards (ids 1 and 2, no
// vehicle at either), the clock moving on by itself and the display service
// on its fixed port (authorized points notify it): for tests in
// tests/unit_locked. Applies no charging point; the tear-down takes every
// point, reader and meter away before the bus stops.
class EvseManagerBusTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TempDir dir{true};
    FakeDisplayService display;
    BoardBench bench;
    EvseManagerBench mb{bench.bus};
    std::unique_ptr<ClockStepper> stepper;
};

} // namespace rigs

#endif
