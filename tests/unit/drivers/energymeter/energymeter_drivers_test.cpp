/*
 * Tests the energy meter drivers through their common base. It covers each driver's fixed identity
 * and the usage it was built with, the static lists of connection types and usages per model, and
 * bring-up on pulse and bus connections. Bus meters also run on a bench bus driven by a manual
 * clock. There a pacer device lets the test wait for whole worker passes and count when a meter is
 * brought up and polled. A death test checks that neither the receiver nor its argument may be
 * null.
 */
#include "drivers/energymeter/cg_em340.h"
#include "drivers/energymeter/eastron_sdm320c.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "drivers/energymeter/shelly_3em.h"
#include "rigs/evse_bench.h"
#include "rigs/fake_bus_device.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/test_capture.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace stl::driver::energymeter;
using stl::ErrorE;

// Describes one driver variant: a name for failure messages, a factory taking the bus and the
// usage, and the identity the built driver must report.
struct DriverRow {
    std::string name;
    std::function<std::unique_ptr<EnergymeterDeviceBase>(stl::driver::board::RS485&, UsageE)> make;
    ManufacturerE manufacturer;
    ModelE model;
    ConnectionTypeE connection;
};

const std::vector<DriverRow>& driverRows()
{
    // Built once on first call and shared by the tests. The pulse and network factories ignore the
    // bus argument; the bus factories all pass the same bus id and a 1000 ms period.
    static const std::vector<DriverRow> rows = {
        {"EM340 pulse", [](auto&, UsageE u) { return std::make_unique<CarloGavazziEM340_PulseEVSE>(u); },
         ManufacturerE::CarloGavazzi, ModelE::EM340, ConnectionTypeE::EVSE},
        {"SDM320C pulse", [](auto&, UsageE u) { return std::make_unique<EastronSDM320C_PulseEVSE>(u); },
         ManufacturerE::Eastron, ModelE::SDM320C, ConnectionTypeE::EVSE},
        {"SDM630 pulse", [](auto&, UsageE u) { return std::make_unique<EastronSDM630_PulseEVSE>(u); },
         ManufacturerE::Eastron, ModelE::SDM630, ConnectionTypeE::EVSE},
        {"EM340 RS485",
         [](auto& bus, UsageE u) { return std::make_unique<CarloGavazziEM340_RS485>(bus, 7, stl::time::Millis(1000), u); },
         ManufacturerE::CarloGavazzi, ModelE::EM340, ConnectionTypeE::RS485},
        {"SDM320C RS485",
         [](auto& bus, UsageE u) { return std::make_unique<EastronSDM320C_RS485>(bus, 7, stl::time::Millis(1000), u); },
         ManufacturerE::Eastron, ModelE::SDM320C, ConnectionTypeE::RS485},
        {"SDM630 RS485",
         [](auto& bus, UsageE u) { return std::make_unique<EastronSDM630_RS485>(bus, 7, stl::time::Millis(1000), u); },
         ManufacturerE::Eastron, ModelE::SDM630, ConnectionTypeE::RS485},
        {"3EM network",
         [](auto&, UsageE u) {
             return std::make_unique<Shelly3EM_Network>(u, network::NetworkAddress("127.0.0.1", 9),
                                                        stl::time::Millis(1500));
         },
         ManufacturerE::Shelly, ModelE::_3EM, ConnectionTypeE::Network},
    };
    return rows;
}

// The receiver a driver reports to, counting.
void countReports(Measurement, ConnectionStatusE, void* arg)
{
    // arg must point at an int, and each call adds one, so a test can assert that no status report
    // was made.
    ++*static_cast<int*>(arg);
}

TEST(EnergymeterDrivers, EachDriverTellsItsIdentityAndTheUsageItWasGiven)
{
    stl::driver::board::RS485 bus; // never started: nothing is exchanged
    for (const DriverRow& row : driverRows()) {
        // Every usage, Unknown included, must be kept as given, and every driver reports three
        // phases.
        for (const UsageE usage : {UsageE::EVSEMonitor, UsageE::ElectricalNetworkMonitor, UsageE::Unknown}) {
            const auto driver = row.make(bus, usage);
            EXPECT_EQ(driver->manufacturer(), row.manufacturer) << row.name;
            EXPECT_EQ(driver->model(), row.model) << row.name;
            EXPECT_EQ(driver->connectionType(), row.connection) << row.name;
            EXPECT_EQ(driver->usage(), usage) << row.name;
            EXPECT_EQ(driver->phaseCount(), PhaseE::Phase3) << row.name;
        }
    }
}

