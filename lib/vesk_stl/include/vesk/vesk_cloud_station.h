#ifndef VESK_VESK_CLOUD_STATION_H
#define VESK_VESK_CLOUD_STATION_H

#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_cloud_stream_client.h"

#include <nlohmann/json_fwd.hpp>

namespace vesk {

class DeviceManager;

// The cloud link's view of the station in the product: the device manager's
// documents and managers, and the charging reports' history bookkeeping.
class DeviceCloudStation : public CloudStationBase {
public:
    explicit DeviceCloudStation(DeviceManager& deviceManager) : m_deviceManager(deviceManager) {}

    stl::String serialNumber() const override;
    nlohmann::json dataDocument() override;
    bool deltaDocument(nlohmann::json& out, stl::UInt64T& historyCount) override;
    void historySent(stl::UInt64T count) override;
    void historyCleanup() override;
    EVSEManager& evseManager() override;
    RFIDManager& rfidManager() override;
    stl::ErrorE applyDocument(const nlohmann::json& document) override;
    stl::UInt32T tryPair(const stl::String& code) override;

private:
    DeviceManager& m_deviceManager;
};

} // namespace vesk

#endif
