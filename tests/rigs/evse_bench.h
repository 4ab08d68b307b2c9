#ifndef VESK_TEST_RIGS_EVSE_BENCH_H
#define VESK_TEST_RIGS_EVSE_BENCH_H

#include "drivers/board/rs485.h"
#include "rigs/board_sim.h"
#include "rigs/manual_clock.h"
#include "rigs/pty_pair.h"
#include "vesk/vesk_card_energy.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_device.h"
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_records.h"
#include "vesk/vesk_rfid_structs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the charging-point tests share: a bus on a pseudo-terminal with the
// board simulator on its far side, a recorder of the events a charging point
// hands out, a stand-in for the card store's keeper, and readers of the two
// charging reports as the station leaves them in the working directory.
namespace rigs {

struct EvseEvent {
    vesk::EVSEEventE event = vesk::EVSEEventE::None;
    vesk::EVSEInfo info;
    vesk::EVSEInternalInfo infoInternal;
    vesk::EVSEInternalConfig configInternal;
    vesk::EVSEStatus status;
    vesk::EVSEMeasurement measurement;
};

// Give callback() as the event callback and the recorder as its argument.
class EvseEventRecorder {
public:
    static void callback(vesk::EVSEEventE event, vesk::EVSEInfo info, vesk::EVSEInternalInfo infoInternal,
                         vesk::EVSEInternalConfig configInternal, vesk::EVSEStatus status,
                         vesk::EVSEMeasurement measurement, void* arg);

    std::vector<EvseEvent> events() const;
    std::vector<vesk::EVSEEventE> kinds() const;
    std::size_t count() const;
    void clear();
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const;
    // Called on the notifying thread before the event is recorded.
    void whileNotified(std::function<void()> action);

private:
    mutable std::mutex m_mutex;
    std::vector<EvseEvent> m_events;
    std::function<void()> m_whileNotified;
};

// The card store's keeper as the charging points see it: cards by
// internalId, each with its two energies; calls for unknown ids (or for
// another identifier than a card's own, where it has one) are counted and
// otherwise ignored.
struct LedgerCard {
    std::uint64_t lastSessionEnergy = 0;
    std::uint64_t overallEnergy = 0;
    unsigned resets = 0;
    std::string uid;
};

class FakeCardLedger : public vesk::CardEnergyLedger {
public:
    using Card = LedgerCard;

    void addCard(std::uint32_t internalId, Card card = {});
    void removeCard(std::uint32_t internalId);
    std::optional<Card> card(std::uint32_t internalId) const;
    unsigned unknownCalls() const;

    void resetLastSessionEnergy(stl::UInt32T internalId, const stl::String& uid) override;
    void addEnergy(stl::UInt32T internalId, const stl::String& uid, stl::UInt64T wh) override;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, Card> m_cards;
    unsigned m_unknownCalls = 0;
};

// One row of the charging report database "charging_report" in the working
// directory. Empty columns read as nullopt.
struct ReportRow {
    std::int64_t id = 0;
    std::int64_t start = 0;
    std::optional<std::int64_t> stop;
    std::string card;
    std::string token;
    double startEnergy = 0;
    std::optional<double> stopEnergy;
    std::uint32_t evseId = 0;
    std::uint32_t authorizedBy = 0;
};
// Oldest first; none when there is no database yet.
std::vector<ReportRow> reportRows();

// One record of the ring file "./charging_report.db", its fields as written.
struct RingRecord {
    std::string kind; // "START", "STOP" or "SYSTEM_UP"
    std::int64_t utcMs = 0;
    std::vector<std::string> fields; // point, energy, token, card, authorized-by
};
// The records in slot order up to the first blank slot; none without a file.
std::vector<RingRecord> ringRecords();

// A card of the card store as a reader hands it over.
vesk::RFIDCardData card(std::uint32_t internalId, const char* uid);

// The text whole, by its length.
std::string text(const stl::String& value);

// A charging point configured to charge: three phases (also by default), up
// to 32 A, 16 A by default.
vesk::EVSEInternalConfig chargingConfig(std::uint32_t boardId);

// A board of the simulator as shipped, with the given id and firmware text.
board::BoardTable boardTable(std::uint32_t boardId, const std::string& firmware = "7.23.3");

// What a board reports in one control reply.
board::ControlStep boardState(std::uint8_t vehicle, std::uint8_t charging = board::chargingState::NotCharging,
                              std::uint32_t overallWh = 0);

// A bus whose port is on a pseudo-terminal with the simulated boards behind
// it, and the manual clock every time-out of the product reads. A test runs
// the exchanges on its own thread (openPort) or lets the bus worker do it
// (startBus). The board with id 1 is on the bus from the start.
class BoardBench {
public:
    BoardBench();
    ~BoardBench();
    BoardBench(const BoardBench&) = delete;
    BoardBench& operator=(const BoardBench&) = delete;

    void openPort();
    void startBus();
    void stopBus();

    // A device for the board its configuration names, its events going to
    // `recorder`, brought up on the calling thread (the port must be open).
    std::unique_ptr<vesk::EVSE::EVSEDevice> broughtUp(const vesk::EVSEInternalConfig& config,
                                                      EvseEventRecorder& recorder);
    // The device's board reports `state` from now on; then one poll cycle of
    // the device on the calling thread.
    stl::ErrorE cycle(vesk::EVSE::EVSEDevice& device, const board::ControlStep& state);

    // Runs `op` on a thread of its own and moves the clock on in steps of
    // `step` until it is over (advanceUntil), once `startWhen` holds; fails
    // the test if it is not over within `limit` of real time.
    void stepping(const std::function<void()>& op, std::chrono::milliseconds step = std::chrono::milliseconds(100),
                  std::chrono::milliseconds limit = std::chrono::seconds(30),
                  const std::function<bool()>& startWhen = {});

    // The station's bus, with faults of the port a pseudo-terminal never
    // shows. Shows the port's descriptor, whose modem lines the shim must
    // forget.
    class Bus : public stl::driver::board::RS485 {
    public:
        using FStream::fd;

        // The next write hands the port one byte fewer than it was given.
        void shortWriteOnce() { m_shortWrites = 1; }
        // The next read asked for more than `above` bytes reads one byte
        // fewer than it was asked for.
        void shortReadOnce(std::size_t above = 1) { m_shortReadAbove = above; }
        // The next `count` reads leave the port alone and hand back as many
        // 0x55 bytes as they were asked for: a line that never goes quiet.
        void endlessInput(std::size_t count) { m_endlessReads = count; }

        using RS485::read;
        using RS485::write;
        stl::SizeT read(stl::UInt8T* data, stl::SizeT maxSize) override;
        stl::SizeT write(const stl::UInt8T* data, stl::SizeT size) override;

    private:
        std::atomic<int> m_shortWrites{0};
        // 0: no short read pending.
        std::atomic<std::size_t> m_shortReadAbove{0};
        std::atomic<std::size_t> m_endlessReads{0};
    };

    ManualClock clock;
    PtyPair pty;
    BoardSimulator sim{pty};
    Bus bus;

private:
    int m_fd = -1;
};

} // namespace rigs

#endif
