/*
 * Implements the fake station behind the cloud client: every hook the client calls and every
 * setter the test calls takes the same mutex, so the two threads always see one consistent state.
 * The client pulls either the full document, which is counted, or the next delta. A delta carries
 * up to 20 of the oldest history rows, and only historySent removes rows, so rows carried by an
 * update that was not reported as sent come again in the next delta. applyDocument and tryPair
 * answer from what the test set beforehand.
 */
#include "rigs/cloud_station.h"

#include "vesk/vesk_pair_response.h"

#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_rfid_manager.h"

namespace rigs {

// Members are initialized in declaration order, and m_rfid and m_meters are declared before
// m_evse, so the EVSE manager receives references to managers that already exist. The initial
// document is a placeholder with serial "fake" rather than m_serial.
FakeCloudStation::FakeCloudStation(std::string serial)
    : m_serial(std::move(serial))
    , m_document({{"device", {{"sn", "fake"}}}})
    , m_rfid(std::make_unique<vesk::RFIDManager>("./rfid.conf"))
    , m_meters(std::make_unique<vesk::EnergymeterManager>("./energymeter.conf"))
    , m_evse(std::make_unique<vesk::EVSEManager>("./evse.conf", *m_rfid, *m_meters))
{
}

FakeCloudStation::~FakeCloudStation() = default;

stl::String FakeCloudStation::serialNumber() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return stl::String(m_serial.c_str());
}

nlohmann::json FakeCloudStation::dataDocument()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_fullDocuments;
    // dump() yields a std::string, so the returned json is a string value holding the compact
    // text, not the object itself.
    return m_document.dump();
}

bool FakeCloudStation::deltaDocument(nlohmann::json& out, stl::UInt64T& historyCount)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    historyCount = 0;
    // With no queued delta and no history there is nothing to send; historyCount has already been
    // set to 0 for this case.
    if (m_deltas.empty() && m_history.empty()) {
        return false;
    }
    // When only history waits, the delta is an empty object that receives just "history".
    out = m_deltas.empty() ? nlohmann::json::object() : m_deltas.front();
    if (!m_deltas.empty()) {
        m_deltas.pop_front();
    }
    if (!m_history.empty()) {
        nlohmann::json rows = nlohmann::json::array();
        // Rows are copied, not removed, oldest first. Example: with 25 waiting, rows 1 to 20 go
        // out and historyCount is 20; after historySent(20), rows 21 to 25 remain for the next
        // delta.
        for (std::size_t i = 0; i < m_history.size() && i < 20; ++i) {
            rows.push_back(m_history[i]);
        }
        historyCount = rows.size();
        out["history"] = rows;
    }
    return true;
}

void FakeCloudStation::historySent(stl::UInt64T count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every reported count is kept, zero included, so sentCounts shows each report in order.
    m_sent.push_back(count);
    // Stops early when the count exceeds the rows left, so an oversized count just empties the
    // queue.
    for (stl::UInt64T i = 0; i < count && !m_history.empty(); ++i) {
        m_history.pop_front();
    }
}

void FakeCloudStation::historyCleanup()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_cleanups;
}

vesk::EVSEManager& FakeCloudStation::evseManager()
{
    return *m_evse;
}

vesk::RFIDManager& FakeCloudStation::rfidManager()
{
    return *m_rfid;
}

stl::ErrorE FakeCloudStation::applyDocument(const nlohmann::json& document)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_applyCount;
    m_lastApplied = document;
    return m_applyResult;
}

stl::UInt32T FakeCloudStation::tryPair(const stl::String& code)
{
    using Response = vesk::network::protocol::VESKPairResponseE;
    std::lock_guard<std::mutex> lock(m_mutex);
    Response response = Response::PairingNotPossible;
    // The code is compared by its data() and size() bytes against the opened code.
    if (m_pairCode) {
        response = std::string(code.data(), code.size()) == *m_pairCode ? Response::PairingSuccessful
                                                                         : Response::InvalidPairingCode;
    }
    return static_cast<stl::UInt32T>(response);
}

void FakeCloudStation::setApplyResult(stl::ErrorE result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applyResult = result;
}

int FakeCloudStation::applyCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applyCount;
}

nlohmann::json FakeCloudStation::lastAppliedDocument() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastApplied;
}

void FakeCloudStation::openPairing(std::string code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pairCode = std::move(code);
}

void FakeCloudStation::setDocument(nlohmann::json document)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_document = std::move(document);
}

void FakeCloudStation::queueDelta(nlohmann::json delta)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deltas.push_back(std::move(delta));
}

void FakeCloudStation::addHistory(int rows)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < rows; ++i) {
        // Row numbers continue across calls: addHistory(2) twice yields rows 1, 2, 3 and 4.
        m_history.push_back({{"row", ++m_historyNumber}});
    }
}

std::vector<stl::UInt64T> FakeCloudStation::sentCounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

int FakeCloudStation::cleanups() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cleanups;
}

int FakeCloudStation::fullDocuments() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fullDocuments;
}

} // namespace rigs
