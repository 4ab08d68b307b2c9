/*
 * Simulates controller boards, and any other bus devices, on the master side of a pseudo-terminal.
 * A worker thread started by the constructor loops in run: it writes optional noise, drains the
 * reply queue, polls for input or a stop signal, then cuts the input into device frames, 16-byte
 * board requests and junk. Each board request is decoded, checked, answered from the board's
 * script or vehicle model, distorted by any queued misbehaviours and queued by due time. Every
 * board request and piece of junk is recorded, and so is each board reply once fully written. Test
 * threads configure boards and wait on those records through m_mutex and m_changed, while the
 * worker handles input, output queue and noise state without the lock.
 */
#include "rigs/board_sim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace rigs {
namespace board {

// ---- Wire format -----------------------------------------------------------

std::uint32_t crc(const std::uint8_t* data, std::size_t size, bool reverseGroups)
{
    // A null buffer is accepted only when empty; zero bytes give back the initial value
    // 0xFFFFFFFF.
    if (data == nullptr && size != 0) {
        throw std::invalid_argument("crc over a null buffer");
    }
    if (reverseGroups && size % 4 != 0) {
        throw std::invalid_argument("crc by 4-byte groups over a size that is no multiple of 4");
    }
    // CRC-32 with polynomial 0x04C11DB7, fed most significant bit first, starting from all ones,
    // with no reflection and no final inversion.
    std::uint32_t value = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        // With reverseGroups each 4-byte group is read back to front, as a little-endian 32-bit
        // word fed high byte first would be: indices 0, 1, 2, 3, 4 read bytes 3, 2, 1, 0, 7.
        const std::size_t at = reverseGroups ? (i & ~std::size_t{3}) + (3 - (i & 3)) : i;
        value ^= static_cast<std::uint32_t>(data[at]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            // One shift per bit; when the top bit falls out, the polynomial is folded in.
            value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04C11DB7u : value << 1;
        }
    }
    return value;
}

void putLe(std::vector<std::uint8_t>& frame, std::size_t offset, std::uint32_t value, std::size_t width)
{
    // Widths up to four bytes fit the 32-bit value; a field reaching past the frame throws instead
    // of growing it, so frames must be sized first.
    if (width > 4 || offset + width > frame.size()) {
        throw std::out_of_range("field beyond the frame");
    }
    for (std::size_t i = 0; i < width; ++i) {
        // Lowest byte first: 0x1234 with width 2 writes 0x34 then 0x12; with width 1 the high bits
        // are dropped.
        frame[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t getLe(const std::vector<std::uint8_t>& frame, std::size_t offset, std::size_t width)
{
    if (width > 4 || offset + width > frame.size()) {
        throw std::out_of_range("field beyond the frame");
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Mirror of putLe: byte i lands at bits 8*i, so bytes 0x34 0x12 read back as 0x1234.
        value |= static_cast<std::uint32_t>(frame[offset + i]) << (8 * i);
    }
    return value;
}

void seal(std::vector<std::uint8_t>& frame)
{
    // There must be room for at least the head and the CRC.
    if (frame.size() < kHeadSize + 4) {
        throw std::invalid_argument("frame too short to seal");
    }
    // The CRC covers all but its own last four bytes and is stored little-endian; crc needs the
    // covered length to be a multiple of 4, which a 16-byte request meets with its first 12 bytes.
    const std::size_t covered = frame.size() - 4;
    putLe(frame, covered, crc(frame.data(), covered, true), 4);
}

namespace {

// A frame of `size` bytes with its head filled in and a zero payload and CRC.
std::vector<std::uint8_t> head(std::uint16_t packetId, std::size_t size, std::uint32_t boardId)
{
    std::vector<std::uint8_t> frame(size, 0);
    // The packet id goes high byte first, unlike every other field; packetIdOf and requestStart
    // read it in this order.
    frame[0] = static_cast<std::uint8_t>(packetId >> 8);
    frame[1] = static_cast<std::uint8_t>(packetId & 0xFF);
    // The length field carries the whole frame size, head and CRC included; handleFrame compares
    // it with kRequestSize.
    putLe(frame, 2, static_cast<std::uint32_t>(size), 2);
    putLe(frame, 4, boardId, 4);
    return frame;
}

std::uint16_t packetIdOf(const std::vector<std::uint8_t>& frame)
{
    return static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
}

bool isRequestId(std::uint16_t id)
{
    return id == kVendorStringId || id == kConfigRequestId || id == kLegacyControlId
        || id == kCurrentControlRequestId;
}

bool isRequestIdHighByte(std::uint8_t byte)
{
    // Only the high byte of each request id, for a lone trailing byte that may begin a request
    // whose second byte is still on its way.
    return byte == (kVendorStringId >> 8) || byte == (kConfigRequestId >> 8) || byte == (kLegacyControlId >> 8)
        || byte == (kCurrentControlRequestId >> 8);
}

std::uint32_t toWireUnits(double value, double unitsPerOne)
{
    // Scales to wire units, rounds and clamps into 16 bits: 230.0 V at 4 units per volt gives 920,
    // 16 A at 10 gives 160, and a negative value gives 0.
    const double scaled = std::round(value * unitsPerOne);
    return static_cast<std::uint32_t>(std::clamp(scaled, 0.0, 65535.0));
}

bool confirmable(std::uint8_t code, std::initializer_list<std::uint8_t> known)
{
    // True when the code is among the settings the board knows; answerLocked sends 0 for anything
    // else.
    return std::find(known.begin(), known.end(), code) != known.end();
}

// Maps a vendor code to the table field holding its text, or nullptr for codes kept in
// otherStrings; the return type follows the table's constness, so one template serves callers that
// read and callers that write.
template <class Table>
auto namedText(Table& table, std::uint16_t code) -> decltype(&table.firmware)
{
    switch (code) {
    case vendor::Firmware: return &table.firmware;
    case vendor::Hardware: return &table.hardware;
    case vendor::RcdType: return &table.rcdType;
    case vendor::GridType: return &table.gridType;
    case vendor::CurrentMeasurementType: return &table.currentMeasurementType;
    case vendor::ExternalRegulation: return &table.externalRegulation;
    case vendor::LockingMechanism: return &table.lockingMechanism;
    case vendor::PlugType: return &table.plugType;
    case vendor::DefaultAmpsText: return &table.defaultAmpsText;
    case vendor::MaxCurrentText: return &table.maxCurrent;
    case vendor::Mode: return &table.mode;
    case vendor::Phases: return &table.phases;
    case vendor::CommSecondary: return &table.commSecondary;
    case vendor::CommMainport: return &table.commMainport;
    case vendor::PvMode: return &table.pvMode;
    default: return nullptr;
    }
}

void checkText(const std::string& text)
{
    // Rejects a text that vendorStringReply would have to cut short.
    if (text.size() > kTextCapacity) {
        throw std::invalid_argument("vendor text longer than a reply holds: " + text);
    }
}

void checkTable(const BoardTable& table)
{
    // Named texts are reached through namedText for codes 0 to 31; the entries of otherStrings are
    // checked after them.
    for (std::uint16_t code = 0; code < 32; ++code) {
        if (const auto* text = namedText(table, code)) {
            checkText(*text);
        }
    }
    for (const auto& entry : table.otherStrings) {
        checkText(entry.second);
    }
    // answerLocked indexes the script at the board's step, so an empty script is refused up front.
    if (table.script.empty()) {
        throw std::invalid_argument("a board needs at least one control step");
    }
}

// Reads major.minor.revision; anything after the revision is ignored.
std::optional<std::array<unsigned long, 3>> parseVersion(const std::string& text)
{
    // Parses three dot-separated digit runs: "5.0.0" and "5.0.0-beta" give {5,0,0}, while "5.1",
    // "v5.0.0" and "5..0" give nullopt.
    std::array<unsigned long, 3> parts{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < parts.size(); ++part) {
        const std::size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            parts[part] = parts[part] * 10 + static_cast<unsigned long>(text[at] - '0');
            ++at;
        }
        // A part without digits makes the text no version.
        if (at == digits) {
            return std::nullopt;
        }
        // Only the first two parts must be followed by a dot.
        if (part + 1 < parts.size()) {
            if (at >= text.size() || text[at] != '.') {
                return std::nullopt;
            }
            ++at;
        }
    }
    return parts;
}

} // namespace

std::vector<std::uint8_t> request(std::uint16_t packetId, std::uint32_t boardId,
                                  const std::array<std::uint8_t, 4>& payload)
{
    // Sixteen bytes: the head, the four payload bytes that decodeRequest reads from offset 8, and
    // the CRC.
    auto frame = head(packetId, kRequestSize, boardId);
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeadSize);
    seal(frame);
    return frame;
}

std::vector<std::uint8_t> vendorStringRequest(std::uint32_t boardId, std::uint16_t code)
{
    // The vendor code travels little-endian in the first two payload bytes; the last two stay
    // zero.
    return request(kVendorStringId, boardId,
                   {static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8), 0, 0});
}