TEST(EnergymeterDrivers, PulseAndBusMetersComeUpAtOnceAndNeverReport)
{
    stl::driver::board::RS485 bus;
    for (const DriverRow& row : driverRows()) {
        // The network driver is left out here; only pulse and bus drivers are brought up.
        if (row.connection == ConnectionTypeE::Network) {
            continue;
        }
        const auto driver = row.make(bus, UsageE::EVSEMonitor);
        int reports = 0;
        driver->setArg(&reports);
        driver->setStatusUpdateCb(&countReports);
        EXPECT_EQ(driver->configureHardwareCustom(), ErrorE::Ok) << row.name;
        for (int i = 0; i < 3; ++i) {
            // Repeated teardown must be harmless, and a second bring-up afterwards must succeed
            // again. None of this may call the receiver.
            driver->deinitHardwareCustom();
        }
        EXPECT_EQ(driver->configureHardwareCustom(), ErrorE::Ok) << row.name;
        EXPECT_EQ(reports, 0) << row.name;
        // The driver's own view, which nobody is told.
        EXPECT_EQ(driver->connectionStatus(),
                  row.connection == ConnectionTypeE::EVSE ? ConnectionStatusE::Online : ConnectionStatusE::Offline);
    }
}

TEST(EnergymeterDrivers, TheModelsSupportedConnectionsAndUsages)
{
    // The expected lists are written in the order the models report them: RS485 before EVSE, then
    // both monitor usages.
    const ConnectionTypeListT bus = {ConnectionTypeE::RS485, ConnectionTypeE::EVSE};
    const UsageListT both = {UsageE::ElectricalNetworkMonitor, UsageE::EVSEMonitor};
    EXPECT_EQ(CarloGavazziEM340Base::connectionTypeList(), bus);
    EXPECT_EQ(EastronSDM320CBase::connectionTypeList(), bus);
    EXPECT_EQ(EastronSDM630Base::connectionTypeList(), bus);
    EXPECT_EQ(CarloGavazziEM340Base::usageList(), both);
    EXPECT_EQ(EastronSDM320CBase::usageList(), both);
    EXPECT_EQ(EastronSDM630Base::usageList(), both);
    EXPECT_EQ(Shelly3EMBase::connectionTypeList(), ConnectionTypeListT{ConnectionTypeE::Network});
    EXPECT_EQ(Shelly3EMBase::usageList(), UsageListT{UsageE::ElectricalNetworkMonitor});
}

TEST(EnergymeterDrivers, ABusMeterKeepsItsAddress)
{
    stl::driver::board::RS485 bus;
    // The second constructor argument is the bus address, and busId() returns it unchanged.
    // configureHardware() and poll() return Ok even though this bus was never started.
    EastronSDM630_RS485 meter(bus, 44, stl::time::Millis(1000), UsageE::ElectricalNetworkMonitor);
    EXPECT_EQ(meter.busId(), 44);
    EXPECT_EQ(meter.configureHardware(), ErrorE::Ok);
    EXPECT_EQ(meter.poll(), ErrorE::Ok);
}

// Counts what the bus worker asks of the meter, and what the meter answers.
class WatchedMeter : public CarloGavazziEM340_RS485 {
public:
    using CarloGavazziEM340_RS485::CarloGavazziEM340_RS485;
    // Each override forwards to the real driver and only records its result, so the meter behaves
    // on the bus as the plain driver would.
    ErrorE configureHardware() override { return record(m_bringUps, CarloGavazziEM340_RS485::configureHardware()); }
    ErrorE poll() override { return record(m_polls, CarloGavazziEM340_RS485::poll()); }

    int bringUps() const { return m_bringUps; }
    int polls() const { return m_polls; }
    bool allOk() const { return m_allOk; }

private:
    // Counts the call and folds the result into m_allOk, which stays true only while every result
    // so far is Ok.
    ErrorE record(std::atomic<int>& counter, ErrorE result)
    {
        ++counter;
        m_allOk = m_allOk && result == ErrorE::Ok;
        return result;
    }

