#include "http/vesk_http_service.h"

#include "http/vesk_http_supported.h"
#include "parsers/json.h"
#include "stl/error.h"
#include "vesk_http_log.h"
#include "http/vesk_http_mask.h"
#include "vesk_http_service_impl.h"

#include <nlohmann/json.hpp>

namespace vesk {
namespace http {

namespace {

const char* const HASH_LINE = "######################################################";

// The answer of a request that no route takes, or that the library refuses.
std::string failureBody()
{
    nlohmann::json reply;
    reply["status"] = static_cast<stl::UInt32T>(stl::ErrorE::UnknownError);
    return stl::parser::JSON_dump(reply, 4);
}

bool loopbackHost(const std::string& host)
{
    static const char* const allowed[] = {"127.0.0.1", "localhost", "127.0.0.1:25430", "localhost:25430"};
    for (const char* name : allowed) {
        if (host == name) {
            return true;
        }
    }
    return false;
}

} // namespace

void printRequest(const httplib::Request& request)
{
    HTTP_LOG(Info) << "HTTP service received following request: " << stl::endl;
    HTTP_LOG_CONT() << HASH_LINE << stl::endl;
    HTTP_LOG_CONT() << "Path: " << request.path << stl::endl;
    HTTP_LOG_CONT() << "Body: " << maskPairingCode(request.body) << stl::endl;
    HTTP_LOG_CONT() << HASH_LINE << stl::endl;
}

void printRequestEnd(const httplib::Request& request)
{
    HTTP_LOG(Success) << "HTTP service processed following request: " << stl::endl;
    HTTP_LOG_CONT() << HASH_LINE << stl::endl;
    HTTP_LOG_CONT() << "Path: " << request.path << stl::endl;
    HTTP_LOG_CONT() << HASH_LINE << stl::endl;
}

// ---------------------------------------------------------------------------
// The service

VESKHTTPService::VESKHTTPService()
    : Runnable(stl::String("VESKHTTPService")), m_impl(stl::makeUnique<VESKHTTPServiceImpl>()), m_lock(),
      m_deviceManager(nullptr)
{
}

VESKHTTPService::~VESKHTTPService()
{
    if (active()) {
        stop();
    }
}

VESKHTTPService* VESKHTTPService::instance()
{
    static VESKHTTPService inst;
    return &inst;
}

bool VESKHTTPService::start(DeviceManager& deviceManager)
{
    try {
        m_deviceManager.store(&deviceManager);
        return Runnable::start(&VESKHTTPService::worker, this) == stl::ErrorE::Ok;
    } catch (...) {
        HTTP_LOG(Exception) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__) << "] Unknown exception"
                            << stl::endl;
    }
    return false;
}

bool VESKHTTPService::running() const
{
    return RunnableBase::running();
}

void VESKHTTPService::stop()
{
    try {
        STL_ASSERT(m_impl);
        // The worker sits in the blocking listen and never looks at its stop
        // flag: the server has to let go first.
        m_impl->stop();
        RunnableBase::stop();
    } catch (...) {
        HTTP_LOG(Exception) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__) << "] Unknown exception"
                            << stl::endl;
    }
}

void VESKHTTPService::worker(const stl::RunnableBase::Params* params, VESKHTTPService* service)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(service != nullptr);
    STL_ASSERT(service->m_impl);
    service->m_impl->run();
}

DeviceManager* VESKHTTPService::deviceManager()
{
    DeviceManager* const manager = m_deviceManager.load();
    STL_ASSERT(manager != nullptr);
    return manager;
}

void VESKHTTPService::useDeviceManager(DeviceManager& deviceManager)
{
    m_deviceManager.store(&deviceManager);
}

HTTPAnswer VESKHTTPService::answer(const std::string& method, const std::string& path, const std::string& body,
                                   const std::string& host) const
{
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    if (!host.empty()) {
        request.headers.emplace("Host", host);
    }
    httplib::Response response;
    bool routed = VESKHTTPServiceImpl::handlePreRouting(request, response) == httplib::Server::HandlerResponse::Handled;
    if (!routed && method == "POST") {
        for (const VESKHTTPServiceImpl::Route& route : VESKHTTPServiceImpl::routeTable()) {
            if (path == route.path) {
                try {
                    route.handler(request, response);
                } catch (...) {
                    VESKHTTPServiceImpl::handleException(request, response, std::current_exception());
                }
                routed = true;
                break;
            }
        }
    }
    if (response.status == -1) {
        response.status = routed ? 200 : 404;
    }
    if (response.status >= 400) {
        VESKHTTPServiceImpl::handleError(request, response);
    }
    VESKHTTPServiceImpl::handlePostRouting(request, response);
    return HTTPAnswer{response.status, response.body};
}