std::vector<std::uint8_t> configurationRequest(std::uint32_t boardId, std::uint8_t gridAndMetering,
                                               std::uint8_t outletAndCommunication)
{
    return request(kConfigRequestId, boardId, {gridAndMetering, outletAndCommunication, 0, 0});
}

std::vector<std::uint8_t> controlRequest(std::uint32_t boardId, Generation generation, std::uint8_t mode,
                                         std::uint8_t current, std::uint8_t externalRelay,
                                         std::uint8_t defaults)
{
    const auto id = generation == Generation::Legacy ? kLegacyControlId : kCurrentControlRequestId;
    return request(id, boardId, {mode, current, externalRelay, defaults});
}

DecodedRequest decodeRequest(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < kRequestSize) {
        // Only the first 16 bytes are read; a longer buffer's tail is ignored.
        throw std::invalid_argument("a request has 16 bytes");
    }
    DecodedRequest out;
    out.packetId = packetIdOf(bytes);
    out.lengthField = static_cast<std::uint16_t>(getLe(bytes, 2, 2));
    out.boardId = getLe(bytes, 4, 4);
    out.crcReceived = getLe(bytes, 12, 4);
    // Both CRCs are kept instead of compared here, so that a request with a bad CRC is still
    // recorded with its fields decoded.
    out.crcExpected = crc(bytes.data(), 12, true);
    switch (out.packetId) {
    case kVendorStringId:
        out.kind = RequestKind::VendorString;
        out.vendorCode = static_cast<std::uint16_t>(getLe(bytes, 8, 2));
        break;
    case kConfigRequestId:
        out.kind = RequestKind::Configuration;
        // Each settings byte carries two codes in its nibbles: 0x2F in byte 8 gives grid 2 and
        // metering 15.
        out.config.gridCode = bytes[8] >> 4;
        out.config.meteringCode = bytes[8] & 0x0F;
        out.config.outletCode = bytes[9] >> 4;
        out.config.evCommunicationCode = bytes[9] & 0x0F;
        break;
    case kLegacyControlId:
    case kCurrentControlRequestId:
        out.kind = RequestKind::Control;
        out.generation = out.packetId == kLegacyControlId ? Generation::Legacy : Generation::Current;
        out.control.mode = bytes[8];
        out.control.current = bytes[9];
        out.control.externalRelay = bytes[10];
        // The top bit of the defaults byte selects one phase and the low seven bits hold the
        // current: 0x90 reads as one phase at 16 A.
        out.control.defaultOnePhase = (bytes[11] & 0x80) != 0;
        out.control.defaultCurrent = bytes[11] & 0x7F;
        break;
    default:
        break;
    }
    return out;
}

