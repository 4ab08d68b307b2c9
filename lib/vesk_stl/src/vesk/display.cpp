#include "vesk/display.h"

#include "log/log.h"
#include "parsers/json.h"
#include "stl/atomic.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace vesk {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 5006;
// The authorization notices are sent under the bus lock, so a service that
// accepts the connection and then hangs must not keep the bus for the
// library's default 5 s per read or write either.
constexpr std::chrono::milliseconds kTimeout(2000);

stl::Atomic<STimeT> g_timeoutMs(static_cast<STimeT>(kTimeout.count()));

// Whether the service answered at all.
bool post(const char* path, stl::UInt32T button)
{
    try {
        const std::chrono::milliseconds timeout = displayTimeout();
        httplib::Client client(kHost, kPort);
        client.set_connection_timeout(timeout);
        client.set_read_timeout(timeout);
        client.set_write_timeout(timeout);
        const nlohmann::json body = {{"args", {{"button", button}}}};
        const httplib::Result result = client.Post(path, stl::parser::JSON_dump(body), "application/json");
        return static_cast<bool>(result);
    } catch (...) {
        return false;
    }
}

// The success and failure lines name the notice by `subject`.
stl::ErrorE notify(const char* path, stl::UInt32T button, const std::string& subject)
{
    if (post(path, button)) {
        LOG_AT(Success) << subject << " request successful" << stl::endl;
        return stl::ErrorE::Ok;
    }
    LOG_AT(Exception) << subject << " request failed" << stl::endl;
    return stl::ErrorE::ConnectionError;
}

} // namespace

stl::ErrorE DISPLAY_sendButtonClick(ButtonE button)
{
    const stl::UInt32T number = static_cast<stl::UInt32T>(button);
    return notify("/button", number, "Button " + std::to_string(number));
}

stl::ErrorE DISPLAY_sendAuth() { return notify("/auth", 0, "Auth"); }

stl::ErrorE DISPLAY_sendDeauth() { return notify("/deauth", 0, "Deauth"); }

std::chrono::milliseconds displayTimeout()
{
    return std::chrono::milliseconds(g_timeoutMs.load());
}

void setDisplayTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(static_cast<STimeT>(timeout.count()));
}

void resetDisplayTimeout()
{
    setDisplayTimeout(kTimeout);
}

} // namespace vesk
