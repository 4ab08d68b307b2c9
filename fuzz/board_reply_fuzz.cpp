// The controller-board reply path against a plain reading of the frame
// layout: the head check, the vendor-string replies (text and number), the
// configuration reply and the control reply of both firmware generations,
// with what each decodes into the charging point's status and measurement;
// a reply that fails its check changes nothing. The trace printers see every
// frame as well.
#include "drivers/board/rs485.h"
#include "stl/mutex.h"
#include "stl/version.h"
#include "vesk/vesk_evse_device.h"
#include "vesk/vesk_evse_trace.h"

#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using vesk::EVSEMeasurement;
using vesk::EVSEStatus;
using Packet = std::vector<std::uint8_t>;
using stl::ErrorE;
namespace evse = vesk::hardware::evse;

// The board id the probe is configured with. A well-formed reply carries kBoardId + 1 instead when
// otherBoard is drawn, so the id check fails.
constexpr std::uint32_t kBoardId = 7;

// The device's decoders, reached as the exchanges reach them.
class Probe : public vesk::EVSE::EVSEDevice {
public:
    Probe(stl::driver::board::RS485& bus, const vesk::EVSEInternalConfig& config)
        : EVSEDevice(bus, stl::time::Millis(1000), config)
    {
    }

    // A snapshot of every field the decoders write. The control path compares it taken before and
    // after a reply.
    struct State {
        EVSEStatus status;
        EVSEMeasurement measurement;
        bool chargingStarted;
        bool charging;
    };

    // Each wrapper holds m_lock around the device call, so a snapshot and a decode never
    // interleave.
    State state()
    {
        stl::LockGuard<> guard(m_lock);
        return State{m_status, m_measurement, m_chargingStarted, m_charging};
    }
    // Set before every input, so the device's version agrees with the generation that
    // referenceControl and the trace printers are told about.
    void firmware(const char* version)
    {
        stl::LockGuard<> guard(m_lock);
        m_fwVersion = version;
    }
    ErrorE head(const Packet& packet, std::uint16_t id, stl::SizeT size, bool checkId)
    {
        stl::LockGuard<> guard(m_lock);
        return checkPacketResponseHead(packet, id, size, checkId);
    }
    // The request is stored before decoding. For a GetID request the reference leaves the board id
    // unchecked (checkId is !getId), and for FWVersionStr it checks it.
    ErrorE vendorString(const Packet& packet, evse::EVSEVStrReqE request, stl::String& text)
    {
        stl::LockGuard<> guard(m_lock);
        m_lastVendorStringRequest = request;
        return processVendorStringString(packet, text);
    }
    ErrorE vendorInt(const Packet& packet, evse::EVSEVStrReqE request, stl::Int32T& number)
    {
        stl::LockGuard<> guard(m_lock);
        m_lastVendorStringRequest = request;
        return processVendorStringInt(packet, number);
    }
    ErrorE configuration(const Packet& packet)
    {
        stl::LockGuard<> guard(m_lock);
        return processConfigurationPacketResponse(packet);
    }
    ErrorE control(const Packet& packet)
    {
        stl::LockGuard<> guard(m_lock);
        return processMainControlPacketResponse(packet);
    }
};

// Reads `width` bytes from `at` as a little-endian unsigned value; for example, bytes 0x34, 0x12
// give 0x1234. The caller keeps at + width within the packet, and width is at most 4.
std::uint32_t le(const Packet& p, std::size_t at, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(p[at + i]) << (8 * i);
    }
    return value;
}

// The head: length, then the id (first byte high), the length field and,
// when asked, the board id.
ErrorE referenceHead(const Packet& p, std::uint16_t id, std::size_t size, bool checkId)
{
    // The size test comes first, so bytes 0 to 7 are read only when the packet has the expected
    // length (at least 8). For id 0x44CC and size 36, the head must start 0x44, 0xCC, 36, 0.
    if (p.size() != size || ((p[0] << 8) | p[1]) != id || le(p, 2, 2) != size) {
        return ErrorE::FormatError;
    }
    // The board id is looked at only once the format passes, so a reply that fails both checks
    // reports FormatError.
    return !checkId || le(p, 4, 4) == kBoardId ? ErrorE::Ok : ErrorE::UnknownDeviceID;
}