std::vector<std::uint8_t> vendorStringReply(std::uint32_t boardId, std::uint8_t acceptance, const std::string& text)
{
    auto frame = head(kVendorStringId, kShortReplySize, boardId);
    frame[8] = acceptance;
    // The text starts at byte 9, after the acceptance byte, and is cut to kTextCapacity; the head
    // fills the frame with zeros, so a shorter text is followed by zeros.
    const std::size_t length = std::min(text.size(), kTextCapacity);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), frame.begin() + 9);
    seal(frame);
    return frame;
}

std::vector<std::uint8_t> configurationReply(std::uint32_t boardId, std::uint8_t gridConfirm,
                                             std::uint8_t meteringConfirm, std::uint8_t outletConfirm)
{
    auto frame = head(kConfigReplyId, kShortReplySize, boardId);
    frame[8] = gridConfirm;
    frame[9] = meteringConfirm;
    frame[10] = outletConfirm;
    seal(frame);
    return frame;
}

std::vector<std::uint8_t> controlReply(std::uint32_t boardId, Generation generation, const ControlStep& step)
{
    const bool legacy = generation == Generation::Legacy;
    // A legacy board answers with its request id in a short frame; a current one uses its own
    // reply id and the long frame, which adds socket, temperatures and frequencies.
    auto frame = head(legacy ? kLegacyControlId : kCurrentControlReplyId,
                      legacy ? kShortReplySize : kLongReplySize, boardId);
    frame[8] = step.vehicle;
    frame[9] = step.charging;
    frame[10] = step.warnings;
    frame[11] = step.errors;
    for (std::size_t phase = 0; phase < 3; ++phase) {
        // Voltages go in quarter volts at offsets 12, 14 and 16, currents in tenths of an ampere
        // at 18, 20 and 22.
        putLe(frame, 12 + 2 * phase, toWireUnits(step.voltageV[phase], 4.0), 2);
        putLe(frame, 18 + 2 * phase, toWireUnits(step.currentA[phase], 10.0), 2);
    }
    putLe(frame, 24, step.sessionEnergyWh, 4);
    putLe(frame, 28, step.overallEnergyWh, 4);
    if (!legacy) {
        frame[32] = step.socket;
        frame[33] = step.evseTemperature;
        frame[34] = step.ambientTemperature;
        for (std::size_t phase = 0; phase < 3; ++phase) {
            putLe(frame, 40 + 2 * phase, toWireUnits(step.frequencyHz[phase], 10.0), 2);
        }
    }
    // Raw overrides are applied before sealing, so they get a matching CRC; offsets inside the
    // head or the CRC are ignored.
    for (const auto& raw : step.rawBytes) {
        if (raw.first >= kHeadSize && raw.first < frame.size() - 4) {
            frame[raw.first] = raw.second;
        }
    }
    seal(frame);
    return frame;
}

// ---- Boards, misbehaviours, filters ------------------------------------------

Generation BoardTable::controlGeneration() const
{
    // An explicit generation wins over the firmware text.
    if (generation) {
        return *generation;
    }
    const auto version = parseVersion(firmware);
    const std::array<unsigned long, 3> firstCurrent{5, 0, 0};
    // The arrays compare part by part: "4.9.12" is Legacy, "5.0.0" and "10.0.1" are Current, and a
    // firmware text that does not parse counts as Legacy.
    return version && *version >= firstCurrent ? Generation::Current : Generation::Legacy;
}

std::optional<std::string> BoardTable::vendorString(std::uint16_t code) const
{
    // Named fields come first, so an otherStrings entry under a named code is never answered.
    if (const auto* text = namedText(*this, code)) {
        return *text;
    }
    const auto other = otherStrings.find(code);
    if (other != otherStrings.end()) {
        return other->second;
    }
    return std::nullopt;
}

namespace {
Misbehaviour make(Misbehaviour::Kind kind, std::uint32_t value = 0)
{
    Misbehaviour m;
    m.kind = kind;
    m.value = value;
    return m;
}
} // namespace

Misbehaviour Misbehaviour::silence() { return make(Kind::Silence); }
// Keeps four bytes, the packet id and the length field, without board id, payload or CRC.
Misbehaviour Misbehaviour::headOnly() { return truncated(4); }
Misbehaviour Misbehaviour::truncated(std::size_t keep) { return make(Kind::Truncate, static_cast<std::uint32_t>(keep)); }
Misbehaviour Misbehaviour::packetId(std::uint16_t id) { return make(Kind::PacketId, id); }
Misbehaviour Misbehaviour::lengthField(std::uint16_t length) { return make(Kind::LengthField, length); }
Misbehaviour Misbehaviour::boardId(std::uint32_t id) { return make(Kind::BoardId, id); }
Misbehaviour Misbehaviour::badCrc() { return make(Kind::BadCrc); }

Misbehaviour Misbehaviour::byteAt(std::size_t offset, std::uint8_t value)
{
    auto m = make(Kind::SetByte, value);
    m.offset = offset;
    return m;
}

Misbehaviour Misbehaviour::extraBytes(std::vector<std::uint8_t> bytes)
{
    auto m = make(Kind::ExtraBytes);
    m.extra = std::move(bytes);
    return m;
}

Misbehaviour Misbehaviour::late(std::chrono::milliseconds delay)
{
    auto m = make(Kind::Late);
    m.delay = delay;
    return m;
}

Misbehaviour Misbehaviour::onlyFor(RequestKind requestKind) const
{
    auto m = *this;
    m.onlyKind = requestKind;
    return m;
}

