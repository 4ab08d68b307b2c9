/*
 * Reads a three-phase network energy meter by fetching its JSON status. The network base's worker
 * calls update() once per polling period. update() retries the GET under one shared deadline, then
 * parseStatusReply() turns the body into a Measurement with current, voltage and power factor for
 * each phase plus total power. Every outcome goes to reportStatus(): a valid reading as Online,
 * and any failure as an empty Measurement marked Offline.
 */
#include "drivers/energymeter/shelly_3em.h"

#include "log/log.h"
#include "vesk/vesk_evse_trace.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <limits>

namespace stl {
namespace driver {
namespace energymeter {

namespace {

// The reply members read; anything else in the reply is ignored.
constexpr const char* kPath = "/status";
constexpr const char* kEmeters = "emeters";
constexpr const char* kCurrent = "current";
constexpr const char* kVoltage = "voltage";
constexpr const char* kPowerFactor = "pf";
constexpr const char* kTotalPower = "total_power";

// The library's own exception for a member that is missing or no number; a
// boolean, which the library would take as 0 or 1, counts as no number. A
// number beyond the range of a float comes back as an infinity.
float number(const nlohmann::json& object, const char* key)
{
    // at() throws the library's out_of_range exception for a missing key, which parseStatusReply
    // turns into a format error.
    const nlohmann::json& value = object.at(key);
    if (!value.is_number()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    const double read = value.get<double>();
    // Casting a finite double beyond float range is undefined, so it is mapped to a signed
    // infinity instead; e.g. 1e39 becomes +inf.
    if (std::isfinite(read) && std::fabs(read) > static_cast<double>(std::numeric_limits<float>::max())) {
        return read > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(read);
}

} // namespace

Shelly3EMBase::Shelly3EMBase(UsageE usage, ConnectionTypeE connectionType)
    : EnergymeterDeviceBase(ManufacturerE::Shelly, ModelE::_3EM, usage, PhaseE::Phase3, connectionType)
{
}

const ConnectionTypeListT& Shelly3EMBase::connectionTypeList()
{
    static const ConnectionTypeListT list = {ConnectionTypeE::Network};
    return list;
}

const UsageListT& Shelly3EMBase::usageList()
{
    static const UsageListT list = {UsageE::ElectricalNetworkMonitor};
    return list;
}

Shelly3EM_Network::Shelly3EM_Network(UsageE usage, const network::NetworkAddress& address,
                                     const time::Millis& pollingPeriod)
    : Shelly3EMBase(usage, ConnectionTypeE::Network), EnergymeterNetworkBase(address, pollingPeriod)
{
}

Shelly3EM_Network::~Shelly3EM_Network()
{
    // The worker calls update(), which is gone once this destructor ends.
    stop();
}

ErrorE Shelly3EM_Network::configureHardwareCustom()
{
    STL_ASSERT(!running());
    // start() returning false, because the worker is already active or failed to launch, becomes
    // UnknownError.
    return start() ? ErrorE::Ok : ErrorE::UnknownError;
}

void Shelly3EM_Network::deinitHardwareCustom()
{
    stop();
}

ErrorE Shelly3EM_Network::configureHardware()
{
    return ErrorE::Ok;
}

ErrorE Shelly3EM_Network::update()
{
    // The deadline lies ATTEMPTS time-outs from now; e.g. a 10000 ms time-out with two attempts
    // allows 20000 ms in all.
    const std::chrono::milliseconds timeout = networkRequestTimeout();
    // However the meter answers, drop by drop included, the poll ends when the
    // attempts' time-outs together have passed.
    const HttpGetBounds bounds{
        timeout, time::Millis(time::getUpTime().value() + static_cast<STimeT>(ATTEMPTS) * timeout.count()),
        STATUS_REPLY_LIMIT};
    HttpReply reply;
    HttpGetResultE got = HttpGetResultE::NoAnswer;
    for (SizeT attempt = 0; attempt < ATTEMPTS && !interrupted(); ++attempt) {
        got = get(kPath, bounds, reply);
        // Only NoAnswer is retried; Answered, TooLarge and an interrupt from stop() end the loop.
        if (got != HttpGetResultE::NoAnswer || interrupted()) {
            break;
        }
        TRACE_LINE() << "[energymeter] Retry.." << stl::endl;
        // Once the deadline has passed, httpGet would return NoAnswer at once, so retrying stops.
        if (time::getUpTime() >= bounds.deadline) {
            break;
        }
    }
    // An oversize reply returns FormatError, not ConnectionError, so callers can tell it from a
    // silent meter; both report Offline.
    if (got == HttpGetResultE::TooLarge) {
        LOG_AT(Exception) << "[" << __FILE_NAME__ << "] reply longer than " << STATUS_REPLY_LIMIT << " bytes"
                          << stl::endl;
        reportStatus(Measurement(), ConnectionStatusE::Offline);
        return ErrorE::FormatError;
    }
    if (got != HttpGetResultE::Answered) {
        reportStatus(Measurement(), ConnectionStatusE::Offline);
        return ErrorE::ConnectionError;
    }

    Measurement measurement;
    std::string error;
    if (parseStatusReply(reply.body, measurement, error) != ErrorE::Ok) {
        LOG_AT(Exception) << "[" << __FILE_NAME__ << "] " << error << stl::endl;
        reportStatus(Measurement(), ConnectionStatusE::Offline);
        return ErrorE::FormatError;
    }
    reportStatus(measurement, ConnectionStatusE::Online);
    return ErrorE::Ok;
}

ErrorE Shelly3EM_Network::parseStatusReply(const std::string& body, Measurement& measurement, std::string& error)
{
    // Values are built in reading and copied out only on success, so on error measurement stays
    // empty.
    measurement = Measurement();
    Measurement reading;
    try {
        const nlohmann::json reply = nlohmann::json::parse(body);
        const nlohmann::json& emeters = reply.at(kEmeters);
        // Exactly one entry per line is required; e.g. a two-element array is rejected.
        if (!emeters.is_array() || emeters.size() != static_cast<SizeT>(LineE::_Count)) {
            error = "\"emeters\" is not an array of three phases";
            return ErrorE::FormatError;
        }
        for (SizeT phase = 0; phase < static_cast<SizeT>(LineE::_Count); ++phase) {
            const nlohmann::json& entry = emeters[phase];
            LineMeasurement& line = reading.lineMeasurement[phase];
            line.current = number(entry, kCurrent);
            line.voltage = number(entry, kVoltage);
            line.powerFactor = number(entry, kPowerFactor);
        }
        reading.power = number(reply, kTotalPower);
    } catch (const std::exception& e) {
        error = e.what();
        return ErrorE::FormatError;
    } catch (...) {
        error = "Unknown exception caught";
        return ErrorE::FormatError;
    }
    // Infinities from values beyond float range are rejected here, after parsing.
    for (const LineMeasurement& line : reading.lineMeasurement) {
        if (!std::isfinite(line.current) || !std::isfinite(line.voltage) || !std::isfinite(line.powerFactor)) {
            error = "a phase value is not a finite number";
            return ErrorE::FormatError;
        }
    }
    if (!std::isfinite(reading.power)) {
        error = "\"total_power\" is not a finite number";
        return ErrorE::FormatError;
    }
    measurement = reading;
    return ErrorE::Ok;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
