#ifndef VESK_TEST_RIGS_RFID_BENCH_H
#define VESK_TEST_RIGS_RFID_BENCH_H

#include "rigs/manual_clock.h"
#include "rigs/pty_pair.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_rfid_observer.h"
#include "vesk/vesk_rfid_structs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// What the card-reader tests share: a clock that moves on by itself, USB
// serial devices made of pseudo-terminals, an observer that records the card
// and reader events, and reader configurations.
namespace rigs {

// Moves a manual clock on by `step` every `period` of real time until
// destroyed, so that workers polling on countdowns make progress without a
// test waiting real seconds for a time-out.
class ClockStepper {
public:
    ClockStepper(ManualClock& clock, std::chrono::milliseconds step,
                 std::chrono::milliseconds period = std::chrono::milliseconds(2));
    ~ClockStepper();
    ClockStepper(const ClockStepper&) = delete;
    ClockStepper& operator=(const ClockStepper&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A directory standing in for /dev: "ttyACM<n>" links to pseudo-terminals,
// and the serial readers' candidate prefix points into it while the object
// lives.
class UsbSerialDevices {
public:
    UsbSerialDevices();
    ~UsbSerialDevices();
    UsbSerialDevices(const UsbSerialDevices&) = delete;
    UsbSerialDevices& operator=(const UsbSerialDevices&) = delete;

    // "ttyACM<n>" becomes the slave side of `pty`.
    void plug(unsigned n, const PtyPair& pty);
    std::string path(unsigned n) const;
    std::string prefix() const;

private:
    TempDir m_dir;
};

struct RfidEvent {
    vesk::RFIDReaderEventE event = vesk::RFIDReaderEventE::None;
    vesk::RFIDGet reader;
    // A copy of the card the event came with.
    std::optional<vesk::RFIDCardData> card;
};

// Records every event it receives, in order.
class RfidEventRecorder : public vesk::RFIDObserver {
public:
    explicit RfidEventRecorder(const char* tag = "RfidEventRecorder");

    void handleRFIDReaderEvent(vesk::RFIDReaderEventE event, vesk::RFIDGet reader,
                               const vesk::RFIDCardData* card) override;

    std::vector<RfidEvent> events() const;
    std::vector<vesk::RFIDReaderEventE> kinds() const;
    // Only the events of these kinds, in order.
    std::vector<RfidEvent> of(vesk::RFIDReaderEventE kind) const;
    std::size_t count() const;
    void clear();
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const;
    // Runs on the notifying thread, with the event, before it is recorded.
    void whileNotified(std::function<void(vesk::RFIDReaderEventE, const vesk::RFIDCardData*)> action);

private:
    mutable std::mutex m_mutex;
    std::vector<RfidEvent> m_events;
    std::function<void(vesk::RFIDReaderEventE, const vesk::RFIDCardData*)> m_whileNotified;
};

// Reader configurations as the services would send them.
vesk::RFIDSet netronixReader(std::uint32_t address, bool enable = true);
vesk::RFIDSet elatecReader(bool enable = true);

// A card as a caller hands it to the store.
vesk::RFIDCardData storedCard(const char* uid, std::uint32_t internalId, std::int64_t expireAt = 0);

} // namespace rigs

#endif