// Lists table[bit] for each set bit, lowest bit first; for example, bits 0x05 give table[0] and
// then table[2].
template <class Enum>
std::vector<Enum> bitsOf(std::uint8_t bits, const Enum (&table)[8])
{
    std::vector<Enum> list;
    for (int bit = 0; bit < 8; ++bit) {
        if ((bits & (1u << bit)) != 0) {
            list.push_back(table[bit]);
        }
    }
    return list;
}

// Position i is the warning that bit i of byte 10 stands for.
const evse::EVSEWarningE kWarnings[8] = {
    evse::EVSEWarningE::RelayBCouldNotClose,
    evse::EVSEWarningE::VoltageLowOrMissingPhase,
    evse::EVSEWarningE::ChargingPausedByDLM,
    evse::EVSEWarningE::TemperatureHighChargingSlowedDown,
    evse::EVSEWarningE::ExternalCurrentMeasurementCommError,
    evse::EVSEWarningE::InitializationUnderway,
    evse::EVSEWarningE::SocketLockError,
    evse::EVSEWarningE::ReceivingDataFromAnotherChannel,
};
// Position i is the error that bit i of byte 11 stands for.
const evse::EVSEErrorE kErrors[8] = {
    evse::RelayStuckClosed, evse::RelayCouldNotClose, evse::ErrorOnRCD,         evse::ErrorOnPENWires,
    evse::Overvoltage,      evse::Overcurrent,        evse::TemperatureTooHigh, evse::UnsupportedChargingMode,
};

// The tolerance absorbs float rounding of the scaled readings, such as a raw value times 0.1.
bool near(float value, double expected)
{
    return std::fabs(static_cast<double>(value) - expected) <= 1e-3;
}

bool sameStatus(const EVSEStatus& a, const EVSEStatus& b)
{
    return a.chargingState == b.chargingState && a.socketState == b.socketState &&
           a.connectionStatus == b.connectionStatus && a.vehicleState == b.vehicleState &&
           a.warningList == b.warningList && a.errorList == b.errorList && a.chargingCurrent == b.chargingCurrent &&
           a.authorized == b.authorized && a.token == b.token && a.authorizedBy == b.authorizedBy &&
           a.rfidId == b.rfidId && a.timerId == b.timerId;
}

// The control reply's fields applied to the state before it.
Probe::State referenceControl(const Packet& p, bool newFirmware, Probe::State s)
{
    // Byte 8 is the vehicle state. A 0 clears authorization, current and both charging flags. A 1
    // clears charging only if charging had started. Any value of 4 or more is Error and clears
    // charging.
    switch (p[8]) {
    case 0:
        s.status.vehicleState.set(evse::EVSEVehicleStateE::NotConnected);
        s.status.authorized.set(false);
        s.status.authorizedBy.set(evse::EVSEAuthorizedByE::NotCharging);
        s.status.chargingCurrent.set(0u);
        s.chargingStarted = false;
        s.charging = false;
        break;
    case 1:
        s.status.vehicleState.set(evse::EVSEVehicleStateE::Connected);
        s.charging = s.chargingStarted ? false : s.charging;
        break;
    case 2: s.status.vehicleState.set(evse::EVSEVehicleStateE::WantsToCharge); break;
    case 3: s.status.vehicleState.set(evse::EVSEVehicleStateE::NeedsToVentilate); break;
    default:
        s.status.vehicleState.set(evse::EVSEVehicleStateE::Error);
        s.charging = false;
        break;
    }
    // Byte 9: 1 is single-phase, 2 is three-phase, and any other value is NotCharging.
    s.status.chargingState.set(p[9] == 1   ? evse::EVSEChargingStateE::Charging1F
                               : p[9] == 2 ? evse::EVSEChargingStateE::Charging3F
                                           : evse::EVSEChargingStateE::NotCharging);
    s.status.warningList.set(bitsOf(p[10], kWarnings));
    s.status.errorList.set(bitsOf(p[11], kErrors));
    for (int phase = 0; phase < 3; ++phase) {
        // Bytes 12 to 17 hold three 16-bit voltages in quarter steps (raw 920 gives 230.0), and
        // bytes 18 to 23 hold three currents in tenths (raw 160 gives 16.0).
        s.measurement.voltage[phase] = static_cast<float>(le(p, 12 + 2 * phase, 2) * 0.25);
        s.measurement.current[phase] = static_cast<float>(le(p, 18 + 2 * phase, 2) * 0.1);
    }
    // Two 32-bit little-endian energies, at bytes 24 and 28, are taken unscaled.
    s.measurement.lastSessionEnergy = le(p, 24, 4);
    s.measurement.overallEnergy = le(p, 28, 4);
    // Only the newer generation's 64-byte reply has fields past byte 31. The older 36-byte reply
    // leaves them, and both charging flags, as they were.
    if (newFirmware) {
        const evse::EVSESocketStateE sockets[6] = {
            evse::EVSESocketStateE::Unknown, evse::EVSESocketStateE::TryingToLock,
            evse::EVSESocketStateE::TryingToUnlock, evse::EVSESocketStateE::Locked,
            evse::EVSESocketStateE::Unlocked, evse::EVSESocketStateE::Error,
        };
        // A socket byte above 5 maps to Unknown rather than indexing past the table.
        s.status.socketState.set(p[32] <= 5 ? sockets[p[32]] : evse::EVSESocketStateE::Unknown);
        s.measurement.evseTemperature = p[33];
        s.measurement.ambientTemperature = p[34];
        for (int phase = 0; phase < 3; ++phase) {
            s.measurement.lineFrequency[phase] = static_cast<float>(le(p, 40 + 2 * phase, 2) * 0.1);
            s.measurement.externalCurrent[phase] = static_cast<float>(le(p, 51 + phase, 2) * 0.1);
        }
        // In the newer layout, any charging state other than NotCharging sets both flags. Nothing
        // here clears them.
        if (s.status.chargingState.get() != evse::EVSEChargingStateE::NotCharging) {
            s.chargingStarted = true;
            s.charging = true;
        }
    }
    return s;
}

