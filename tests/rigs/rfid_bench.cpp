/*
 * Implements the card-reader test bench: a thread that moves a manual clock on, a temporary
 * directory of "ttyACM<n>" links to pseudo-terminal slaves where the serial readers look for
 * devices, a recording observer, and builders for reader configurations and stored cards.
 * UsbSerialDevices points the readers' candidate prefix into its directory for as long as it
 * lives, and sets it back to empty when destroyed. RfidEventRecorder guards its events and its
 * optional callback with one mutex, and its queries return copies.
 */
#include "rigs/rfid_bench.h"

#include "drivers/rfid/serial/base.h"
#include "rigs/wait_until.h"

#include <filesystem>
#include <stdexcept>

namespace rigs {

ClockStepper::ClockStepper(ManualClock& clock, std::chrono::milliseconds step, std::chrono::milliseconds period)
{
    m_thread = std::thread([this, &clock, step, period] {
        // The stop flag is checked before each step, so the destructor's join waits at most about
        // one period for the loop to end.
        while (!m_stop) {
            clock.advance(step);
            std::this_thread::sleep_for(period);
        }
    });
}

ClockStepper::~ClockStepper()
{
    m_stop = true;
    m_thread.join();
}

UsbSerialDevices::UsbSerialDevices()
{
    // The prefix is the temporary directory's path followed by "ttyACM", so readers searching it
    // find exactly the links plug() makes.
    stl::driver::rfid::RFIDSerialBase::setCandidatePrefix(prefix());
}

UsbSerialDevices::~UsbSerialDevices()
{
    stl::driver::rfid::RFIDSerialBase::setCandidatePrefix("");
}

void UsbSerialDevices::plug(unsigned n, const PtyPair& pty)
{
    // create_symlink throws when the link already exists, so plugging the same number twice fails.
    std::filesystem::create_symlink(pty.slavePath(), path(n));
}

std::string UsbSerialDevices::path(unsigned n) const
{
    return prefix() + std::to_string(n);
}

std::string UsbSerialDevices::prefix() const
{
    return m_dir.file("ttyACM");
}

RfidEventRecorder::RfidEventRecorder(const char* tag) : RFIDObserver(stl::String(tag))
{
}

void RfidEventRecorder::handleRFIDReaderEvent(vesk::RFIDReaderEventE event, vesk::RFIDGet reader,
                                              const vesk::RFIDCardData* card)
{
    std::function<void(vesk::RFIDReaderEventE, const vesk::RFIDCardData*)> action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The callback is copied under the lock and run without it, so it may call the recorder's
        // own methods; it runs before this event is recorded, so count() does not include the
        // event yet.
        action = m_whileNotified;
    }
    if (action) {
        action(event, card);
    }
    RfidEvent recorded;
    recorded.event = event;
    recorded.reader = std::move(reader);
    if (card != nullptr) {
        // A null card leaves `card` empty; otherwise the record holds its own copy of the card.
        recorded.card = *card;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(recorded));
}

std::vector<RfidEvent> RfidEventRecorder::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<vesk::RFIDReaderEventE> RfidEventRecorder::kinds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<vesk::RFIDReaderEventE> kinds;
    for (const RfidEvent& event : m_events) {
        kinds.push_back(event.event);
    }
    return kinds;
}

std::vector<RfidEvent> RfidEventRecorder::of(vesk::RFIDReaderEventE kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RfidEvent> out;
    for (const RfidEvent& event : m_events) {
        if (event.event == kind) {
            out.push_back(event);
        }
    }
    return out;
}

std::size_t RfidEventRecorder::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

void RfidEventRecorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

bool RfidEventRecorder::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    // Counts the events recorded earlier as well, so a test waiting only for new events calls
    // clear() first.
    return waitUntil([this, count] { return this->count() >= count; }, timeout);
}

void RfidEventRecorder::whileNotified(std::function<void(vesk::RFIDReaderEventE, const vesk::RFIDCardData*)> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_whileNotified = std::move(action);
}

vesk::RFIDSet netronixReader(std::uint32_t address, bool enable)
{
    vesk::RFIDSet set;
    // Addressed by rs485Id on the RS485 line, unlike the Elatec configuration below, which sets no
    // address.
    set.config.manufacturer = stl::driver::rfid::ManufacturerE::Netronix;
    set.config.model = stl::driver::rfid::ModelE::D4R;
    set.config.communication = stl::driver::rfid::ConnectionTypeE::RS485;
    set.config.rs485Id = address;
    set.config.enable = enable;
    return set;
}

vesk::RFIDSet elatecReader(bool enable)
{
    vesk::RFIDSet set;
    set.config.manufacturer = stl::driver::rfid::ManufacturerE::Elatec;
    set.config.model = stl::driver::rfid::ModelE::TWN4;
    set.config.communication = stl::driver::rfid::ConnectionTypeE::Serial;
    set.config.enable = enable;
    return set;
}

vesk::RFIDCardData storedCard(const char* uid, std::uint32_t internalId, std::int64_t expireAt)
{
    vesk::RFIDCardData card;
    card.uid = stl::String(uid);
    card.internalId = internalId;
    // expireAt defaults to 0 in the header.
    card.expireAt = expireAt;
    return card;
}

} // namespace rigs