Misbehaviour Misbehaviour::onlyForVendorCode(std::uint16_t code) const
{
    // Narrowing to a vendor code also narrows to vendor-string requests.
    auto m = onlyFor(RequestKind::VendorString);
    m.onlyVendorCode = code;
    return m;
}

bool Misbehaviour::appliesTo(const DecodedRequest& request) const
{
    // An unset filter matches anything; every set filter must hold.
    return (!onlyKind || *onlyKind == request.kind) && (!onlyVendorCode || *onlyVendorCode == request.vendorCode);
}

bool RequestFilter::matches(const RecordedRequest& request) const
{
    // The vendor-code filter passes only vendor-string requests with that code; an empty filter
    // matches every record, junk included.
    return (!boardId || *boardId == request.boardId) && (!kind || *kind == request.kind)
        && (!vendorCode || (request.kind == RequestKind::VendorString && *vendorCode == request.vendorCode))
        && (!outcome || *outcome == request.outcome);
}

// ---- The simulator ---------------------------------------------------------

BoardSimulator::BoardSimulator(const PtyPair& pty)
    : BoardSimulator(pty, Options{})
{
}

void Vehicle::plug(double amperes)
{
    // Only a fresh plug starts a new session; plugging in again while connected just changes the
    // current the vehicle takes.
    if (presence == Presence::Away) {
        sessionWh = 0.0;
    }
    presence = Presence::Hungry;
    maxAmperes = amperes;
}

void Vehicle::finish()
{
    // A vehicle that is away stays away instead of becoming full.
    if (presence != Presence::Away) {
        presence = Presence::Full;
    }
}

void Vehicle::unplug()
{
    presence = Presence::Away;
}

double Vehicle::drawingW() const
{
    double watts = 0.0;
    for (std::size_t phase = 0; phase < 3; ++phase) {
        watts += last.voltageV[phase] * last.currentA[phase];
    }
    return watts;
}

ControlStep Vehicle::answer(const ControlFields& request, std::chrono::steady_clock::time_point now)
{
    if (lastAt) {
        // Energy since the previous request is counted at the power of the previous reply, over a
        // gap capped at kLongestCountedGap: three phases at 230 V and 16 A for one second add
        // 11040 W times 1/3600 h, about 3.07 Wh.
        const auto gap = std::min<std::chrono::steady_clock::duration>(now - *lastAt, kLongestCountedGap);
        const double wh = drawingW() * std::chrono::duration<double, std::ratio<3600>>(gap).count();
        sessionWh += wh;
        overallWh += wh;
    }
    lastAt = now;

    ControlStep step;
    step.voltageV = voltageV;
    step.vehicle = presence == Presence::Away     ? vehicleState::NotConnected
                   : presence == Presence::Hungry ? vehicleState::WantsToCharge
                                                  : vehicleState::Connected;
    // The vehicle takes the smaller of the offered current and its own: an offer of 20 A to a
    // vehicle plugged at 16 A gives 16 A.
    const double amperes = std::min<double>(request.current, maxAmperes);
    // Charging needs at least one phase and at least kMinimumAmperes offered; otherwise the step
    // keeps its default charging state and no current is set.
    const bool allowed = request.phases() > 0 && request.current >= kMinimumAmperes;
    if (presence == Presence::Hungry && allowed && amperes > 0.0) {
        step.charging = request.phases() == 1 ? chargingState::OnePhase : chargingState::ThreePhase;
        // Only the granted phases carry current; with one phase, phases 2 and 3 keep the step's
        // defaults.
        for (int phase = 0; phase < request.phases(); ++phase) {
            step.currentA[static_cast<std::size_t>(phase)] = amperes;
        }
    }
    // Whole watt-hours, as a counter shows them; the sums of fractions may
    // fall a hair short of a whole one.
    step.sessionEnergyWh = static_cast<std::uint32_t>(sessionWh + 1e-6);
    step.overallEnergyWh = static_cast<std::uint32_t>(overallWh + 1e-6);
    last = step;
    return step;
}

BoardSimulator::BoardSimulator(const PtyPair& pty, Options options)
    : m_master(pty.masterFd())
    , m_options(options)
{
    // The destructor writes to this eventfd; run stops as soon as a poll reports it readable.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        throw std::runtime_error("cannot create the simulator's wake-up descriptor");
    }
    // The thread starts last, once the descriptors it polls are set.
    m_thread = std::thread([this] { run(); });
}

BoardSimulator::~BoardSimulator()
{
    const std::uint64_t one = 1;
    // Retries on EINTR so that the stop signal is not lost.
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Joined before the descriptor run polls on is closed.
    m_thread.join();
    ::close(m_wake);
}

void BoardSimulator::addDevice(std::shared_ptr<BusDevice> device)
{
    if (!device) {
        throw std::invalid_argument("no device to put on the line");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.push_back(std::move(device));
}

void BoardSimulator::removeDevice(const std::shared_ptr<BusDevice>& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removes by pointer identity; a device not on the line leaves the list unchanged.
    m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), device), m_devices.end());
}

void BoardSimulator::addBoard(const BoardTable& table)
{
    checkTable(table);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reusing an id replaces the table and restarts the script without a vehicle; the board's
    // queued misbehaviours and last due time are kept.
    auto& board = m_boards[table.boardId];
    board.table = table;
    board.step = 0;
    board.vehicle.reset();
}

void BoardSimulator::removeBoard(std::uint32_t boardId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boards.erase(boardId);
}

BoardSimulator::Board& BoardSimulator::boardLocked(std::uint32_t boardId)
{
    // Caller holds m_mutex; an unknown id throws out_of_range rather than creating a board.
    const auto found = m_boards.find(boardId);
    if (found == m_boards.end()) {
        throw std::out_of_range("no simulated board with id " + std::to_string(boardId));
    }
    return found->second;
}

