/*
 * Shared rigs for charging-point tests: an event recorder fed through the device's callback and
 * argument pointer, a card ledger that counts calls it cannot match, readers of the database and
 * ring-file charging reports left in the working directory, and a BoardBench joining a
 * pseudo-terminal RS485 bus to the board simulator. A test builds the bench, opens the port or
 * starts the bus worker, brings a device up with broughtUp and drives it with cycle, then reads
 * the results from the recorder and the report readers. Per-object mutexes and atomics guard state
 * that the product's threads may touch.
 */
#include "rigs/evse_bench.h"

#include "rigs/report_writer_seams.h"
#include "rigs/tiocm_shim.h"
#include "rigs/wait_until.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "vesk/vesk_report_database_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace rigs {

// ---- Events ------------------------------------------------------------------

void EvseEventRecorder::callback(vesk::EVSEEventE event, vesk::EVSEInfo info, vesk::EVSEInternalInfo infoInternal,
                                 vesk::EVSEInternalConfig configInternal, vesk::EVSEStatus status,
                                 vesk::EVSEMeasurement measurement, void* arg)
{
    // `arg` must be the recorder given to setArg; any other pointer is undefined behaviour.
    auto* recorder = static_cast<EvseEventRecorder*>(arg);
    // As in the energy meter recorder, the hook runs outside the lock and before the event is
    // stored.
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(recorder->m_mutex);
        action = recorder->m_whileNotified;
    }
    if (action) {
        action();
    }
    std::lock_guard<std::mutex> lock(recorder->m_mutex);
    // The arguments arrive by value, so they are moved in; measurement is copied.
    recorder->m_events.push_back({event, std::move(info), std::move(infoInternal), std::move(configInternal),
                                  std::move(status), measurement});
}

std::vector<EvseEvent> EvseEventRecorder::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<vesk::EVSEEventE> EvseEventRecorder::kinds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<vesk::EVSEEventE> kinds;
    for (const EvseEvent& event : m_events) {
        kinds.push_back(event.event);
    }
    return kinds;
}

std::size_t EvseEventRecorder::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

void EvseEventRecorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

bool EvseEventRecorder::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    // Nothing notifies on a new event, so the wait goes through waitUntil on count(), which takes
    // the lock each time.
    return waitUntil([this, count] { return this->count() >= count; }, timeout);
}

void EvseEventRecorder::whileNotified(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_whileNotified = std::move(action);
}

// ---- Cards -------------------------------------------------------------------

void FakeCardLedger::addCard(std::uint32_t internalId, Card card)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A card with the same id is replaced whole.
    m_cards[internalId] = card;
}

void FakeCardLedger::removeCard(std::uint32_t internalId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removing an unknown id does nothing.
    m_cards.erase(internalId);
}

std::optional<FakeCardLedger::Card> FakeCardLedger::card(std::uint32_t internalId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_cards.find(internalId);
    if (found == m_cards.end()) {
        return std::nullopt;
    }
    // A copy: later ledger changes do not show in it.
    return found->second;
}

unsigned FakeCardLedger::unknownCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unknownCalls;
}

void FakeCardLedger::resetLastSessionEnergy(stl::UInt32T internalId, const stl::String& uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_cards.find(internalId);
    // A card with an empty uid accepts any uid; a card with uid "AB" called with "CD" only raises
    // unknownCalls.
    if (found == m_cards.end() || (!found->second.uid.empty() && found->second.uid != text(uid))) {
        ++m_unknownCalls;
        return;
    }
    found->second.lastSessionEnergy = 0;
    ++found->second.resets;
}

void FakeCardLedger::addEnergy(stl::UInt32T internalId, const stl::String& uid, stl::UInt64T wh)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_cards.find(internalId);
    if (found == m_cards.end() || (!found->second.uid.empty() && found->second.uid != text(uid))) {
        ++m_unknownCalls;
        return;
    }
    // Both totals grow: 0 and 500 Wh plus 120 Wh become 120 and 620.
    found->second.lastSessionEnergy += wh;
    found->second.overallEnergy += wh;
}

// ---- Reports -----------------------------------------------------------------

