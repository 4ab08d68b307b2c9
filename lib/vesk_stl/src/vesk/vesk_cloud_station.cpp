#include "vesk/vesk_cloud_station.h"

#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_device_manager.h"

#include <nlohmann/json.hpp>


namespace vesk {

stl::String DeviceCloudStation::serialNumber() const
{
    return m_deviceManager.deviceGet().info.serialNumber.get();
}

nlohmann::json DeviceCloudStation::dataDocument()
{
    return m_deviceManager.getDataJSON();
}

bool DeviceCloudStation::deltaDocument(nlohmann::json& out, stl::UInt64T& historyCount)
{
    return m_deviceManager.getDeltaDataJSON(out, historyCount);
}

void DeviceCloudStation::historySent(stl::UInt64T count)
{
    // A row left unmarked goes out again with the next delta; nothing to add.
    (void)ChargingReportManager::markOldestAsSent(count);
}

void DeviceCloudStation::historyCleanup()
{
    // Retried a day later; the database logs its own failures.
    (void)ChargingReportManager::cleanup();
}

EVSEManager& DeviceCloudStation::evseManager()
{
    return m_deviceManager.evseManager();
}

RFIDManager& DeviceCloudStation::rfidManager()
{
    return m_deviceManager.rfidManager();
}

stl::ErrorE DeviceCloudStation::applyDocument(const nlohmann::json& document)
{
    return m_deviceManager.applyDataJSON(document);
}

stl::UInt32T DeviceCloudStation::tryPair(const stl::String& code)
{
    return static_cast<stl::UInt32T>(m_deviceManager.tryPair(code));
}

// Here rather than with the rest of the client, so that a program using the
// client with a station of its own does not need the device manager.
bool CloudStreamClient::start(DeviceManager& deviceManager)
{
    if (active()) {
        return start(*m_station); // refused, and logged, there
    }
    m_deviceStation = stl::makeUnique<DeviceCloudStation>(deviceManager);
    return start(*m_deviceStation);
}

} // namespace vesk
