#ifndef HTTP_VESK_HTTP_SERVICE_H
#define HTTP_VESK_HTTP_SERVICE_H

#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/thread.h"
#include "stl/types.h"

#include <atomic>
#include <string>

namespace vesk {

class DeviceManager;

namespace http {

// The local API's fixed place: loopback only, so that nothing beyond this
// machine reaches it.
constexpr const char* HTTP_SERVICE_HOST = "127.0.0.1";
constexpr stl::UInt16T HTTP_SERVICE_PORT = 25430;
// A larger request body is refused (HTTP 413) before any route sees it. The
// largest request at the station's limits, the LED set with one zone for
// each of its 2048 LEDs, is 449 KB written with an indent of 4 (167 KB
// compact); a mebibyte leaves it more than twice that, and eight request
// threads holding one each stay within 8 MiB.
constexpr stl::SizeT HTTP_REQUEST_BODY_MAX = 1024u * 1024u;

// One answer of the service, as a client would receive it.
struct HTTPAnswer {
    int httpStatus = 0;
    std::string body;
};

// The process-wide local HTTP/JSON service: an HTTP server on
// 127.0.0.1:25430 whose blocking listen runs on the worker
// "VESKHTTPService"; the server's own request threads run the routes, which
// reach the station through the device manager given to start().
class VESKHTTPService : public stl::Runnable<stl::WorkerFunctionT<VESKHTTPService>, VESKHTTPService*> {
public:
    class VESKHTTPServiceImpl;

    // The one service, built on the first call (which builds the supported
    // hardware lists and the server with every route).
    static VESKHTTPService* instance();

    // Stops the worker when it still runs.
    ~VESKHTTPService() override;

    // Keeps the manager for the routes and starts the worker; true when the
    // worker started, which says nothing about whether the port could be
    // bound (the worker logs that and ends).
    bool start(DeviceManager& deviceManager);
    bool running() const;
    // Stops the server, whose listen then returns, and then the worker.
    void stop();

    // The manager the routes work on: set by start() (assertion otherwise).
    DeviceManager* deviceManager();

    // Keeps the manager without starting anything, so that a route can be
    // answered in-process (answer()).
    void useDeviceManager(DeviceManager& deviceManager);

    // One request answered as the server answers it, without a connection:
    // the same hooks, the same routes, the same log lines. `host` is the
    // request's Host header, empty when it has none.
    HTTPAnswer answer(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& host = "") const;

    static void worker(const stl::RunnableBase::Params* params, VESKHTTPService* service);

private:
    VESKHTTPService();

    stl::UniquePtr<VESKHTTPServiceImpl> m_impl;
    // Part of the service's shape; the routes rely on the managers' own locks.
    stl::Mutex m_lock;
    std::atomic<DeviceManager*> m_deviceManager;
};

} // namespace http
} // namespace vesk

#endif
