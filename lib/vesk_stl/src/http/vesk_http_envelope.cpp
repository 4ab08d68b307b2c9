/*
 * Wraps a route's work in one envelope: it logs the request, parses the body only when the route
 * asks, runs the work on that body and a fresh reply, and turns any thrown exception into an
 * UnknownError status before writing the reply as indented JSON.
 */
#include "http/vesk_http_request.h"
#include "parsers/json.h"
#include "stl/error.h"
#include "vesk_http_log.h"
#include "vesk_http_service_impl.h"

#include <nlohmann/json.hpp>

namespace vesk {
namespace http {

void VESKHTTPService::VESKHTTPServiceImpl::serve(
    const httplib::Request& request, httplib::Response& response, bool parsed,
    const std::function<void(const nlohmann::json& body, nlohmann::json& reply)>& work)
{
    printRequest(request);
    nlohmann::json reply;
    try {
        nlohmann::json body;
        // When parsed is false the work gets a null body, and a missing or malformed body cannot
        // fail the request.
        if (parsed) {
            body = parseRequestBody(request.body);
        }
        work(body, reply);
    } catch (const nlohmann::json::exception& e) {
        logCaughtException(e.what());
        // Whatever the work put in the reply before throwing stays there; only status is
        // overwritten.
        reply["status"] = static_cast<stl::UInt32T>(stl::ErrorE::UnknownError);
    } catch (const std::exception& e) {
        logCaughtException(e.what());
        reply["status"] = static_cast<stl::UInt32T>(stl::ErrorE::UnknownError);
    } catch (...) {
        logUnknownException();
        reply["status"] = static_cast<stl::UInt32T>(stl::ErrorE::UnknownError);
    }
    // Stored text that is not valid UTF-8 is written with replacement
    // characters rather than losing the whole reply.
    response.set_content(stl::parser::JSON_dump(reply, 4), "application/json");
    printRequestEnd(request);
}

} // namespace http
} // namespace vesk
