// Any body of a network meter's "/status" reply against a plain reading of
// what the station may take from it: a reading comes back only from an
// object whose "emeters" holds exactly three objects with the three phase
// numbers and whose "total_power" is a number, every value finite as a
// float; anything else is a format error with a reason and an all-zero
// reading, never a crash.
#include "drivers/energymeter/shelly_3em.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace stl::driver::energymeter;

std::optional<float> finiteFloat(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    const double value = it->get<double>();
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::nullopt;
    }
    const float narrowed = static_cast<float>(value);
    return std::isfinite(narrowed) ? std::optional<float>(narrowed) : std::nullopt;
}

std::optional<Measurement> reference(const std::string& body)
{
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object()) {
        return std::nullopt;
    }
    const auto emeters = reply.find("emeters");
    if (emeters == reply.end() || !emeters->is_array() || emeters->size() != 3) {
        return std::nullopt;
    }
    Measurement m;
    for (std::size_t i = 0; i < 3; ++i) {
        const nlohmann::json& phase = (*emeters)[i];
        if (!phase.is_object()) {
            return std::nullopt;
        }
        const auto current = finiteFloat(phase, "current");
        const auto voltage = finiteFloat(phase, "voltage");
        const auto pf = finiteFloat(phase, "pf");
        if (!current || !voltage || !pf) {
            return std::nullopt;
        }
        m.lineMeasurement[i].current = *current;
        m.lineMeasurement[i].voltage = *voltage;
        m.lineMeasurement[i].powerFactor = *pf;
    }
    const auto total = finiteFloat(reply, "total_power");
    if (!total) {
        return std::nullopt;
    }
    m.power = *total;
    return m;
}

bool sameBits(const Measurement& a, const Measurement& b)
{
    for (std::size_t i = 0; i < 3; ++i) {
        const LineMeasurement& x = a.lineMeasurement[i];
        const LineMeasurement& y = b.lineMeasurement[i];
        if (x.current != y.current || x.voltage != y.voltage || x.powerFactor != y.powerFactor ||
            x.frequency != y.frequency) {
            return false;
        }
    }
    return a.power == b.power && a.powerConsumption == b.powerConsumption;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    Measurement measurement;
    measurement.power = 1.0f;
    std::string error;
    const stl::ErrorE result = Shelly3EM_Network::parseStatusReply(body, measurement, error);
    const std::optional<Measurement> expected = reference(body);
    if (expected) {
        if (result != stl::ErrorE::Ok || !sameBits(measurement, *expected)) {
            std::abort();
        }
    } else if (result != stl::ErrorE::FormatError || error.empty() || !sameBits(measurement, Measurement())) {
        std::abort();
    }
    return 0;
}
