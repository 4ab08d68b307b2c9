// The station data documents from records filled with arbitrary values and
// texts: the full document and the delta always serialise (strictly, as the
// cloud link writes them), always hold their sections, and a second delta
// without changes holds the runtime alone.
#include "vesk/vesk_data_document.h"

#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using nlohmann::json;
using namespace vesk;
namespace evse = vesk::hardware::evse;
namespace em = stl::driver::energymeter;

// Takes at most 24 bytes of any value, NUL and bytes that are not UTF-8 included, and passes the
// length along so that a NUL inside the text is kept rather than ending it.
stl::String text(FuzzedDataProvider& in)
{
    const std::string bytes = in.ConsumeRandomLengthString(24);
    return stl::String(bytes.data(), bytes.size());
}

template <class E>
E anyEnum(FuzzedDataProvider& in)
{
    // The remainder keeps the value in 0 to 11, whatever enumerators E names, so values that E may
    // not name also reach the documents.
    return static_cast<E>(in.ConsumeIntegral<std::uint32_t>() % 12);
}

float anyFloat(FuzzedDataProvider& in)
{
    // Spans the whole range of float, from its lowest to its highest value, so voltages and
    // frequencies may be huge or negative.
    return in.ConsumeFloatingPoint<float>();
}

template <class E>
std::vector<E> enumList(FuzzedDataProvider& in)
{
    // Zero to four entries, each drawn on its own, so the same value may appear more than once.
    std::vector<E> list(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& item : list) {
        item = anyEnum<E>(in);
    }
    return list;
}