const BoardSimulator::Board& BoardSimulator::boardLocked(std::uint32_t boardId) const
{
    // Shares the lookup with the non-const overload; nothing is changed through the cast.
    return const_cast<BoardSimulator*>(this)->boardLocked(boardId);
}

BoardTable BoardSimulator::table(std::uint32_t boardId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return boardLocked(boardId).table;
}

void BoardSimulator::setVendorString(std::uint32_t boardId, std::uint16_t code, const std::string& text)
{
    checkText(text);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& table = boardLocked(boardId).table;
    // Codes with a named field are written there and any other into otherStrings, the same order
    // vendorString reads them in.
    if (auto* named = namedText(table, code)) {
        *named = text;
    } else {
        table.otherStrings[code] = text;
    }
}

void BoardSimulator::setScript(std::uint32_t boardId, const std::vector<ControlStep>& script)
{
    if (script.empty()) {
        throw std::invalid_argument("a board needs at least one control step");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& board = boardLocked(boardId);
    board.table.script = script;
    // A new script starts at its first step and drops any vehicle, so control requests are
    // answered from the script again.
    board.step = 0;
    board.vehicle.reset();
}

void BoardSimulator::setControlState(std::uint32_t boardId, const ControlStep& step)
{
    // Every control request gets this one step, as the step index stays on the last step.
    setScript(boardId, {step});
}

ControlStep BoardSimulator::controlState(std::uint32_t boardId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& board = boardLocked(boardId);
    // The step the next scripted control request will get; a vehicle model, if present, answers
    // instead.
    return board.table.script[board.step];
}

void BoardSimulator::changeVehicle(std::uint32_t boardId, const std::function<void(Vehicle&)>& change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& board = boardLocked(boardId);
    // The first change creates a vehicle, and from then on answerLocked answers control requests
    // from it instead of the script.
    if (!board.vehicle) {
        board.vehicle.emplace();
    }
    change(*board.vehicle);
}

std::optional<Vehicle> BoardSimulator::vehicle(std::uint32_t boardId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return boardLocked(boardId).vehicle;
}

void BoardSimulator::setNoise(unsigned bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noiseRate = bytesPerSecond;
}

std::uint64_t BoardSimulator::noiseWritten() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_noiseWritten;
}

void BoardSimulator::misbehave(std::uint32_t boardId, const Misbehaviour& misbehaviour, std::optional<unsigned> times)
{
    // Zero times adds nothing; no count means the misbehaviour never runs out.
    if (times && *times == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    boardLocked(boardId).misbehaviours.push_back({misbehaviour, times});
}

void BoardSimulator::clearMisbehaviour(std::uint32_t boardId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    boardLocked(boardId).misbehaviours.clear();
}

std::size_t BoardSimulator::countLocked(const RequestFilter& filter) const
{
    // Caller holds m_mutex.
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                  [&](const RecordedRequest& r) { return filter.matches(r); }));
}

std::vector<RecordedRequest> BoardSimulator::requests(const RequestFilter& filter) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedRequest> out;
    std::copy_if(m_requests.begin(), m_requests.end(), std::back_inserter(out),
                 [&](const RecordedRequest& r) { return filter.matches(r); });
    return out;
}

std::size_t BoardSimulator::countRequests(const RequestFilter& filter) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return countLocked(filter);
}

std::vector<SentReply> BoardSimulator::replies(std::optional<std::uint32_t> boardId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SentReply> out;
    std::copy_if(m_replies.begin(), m_replies.end(), std::back_inserter(out),
                 [&](const SentReply& r) { return !boardId || r.boardId == *boardId; });
    return out;
}

void BoardSimulator::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The sequence counter is not reset, so records after a clear stay numbered after the ones
    // before it.
    m_requests.clear();
    m_replies.clear();
}

bool BoardSimulator::waitForRequests(std::size_t count, const RequestFilter& filter,
                                     std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Woken by record and by each fully written board reply; the predicate is rechecked after
    // spurious wake-ups, and false means the timeout passed first.
    return m_changed.wait_for(lock, timeout, [&] { return countLocked(filter) >= count; });
}

bool BoardSimulator::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitForRequests(count, RequestFilter{}, timeout);
}

bool BoardSimulator::waitForReplies(std::size_t count, std::chrono::milliseconds timeout,
                                    std::optional<std::uint32_t> boardId) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_replies.begin(), m_replies.end(), [&](const SentReply& r) {
                   return !boardId || r.boardId == *boardId;
               })) >= count;
    });
}

void BoardSimulator::record(RecordedRequest request)
{
    // Caller holds m_mutex; numbers start at 1, and handleFrame reads m_sequence right after this
    // call to tie a reply to its request.
    request.sequence = ++m_sequence;
    m_requests.push_back(std::move(request));
    m_changed.notify_all();
}

void BoardSimulator::run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The rest of the pass uses this copy, so noise needs no further locking.
            m_noiseRateSeen = m_noiseRate;
        }
        writeNoise(std::chrono::steady_clock::now());
        // True when the pty refused a write, so the poll then also waits for room to write.
        const bool blocked = flushOutput();
        const auto now = std::chrono::steady_clock::now();
        pollfd fds[2] = {{m_master, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}, {m_wake, POLLIN, 0}};
        // The timeout wakes the loop for the next due reply byte, noise byte or fragment timeout
        // even when no input comes.
        const int timeout = static_cast<int>(pollTimeout(now).count());
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            return;
        }
        // A stop wins over any input that arrived in the same wake-up.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        const auto readAt = std::chrono::steady_clock::now();
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint8_t buf[512];
            ssize_t n = 0;
            // Reads until the master has nothing more to give; each batch restarts the fragment
            // timer.
            while ((n = ::read(m_master, buf, sizeof buf)) > 0) {
                m_input.insert(m_input.end(), buf, buf + n);
                m_lastInput = readAt;
            }
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // Nobody holds the slave side: wait for stop or a new opener
            // without spinning on the hang-up.
            pollfd wake{m_wake, POLLIN, 0};
            ::poll(&wake, 1, 10);
        }
        // Runs on every pass, so buffered fragments time out even when nothing new arrived.
        takeInput(readAt);
    }
}

