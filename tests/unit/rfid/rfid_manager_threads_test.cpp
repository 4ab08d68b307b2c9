/*
 * Stress-tests the RFID manager by reapplying reader configurations twelve times while both
 * readers keep delivering cards. A simulated RS485 reader at address 5 holds card ADBEEF on the
 * bench bus, and a pseudo-terminal on USB slot 0 gets a card line every 15 ms from one thread. A
 * second thread adds, lists, removes and reads back stored cards through the same manager. Both
 * real identifiers are stored before any reader starts, so the final configuration with both
 * readers must lead to an Accepted event for each. The threads share only the stop flag and the
 * manager, and they are joined before the last apply empties the reader list.
 */
#include "log/log.h"
#include "rigs/d4r_sim.h"
#include "rigs/evse_bench.h"
#include "rigs/rfid_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

// Readers reconfigured again and again while the USB reader streams lines,
// the bus serves the RS485 reader and other threads work the card store:
// nothing deadlocks and every apply completes (run under ThreadSanitizer).
namespace {

using namespace std::chrono_literals;
using stl::ErrorE;
using vesk::RFIDReaderEventE;

TEST(RfidManagerThreads, ReconfiguringWhileBothReadersDeliverCards)
{
    // Keeps the many applies from flooding the output. The Info level is put back only if the test
    // reaches its end without a failed assertion.
    logging::log.setMaxLevel(logging::LvlE::Error);
    rigs::TempDir dir(true);
    rigs::BoardBench bench;
    auto reader = std::make_shared<rigs::d4r::ReaderSim>(5);
    bench.sim.addDevice(reader);
    reader->presentCard("ADBEEF");
    rigs::UsbSerialDevices usb;
    rigs::PtyPair acm0;
    usb.plug(0, acm0);
    rigs::ClockStepper stepper(bench.clock, 20ms);
    bench.startBus();

    vesk::RFIDManager manager("./rfid.conf");
    rigs::RfidEventRecorder recorder;
    manager.setBus(bench.bus);
    manager.registerObserver(recorder);
    ASSERT_EQ(manager.configLoad(), ErrorE::Ok);
    // Both identifiers are stored up front, so a read from either reader can be matched to a
    // stored card and accepted.
    ASSERT_EQ(manager.add({rigs::storedCard("ADBEEF", 0), rigs::storedCard("4B3C2D1", 1)}), ErrorE::Ok);

    std::atomic<bool> stop{false};
    std::thread lines;
    std::thread store;
    // A failed assertion leaves the test early: the helpers end with it.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& a;
        std::thread& b;
        // Setting stop first is needed because both loops end only on that flag, so joining
        // without it would hang. The joinable check makes this a no-op after the explicit joins at
        // the end.
        ~Joiner()
        {
            stop = true;
            for (std::thread* t : {&a, &b}) {
                if (t->joinable()) {
                    t->join();
                }
            }
        }
    } joiner{stop, lines, store};
    lines = std::thread([&] {
        while (!stop) {
            // The same raw line is written again and again, so the USB reader has a card to
            // deliver whenever its configuration is active.
            acm0.writeMaster(std::string("0A04B3C2D1\r"));
            std::this_thread::sleep_for(15ms);
        }
    });
    store = std::thread([&] {
        for (unsigned i = 0; !stop; ++i) {
            // The identifiers cycle through five names with internal ids 10 to 14. Every third
            // pass removes the one just added, so the same card is added both while present and
            // after removal. For example, i = 3 adds TMP3 with id 13, removes it, and also runs an
            // add process start and stop, because 3 % 7 is not 0 only for i = 7, 14 and so on;
            // that part runs at i = 0, 7, 14 and so on.
            const std::string uid = "TMP" + std::to_string(i % 5);
            (void)manager.add({rigs::storedCard(uid.c_str(), 10 + i % 5)});
            (void)manager.listUpdate();
            manager.update();
            if (i % 3 == 0) {
                (void)manager.remove(stl::String(uid.c_str()));
            }
            if (i % 7 == 0) {
                (void)manager.addProcesStart();
                (void)manager.addProcesStop();
            }
            (void)manager.get();
            std::this_thread::sleep_for(2ms);
        }
    });

    const std::vector<vesk::RFIDSetList> configurations = {
        {rigs::netronixReader(5), rigs::elatecReader()},
        {rigs::elatecReader()},
        {rigs::netronixReader(5)},
        {},
    };
    // The 12 rounds cycle through the 4 configurations three times, ending at round 11 on the
    // empty list (11 % 4 = 3). Each 40 ms pause lets readers start and stop under load before the
    // next apply.
    for (unsigned round = 0; round < 12; ++round) {
        ASSERT_EQ(manager.set(configurations[round % configurations.size()]), ErrorE::Ok) << round;
        std::this_thread::sleep_for(40ms);
    }
    // The last active configuration has both readers, so each card can still be read after all the
    // churn.
    ASSERT_EQ(manager.set(configurations[0]), ErrorE::Ok);
    const auto acceptedFrom = [&](const char* uid) {
        for (const rigs::RfidEvent& event : recorder.of(RFIDReaderEventE::Accepted)) {
            if (event.card && event.card->uid.get() == stl::String(uid)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(rigs::waitUntil([&] { return acceptedFrom("ADBEEF") && acceptedFrom("4B3C2D1"); }, 10s));

    // The threads are stopped before the final apply, so the store thread cannot add a card after
    // the empty reader list is set and the checks below run.
    stop = true;
    lines.join();
    store.join();
    ASSERT_EQ(manager.set({}), ErrorE::Ok);
    EXPECT_TRUE(manager.get().empty());
    EXPECT_FALSE(recorder.of(RFIDReaderEventE::StatusUpdate).empty());
    // Emptying the reader list must leave Disabled as the very last event the recorder saw.
    EXPECT_EQ(recorder.kinds().back(), RFIDReaderEventE::Disabled);
    manager.unregisterObserver(recorder);
    bench.stopBus();
    logging::log.setMaxLevel(logging::LvlE::Info);
}

} // namespace
