#include "vesk/vesk_evse_device.h"

#include "rigs/d4r_sim.h"
#include "rigs/evse_bench.h"
#include "rigs/fake_display_service.h"
#include "rigs/report_writer_seams.h"
#include "rigs/rfid_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A card presented at either reader authorizes a charging point through the
// real device, the point's energy lands in the card through the RFID
// manager, and deleting the card mid-session lets go of it. The points
// notify the display service on its fixed port, hence a test of its own.
namespace {

using namespace std::chrono_literals;
namespace board = rigs::board;
using stl::ErrorE;
using vesk::RFIDReaderEventE;

// What the EVSE manager does with card events, for one charging point.
class ChargingPoints : public vesk::RFIDObserver {
public:
    explicit ChargingPoints(vesk::EVSE::EVSEDevice& device) : RFIDObserver(stl::String("EVSEManager")), m_device(device) {}

    void handleRFIDReaderEvent(RFIDReaderEventE event, vesk::RFIDGet, const vesk::RFIDCardData* card) override
    {
        if (event == RFIDReaderEventE::Accepted) {
            const ErrorE result = m_device.authorize(card);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back(result);
        } else if (event == RFIDReaderEventE::Deleted) {
            m_device.deauthorize(card);
            ++m_deleted;
        }
    }

    // What each authorization with an accepted card gave, in order.
    std::vector<ErrorE> results() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

    std::atomic<int> m_deleted{0};

private:
    mutable std::mutex m_mutex;
    std::vector<ErrorE> m_results;
    vesk::EVSE::EVSEDevice& m_device;
};

class RfidCharging : public testing::Test {
protected:
    void SetUp() override
    {
        rigs::resetReport();
        bench.sim.addDevice(reader);
        usb.plug(0, acm0);
        device.setEventCb(&rigs::EvseEventRecorder::callback);
        device.setArg(&events);
        device.setCardLedger(&manager);
        device.setChargingCurrent(16);
        manager.setBus(bench.bus);
        manager.registerObserver(points);
        bench.sim.setControlState(1, rigs::boardState(board::vehicleState::WantsToCharge, 0, 1000));
        bench.startBus();
        ASSERT_TRUE(bench.bus.attachSlave(&device));
        rigs::captureStdout([&] {
            ASSERT_EQ(manager.configLoad(), ErrorE::Ok);
            ASSERT_EQ(manager.set({rigs::netronixReader(5), rigs::elatecReader()}), ErrorE::Ok);
            vesk::RFIDCardData d4rCard = rigs::storedCard("ADBEEF", 3);
            d4rCard.overallEnergy = stl::UInt64T(5000);
            d4rCard.lastSessionEnergy = stl::UInt64T(77);
            ASSERT_EQ(manager.add({d4rCard, rigs::storedCard("4B3C2D1", 4)}), ErrorE::Ok);
        });
    }
    void TearDown() override
    {
        // The readers stop while the clock still moves: a serial worker
        // finishes its line read first.
        if (!stepper) {
            runClock();
        }
        rigs::captureStdout([&] { manager.set({}); });
        stepper.reset();
        device.detach();
        while (!device.detachedSet()) {
            std::this_thread::sleep_for(1ms);
        }
        bench.stopBus();
        manager.unregisterObserver(points);
        rigs::resetReport();
    }

    std::optional<vesk::RFIDCardData> stored(const char* uid) const
    {
        for (const vesk::RFIDCardData& card : manager.list()) {
            if (card.uid.get() == stl::String(uid)) {
                return card;
            }
        }
        return std::nullopt;
    }
    vesk::EVSEStatus status() const { return device.evseGet().status; }
    // The board charges with its counter at `wh`; back once the point has
    // read it in a whole cycle after the one that saw it first (a session's
    // first reading is where its energy starts).
    void chargeTo(std::uint32_t wh)
    {
        bench.sim.setControlState(1, rigs::boardState(board::vehicleState::WantsToCharge, board::chargingState::ThreePhase, wh));
        ASSERT_TRUE(rigs::waitUntil([&] { return device.evseGet().measurement.get().overallEnergy == wh && device.charging(); }, 10s));
        const board::RequestFilter control{1u, board::RequestKind::Control};
        ASSERT_TRUE(bench.sim.waitForRequests(bench.sim.countRequests(control) + 2, control, 10s));
    }
    void runClock() { stepper = std::make_unique<rigs::ClockStepper>(bench.clock, 10ms); }

