#ifndef VESK_TEST_RIGS_FAKE_ENERGYMETER_H
#define VESK_TEST_RIGS_FAKE_ENERGYMETER_H

#include "rigs/fake_http_server.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rigs {

// One phase of a network meter's reading.
struct MeterPhase {
    double current = 0.0;
    double voltage = 0.0;
    double powerFactor = 0.0;
};

struct MeterReading {
    std::vector<MeterPhase> phases;
    double totalPower = 0.0;
};

// Three phases of 1.5 A, 230.5 V and power factor 0.5, 1035 W in total.
MeterReading typicalReading();

// The body of a Shelly 3EM "/status" reply holding the reading, written here
// on its own, apart from the station's parser. `extraPhaseMember` and
// `extraMember` (each "\"key\": value" or empty) stand for the many members
// a real meter sends besides the ones the station reads.
std::string meterStatusBody(const MeterReading& reading, const std::string& extraPhaseMember = "",
                            const std::string& extraMember = "");

// How the fake meter behaves.
enum class MeterScenario {
    Good,          // 200 with the reading
    TwoPhases,     // "emeters" with two entries
    FourPhases,    // "emeters" with four entries
    TextValue,     // a phase current given as a string
    NullValue,     // a phase voltage given as null
    BooleanValue,  // a power factor given as true
    HugeValue,     // a total power beyond any float
    InfiniteValue, // a phase current of 1e999, which parses as infinity
    NanLiteral,    // NaN written into the text: no JSON at all
    NotFound,      // 404 with an HTML body
    Silent,        // accepts the request and never answers
    Huge,          // the reading followed by blanks, far more than any status reply, in chunks
    Drip,          // the reading one byte at a time, slowly
};

// How long the streamed scenarios go on.
struct MeterStreaming {
    std::uint64_t hugeSize = std::uint64_t{400} << 20; // Huge: the bytes of the reply's body
    std::chrono::milliseconds dripEvery{500};         // Drip: the pause before each byte
};

// The scenario's name ("good", "two-phases", ... "drip"), and back.
std::string meterScenarioName(MeterScenario scenario);
std::optional<MeterScenario> meterScenarioNamed(const std::string& name);
std::vector<MeterScenario> allMeterScenarios();

// The answer a scenario gives; for Silent the same as Good, held back.
HttpAnswer meterAnswer(MeterScenario scenario, const MeterReading& reading,
                       const MeterStreaming& streaming = MeterStreaming());

// A Shelly 3EM on the local network, as far as the station reads one: GET
// "/status" answered as the scenario says. The whole-process tests run it on
// port 80 of an address of its own inside a private network namespace; unit
// tests take a free port on 127.0.0.1.
class FakeEnergymeter : public FakeHttpServer {
public:
    static constexpr int kMeterPort = 80;

    explicit FakeEnergymeter(int port = 0, const std::string& host = "127.0.0.1");

    // Later requests are answered as `scenario` says, with `reading` where
    // the scenario sends one. Silent holds them until another scenario is
    // played or the meter stops.
    void play(MeterScenario scenario, const MeterReading& reading = typicalReading(),
              const MeterStreaming& streaming = MeterStreaming());
};

} // namespace rigs

#endif
