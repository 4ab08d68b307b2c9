// A network energy meter for whole-process tests: serves GET "/status" as
// a Shelly 3EM does, in the scenario named on the command line, until
// SIGINT or SIGTERM. Run it on port 80 of an address of its own inside a
// private network namespace:
//   vesk_fake_meter --host 127.0.0.2 --port 80 --scenario good --current 10
// It prints "listening on <host>:<port>" once it accepts connections.
// "--size BYTES" sets the length of the "huge" reply, "--drip-ms MS" the
// pause before each byte of the "drip" one.
#include "rigs/fake_energymeter.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--host ADDRESS] [--port PORT] [--scenario NAME]\n"
                 "          [--current A] [--voltage V] [--pf PF] [--total-power W]\n"
                 "          [--size BYTES] [--drip-ms MS]\n"
                 "scenarios:",
                 program);
    for (const rigs::MeterScenario scenario : rigs::allMeterScenarios()) {
        std::fprintf(stderr, " %s", rigs::meterScenarioName(scenario).c_str());
    }
    std::fprintf(stderr, "\nport 0 takes a free port; the phase values apply to all three phases\n");
    return 2;
}

bool number(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    long port = rigs::FakeEnergymeter::kMeterPort;
    rigs::MeterScenario scenario = rigs::MeterScenario::Good;
    rigs::MeterReading reading = rigs::typicalReading();
    rigs::MeterStreaming streaming;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return usage(argv[0]);
        }
        const char* value = argv[++i];
        double figure = 0.0;
        if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            char* end = nullptr;
            port = std::strtol(value, &end, 10);
            if (end == value || *end != '\0' || port < 0 || port > 65535) {
                return usage(argv[0]);
            }
        } else if (option == "--scenario") {
            const auto named = rigs::meterScenarioNamed(value);
            if (!named) {
                return usage(argv[0]);
            }
            scenario = *named;
        } else if (number(value, figure) &&
                   (option == "--current" || option == "--voltage" || option == "--pf")) {
            for (rigs::MeterPhase& phase : reading.phases) {
                (option == "--current" ? phase.current : option == "--voltage" ? phase.voltage : phase.powerFactor) =
                    figure;
            }
        } else if (number(value, figure) && option == "--total-power") {
            reading.totalPower = figure;
        } else if (number(value, figure) && option == "--size" && figure >= 1 && figure <= 1e12) {
            streaming.hugeSize = static_cast<std::uint64_t>(figure);
        } else if (number(value, figure) && option == "--drip-ms" && figure >= 1 && figure <= 3600000) {
            streaming.dripEvery = std::chrono::milliseconds(static_cast<long long>(figure));
        } else {
            return usage(argv[0]);
        }
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        rigs::FakeEnergymeter meter(static_cast<int>(port), host);
        meter.play(scenario, reading, streaming);
        std::printf("listening on %s:%d\n", meter.host().c_str(), meter.port());
        std::fflush(stdout);
        while (g_stop == 0) {
            ::usleep(20000);
        }
        meter.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk_fake_meter: %s\n", e.what());
        return 1;
    }
    return 0;
}