std::vector<ReportRow> reportRows()
{
    // The report writer writes on a thread of its own: the rows are looked
    // at once everything handed over is in the file.
    if (!waitUntil([] { return rigs::reportWriter().unwritten() == 0; }, std::chrono::seconds(30))) {
        // Reading goes on after the failure, so rows written later may be missing.
        ADD_FAILURE() << "the report writer still holds rows back";
    }
    std::vector<ReportRow> rows;
    // No database yet gives no rows and no failure.
    if (!std::filesystem::exists("charging_report")) {
        return rows;
    }
    SQLITE3 db("charging_report");
    SQLITE3_QUERY query("SELECT id, start_timestamp, stop_timestamp, rfid_uid, token, start_energy, stop_energy, "
                        "evse_id, auth_by FROM charging_report ORDER BY id;");
    if (db.execute(query) != 0) {
        ADD_FAILURE() << "the report database cannot be read";
        db.perror();
        return rows;
    }
    // A column holding the text NULL is read as an empty optional.
    const auto optionalInt = [](const std::string& text) -> std::optional<std::int64_t> {
        return text == "NULL" ? std::nullopt : std::optional<std::int64_t>(std::stoll(text));
    };
    const auto optionalReal = [](const std::string& text) -> std::optional<double> {
        return text == "NULL" ? std::nullopt : std::optional<double>(std::stod(text));
    };
    const std::shared_ptr<SQLITE3::Rows> result = db.copy_result();
    for (const SQLITE3::Row& row : *result) {
        ReportRow report;
        // Required columns go straight to stoll, stod and stoul, which throw on text that is not a
        // number.
        report.id = std::stoll(row.at(0));
        report.start = std::stoll(row.at(1));
        report.stop = optionalInt(row.at(2));
        report.card = row.at(3);
        report.token = row.at(4);
        report.startEnergy = std::stod(row.at(5));
        report.stopEnergy = optionalReal(row.at(6));
        report.evseId = static_cast<std::uint32_t>(std::stoul(row.at(7)));
        report.authorizedBy = static_cast<std::uint32_t>(std::stoul(row.at(8)));
        rows.push_back(report);
    }
    return rows;
}

std::vector<RingRecord> ringRecords()
{
    // Records sit in fixed 200-byte slots; the slot's last byte is not part of the record and
    // trailing '.' padding is trimmed.
    constexpr std::size_t kSlot = 200;
    std::vector<RingRecord> records;
    std::ifstream file("charging_report.db", std::ios::binary);
    if (!file) {
        return records;
    }
    std::string slot(kSlot, '\0');
    // A final slot shorter than 200 bytes fails the read and ends the loop.
    while (file.read(&slot[0], kSlot)) {
        std::string record = slot.substr(0, kSlot - 1);
        // For an all-dots slot find_last_not_of gives npos, npos + 1 is 0, the record empties and
        // the loop ends as at a blank slot.
        record.erase(record.find_last_not_of('.') + 1);
        if (record.empty()) {
            break;
        }
        // "[<date and time>:<UTC ms>]\t<kind>\t<field>\t...\t"
        const std::size_t close = record.find(']');
        // The last ':' before ']' is taken, so colons in the date and time are skipped:
        // "[x:y:1234]" gives 1234.
        const std::size_t colon = record.rfind(':', close);
        if (record[0] != '[' || close == std::string::npos || colon == std::string::npos) {
            ADD_FAILURE() << "not a record: \"" << record << "\"";
            break;
        }
        RingRecord parsed;
        parsed.utcMs = std::stoll(record.substr(colon + 1, close - colon - 1));
        std::vector<std::string> parts;
        std::size_t begin = close + 1;
        // Every field sits between two tabs and `begin` moves to the closing tab, which opens the
        // next field; "]\tSTART\t1\t" gives kind START and fields {"1"}, and text after the last
        // tab is dropped.
        while (begin < record.size()) {
            const std::size_t tab = record.find('\t', begin);
            // Only records a failure; parsing goes on.
            EXPECT_EQ(tab, begin) << "every field follows a tab: \"" << record << "\"";
            const std::size_t next = record.find('\t', tab + 1);
            if (next == std::string::npos) {
                break;
            }
            parts.push_back(record.substr(tab + 1, next - tab - 1));
            begin = next;
        }
        if (!parts.empty()) {
            parsed.kind = parts.front();
            parsed.fields.assign(std::next(parts.begin()), parts.end());
        }
        records.push_back(parsed);
    }
    return records;
}

// ---- Bus ---------------------------------------------------------------------

