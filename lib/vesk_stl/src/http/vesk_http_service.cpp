#include "http/vesk_http_service.h"

#include "http/vesk_http_supported.h"
#include "parsers/json.h"
#include "stl/error.h"
#include "stl/printable.h"
#include "stl/string.h"
#include "vesk_http_log.h"
#include "http/vesk_http_mask.h"
#include "vesk_http_service_impl.h"

#include <nlohmann/json.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

// A line written by the statement it stands in, with that statement's line.
#define HTTP_LOG_AT_SITE(level) \
    ::logging::Message(::logging::log, ::logging::LvlE::level, HTTP_LOG_SOURCE, __LINE__).stream()
#define HTTP_LOG_CONT_AT_SITE() (::logging::log.writePrefix(HTTP_LOG_SOURCE, __LINE__), ::logging::log)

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

bool sameName(const std::string& name, const char* expected)
{
    std::size_t i = 0;
    for (; i < name.size() && expected[i] != '\0'; ++i) {
        if (stl::string::toLower(name[i]) != stl::string::toLower(expected[i])) {
            return false;
        }
    }
    return i == name.size() && expected[i] == '\0';
}

// A host name compares without regard to case; the port after it does not.
// An IPv6 address stands in brackets, its colons before the port's.
bool loopbackHost(const std::string& host)
{
    std::string::size_type nameEnd = 0;
    if (!host.empty() && host[0] == '[') {
        const std::string::size_type close = host.find(']');
        nameEnd = close == std::string::npos ? host.size() : close + 1;
    }
    const std::string::size_type colon = host.find(':', nameEnd);
    if (colon != std::string::npos && host.substr(colon + 1) != std::to_string(HTTP_SERVICE_PORT)) {
        return false;
    }
    const std::string name = host.substr(0, colon);
    return sameName(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

// A body whose length the request does not announce: its chunks tell where
// it ends.
bool chunked(const httplib::Request& request)
{
    return sameName(request.get_header_value("Transfer-Encoding"), "chunked");
}

enum class BodyE { Whole, TooLarge, Broken };

// Where a body is collected. An announced length gets a string of that size.
// A body without one gets room for the limit mapped from the system and
// given back whole: from the allocator, the megabytes of a body refused
// after them would stay resident with the request thread that read it.
class BodyRoom {
public:
    explicit BodyRoom(const httplib::Request& request)
    {
        if (chunked(request)) {
            void* mapped = ::mmap(nullptr, HTTP_REQUEST_BODY_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                  -1, 0);
            m_mapped = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
        }
        if (m_mapped == nullptr) {
            const stl::UInt64T announced =
                std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
            m_text.reserve(static_cast<stl::SizeT>(std::min<stl::UInt64T>(announced, HTTP_REQUEST_BODY_MAX)));
        }
    }
    ~BodyRoom() { drop(); }
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;

    // Within the limit, as the caller sees to.
    void append(const char* data, stl::SizeT size)
    {
        if (m_mapped != nullptr) {
            std::memcpy(m_mapped + m_size, data, size);
            m_size += size;
        } else {
            m_text.append(data, size);
        }
    }

    void drop()
    {
        if (m_mapped != nullptr) {
            ::munmap(m_mapped, HTTP_REQUEST_BODY_MAX);
            m_mapped = nullptr;
        }
        std::string().swap(m_text);
        m_size = 0;
    }

    std::string take()
    {
        if (m_mapped != nullptr) {
            return std::string(m_mapped, m_size);
        }
        return std::move(m_text);
    }

private:
    char* m_mapped = nullptr;
    stl::SizeT m_size = 0;
    std::string m_text;
};

// A route's body, however framed, held only up to the limit: a larger one is
// read on and dropped, up to as much again, so that a client still sending it
// reads the answer; past that the connection is given up. False when the
// rest of the request was left unread.
bool readBody(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& content,
              std::string& body, BodyE& outcome)
{
    stl::UInt64T received = 0;
    bool tooLarge = false;
    BodyRoom room(request);
    const auto take = [&](const char* data, size_t size, bool keep) {
        received += size;
        if (!tooLarge && received <= HTTP_REQUEST_BODY_MAX) {
            if (keep) {
                room.append(data, size);
            }
            return true;
        }
        if (!tooLarge) {
            tooLarge = true;
            room.drop();
        }
        return received <= 2u * static_cast<stl::UInt64T>(HTTP_REQUEST_BODY_MAX);
    };
    bool read = false;
    if (request.is_multipart_form_data()) {
        // The parts of a form are no body the routes read: counted, not kept.
        read = content([](const httplib::MultipartFormData&) { return true; },
                       [&](const char* data, size_t size) { return take(data, size, false); });
    } else {
        read = content([&](const char* data, size_t size) { return take(data, size, true); });
    }
    if (read && !tooLarge) {
        body = room.take();
        outcome = BodyE::Whole;
        return true;
    }
    // An announced length over the limit: the library refused it and read
    // past it.
    if (!read && response.status == 413) {
        outcome = BodyE::TooLarge;
        return true;
    }
    outcome = tooLarge ? BodyE::TooLarge : BodyE::Broken;
    return read;
}

// A route, given the request with its body once the body has been read
// whole within the limit; any other body is answered by the error handler.
void serveWithBody(const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& content, VESKHTTPService::VESKHTTPServiceImpl::HandlerT handler)
{
    std::string body;
    BodyE outcome = BodyE::Broken;
    const bool readToItsEnd = readBody(request, response, content, body, outcome);
    if (outcome != BodyE::Whole) {
        // A refusal ends the connection.
        response.status = outcome == BodyE::TooLarge ? 413 : (response.status >= 400 ? response.status : 400);
        if (!readToItsEnd) {
            closeConnectionAfterReply();
        }
        return;
    }
    httplib::Request withBody(request);
    withBody.body = std::move(body);
    try {
        handler(withBody, response);
    } catch (...) {
        VESKHTTPService::VESKHTTPServiceImpl::handleException(withBody, response, std::current_exception());
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The log of every file of the service

logging::Message serviceLine(logging::LvlE level)
{
    return logging::Message(logging::log, level, HTTP_LOG_SOURCE, __LINE__);
}

logging::Logger& continuationLine()
{
    return HTTP_LOG_CONT_AT_SITE();
}

void logCaughtException(const char* what)
{
    HTTP_LOG_AT_SITE(Exception) << "Exception caught on line " << static_cast<stl::SizeT>(__LINE__) << ": " << what
                                << stl::endl;
}

void logUnknownException()
{
    HTTP_LOG_AT_SITE(Exception) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__)
                                << "] Unknown exception" << stl::endl;
}

void logResultCode(stl::UInt32T code)
{
    HTTP_LOG_AT_SITE(Warning) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__) << "] " << code
                              << stl::endl;
}

void logDebugWithSite(const char* text)
{
    HTTP_LOG_AT_SITE(Debug) << text << static_cast<stl::SizeT>(__LINE__) << stl::endl;
}

void printRequest(const httplib::Request& request)
{
    HTTP_LOG_AT_SITE(Info) << "HTTP service received following request: " << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << HASH_LINE << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << "Path: " << stl::string::printable(request.path) << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << "Body: " << stl::string::printableLines(maskPairingCode(request.body)) << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << HASH_LINE << stl::endl;
}

void printRequestEnd(const httplib::Request& request)
{
    HTTP_LOG_AT_SITE(Success) << "HTTP service processed following request: " << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << HASH_LINE << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << "Path: " << stl::string::printable(request.path) << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << HASH_LINE << stl::endl;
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
        m_impl->beginRun();
        return Runnable::start(&VESKHTTPService::worker, this) == stl::ErrorE::Ok;
    } catch (...) {
        HTTP_LOG_AT_SITE(Exception) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__)
                                    << "] Unknown exception" << stl::endl;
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
        HTTP_LOG_AT_SITE(Exception) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__)
                                    << "] Unknown exception" << stl::endl;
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
    if (!host.empty()) {
        request.headers.emplace("Host", host);
    }
    // Announced as a client announces it, and read by the server's own body
    // reading in pieces as they would arrive.
    request.headers.emplace("Content-Length", std::to_string(body.size()));
    const httplib::ContentReader content(
        [&body](httplib::ContentReceiver receive) {
            constexpr stl::SizeT PIECE = 64u * 1024u;
            for (stl::SizeT at = 0; at < body.size(); at += PIECE) {
                if (!receive(body.data() + at, std::min(PIECE, body.size() - at))) {
                    return false;
                }
            }
            return true;
        },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
    httplib::Response response;
    bool routed = VESKHTTPServiceImpl::handlePreRouting(request, response) == httplib::Server::HandlerResponse::Handled;
    if (!routed && method == "POST") {
        for (const VESKHTTPServiceImpl::Route& route : VESKHTTPServiceImpl::routeTable()) {
            if (path == route.path) {
                serveWithBody(request, response, content, route.handler);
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

    // Every route reads its body through the server's content reader, so
    // that no framing of it is held beyond the limit.
    for (const Route& route : routeTable()) {
        const HandlerT handler = route.handler;
        m_server.Post(route.path, [handler](const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& content) {
            serveWithBody(request, response, content, handler);
        });
    }
}

void VESKHTTPService::VESKHTTPServiceImpl::beginRun()
{
    m_server.beginRun();
}

void VESKHTTPService::VESKHTTPServiceImpl::run()
{
    try {
        if (!m_server.listenLoopback(HTTP_SERVICE_HOST, HTTP_SERVICE_PORT)) {
            HTTP_LOG_AT_SITE(Error) << "HTTP server could not be started." << stl::endl;
        }
        HTTP_LOG_AT_SITE(Warning) << "HTTP server stopped." << stl::endl;
    } catch (...) {
        HTTP_LOG_AT_SITE(Exception) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__)
                                    << "] Unknown exception" << stl::endl;
    }
}

void VESKHTTPService::VESKHTTPServiceImpl::stop()
{
    m_server.stop();
}

void VESKHTTPService::VESKHTTPServiceImpl::handleError(const httplib::Request& request, httplib::Response& response)
{
    printRequest(request);
    HTTP_LOG_AT_SITE(Warning) << "HTTP service error [" << static_cast<stl::SizeT>(__LINE__) << "] "
                      << static_cast<stl::UInt32T>(stl::ErrorE::UnknownError) << stl::endl;
    response.set_content(failureBody(), "application/json");
    HTTP_LOG_AT_SITE(Error) << "Request: " << stl::string::printable(request.path) << " NOT processed" << stl::endl;
    printRequestEnd(request);
}

void VESKHTTPService::VESKHTTPServiceImpl::handleException(const httplib::Request& request,
                                                           httplib::Response& response, std::exception_ptr)
{
    printRequest(request);
    HTTP_LOG_AT_SITE(Warning) << "HTTP service exception [" << static_cast<stl::SizeT>(__LINE__) << "] "
                      << static_cast<stl::UInt32T>(stl::ErrorE::UnknownError) << stl::endl;
    response.set_content(failureBody(), "application/json");
    HTTP_LOG_AT_SITE(Exception) << "Request: " << stl::string::printable(request.path) << " NOT processed" << stl::endl;
    printRequestEnd(request);
}

httplib::Server::HandlerResponse VESKHTTPService::VESKHTTPServiceImpl::handlePreRouting(
    const httplib::Request& request, httplib::Response& response)
{
    // A web page that rebinds its own name to 127.0.0.1 reaches this port
    // from the browser with its own name as Host: such a request is answered
    // as if the path had no route. Local apps name the loopback address.
    if (!request.has_header("Host") || loopbackHost(request.get_header_value("Host"))) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    response.status = 404;
    return httplib::Server::HandlerResponse::Handled;
}

void VESKHTTPService::VESKHTTPServiceImpl::handlePostRouting(const httplib::Request& request,
                                                             httplib::Response& response)
{
    HTTP_LOG_AT_SITE(Info) << "HTTP service sending following response: " << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << HASH_LINE << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << "Path: " << stl::string::printable(request.path) << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << "Body: " << stl::string::printableLines(maskPairingCode(response.body)) << stl::endl;
    HTTP_LOG_CONT_AT_SITE() << HASH_LINE << stl::endl;
}

} // namespace http
} // namespace vesk