document::StationReadout readout(FuzzedDataProvider& in)
{
    document::StationReadout r;
    r.device.info.serialNumber = text(in);
    r.device.info.hwConfig = text(in);
    r.device.info.hardware = anyEnum<hardware::VESKHardwareTypeE>(in);
    r.device.info.version = stl::Version(in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>(),
                                         in.ConsumeIntegral<std::uint8_t>());
    r.device.config.chargingStrategy = anyEnum<device::ChargingStrategyE>(in);
    r.device.config.chargingCurrentUser = in.ConsumeIntegral<std::uint32_t>();
    // Any 32-bit count of seconds, negative ones included.
    r.device.status.runtime = stl::time::Sec(in.ConsumeIntegral<std::int32_t>());
    r.deviceInternal.configInternal.mainCBCurrentMax = in.ConsumeIntegral<std::uint32_t>();
    r.deviceInternal.configInternal.chargerCBCurrentMax = in.ConsumeIntegral<std::uint32_t>();

    // Zero to three charge points. An empty list must still give an "evse" array.
    const std::size_t points = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t i = 0; i < points; ++i) {
        EVSEGet p;
        p.info.chargingCurrentMin = in.ConsumeIntegral<std::uint32_t>();
        p.info.chargingCurrentMax = in.ConsumeIntegral<std::uint32_t>();
        p.info.featureList = enumList<evse::EVSEFeatureE>(in);
        p.status.warningList = enumList<evse::EVSEWarningE>(in);
        p.status.token = text(in);
        p.status.vehicleState = anyEnum<evse::EVSEVehicleStateE>(in);
        EVSEMeasurement m;
        for (int phase = 0; phase < 3; ++phase) {
            m.voltage[phase] = anyFloat(in);
            m.lineFrequency[phase] = anyFloat(in);
        }
        m.overallEnergy = in.ConsumeIntegral<std::uint64_t>();
        p.measurement = m;
        r.evse.push_back(p);
        // The two lists may differ in length, as when the list changes
        // between the two read-outs.
        if (in.ConsumeBool()) {
            // Only some points get internal data, so evseInternal may be shorter than evse. The
            // document check below takes the shorter of the two lists.
            EVSEInternalGet internal;
            internal.configInternal.outletType = anyEnum<evse::EVSEOutletTypeE>(in);
            internal.configInternal.internalId = in.ConsumeIntegral<std::uint32_t>();
            internal.infoInternal.chargingModeList = enumList<evse::EVSEChargingModeE>(in);
            r.evseInternal.push_back(internal);
        }
    }
    if (in.ConsumeBool()) {
        AuthTimer timer;
        timer.id = in.ConsumeIntegral<std::uint32_t>();
        // Both minute counts are arbitrary, so the start may lie after the end or be negative.
        timer.interval = stl::timer::TimeInterval(stl::time::Mins(in.ConsumeIntegral<std::int32_t>()),
                                                  stl::time::Mins(in.ConsumeIntegral<std::int32_t>()),
                                                  {in.ConsumeIntegral<std::uint32_t>()});
        r.timers.push_back(timer);
    }
    if (in.ConsumeBool()) {
        RFIDGet reader;
        reader.config.communication = anyEnum<stl::driver::rfid::ConnectionTypeE>(in);
        r.readers.push_back(reader);
    }
    const std::size_t cards = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t i = 0; i < cards; ++i) {
        RFIDCardData card;
        card.uid = text(in);
        card.name = text(in);
        card.internalId = in.ConsumeIntegral<std::uint32_t>();
        card.expireAt = in.ConsumeIntegral<std::int64_t>();
        r.cards.push_back(card);
    }
    if (in.ConsumeBool()) {
        EnergymeterGet meter;
        meter.config.ip = text(in);
        // Cast from any 32-bit integer, so usage and communication can hold values that their
        // enums do not name.
        meter.config.usage = static_cast<em::UsageE>(in.ConsumeIntegral<std::int32_t>());
        meter.config.communication = static_cast<em::ConnectionTypeE>(in.ConsumeIntegral<std::int32_t>());
        em::Measurement reading;
        reading.power = anyFloat(in);
        reading.lineMeasurement[0].powerFactor = anyFloat(in);
        meter.status.lastMeasurement = reading;
        r.meters.push_back(meter);
    }
    // Zero to three entries, each the value 2.
    r.strategyList = std::vector<stl::UInt32T>(in.ConsumeIntegralInRange<std::size_t>(0, 3), 2u);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    // Once the input runs out, the provider hands back zeros and empty strings, so even an empty
    // input builds a complete readout.
    document::StationReadout r = readout(in);

    const json full = document::fullDocument(r);
    // Parsing the dump back checks that every arbitrary text in the readout came out as valid JSON
    // text.
    const json parsed = json::parse(full.dump()); // strict: throws on text that is not UTF-8
    FUZZ_CHECK(parsed.size() == 11);
    for (const char* list : {"evse", "timer", "rfid_reader", "rfid_card", "energymeter"}) {
        FUZZ_CHECK(parsed[list].is_array());
    }
    // A charge point is written only when it has both its public and its internal record. For
    // example, with 3 points and 2 internal records, 2 are written.
    FUZZ_CHECK(parsed["evse"].size() == std::min(r.evse.size(), r.evseInternal.size()));
    FUZZ_CHECK(parsed["rfid_card"].size() == r.cards.size());
    // Whatever the points ask for, the upper bound may not exceed either circuit breaker's
    // maximum.
    const auto bounds = document::currentBounds(r.evse, r.deviceInternal.configInternal);
    FUZZ_CHECK(bounds.max <= r.deviceInternal.configInternal.mainCBCurrentMax.get());
    FUZZ_CHECK(bounds.max <= r.deviceInternal.configInternal.chargerCBCurrentMax.get());

    json delta;
    // Starting from 1, not 0, lets the check after the call show that the delta sets the count to
    // zero, whether or not it produced a document.
    stl::UInt64T count = 1;
    if (document::deltaDocument(r, json::array(), delta, count)) {
        (void)json::parse(delta.dump());
        FUZZ_CHECK(delta["update_scope"] == "delta");
    }
    FUZZ_CHECK(count == 0);

    // Every flag was read: the next delta holds only a changed runtime.
    r.device.status.runtime = stl::time::Sec(r.device.status.runtime.get().value() + 1);
    json second;
    FUZZ_CHECK(document::deltaDocument(r, json::array(), second, count));
    // Three top-level keys, and "status" holds a single entry, the runtime that was just changed.
    FUZZ_CHECK(second.size() == 3 && second["status"].size() == 1);
    return 0;
}
