/*
 * Starts the device manager, then the shared HTTP service handed that manager, then the cloud
 * stream client once its config loads, and stops them again; update only forwards to the device
 * manager. Within start, only the cloud client's failures call stopStarted; a device manager or
 * HTTP failure just returns false. stop checks whether each service runs before stopping it, and
 * closes the charging report store last, after the device manager has stopped.
 */
#include "vesk_service/vesk_service.h"

#include "http/vesk_http_service.h"
#include "log/log.h"
#include "vesk/vesk_charging_report.h"

namespace vesk {
namespace network {

VESKService::VESKService(stl::Version version)
    : m_deviceManager(version), m_cloudStreamClient("cloud_stream_config.json")
{
}

bool VESKService::start()
{
    LOG_AT(Info) << "Starting device manager services... ";
    if (!m_deviceManager.start()) {
        return false;
    }
    LOG_AT(Info) << "Starting HTTP service .. ";
    if (!http::VESKHTTPService::instance()->start(m_deviceManager)) {
        LOG_AT(Fail) << stl::endl;
        return false;
    }
    LOG_AT(Success) << stl::endl;
    LOG_AT(Info) << "Starting cloud service .. ";
    if (m_cloudStreamClient.configLoad() != stl::ErrorE::Ok) {
        // The device manager and the HTTP service are up at this point, so both are stopped before
        // the failure is reported.
        stopStarted();
        LOG_AT(Fail) << "Could not load cloud stream config" << stl::endl;
        return false;
    }
    if (!m_cloudStreamClient.start(m_deviceManager)) {
        stopStarted();
        LOG_AT(Fail) << stl::endl;
        return false;
    }
    LOG_AT(Success) << stl::endl;
    return true;
}

void VESKService::stop()
{
    m_deviceManager.stop();
    http::VESKHTTPService* const httpService = http::VESKHTTPService::instance();
    if (httpService->running()) {
        LOG_AT(Info) << "Stopping HTTP service .. ";
        httpService->stop();
        LOG_AT(Success) << stl::endl;
    } else {
        LOG_AT(Warning) << "HTTP service cannot be stopped, it is not running" << stl::endl;
    }
    if (m_cloudStreamClient.running()) {
        LOG_AT(Info) << "Stopping cloud service .. ";
        m_cloudStreamClient.stop();
        LOG_AT(Success) << stl::endl;
    } else {
        LOG_AT(Warning) << "Cloud service cannot be stopped, it is not running" << stl::endl;
    }
    // The device manager's stop ended the report writer: nothing writes into
    // the report database any more.
    (void)ChargingReportManager::close();
}

void VESKService::stopStarted()
{
    // Stops both without the running checks and log lines of stop, and leaves the cloud client and
    // the report store alone.
    m_deviceManager.stop();
    http::VESKHTTPService::instance()->stop();
}

void VESKService::update()
{
    m_deviceManager.update();
}

} // namespace network
} // namespace vesk