    rigs::TempDir dir{true};
    rigs::FakeDisplayService display;
    rigs::BoardBench bench;
    rigs::UsbSerialDevices usb;
    rigs::PtyPair acm0;
    std::shared_ptr<rigs::d4r::ReaderSim> reader = std::make_shared<rigs::d4r::ReaderSim>(5);
    rigs::EvseEventRecorder events;
    vesk::EVSE::EVSEDevice device{bench.bus, stl::time::Millis(1000), rigs::chargingConfig(1)};
    vesk::RFIDManager manager{"./rfid.conf"};
    ChargingPoints points{device};
    std::unique_ptr<rigs::ClockStepper> stepper;
};

TEST_F(RfidCharging, ABusCardChargesAndIsLetGoWhenDeleted)
{
    runClock();
    ASSERT_TRUE(rigs::waitUntil([&] { return device.readyToCharge(); }, 10s));
    reader->presentCard("ADBEEF");
    // The point reads authorized from inside the observer's call, a moment
    // before the observer records what that call gave.
    ASSERT_TRUE(rigs::waitUntil([&] { return !points.results().empty(); }, 10s));
    ASSERT_TRUE(status().authorized.get());
    reader->removeCard();
    // The card may have been read again before it left: only the first read authorized.
    const std::vector<ErrorE> results = points.results();
    EXPECT_EQ(results.front(), ErrorE::Ok);
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i], ErrorE::DeviceNotReadyForOperation);
    }
    EXPECT_EQ(status().rfidId.get(), 3u);
    EXPECT_EQ(status().authorizedBy.get(), vesk::hardware::evse::EVSEAuthorizedByE::RFID);

    // The session starts from 0 once charging begins; both energies grow
    // with the counter from there.
    chargeTo(1400);
    ASSERT_TRUE(rigs::waitUntil([&] { return stored("ADBEEF")->lastSessionEnergy.get() == 0; }, 10s));
    EXPECT_EQ(stored("ADBEEF")->overallEnergy.get(), 5000u);
    chargeTo(1900);
    ASSERT_TRUE(rigs::waitUntil([&] { return stored("ADBEEF")->overallEnergy.get() == 5500; }, 10s));
    chargeTo(2300);
    ASSERT_TRUE(rigs::waitUntil([&] { return stored("ADBEEF")->overallEnergy.get() == 5900; }, 10s));
    EXPECT_EQ(stored("ADBEEF")->lastSessionEnergy.get(), 900u);
    EXPECT_GT(stored("ADBEEF")->lastUseAt.get(), 0);

    // Deleted mid-session: the point lets go before the card is erased.
    rigs::captureStdout([&] { ASSERT_EQ(manager.remove("ADBEEF"), ErrorE::Ok); });
    EXPECT_EQ(points.m_deleted.load(), 1);
    EXPECT_FALSE(status().authorized.get());
    EXPECT_EQ(status().rfidId.get(), 0u);
    chargeTo(2600);
    EXPECT_FALSE(stored("ADBEEF").has_value());
    EXPECT_EQ(stored("4B3C2D1")->overallEnergy.get(), 0u) << "no other card is credited";
}

TEST_F(RfidCharging, AUsbCardChargesTheSameWay)
{
    runClock();
    ASSERT_TRUE(rigs::waitUntil([&] { return device.readyToCharge(); }, 10s));
    acm0.writeMaster(std::string("0A04B3C2D1\r"));
    ASSERT_TRUE(rigs::waitUntil([&] { return status().authorized.get(); }, 10s));
    EXPECT_EQ(status().rfidId.get(), 4u);
    // The authorization reaches the board with the next control request.
    const board::RequestFilter control{1u, board::RequestKind::Control};
    ASSERT_TRUE(rigs::waitUntil([&] { return bench.sim.requests(control).back().control.mode == 3; }, 10s));
    chargeTo(1250);
    chargeTo(1500);
    ASSERT_TRUE(rigs::waitUntil([&] { return stored("4B3C2D1")->overallEnergy.get() == 250; }, 10s));
    EXPECT_EQ(stored("4B3C2D1")->lastSessionEnergy.get(), 250u);

    // An unknown card and a second read of the charging card authorize nothing more.
    acm0.writeMaster(std::string("0A0DEAD\r"));
    acm0.writeMaster(std::string("0A04B3C2D1\r"));
    ASSERT_TRUE(rigs::waitUntil([&] { return points.results().size() == 2; }, 10s));
    EXPECT_EQ(points.results(), (std::vector<ErrorE>{ErrorE::Ok, ErrorE::DeviceNotReadyForOperation}));
    EXPECT_EQ(status().rfidId.get(), 4u);

    rigs::captureStdout([&] { ASSERT_EQ(manager.remove("4B3C2D1"), ErrorE::Ok); });
    EXPECT_FALSE(status().authorized.get());
    ASSERT_TRUE(rigs::waitUntil([&] { return bench.sim.requests(control).back().control.mode == 1; }, 10s));
    EXPECT_TRUE(display.waitForRequests(2, 10s)) << "the point told the display service of both changes";
}

} // namespace
