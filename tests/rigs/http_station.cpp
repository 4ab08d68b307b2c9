/*
 * Drives the local API in-process. Each request goes through VESKHTTPService::answer with standard
 * output captured, and comes back with its raw text, parsed JSON and the plain log lines it
 * produced. The constructor points the three device managers at the bench bus and registers the
 * device manager with the service singleton. The destructor stops the bus. advanceUntil starts the
 * bus when needed and then alternates manual-clock steps with short real sleeps.
 */
#include "rigs/http_station.h"

#include "http/vesk_http_service.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace rigs {

unsigned HttpReply::status() const
{
    // A missing, non-object or non-unsigned status reads as 0, so a status of 0 looks the same as
    // no status.
    if (!body.is_object() || !body.contains("status") || !body["status"].is_number_unsigned()) {
        return 0;
    }
    return body["status"].get<unsigned>();
}

std::string HttpReply::line(const std::string& text) const
{
    return lineEndingWith(log, text);
}

bool HttpReply::logged(const std::string& text) const
{
    // Matches a substring anywhere in any line. Unlike line(), several matches are fine.
    for (const std::string& entry : log) {
        if (entry.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string HttpReply::logText() const
{
    std::string joined;
    for (const std::string& entry : log) {
        joined += entry + "\n";
    }
    return joined;
}

HttpStation::HttpStation() : device(stl::Version(1, 0, 0))
{
    captureStdout([&] {
        device.evseManager().setBus(bench.bus);
        device.rfidManager().setBus(bench.bus);
        device.energyMeterManager().setBus(bench.bus);
        vesk::http::VESKHTTPService::instance()->useDeviceManager(device);
    });
}

HttpStation::~HttpStation()
{
    // Points and readers leave a bus nobody serves at once.
    captureStdout([&] { bench.stopBus(); });
}

HttpReply HttpStation::post(const std::string& path, const std::string& body)
{
    vesk::http::HTTPAnswer answer;
    const std::string captured =
        captureStdout([&] { answer = vesk::http::VESKHTTPService::instance()->answer("POST", path, body); });
    HttpReply reply;
    reply.httpStatus = answer.httpStatus;
    reply.text = answer.body;
    // Parsing does not throw. A body that is not JSON yields a discarded value, which is replaced
    // by null so tests can compare against null.
    reply.body = nlohmann::json::parse(answer.body, nullptr, false);
    if (reply.body.is_discarded()) {
        reply.body = nullptr;
    }
    reply.log = plainLogLines(captured);
    return reply;
}

HttpReply HttpStation::postArgs(const std::string& path, const nlohmann::json& args)
{
    return post(path, nlohmann::json{{"args", args}}.dump());
}

nlohmann::json HttpStation::file(const std::string& name) const
{
    return nlohmann::json::parse(dir.read(name));
}

bool HttpStation::advanceUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // Later calls find the bus already running and skip the start.
    if (!bench.bus.running()) {
        captureStdout([&] { bench.startBus(); });
    }
    // The workers' log lines stay out of the test's output.
    bool held = false;
    captureStdout([&] {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is checked before each step, so one that already holds advances nothing.
        // Each 100 ms of clock costs at least 10 ms of real time, so the default 20 s covers at
        // most about 200 s of clock.
        while (!(held = condition()) && std::chrono::steady_clock::now() < deadline) {
            bench.clock.advance(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    return held;
}

} // namespace rigs
