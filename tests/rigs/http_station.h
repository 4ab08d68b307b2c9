#ifndef VESK_TEST_RIGS_HTTP_STATION_H
#define VESK_TEST_RIGS_HTTP_STATION_H

#include "rigs/evse_bench.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_device_manager.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A station for the local API's routes, answered in-process without a port
// (VESKHTTPService::answer): a device manager in a working directory of its
// own whose charging points and card readers share one bus on a
// pseudo-terminal, with the simulated boards (board 1 from the start) and
// any reader a test adds behind it. Nothing runs until a test starts the bus
// worker, which brings up the configured boards on the manual clock.
namespace rigs {

struct HttpReply {
    int httpStatus = 0;
    // The reply as sent, and parsed (null when it is no JSON).
    std::string text;
    nlohmann::json body;
    // What the request wrote to the log, as plain lines.
    std::vector<std::string> log;

    // The reply's "status" member (0 when there is none).
    unsigned status() const;
    // The one log line that ends with `text` ("" and a test failure when
    // there is none or more than one).
    std::string line(const std::string& text) const;
    bool logged(const std::string& text) const;
    // The log lines joined, for failure messages.
    std::string logText() const;
};

class HttpStation {
public:
    HttpStation();
    ~HttpStation();
    HttpStation(const HttpStation&) = delete;
    HttpStation& operator=(const HttpStation&) = delete;

    // One POST as the server answers it.
    HttpReply post(const std::string& path, const std::string& body = "");
    // The body {"args": <args>}.
    HttpReply postArgs(const std::string& path, const nlohmann::json& args);

    // A file of the working directory, parsed.
    nlohmann::json file(const std::string& name) const;

    // Starts the bus worker and moves the clock on until `condition` holds
    // (false after `limit` of real time).
    bool advanceUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Declared in this order: the manager goes before the bus it uses, and
    // both before the directory they write into.
    TempDir dir{true};
    BoardBench bench;
    vesk::DeviceManager device;
};

} // namespace rigs

#endif