// Float readings are compared within near()'s tolerance, and every other field is compared
// exactly.
bool sameState(const Probe::State& a, const Probe::State& b)
{
    const EVSEMeasurement& x = a.measurement;
    const EVSEMeasurement& y = b.measurement;
    bool floats = true;
    for (int phase = 0; phase < 3; ++phase) {
        floats = floats && near(x.voltage[phase], y.voltage[phase]) && near(x.current[phase], y.current[phase]) &&
                 near(x.lineFrequency[phase], y.lineFrequency[phase]) &&
                 near(x.externalCurrent[phase], y.externalCurrent[phase]);
    }
    return sameStatus(a.status, b.status) && floats && x.lastSessionEnergy == y.lastSessionEnergy &&
           x.overallEnergy == y.overallEnergy && x.evseTemperature == y.evseTemperature &&
           x.ambientTemperature == y.ambientTemperature && a.chargingStarted == b.chargingStarted &&
           a.charging == b.charging;
}

// One bus and one device serve the whole run, so state carries over from input to input. This is
// why the control check starts from a snapshot rather than from defaults.
Probe& probe()
{
    static stl::driver::board::RS485 bus;
    static Probe device = [] {
        vesk::EVSEInternalConfig config;
        config.id.set(kBoardId);
        return Probe(bus, config);
    }();
    return device;
}

} // namespace