// ---------------------------------------------------------------------------
// The server

VESKHTTPService::VESKHTTPServiceImpl::VESKHTTPServiceImpl() : m_server()
{
    init();
}

VESKHTTPService::VESKHTTPServiceImpl::~VESKHTTPServiceImpl()
{
    try {
        stop();
    } catch (...) {
    }
}

void VESKHTTPService::VESKHTTPServiceImpl::init()
{
    initSupportedEnergymeterDevices();
    initSupportedRFIDCardReaderDevices();

    static httplib::Headers defaultHeaders{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, "
                                         "X-Requested-With, Access-Control-Allow-Credentials"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "POST"},
    };
    m_server.set_default_headers(std::move(defaultHeaders));
    m_server.set_error_handler(&VESKHTTPServiceImpl::handleError);
    m_server.set_exception_handler(&VESKHTTPServiceImpl::handleException);
    m_server.set_pre_routing_handler(&VESKHTTPServiceImpl::handlePreRouting);
    m_server.set_post_routing_handler(&VESKHTTPServiceImpl::handlePostRouting);
    m_server.set_payload_max_length(HTTP_REQUEST_BODY_MAX);

    for (const Route& route : routeTable()) {
        m_server.Post(route.path, route.handler);
    }
}

void VESKHTTPService::VESKHTTPServiceImpl::run()
{
    try {
        if (!m_server.listen(HTTP_SERVICE_HOST, HTTP_SERVICE_PORT, 0)) {
            HTTP_LOG(Error) << "HTTP server could not be started." << stl::endl;
        }
        HTTP_LOG(Warning) << "HTTP server stopped." << stl::endl;
    } catch (...) {
        HTTP_LOG(Exception) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__) << "] Unknown exception"
                            << stl::endl;
    }
}

void VESKHTTPService::VESKHTTPServiceImpl::stop()
{
    m_server.stop();
}

void VESKHTTPService::VESKHTTPServiceImpl::handleError(const httplib::Request& request, httplib::Response& response)
{
    printRequest(request);
    HTTP_LOG(Warning) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__) << "] "
                      << static_cast<stl::UInt32T>(stl::ErrorE::UnknownError) << stl::endl;
    response.set_content(failureBody(), "application/json");
    HTTP_LOG(Error) << "Request: " << request.path << " NOT processed" << stl::endl;
    printRequestEnd(request);
}

void VESKHTTPService::VESKHTTPServiceImpl::handleException(const httplib::Request& request,
                                                           httplib::Response& response, std::exception_ptr)
{
    printRequest(request);
    HTTP_LOG(Warning) << "HTTP service exception [" << static_cast<stl::SizeT>(__LINE__) << "] "
                      << static_cast<stl::UInt32T>(stl::ErrorE::UnknownError) << stl::endl;
    response.set_content(failureBody(), "application/json");
    HTTP_LOG(Exception) << "Request: " << request.path << " NOT processed" << stl::endl;
    printRequestEnd(request);
}

httplib::Server::HandlerResponse VESKHTTPService::VESKHTTPServiceImpl::handlePreRouting(
    const httplib::Request& request, httplib::Response& response)
{
    // A web page that rebinds its own name to 127.0.0.1 reaches this port
    // from the browser with its own name as Host: such a request is answered
    // as if the path had no route. Local apps name the loopback address.
    if (request.has_header("Host") && !loopbackHost(request.get_header_value("Host"))) {
        response.status = 404;
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void VESKHTTPService::VESKHTTPServiceImpl::handlePostRouting(const httplib::Request& request,
                                                             httplib::Response& response)
{
    HTTP_LOG(Info) << "HTTP service sending following response: " << stl::endl;
    HTTP_LOG_CONT() << HASH_LINE << stl::endl;
    HTTP_LOG_CONT() << "Path: " << request.path << stl::endl;
    HTTP_LOG_CONT() << "Body: " << maskPairingCode(response.body) << stl::endl;
    HTTP_LOG_CONT() << HASH_LINE << stl::endl;
}

} // namespace http
} // namespace vesk