std::chrono::milliseconds BoardSimulator::pollTimeout(std::chrono::steady_clock::time_point now) const
{
    using std::chrono::milliseconds;
    auto wait = milliseconds(1000);
    if (!m_output.empty()) {
        const auto& front = m_output.front();
        // A reply is paced only when a baud rate is set and bytes remain.
        const bool paced = m_options.baud != 0 && front.written < front.reply.bytes.size();
        // A front reply partly written without pacing is waiting on a full pty, so it is retried
        // every 100 ms besides the POLLOUT wake-up; otherwise the loop wakes when its next byte is
        // due, and ceil keeps the poll from waking a hair early and spinning.
        const auto due = front.written > 0 && !paced ? milliseconds(100)
                                                     : std::chrono::ceil<milliseconds>(nextByteDue(front) - now);
        wait = std::min(wait, due);
    }
    if (!m_input.empty()) {
        // Wake once buffered input has been quiet for fragmentGap, so takeInput can drop it as a
        // fragment.
        wait = std::min(wait, std::chrono::ceil<milliseconds>(m_lastInput + m_options.fragmentGap - now));
    }
    // Noise is timed only while no reply is half written, as in writeNoise.
    if (m_noiseRateSeen != 0 && m_noiseDue && (m_output.empty() || m_output.front().written == 0)) {
        wait = std::min(wait, std::chrono::ceil<milliseconds>(*m_noiseDue - now));
    }
    // Due times already past become 0, an immediate poll.
    return std::max(wait, milliseconds(0));
}

BoardSimulator::Start BoardSimulator::requestStart(const std::vector<std::shared_ptr<BusDevice>>& devices) const
{
    const auto& bytes = m_input;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // At each offset the devices are asked first, so a device frame wins over a board request
        // id at the same position.
        for (const auto& device : devices) {
            std::size_t length = 0;
            const auto match = device->match(bytes.data() + i, bytes.size() - i, length);
            if (match != BusDevice::Match::No) {
                return {i, device, match, length};
            }
        }
        // A last byte that may begin a packet id counts as a start, as its
        // second byte may still be coming.
        if (i + 1 == bytes.size()) {
            if (isRequestIdHighByte(bytes[i])) {
                return {i, nullptr, BusDevice::Match::No, 0};
            }
            break;
        }
        if (isRequestId(static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]))) {
            return {i, nullptr, BusDevice::Match::No, 0};
        }
    }
    // Nothing could start a frame: the whole buffer is junk.
    return {bytes.size(), nullptr, BusDevice::Match::No, 0};
}

void BoardSimulator::recordJunk(std::size_t drop, RequestOutcome outcome, std::chrono::steady_clock::time_point now)
{
    RecordedRequest junk;
    junk.raw.assign(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(drop));
    junk.seenAt = now;
    junk.outcome = outcome;
    // m_input is worked on by the worker thread alone, so only recording needs the lock.
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(drop));
    std::lock_guard<std::mutex> lock(m_mutex);
    record(std::move(junk));
}

void BoardSimulator::takeInput(std::chrono::steady_clock::time_point now)
{
    // Devices are copied under the lock so that they are asked without holding m_mutex.
    std::vector<std::shared_ptr<BusDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        devices = m_devices;
    }
    while (!m_input.empty()) {
        const Start start = requestStart(devices);
        // Bytes before the first possible start are recorded as Unframed junk, and the scan
        // repeats on the rest.
        if (start.at > 0) {
            recordJunk(start.at, RequestOutcome::Unframed, now);
            continue;
        }
        // Stalled when no byte has arrived for fragmentGap since the last read.
        const bool stalled = now - m_lastInput >= m_options.fragmentGap;
        if (start.device && start.match == BusDevice::Match::Complete) {
            handleDeviceFrame(start.device, start.length, now);
            continue;
        }
        // A device frame still incomplete, or fewer than 16 bytes of a board request, waits for
        // more input; once stalled, the whole buffer goes as one Fragment. Ten bytes starting with
        // a request id stay buffered until fragmentGap passes, then are recorded as a 10-byte
        // Fragment.
        if (start.device || m_input.size() < kRequestSize) {
            if (!stalled) {
                return;
            }
            recordJunk(m_input.size(), RequestOutcome::Fragment, now);
            continue;
        }
        // Exactly 16 bytes are taken as a board request whatever they hold; handleFrame judges CRC
        // and length.
        std::vector<std::uint8_t> raw(m_input.begin(), m_input.begin() + kRequestSize);
        m_input.erase(m_input.begin(), m_input.begin() + kRequestSize);
        handleFrame(std::move(raw), now);
    }
}

void BoardSimulator::handleDeviceFrame(const std::shared_ptr<BusDevice>& device, std::size_t length,
                                       std::chrono::steady_clock::time_point now)
{
    const std::vector<std::uint8_t> raw(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(length));
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(length));
    // A device may keep silent, and then nothing is queued.
    auto reply = device->answer(raw);
    if (!reply) {
        return;
    }
    Outgoing out;
    out.device = device;
    out.reply.bytes = std::move(reply->bytes);
    // The devices of other kinds answer in order among themselves.
    out.reply.dueAt = std::max(now + reply->delay, m_devicesLastDue);
    m_devicesLastDue = out.reply.dueAt;
    // The queue stays sorted by due time; upper_bound puts a reply after those due at the same
    // instant, keeping their arrival order.
    const auto position = std::upper_bound(m_output.begin(), m_output.end(), out.reply.dueAt,
                                           [](auto due, const Outgoing& o) { return due < o.reply.dueAt; });
    m_output.insert(position, std::move(out));
}

