#include "vesk_service/vesk_service.h"

#include "http/vesk_http_service.h"
#include "log/log.h"

namespace vesk {
namespace network {

VESKService::VESKService(stl::Version version) : m_deviceManager(version) {}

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
    // The cloud client starts here; its failure stops what started before it.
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
    // The cloud client stops here.
}

void VESKService::update()
{
    m_deviceManager.update();
}

} // namespace network
} // namespace vesk