std::string text(const stl::String& value)
{
    // Takes `length` bytes rather than stopping at the first zero byte.
    return std::string(value.c_str(), value.length());
}

board::BoardTable boardTable(std::uint32_t boardId, const std::string& firmware)
{
    board::BoardTable table;
    table.boardId = boardId;
    table.firmware = firmware;
    return table;
}

board::ControlStep boardState(std::uint8_t vehicle, std::uint8_t charging, std::uint32_t overallWh)
{
    board::ControlStep step;
    step.vehicle = vehicle;
    step.charging = charging;
    step.overallEnergyWh = overallWh;
    return step;
}

std::unique_ptr<vesk::EVSE::EVSEDevice> BoardBench::broughtUp(const vesk::EVSEInternalConfig& config,
                                                              EvseEventRecorder& recorder)
{
    auto device = std::make_unique<vesk::EVSE::EVSEDevice>(bus, stl::time::Millis(1000), config);
    device->setEventCb(&EvseEventRecorder::callback);
    device->setArg(&recorder);
    device->setChargingReport(&reportWriter());
    // Runs on the calling thread and talks to the simulator over the pseudo-terminal, so openPort
    // must have run and the bus worker must not be running.
    EXPECT_EQ(device->configureHardware(), stl::ErrorE::Ok);
    return device;
}

stl::ErrorE BoardBench::cycle(vesk::EVSE::EVSEDevice& device, const board::ControlStep& state)
{
    // The device's configured id picks the simulated board whose state changes before the poll.
    sim.setControlState(device.evseInternalGet().configInternal.id.get(), state);
    return device.poll();
}

BoardBench::BoardBench()
{
    // Board 1 exists before a test adds anything.
    board::BoardTable table;
    table.boardId = 1;
    sim.addBoard(table);
}

BoardBench::~BoardBench()
{
    bus.stop();
    // -1 means neither openPort nor startBus got a descriptor.
    if (m_fd != -1) {
        vesk_tiocm_shim_forget(m_fd);
    }
}

void BoardBench::openPort()
{
    // ASSERT_TRUE returns from openPort on failure, leaving m_fd at -1; the test itself goes on.
    ASSERT_TRUE(bus.open(pty.slavePath(), stl::driver::board::RS485::PORT_FLAGS, stl::driver::board::UARTConfig()));
    m_fd = bus.fd();
}

void BoardBench::startBus()
{
    ASSERT_TRUE(bus.start(pty.slavePath(), stl::driver::board::UARTConfig()));
    m_fd = bus.fd();
}

void BoardBench::stopBus()
{
    bus.stop();
}

void BoardBench::stepping(const std::function<void()>& op, std::chrono::milliseconds step,
                          std::chrono::milliseconds limit, const std::function<bool()>& startWhen)
{
    // Atomic because the runner thread writes it while this thread reads it.
    std::atomic<bool> done{false};
    std::thread runner([&] {
        op();
        done = true;
    });
    if (startWhen) {
        // A false startWhen only records a failure; the clock steps anyway.
        EXPECT_TRUE(waitUntil(startWhen));
    }
    EXPECT_TRUE(advanceUntil(clock, [&] { return done.load(); }, step, limit))
        << "still running after " << limit.count() << " ms";
    runner.join();
}

stl::SizeT BoardBench::Bus::read(stl::UInt8T* data, stl::SizeT maxSize)
{
    // Reads the pending count, decrements it and fills the whole buffer with 0x55 without touching
    // the port.
    if (m_endlessReads.load() > 0) {
        --m_endlessReads;
        std::fill(data, data + maxSize, stl::UInt8T{0x55});
        return maxSize;
    }
    const std::size_t above = m_shortReadAbove.load();
    // The exchange consumes the pending short read, so it fires once: after shortReadOnce(4), a
    // 10-byte read gets at most 9, and a 4-byte read leaves it pending.
    if (above != 0 && maxSize > above && m_shortReadAbove.exchange(0) != 0) {
        return RS485::read(data, maxSize - 1);
    }
    return RS485::read(data, maxSize);
}

stl::SizeT BoardBench::Bus::write(const stl::UInt8T* data, stl::SizeT size)
{
    // One-byte writes are never shortened and leave a pending short write in place.
    if (size > 1 && m_shortWrites.exchange(0) != 0) {
        return RS485::write(data, size - 1);
    }
    return RS485::write(data, size);
}

} // namespace rigs
