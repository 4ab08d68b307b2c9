#ifndef VESK_SERVICE_VESK_SERVICE_H
#define VESK_SERVICE_VESK_SERVICE_H

#include "stl/version.h"
#include "vesk/vesk_cloud_stream_client.h"
#include "vesk/vesk_device_manager.h"

namespace vesk {
namespace network {

// The whole station: the device manager with every manager under it, and
// the doors to the outside that reach the station through it.
class VESKService {
public:
    explicit VESKService(stl::Version version);
    VESKService(const VESKService&) = delete;
    VESKService& operator=(const VESKService&) = delete;

    // True when every part runs. A failed start leaves the stopping to the
    // caller's stop().
    bool start();
    // Stops the device manager first, then the doors; a part that does not
    // run is reported as such. Closes the charging report last.
    void stop();
    // From the main loop, every 500 ms; also retries a charging report
    // commit that a reader of its file held back.
    void update();

    DeviceManager& deviceManager() { return m_deviceManager; }

private:
    // A failed cloud start undoes the device manager's and the HTTP
    // service's starts.
    void stopStarted();

    DeviceManager m_deviceManager;
    // Declared after the device manager, so destroyed before it: its worker
    // reads the device manager until it ends.
    CloudStreamClient m_cloudStreamClient;
};

} // namespace network
} // namespace vesk

#endif