void BoardSimulator::handleFrame(std::vector<std::uint8_t> raw, std::chrono::steady_clock::time_point now)
{
    RecordedRequest request;
    // The decoded fields fill the record's base part, and the raw bytes are kept beside them.
    static_cast<DecodedRequest&>(request) = decodeRequest(raw);
    request.raw = std::move(raw);
    request.seenAt = now;

    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_boards.find(request.boardId);
    // The checks run in this order and the first failure names the outcome: a bad CRC from an
    // unknown board is BadCrc, not NoSuchBoard.
    if (!request.crcOk()) {
        request.outcome = RequestOutcome::BadCrc;
    } else if (request.lengthField != kRequestSize) {
        request.outcome = RequestOutcome::BadLength;
    } else if (found == m_boards.end()) {
        request.outcome = RequestOutcome::NoSuchBoard;
    } else if (request.kind == RequestKind::Control
               && request.generation != found->second.table.controlGeneration()) {
        request.outcome = RequestOutcome::WrongGeneration;
    }
    // Refused requests are recorded and get no reply.
    if (request.outcome != RequestOutcome::Answered) {
        record(std::move(request));
        return;
    }

    Board& board = found->second;
    // The board answers before any fault is applied, so a silenced or distorted reply still
    // advances its script and its vehicle's energy.
    auto bytes = answerLocked(board, request, now);

    // Gather every active fault first, then apply them in a fixed order, so
    // that e.g. extra bytes never end up under a recomputed CRC.
    bool silent = false;
    bool corruptCrc = false;
    std::optional<std::size_t> keep;
    std::vector<std::pair<std::size_t, std::uint8_t>> edits;
    std::vector<std::uint8_t> extra;
    std::chrono::milliseconds delay{0};
    const auto addEdit = [&edits](std::size_t offset, std::uint32_t value, std::size_t width, bool highFirst) {
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t shift = 8 * (highFirst ? width - 1 - i : i);
            edits.emplace_back(offset + i, static_cast<std::uint8_t>(value >> shift));
        }
    };
    for (auto it = board.misbehaviours.begin(); it != board.misbehaviours.end();) {
        const Misbehaviour& m = it->misbehaviour;
        if (!m.appliesTo(request)) {
            ++it;
            continue;
        }
        switch (m.kind) {
        case Misbehaviour::Kind::Silence: silent = true; break;
        // Several truncations keep the shortest: 10 and 6 give 6.
        case Misbehaviour::Kind::Truncate: keep = std::min<std::size_t>(keep.value_or(m.value), m.value); break;
        // The packet id is written high byte first, as head writes it; every other edit is
        // little-endian.
        case Misbehaviour::Kind::PacketId: addEdit(0, m.value, 2, true); break;
        case Misbehaviour::Kind::LengthField: addEdit(2, m.value, 2, false); break;
        case Misbehaviour::Kind::BoardId: addEdit(4, m.value, 4, false); break;
        case Misbehaviour::Kind::SetByte: addEdit(m.offset, m.value, 1, false); break;
        case Misbehaviour::Kind::BadCrc: corruptCrc = true; break;
        case Misbehaviour::Kind::ExtraBytes: extra.insert(extra.end(), m.extra.begin(), m.extra.end()); break;
        // Late delays add up: two of 50 ms hold the reply back by 100 ms.
        case Misbehaviour::Kind::Late: delay += m.delay; break;
        }
        // Each misbehaviour that applies uses one of its counts, on a silenced request too, and is
        // removed at zero.
        if (it->remaining && --*it->remaining == 0) {
            it = board.misbehaviours.erase(it);
        } else {
            ++it;
        }
    }

    const auto applyEdits = [&] {
        for (const auto& edit : edits) {
            if (edit.first < bytes.size()) {
                bytes[edit.first] = edit.second;
            }
        }
    };
    if (!edits.empty()) {
        // Edits inside the payload get a matching CRC; edits of the CRC itself stick.
        applyEdits();
        seal(bytes);
        applyEdits();
    }
    // Done after the reseal, so the inverted CRC stays wrong.
    if (corruptCrc) {
        for (std::size_t i = bytes.size() - 4; i < bytes.size(); ++i) {
            bytes[i] ^= 0xFF;
        }
    }
    // Truncation follows the CRC work and precedes the extra bytes, so extras always follow the
    // kept part.
    if (keep && *keep < bytes.size()) {
        bytes.resize(*keep);
    }
    bytes.insert(bytes.end(), extra.begin(), extra.end());

    // A silenced request has still used up its misbehaviours' counts and its board step.
    if (silent) {
        request.outcome = RequestOutcome::Silenced;
        record(std::move(request));
        return;
    }

    Outgoing out;
    out.reply.boardId = board.table.boardId;
    out.reply.kind = request.kind;
    out.reply.bytes = std::move(bytes);
    // One board answers its requests in order: a late reply holds back the
    // board's later replies, never another board's.
    out.reply.dueAt = std::max(now + delay + wireTime(kRequestSize), board.lastDue);
    board.lastDue = out.reply.dueAt;
    record(std::move(request));
    // record has just set m_sequence to this request's number, which ties the reply to it.
    out.reply.requestSequence = m_sequence;
    const auto position = std::upper_bound(m_output.begin(), m_output.end(), out.reply.dueAt,
                                           [](auto due, const Outgoing& o) { return due < o.reply.dueAt; });
    m_output.insert(position, std::move(out));
}

