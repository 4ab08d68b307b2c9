#ifndef VESK_TEST_RIGS_CLOUD_STATION_H
#define VESK_TEST_RIGS_CLOUD_STATION_H

#include "vesk/vesk_cloud_stream_client.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
class EnergymeterManager;
class EVSEManager;
class RFIDManager;
} // namespace vesk

namespace rigs {

// The station as the cloud client sees it, with documents the test writes:
// the full document, deltas queued one by one, a charging history whose
// rows stay unsent until the client reports an accepted update. The
// managers are real ones with their files in the working directory, with
// no charging point and no reader configured.
class FakeCloudStation : public vesk::CloudStationBase {
public:
    explicit FakeCloudStation(std::string serial);
    ~FakeCloudStation() override;

    stl::String serialNumber() const override;
    nlohmann::json dataDocument() override;
    bool deltaDocument(nlohmann::json& out, stl::UInt64T& historyCount) override;
    void historySent(stl::UInt64T count) override;
    void historyCleanup() override;
    vesk::EVSEManager& evseManager() override;
    vesk::RFIDManager& rfidManager() override;
    // Keeps the document (the last one only) and answers with the result set
    // below (Ok at first).
    stl::ErrorE applyDocument(const nlohmann::json& document) override;
    // PairingNotPossible until openPairing; then PairingSuccessful for that
    // code and InvalidPairingCode for any other.
    stl::UInt32T tryPair(const stl::String& code) override;

    // The full document's content (sent as its compact text).
    void setDocument(nlohmann::json document);
    // The next delta; the unsent history rows (at most 20) join it.
    void queueDelta(nlohmann::json delta);
    // Charging records waiting to be sent, each a small object.
    void addHistory(int rows);

    void setApplyResult(stl::ErrorE result);
    // How many documents came, and the last one (null before the first).
    int applyCount() const;
    nlohmann::json lastAppliedDocument() const;
    void openPairing(std::string code);

    std::vector<stl::UInt64T> sentCounts() const;
    int cleanups() const;
    int fullDocuments() const;

private:
    mutable std::mutex m_mutex;
    std::string m_serial;
    nlohmann::json m_document;
    std::deque<nlohmann::json> m_deltas;
    std::deque<nlohmann::json> m_history;
    int m_historyNumber = 0;
    std::vector<stl::UInt64T> m_sent;
    int m_cleanups = 0;
    int m_fullDocuments = 0;
    stl::ErrorE m_applyResult = stl::ErrorE::Ok;
    int m_applyCount = 0;
    nlohmann::json m_lastApplied;
    std::optional<std::string> m_pairCode;
    std::unique_ptr<vesk::RFIDManager> m_rfid;
    std::unique_ptr<vesk::EnergymeterManager> m_meters;
    std::unique_ptr<vesk::EVSEManager> m_evse;
};

} // namespace rigs

#endif
