/*
 * Declares the implementation behind VESKHTTPService, which owns the LocalServer and declares
 * every handler that routeTable lists. The constructor runs init, which fills the supported-device
 * lists, sets default CORS headers, the four hooks and the body limit, and registers one POST per
 * route. VESKHTTPService::start calls beginRun before its worker thread calls run, which blocks
 * listening until stop. The hooks and handlers are static and keep no state in the object, so
 * VESKHTTPService::answer can drive them with no server at all.
 */
#ifndef HTTP_VESK_HTTP_SERVICE_IMPL_H
#define HTTP_VESK_HTTP_SERVICE_IMPL_H

#include "http/vesk_http_service.h"
#include "vesk_http_local_server.h"

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <vector>

namespace vesk {
namespace http {

// The request log of every route and of both error hooks.
void printRequest(const httplib::Request& request);
// Writes the path alone between hash lines at Success level; unlike printRequest, it logs no body.
void printRequestEnd(const httplib::Request& request);

// The server and everything it calls. The hooks and routes are static: they
// reach the station through VESKHTTPService::instance()->deviceManager().
class VESKHTTPService::VESKHTTPServiceImpl {
public:
    using HandlerT = void (*)(const httplib::Request&, httplib::Response&);

    // One entry of routeTable, compared only after the method has been checked to be POST.
    struct Route {
        // Points at a string literal, so it lives for the whole program; compared with == against
        // the full request path, case included.
        const char* path;
        // A plain function pointer, so init can copy it into each route's lambda. It is called
        // only after serveWithBody has read the body whole, on a copy of the request carrying that
        // body; anything it throws goes to handleException.
        HandlerT handler;
    };

    // Calls init, so every route and hook is in place before start can run the server.
    VESKHTTPServiceImpl();
    // Calls stop and swallows anything it throws, so destruction never throws.
    ~VESKHTTPServiceImpl();
    VESKHTTPServiceImpl(const VESKHTTPServiceImpl&) = delete;
    VESKHTTPServiceImpl& operator=(const VESKHTTPServiceImpl&) = delete;

    // Call once: the supported-device init functions append to their lists, so a second call would
    // list every device twice.
    void init();
    // Before the worker that runs run() starts: a stop from then on ends
    // that run, even one that comes before its listen.
    void beginRun();
    // Blocks in listenLoopback on HTTP_SERVICE_HOST and HTTP_SERVICE_PORT until stop. It logs an
    // error if listening fails, logs a warning when it returns, and catches everything, so no
    // exception reaches the worker thread.
    void run();
    // VESKHTTPService::stop calls this before RunnableBase::stop, because only the server letting
    // go ends the blocking listen.
    void stop();

    // Every route the server registers, in order of registration.
    static const std::vector<Route>& routeTable();

    // Used by the server for every status of 400 or more, and by answer(). It keeps the status
    // code and replaces the body with JSON whose "status" is UnknownError.
    static void handleError(const httplib::Request& request, httplib::Response& response);
    // Gives the same reply as handleError and does not inspect the exception pointer.
    // serveWithBody also calls it when a handler throws.
    static void handleException(const httplib::Request& request, httplib::Response& response,
                                std::exception_ptr exception);
    static httplib::Server::HandlerResponse handlePreRouting(const httplib::Request& request,
                                                            httplib::Response& response);
    // Runs for every response, errors included, and logs its body with the pairing code masked.
    static void handlePostRouting(const httplib::Request& request, httplib::Response& response);

    // The skeleton every route follows: the request lines, one try block
    // around `work` (which fills the reply; the body is parsed first when
    // `parsed`), the three exception paths, the reply as the body, the end
    // lines.
    static void serve(const httplib::Request& request, httplib::Response& response, bool parsed,
                      const std::function<void(const nlohmann::json& body, nlohmann::json& reply)>& work);

    // Device information and status.
    static void handleDeviceInfoGet(const httplib::Request& request, httplib::Response& response);
    static void handleDeviceStatusGet(const httplib::Request& request, httplib::Response& response);
    // Device configuration.
    static void handlePublicDeviceConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateDeviceConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicDeviceConfigSet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateDeviceConfigSet(const httplib::Request& request, httplib::Response& response);
    // Charging authorization.
    static void handlePublicDeviceChargingTryAuth(const httplib::Request& request, httplib::Response& response);
    static void handlePublicDeviceChargingDeauth(const httplib::Request& request, httplib::Response& response);
    // LED strip.
    static void handlePublicLEDConfigSet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicLEDConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateLEDInfoGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateLEDConfigSet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateLEDConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicLEDConfigColorReset(const httplib::Request& request, httplib::Response& response);
    // Energy meters.
    static void handlePublicEnergymeterStatusGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateEnergymeterInfoGet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicEnergymeterInfoGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateEnergymeterConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicEnergymeterConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateEnergymeterConfigSet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicEnergymeterConfigSet(const httplib::Request& request, httplib::Response& response);
    // Buttons.
    static void handlePrivateButtonSet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateButtonGet(const httplib::Request& request, httplib::Response& response);
    // Measurements.
    static void handleDeviceMeasurementGet(const httplib::Request& request, httplib::Response& response);
    // Charging points.
    static void handlePublicEVSEStatusGet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicEVSEInfoGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateEVSEConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateEVSEConfigSet(const httplib::Request& request, httplib::Response& response);
    // Card readers.
    static void handlePrivateRFIDInfoGet(const httplib::Request& request, httplib::Response& response);
    static void handleRFIDStatusGet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicRFIDConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePublicRFIDConfigSet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateRFIDConfigGet(const httplib::Request& request, httplib::Response& response);
    static void handlePrivateRFIDConfigSet(const httplib::Request& request, httplib::Response& response);
    // Cards.
    static void handleRFIDCardAdd(const httplib::Request& request, httplib::Response& response);
    static void handleRFIDEdit(const httplib::Request& request, httplib::Response& response);
    static void handleRFIDCardList(const httplib::Request& request, httplib::Response& response);
    static void handleRFIDCardRemove(const httplib::Request& request, httplib::Response& response);
    // Card enrolment.
    static void handleRFIDCardAddStart(const httplib::Request& request, httplib::Response& response);
    static void handleRFIDCardAddCancel(const httplib::Request& request, httplib::Response& response);
    static void handleRFIDCardAddStatus(const httplib::Request& request, httplib::Response& response);
    // Pairing.
    static void handlePublicPairingStart(const httplib::Request& request, httplib::Response& response);
    static void handlePublicPairingStop(const httplib::Request& request, httplib::Response& response);
    static void handlePublicPairingStatus(const httplib::Request& request, httplib::Response& response);

private:
    // Touched only by init, beginRun, run and stop; the static hooks never reach it.
    LocalServer m_server;
};

} // namespace http
} // namespace vesk

#endif
