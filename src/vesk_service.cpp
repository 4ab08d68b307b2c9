#include "vesk_service/vesk_service.h"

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
    // The local HTTP service and the cloud client start here, in this
    // order, once they exist; each failure stops what started before it.
    return true;
}

void VESKService::stop()
{
    m_deviceManager.stop();
    // The local HTTP service and then the cloud client stop here.
}

void VESKService::update()
{
    m_deviceManager.update();
}

} // namespace network
} // namespace vesk