    // These are atomic because the bus worker thread writes them while the test thread reads them.
    std::atomic<int> m_bringUps{0};
    std::atomic<int> m_polls{0};
    std::atomic<bool> m_allOk{true};
};

TEST(EnergymeterDrivers, ABusMeterIsBroughtUpAtItsFirstDuePassThenPolledEachPeriod)
{
    rigs::BoardBench bench;
    // The pacer is attached before the bus starts. waitPasses() then lets the test block after
    // each clock step until the worker has run a pass.
    rigs::FakeBusDevice pacer(bench.bus, 0ms);
    ASSERT_TRUE(bench.bus.attachSlave(&pacer));
    WatchedMeter meter(bench.bus, 3, stl::time::Millis(1000), UsageE::ElectricalNetworkMonitor);
    int reports = 0;
    meter.setArg(&reports);
    meter.setStatusUpdateCb(&countReports);

    rigs::TestCapture capture;
    bench.startBus();
    ASSERT_TRUE(bench.bus.attachSlave(&meter));
    const auto advance = [&](std::chrono::milliseconds step) {
        bench.clock.advance(step);
        ASSERT_TRUE(pacer.waitPasses(1));
    };
    // The first bring-up is due after 1000 ms of manual-clock time: the pass at 999 ms does
    // nothing, and the pass at 1000 ms calls configureHardware().
    advance(999ms);
    EXPECT_EQ(meter.bringUps(), 0);
    advance(1ms);
    EXPECT_EQ(meter.bringUps(), 1);
    EXPECT_TRUE(meter.configured());
    // After bring-up, each poll comes one full period after the previous one: 999 ms is too early,
    // and the next millisecond makes it due.
    for (int poll = 1; poll <= 3; ++poll) {
        advance(999ms);
        EXPECT_EQ(meter.polls(), poll - 1);
        advance(1ms);
        EXPECT_EQ(meter.polls(), poll);
    }

    // Its owner takes it off the running bus; the bus lets go within a pass.
    meter.leaveBus();
    // leaveBus() only marks the meter, and the running worker completes the detach. Two more
    // periods without a poll show that the worker no longer visits the meter.
    EXPECT_TRUE(meter.detachedSet());
    advance(2000ms);
    bench.stopBus();
    EXPECT_EQ(meter.polls(), 3);
    EXPECT_EQ(meter.bringUps(), 1);
    // Every bring-up and poll returned Ok, and none of them called the receiver.
    EXPECT_TRUE(meter.allOk());
    EXPECT_EQ(reports, 0);
}

TEST(EnergymeterDrivers, ABusMeterDestroyedOnTheBusLeavesItFirst)
{
    rigs::BoardBench bench;
    rigs::FakeBusDevice pacer(bench.bus, 0ms);
    ASSERT_TRUE(bench.bus.attachSlave(&pacer));
    bench.startBus();
    auto meter = std::make_unique<EastronSDM320C_RS485>(bench.bus, 1, stl::time::Millis(0), UsageE::EVSEMonitor);
    ASSERT_TRUE(bench.bus.attachSlave(meter.get()));
    // Waiting for two passes gives the worker time to visit the attached meter before it is
    // destroyed.
    ASSERT_TRUE(pacer.waitPasses(2));
    meter.reset(); // the worker would otherwise call into freed memory at its next pass
    // Two more passes after destruction show that the worker keeps running with the meter gone.
    ASSERT_TRUE(pacer.waitPasses(2));
    bench.stopBus();

    // Without a worker the detach completes at once.
    EastronSDM320C_RS485 idle(bench.bus, 1, stl::time::Millis(1000), UsageE::EVSEMonitor);
    ASSERT_TRUE(bench.bus.attachSlave(&idle));
    idle.leaveBus();
    EXPECT_TRUE(idle.detachedSet());
}

TEST(EnergymeterDriversDeathTest, TheManagerAlwaysGivesAReceiverAndItsArgument)
{
    // The threadsafe style re-runs the test binary for the child, so the death test does not fork
    // a process that may hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CarloGavazziEM340_PulseEVSE driver(UsageE::EVSEMonitor);
    // Passing a null argument or a null receiver ends the process with the expected exit code
    // instead of being stored.
    EXPECT_EXIT(driver.setArg(nullptr), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(driver.setStatusUpdateCb(nullptr), testing::ExitedWithCode(255), "");
}

} // namespace