std::vector<std::uint8_t> BoardSimulator::answerLocked(Board& board, const DecodedRequest& request,
                                                     std::chrono::steady_clock::time_point now)
{
    const auto& table = board.table;
    switch (request.kind) {
    case RequestKind::VendorString: {
        const auto text = table.vendorString(request.vendorCode);
        // A known code gets acceptance 1 and its text; an unknown one gets acceptance 0 and no
        // text.
        return vendorStringReply(table.boardId, text ? 1 : 0, text.value_or(std::string()));
    }
    case RequestKind::Configuration: {
        // The board confirms each setting it knows and answers 0 (error or
        // unknown) for the rest, "no change" included.
        const auto& c = request.config;
        return configurationReply(table.boardId, confirmable(c.gridCode, {1, 2, 3}) ? c.gridCode : 0,
                                  confirmable(c.meteringCode, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15}) ? c.meteringCode : 0,
                                  confirmable(c.outletCode, {1, 2, 3}) ? c.outletCode : 0);
    }
    case RequestKind::Control: {
        // A vehicle model, once created, takes precedence over the script.
        if (board.vehicle) {
            return controlReply(table.boardId, table.controlGeneration(), board.vehicle->answer(request.control, now));
        }
        const ControlStep step = table.script[board.step];
        // The step index sticks at the last step: a three-step script answers steps 0, 1, 2, 2, 2
        // and so on.
        board.step = std::min(board.step + 1, table.script.size() - 1);
        return controlReply(table.boardId, table.controlGeneration(), step);
    }
    case RequestKind::Unknown:
        break;
    }
    // takeInput cuts board frames only at the four request ids, and decodeRequest gives each of
    // them a kind.
    throw std::logic_error("request of unknown kind reached a board");
}

std::chrono::nanoseconds BoardSimulator::wireTime(std::size_t bytes) const
{
    if (m_options.baud == 0) {
        return std::chrono::nanoseconds(0);
    }
    // Ten bits a byte (start, eight data, stop): 16 bytes at 115200 baud take 160/115200 s,
    // 1388888 ns. A baud of 0 means no wire time at all.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1000000000 / m_options.baud);
}

std::chrono::steady_clock::time_point BoardSimulator::nextByteDue(const Outgoing& out) const
{
    // Byte n of a paced reply is due n byte times after the reply's due time.
    return out.reply.dueAt + wireTime(out.written);
}

bool BoardSimulator::flushOutput()
{
    // Only the front reply is written, so a later reply never overtakes one ahead of it in the
    // queue.
    while (!m_output.empty()) {
        Outgoing& out = m_output.front();
        const auto now = std::chrono::steady_clock::now();
        // Not due yet: pollTimeout schedules the wake-up for it.
        if (nextByteDue(out) > now) {
            return false;
        }
        const auto& bytes = out.reply.bytes;
        // Paced: every byte whose time has come, the rest at its own time.
        std::size_t due = bytes.size();
        if (m_options.baud != 0) {
            const auto byteTime = wireTime(1);
            // Bytes whose time has come: at 9600 baud a byte takes about 1.04 ms, so 3 ms after
            // the due time floor(2.88) + 1 = 3 bytes may be out.
            due = std::min(bytes.size(), static_cast<std::size_t>((now - out.reply.dueAt) / byteTime) + 1);
        }
        bool lost = false;
        while (out.written < due && !lost) {
            const ssize_t n = ::write(m_master, bytes.data() + out.written, due - out.written);
            if (n > 0) {
                out.written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // The pty is full: report blocked so that run polls for POLLOUT.
                return true;
            } else if (n == 0 || errno != EINTR) {
                lost = true; // the line is gone: the reply is lost as on a cut bus
            }
        }
        if (!lost && out.written < bytes.size()) {
            return false;
        }
        // Device replies go back to their device; board replies are stamped and recorded, waking
        // waitForReplies. A lost reply is dropped without a record.
        if (!lost && out.device) {
            out.device->replied(out.reply.bytes);
        } else if (!lost) {
            out.reply.sentAt = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_replies.push_back(std::move(out.reply));
            m_changed.notify_all();
        }
        m_output.erase(m_output.begin());
    }
    return false;
}

void BoardSimulator::writeNoise(std::chrono::steady_clock::time_point now)
{
    if (m_noiseRateSeen == 0) {
        m_noiseDue.reset();
        return;
    }
    // Time between noise bytes: 1000 bytes/s gives 1 ms.
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) /
                          m_noiseRateSeen;
    // More than a second behind, the schedule restarts at now instead of bursting out every missed
    // byte.
    if (!m_noiseDue || *m_noiseDue + std::chrono::seconds(1) < now) {
        m_noiseDue = now;
    }
    std::uint64_t written = 0;
    // Never inside a reply: a half-written reply finishes first.
    while (*m_noiseDue <= now && (m_output.empty() || m_output.front().written == 0)) {
        // Any byte may come from a device gone wrong; a small generator keeps runs repeatable.
        m_noiseSeed ^= m_noiseSeed << 13;
        m_noiseSeed ^= m_noiseSeed >> 17;
        m_noiseSeed ^= m_noiseSeed << 5;
        // The low byte of the xorshift state goes on the line; the same seed always gives the same
        // bytes.
        const auto byte = static_cast<std::uint8_t>(m_noiseSeed);
        const ssize_t n = ::write(m_master, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // On a full or vanished line the byte is simply lost.
        written += n == 1 ? 1 : 0;
        *m_noiseDue += interval;
    }
    // Only the count of bytes written is shared, under the lock, for noiseWritten.
    if (written != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_noiseWritten += written;
    }
}

} // namespace board
} // namespace rigs