// Silences stdout once, before any input, because the trace printers at the end write for every
// frame.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The fixed parameters are taken first and the rest of the input becomes the packet.
    // Reordering these calls changes what every saved input means.
    FuzzedDataProvider input(data, size);
    // Paths: 0 is the head check, 1 the vendor string as text, 2 the vendor string as a number, 3
    // the configuration reply and 4 the control reply.
    const int path = input.ConsumeIntegralInRange<int>(0, 4);
    const bool newFirmware = input.ConsumeBool();
    const bool wellFormed = input.ConsumeBool();
    const bool otherBoard = input.ConsumeBool();
    const bool getId = input.ConsumeBool();
    std::uint16_t id = input.ConsumeIntegral<std::uint16_t>();
    // Only path 0 keeps this drawn id and length; the switch below overrides both for the other
    // paths.
    std::size_t length = input.ConsumeIntegralInRange<std::size_t>(8, 80);
    const bool checkId = input.ConsumeBool();
    Packet packet = input.ConsumeRemainingBytes<std::uint8_t>();

    // Each decoding path gets the id and length its decoder expects. The control reply uses 0x54DC
    // and 64 bytes for the newer firmware, and 0x55DD and 36 for the older.
    switch (path) {
    case 1:
    case 2: id = 0x44CC; length = 36; break;
    case 3: id = 0x33BA; length = 36; break;
    case 4:
        id = newFirmware ? 0x54DC : 0x55DD;
        length = newFirmware ? 64 : 36;
        break;
    default: break;
    }
    // A reply with the head the check wants lets the decoders be explored.
    if (wellFormed) {
        // Resizing pads short input with zeros. The head written over it is the id high byte
        // first, the length low byte first, then the board id low byte first.
        packet.resize(length);
        const std::uint32_t board = otherBoard ? kBoardId + 1 : kBoardId;
        const std::uint8_t head[8] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                      static_cast<std::uint8_t>(board), static_cast<std::uint8_t>(board >> 8),
                                      static_cast<std::uint8_t>(board >> 16), static_cast<std::uint8_t>(board >> 24)};
        std::copy(head, head + 8, packet.begin());
    }
    // What pull hands over always holds a head.
    if (packet.size() < 4) {
        packet.resize(4);
    }

    Probe& device = probe();
    // The string and the stl::Version describe the same generation, so the device and the printers
    // agree.
    device.firmware(newFirmware ? "7.23.3" : "4.9.9");
    const stl::Version version(newFirmware ? 7 : 4, newFirmware ? 23 : 9, newFirmware ? 3 : 9);
    const evse::EVSEVStrReqE request = getId ? evse::GetID : evse::FWVersionStr;

    switch (path) {
    case 0:
        // Any expected length that holds a head (8 bytes).
        FUZZ_CHECK(device.head(packet, id, length, checkId) == referenceHead(packet, id, length, checkId));
        break;
    case 1: {
        // Byte 8 is read only when the head passed, and then the packet is 36 bytes long. A status
        // of 0 gives BusError, any value but 1 gives FormatError, and on any failure the text must
        // stay as it was.
        const ErrorE head = referenceHead(packet, id, length, !getId);
        stl::String text("untouched");
        const ErrorE result = device.vendorString(packet, request, text);
        if (head != ErrorE::Ok || packet[8] != 1) {
            FUZZ_CHECK(result == (head != ErrorE::Ok ? head : packet[8] == 0 ? ErrorE::BusError : ErrorE::FormatError));
            FUZZ_CHECK(text == "untouched");
        } else {
            std::string expected;
            // The expected text is bytes 9 to 31 with every zero byte dropped rather than ending
            // the string; for example, 'A', 0, 'B' gives "AB".
            for (std::size_t at = 9; at < 32; ++at) {
                if (packet[at] != 0) {
                    expected.push_back(static_cast<char>(packet[at]));
                }
            }
            FUZZ_CHECK(result == ErrorE::Ok && std::string(text.data(), text.size()) == expected);
        }
        break;
    }
    case 2: {
        const ErrorE head = referenceHead(packet, id, length, !getId);
        stl::Int32T number = 12345;
        const ErrorE result = device.vendorInt(packet, request, number);
        if (head != ErrorE::Ok || packet[8] != 1) {
            FUZZ_CHECK(result == (head != ErrorE::Ok ? head : packet[8] == 0 ? ErrorE::BusError : ErrorE::FormatError));
            FUZZ_CHECK(number == 12345);
        } else {
            // The number is the four little-endian bytes from 9, taken as signed; for example,
            // 0xFF, 0xFF, 0xFF, 0xFF gives -1.
            FUZZ_CHECK(result == ErrorE::Ok && number == static_cast<stl::Int32T>(le(packet, 9, 4)));
        }
        break;
    }
    case 3:
        // The configuration decoder's result must match the head check with the board id,
        // including which error it returns.
        FUZZ_CHECK(device.configuration(packet) == referenceHead(packet, id, length, true));
        break;
    default: {
        const ErrorE head = referenceHead(packet, id, length, true);
        // A reply that fails its head must leave the snapshot unchanged. One that passes must
        // produce exactly what the reference derives from the earlier state.
        const Probe::State before = device.state();
        const ErrorE result = device.control(packet);
        const Probe::State after = device.state();
        FUZZ_CHECK(result == head);
        FUZZ_CHECK(sameState(after, head == ErrorE::Ok ? referenceControl(packet, newFirmware, before) : before));
        break;
    }
    }

    // Every packet reaches all four printers, whatever the path and result, including 4-byte ones,
    // together with the version drawn for this input.
    vesk::printConfigRequest(packet, version);
    vesk::printConfigResponse(packet, version);
    vesk::printControlRequest(packet, version);
    vesk::printControlResponse(packet, version);
    return 0;
}
