/*
 * Runs the control cycle of one charging board on the RS485 bus: turns authorization and current
 * settings into a control request, sends it, and parses the reply into status, warnings, errors
 * and measurements. Card and token authorization, the timer and auto flags and the current limits
 * all end up in the request's mode and current bytes. Under m_lock, buildMainControlRequest copies
 * that state into a ControlRequest; the display notice and the bus transfer then run without the
 * lock, and updateStatus takes it again to parse m_reply. The firmware version chooses between the
 * short legacy exchange and the 64-byte one, both for the packet id sent and for the reply size
 * expected.
 */
#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "stl/uuid.h"
#include "vesk/display.h"
#include "vesk/vesk_evse_trace.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>

namespace vesk {

using namespace hardware::evse;

namespace {

// Legacy firmware is sent and answers under a single id, while newer firmware gets a request id
// and answers under a separate reply id, each checked by processMainControlPacketResponse.
constexpr stl::UInt16T LEGACY_CONTROL_ID = 0x55DD;
constexpr stl::UInt16T CONTROL_REQUEST_ID = 0x54DD;
constexpr stl::UInt16T CONTROL_REPLY_ID = 0x54DC;
// Firmware from this version on speaks the 64-byte control exchange.
const stl::Version FW_LONG_CONTROL(5, 0, 0);

// A current the board can charge with is above this.
constexpr stl::UInt32T CURRENT_INSUFFICIENT = 5;
// What a board that may not charge is sent as its current.
constexpr stl::UInt8T CURRENT_WHEN_OFF = 6;

// The reply's bits from 0x01 up.
const EVSEWarningE WARNING_BITS[8] = {EVSEWarningE::RelayBCouldNotClose,
                                      EVSEWarningE::VoltageLowOrMissingPhase,
                                      EVSEWarningE::ChargingPausedByDLM,
                                      EVSEWarningE::TemperatureHighChargingSlowedDown,
                                      EVSEWarningE::ExternalCurrentMeasurementCommError,
                                      EVSEWarningE::InitializationUnderway,
                                      EVSEWarningE::SocketLockError,
                                      EVSEWarningE::ReceivingDataFromAnotherChannel};
// Same order as WARNING_BITS: entry n stands for reply bit 1 << n of byte 11.
const EVSEErrorE ERROR_BITS[8] = {RelayStuckClosed, RelayCouldNotClose, ErrorOnRCD,         ErrorOnPENWires,
                                  Overvoltage,      Overcurrent,        TemperatureTooHigh, UnsupportedChargingMode};

// A list flagged as changed on every reply with bits set (even when it ends
// up the same), and emptied when the bits clear; an empty list meeting no
// bits is left alone.
template <class T>
void takeBits(stl::Parameter<std::vector<T>>& list, stl::UInt8T bits, const T (&table)[8])
{
    // Returning here skips change(), so a list that is empty and stays empty is not flagged; bits
    // 0x05 instead give {table[0], table[2]}.
    if (bits == 0 && list.get().empty()) {
        return;
    }
    // change() flags the parameter before the list is rebuilt from scratch.
    std::vector<T>& items = list.change();
    items.clear();
    for (stl::SizeT bit = 0; bit < 8; ++bit) {
        if ((bits & (1u << bit)) != 0) {
            items.push_back(table[bit]);
        }
    }
}

// Reply codes above 3 all count as a vehicle error.
EVSEVehicleStateE vehicleStateOf(stl::UInt8T code)
{
    switch (code) {
    case 0: return EVSEVehicleStateE::NotConnected;
    case 1: return EVSEVehicleStateE::Connected;
    case 2: return EVSEVehicleStateE::WantsToCharge;
    case 3: return EVSEVehicleStateE::NeedsToVentilate;
    default: return EVSEVehicleStateE::Error;
    }
}

// Code 0 and any code above 2 both read as not charging.
EVSEChargingStateE chargingStateOf(stl::UInt8T code)
{
    switch (code) {
    case 1: return EVSEChargingStateE::Charging1F;
    case 2: return EVSEChargingStateE::Charging3F;
    default: return EVSEChargingStateE::NotCharging;
    }
}

// Code 0 and any code above 5 read as Unknown.
EVSESocketStateE socketStateOf(stl::UInt8T code)
{
    switch (code) {
    case 1: return EVSESocketStateE::TryingToLock;
    case 2: return EVSESocketStateE::TryingToUnlock;
    case 3: return EVSESocketStateE::Locked;
    case 4: return EVSESocketStateE::Unlocked;
    case 5: return EVSESocketStateE::Error;
    default: return EVSESocketStateE::Unknown;
    }
}

// The request's mode byte: charging not enabled for Off and Unknown.
stl::UInt8T modeByte(EVSEChargingModeE mode)
{
    // For Mode1F and Mode3F the enum's own numeric value goes on the wire, so that enum's
    // numbering must match the board's mode byte.
    return mode == EVSEChargingModeE::Mode1F || mode == EVSEChargingModeE::Mode3F ? static_cast<stl::UInt8T>(mode)
                                                                                  : 1;
}

// Numeric form of a mode, used only in log lines.
stl::UInt32T number(EVSEChargingModeE mode)
{
    return static_cast<stl::UInt32T>(mode);
}

} // namespace

// Each call seeds a fresh mt19937 over its whole state from std::random_device and returns the
// text form of one random UUID drawn from it.
stl::String generateToken()
{
    std::random_device source;
    std::array<stl::Int32T, std::mt19937::state_size> seedData{};
    std::generate(seedData.begin(), seedData.end(), [&source] { return static_cast<stl::Int32T>(source()); });
    std::seed_seq sequence(seedData.begin(), seedData.end());
    std::mt19937 engine(sequence);
    uuids::basic_uuid_random_generator<std::mt19937> generator(engine);
    const std::string text = uuids::to_string(generator());
    return stl::String(text.c_str(), text.size());
}

// --- Authorization and current settings ---------------------------------------

bool EVSE::EVSEDevice::readyToCharge() const
{
    // Public form; readyToChargeInternal is for code that already holds m_lock.
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return readyToChargeInternal();
}

// Called with m_lock held, as readyToCharge and both authorize overloads do; true only while a
// vehicle is present, nothing is charging, and no manual, auto or timer authorization is active
// yet.
bool EVSE::EVSEDevice::readyToChargeInternal() const
{
    const EVSEVehicleStateE vehicle = m_status.vehicleState.get();
    return (vehicle == EVSEVehicleStateE::Connected || vehicle == EVSEVehicleStateE::WantsToCharge)
        && m_status.chargingState == EVSEChargingStateE::NotCharging && !m_status.authorized.get()
        && !m_autoAuthorize && !m_timerAuthorized;
}

// The four flags below are set by the EVSE manager under its own lock, which
// comes before this one; they wait for an exchange in progress like every
// other caller.
void EVSE::EVSEDevice::autoAuthorize(bool enabled)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_autoAuthorize = enabled;
}

void EVSE::EVSEDevice::timerEnabled(bool enabled)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_timersEnabled = enabled;
}

// timerId is recorded even when active is false.
void EVSE::EVSEDevice::timerAuthorize(bool active, stl::UInt32T internalId)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_timerAuthorized = active;
    m_status.timerId = internalId;
}

void EVSE::EVSEDevice::rfidEnabled(bool enabled)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_rfidEnabled = enabled;
}

void EVSE::EVSEDevice::setCardLedger(CardEnergyLedger* ledger)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_cardLedger = ledger;
}

// Takes no m_lock: the recorder is handed straight to the session report.
void EVSE::EVSEDevice::setChargingReport(ChargingPeriodRecorder* recorder)
{
    m_sessionReport.setRecorder(recorder);
}

// Refuses a card unless readyToChargeInternal holds; otherwise it links the card, so that
// updateCurrentConsumed credits the energy the board counts to it.
stl::ErrorE EVSE::EVSEDevice::authorize(const RFIDCardData* card)
{
    STL_ASSERT(card != nullptr);
    LOG_AT(Info) << "[evse] EVSE authorizing.." << stl::endl;
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (!readyToChargeInternal()) {
        LOG_AT(Warning) << "[evse] EVSE not ready to charge!" << stl::endl;
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    const stl::UInt32T internalId = card->internalId.get();
    m_status.rfidId = internalId;
    m_status.authorized = true;
    m_status.authorizedBy = EVSEAuthorizedByE::RFID;
    m_cardLinked = true;
    m_cardId = internalId;
    // The entry queued next is marked as a reset, so the first energy growth opens a new entry
    // instead of adding to this one.
    m_cardUid = card->uid.get();
    // The caller holds the card store's lock while it hands out the card:
    // the ledger hears of the new session once this cycle's lock is gone.
    m_ledgerEntries.push_back({true, internalId, m_cardUid, 0});
    LOG_AT(Success) << "[evse] EVSE authorized." << stl::endl;
    return stl::ErrorE::Ok;
}

// An empty token fails before the readiness check; a good token is moved into the status, which
// keeps a session token from being generated for it later.
stl::ErrorE EVSE::EVSEDevice::authorize(stl::String token, EVSEAuthorizedByE authorizedBy)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    const stl::UInt32T id = m_configInternal.id.get();
    LOG_AT(Info) << "[evse] EVSE " << id << " authorizing using token \"" << token << "\"" << stl::endl;
    if (token.empty()) {
        return stl::ErrorE::InvalidArgument;
    }
    if (!readyToChargeInternal()) {
        LOG_AT(Warning) << "[evse] EVSE " << id << " not ready to charge!" << stl::endl;
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    m_status.authorized = true;
    m_status.authorizedBy = authorizedBy;
    m_status.token = stl::move(token);
    LOG_AT(Success) << "[evse] EVSE " << id << " authorized." << stl::endl;
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::deauthorize(const RFIDCardData* card)
{
    STL_ASSERT(card != nullptr);
    stl::LockGuard<stl::Mutex> guard(m_lock);
    const stl::UInt32T internalId = card->internalId.get();
    // Taken before rfidId is cleared below, where it would no longer match.
    const bool byThisCard = m_status.authorizedBy == EVSEAuthorizedByE::RFID && m_status.rfidId == internalId;
    // Only the linked card is unlinked; another card's deauthorization leaves the link alone.
    if (m_cardLinked && m_cardId == internalId) {
        unlinkCard();
    }
    // Nothing that is still to reach the card may reach another card that
    // comes to carry the number later.
    m_ledgerEntries.erase(std::remove_if(m_ledgerEntries.begin(), m_ledgerEntries.end(),
                                         [internalId](const LedgerEntry& entry) {
                                             return entry.internalId == internalId;
                                         }),
                          m_ledgerEntries.end());
    if (m_status.rfidId == internalId) {
        m_status.rfidId = 0u;
    }
    // A token, auto or timer authorization is left standing; only an RFID authorization by this
    // very card ends here.
    if (byThisCard && m_status.authorized.get()) {
        m_status.authorized = false;
        m_status.authorizedBy = EVSEAuthorizedByE::NotCharging;
        LOG_AT(Success) << "EVSE " << m_configInternal.id.get() << " deauthorized using RFID" << stl::endl;
    }
    return stl::ErrorE::Ok;
}

// Ends any authorization whose token matches, whatever its source, and returns ValueDoesNotMatch
// otherwise.
stl::ErrorE EVSE::EVSEDevice::deauthorize(const stl::String& token)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (token.empty()) {
        return stl::ErrorE::InvalidArgument;
    }
    if (token != m_status.token.get()) {
        return stl::ErrorE::ValueDoesNotMatch;
    }
    m_status.authorized = false;
    m_status.authorizedBy = EVSEAuthorizedByE::NotCharging;
    unlinkCard();
    // With the token emptied, buildMainControlRequest generates a fresh one the next time charging
    // is authorized.
    m_status.token = stl::String();
    LOG_AT(Success) << "EVSE " << m_configInternal.id.get() << " deauthorized using token" << stl::endl;
    return stl::ErrorE::Ok;
}

// Called with m_lock held; once unlinked, energy growth no longer reaches the ledger.
void EVSE::EVSEDevice::unlinkCard()
{
    m_cardLinked = false;
    m_cardId = 0;
    m_cardUid.clear();
}

// The raw value is stored and returned; fixChargingCurrent and the custom maximum only bound it
// when a request is built.
stl::UInt32T EVSE::EVSEDevice::setChargingCurrent(stl::UInt32T current)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_status.chargingCurrent = current;
    return m_status.chargingCurrent.get();
}

// Returns the phase count actually applied: 2, for example, is logged and charged as 1.
stl::UInt32T EVSE::EVSEDevice::setPhaseCount(stl::UInt32T phaseCount)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    const stl::UInt32T id = m_configInternal.id.get();
    if (phaseCount != 1 && phaseCount != 3) {
        LOG_AT(Warning) << "EVSE " << id << " cannot charge on " << phaseCount << " phases, charging on 1"
                        << stl::endl;
        phaseCount = 1;
    }
    const EVSEChargingModeE mode = phaseCount == 3 ? EVSEChargingModeE::Mode3F : EVSEChargingModeE::Mode1F;
    const EVSEChargingModeE old = m_configInternal.chargingMode.get();
    if (mode != old) {
        LOG_AT(Debug) << "Phase count for EVSE " << id << " changed " << number(old) << " -> " << number(mode)
                      << stl::endl;
        m_configInternal.chargingMode = mode;
    }
    return phaseCount;
}

// Worked through, with chargingCurrentMax at 32: 5 gives 0, 6 gives 6, 40 gives 32.
stl::UInt32T EVSE::EVSEDevice::fixChargingCurrent(stl::UInt32T desired) const
{
    if (desired <= CURRENT_INSUFFICIENT) {
        return 0;
    }
    return std::min(desired, m_info.chargingCurrentMax.get());
}

// --- Main control exchange ----------------------------------------------------

bool EVSE::EVSEDevice::legacyControl() const
{
    // The version string is parsed on every call, so a 4.x firmware gets the short exchange and
    // 5.0.0 or above the long one.
    return stl::Version(m_fwVersion) < FW_LONG_CONTROL;
}

// Snapshot taken under m_lock, so the display notice and the bus transfer can run without holding
// it.
struct EVSE::EVSEDevice::ControlRequest {
    PacketT packet;
    // Board id, used to tag the transfer's log lines.
    stl::UInt32T id = 0;
    // The authorization decision, for the display service.
    bool result = false;
    // The request's log line.
    stl::UInt32T chargingCurrent = 0;
    EVSEChargingModeE configMode = EVSEChargingModeE::Off;
    EVSEChargingModeE mode = EVSEChargingModeE::Off;
    stl::UInt32T current = 0;
    bool authorized = false;
    stl::String token;
    EVSEAuthorizedByE authorizedBy = EVSEAuthorizedByE::NotCharging;
    stl::UInt32T chargingCurrentMaxCustom = 0;
    bool chargingStarted = false;
    bool charging = false;
    bool timerAuthorized = false;
    bool timersEnabled = false;
    bool autoAuthorize = false;
};

// A failed exchange returns before the lock is taken, leaving the status as it was; the reply is
// read from m_reply, which transfer fills.
stl::ErrorE EVSE::EVSEDevice::updateStatus()
{
    const stl::ErrorE result = controlExchange();
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return processMainControlPacketResponse(m_reply);
}

stl::ErrorE EVSE::EVSEDevice::controlExchange()
{
    ControlRequest request;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        buildMainControlRequest(request);
    }
    // The display service may keep a notice waiting for seconds: nobody
    // waits for the lock meanwhile. The decision it last accepted is the bus
    // worker's own, remembered only once the service took it, so a notice
    // it missed goes again with every request until it does.
    if (request.result != m_authorizedResultPrev) {
        // A notice goes out only when the decision differs from the last one the display service
        // accepted.
        const stl::ErrorE noticed = request.result ? DISPLAY_sendAuth() : DISPLAY_sendDeauth();
        if (noticed == stl::ErrorE::Ok) {
            m_authorizedResultPrev = request.result;
        }
    }
    LOG_AT(Info) << "EVSE values: Charging current: " << request.chargingCurrent
                 << " Charging mode: " << number(request.configMode) << " chargingModeTemp: " << number(request.mode)
                 << " chargingCurrentTemp: " << request.current << " m_status.authorized: " << request.authorized
                 << " m_status.token: " << request.token
                 << " m_status.authorizedBy: " << static_cast<stl::UInt32T>(request.authorizedBy)
                 << " m_configInternal.chargingCurrentMaxCustom: " << request.chargingCurrentMaxCustom
                 << " m_chargingStarted: " << request.chargingStarted << " m_charging: " << request.charging
                 << " m_timerAuthorized: " << request.timerAuthorized << " m_timersEnabled: " << request.timersEnabled
                 << " m_autoAuthorize: " << request.autoAuthorize << " AUTHORIZATION RESULT: " << request.result
                 << stl::endl;

    // Runs without m_lock; transfer takes it only briefly, to mark the board online.
    return transfer(request.packet, m_reply, printControlRequest, printControlResponse, request.id);
}

// Called with m_lock held, from controlExchange.
void EVSE::EVSEDevice::buildMainControlRequest(ControlRequest& request)
{
    const stl::UInt32T id = m_configInternal.id.get();
    EVSEChargingModeE mode = m_configInternal.chargingMode.get();
    // The configuration keeps the corrected values.
    m_configInternal.chargingCurrentMaxCustom = fixChargingCurrent(m_configInternal.chargingCurrentMaxCustom.get());
    // Example: requested 40, maximum 32, custom 16 gives min(32, 16) = 16; a custom limit of 4 is
    // corrected to 0, which makes the current 0 and so insufficient.
    stl::UInt32T current =
        std::min(fixChargingCurrent(m_status.chargingCurrent.get()), m_configInternal.chargingCurrentMaxCustom.get());
    const bool sufficient = current > CURRENT_INSUFFICIENT;

    // Timer authorization counts only while timers are enabled and a timer is also active.
    const bool timerAuthorization = m_timersEnabled && m_timerAuthorized;
    const bool authorization = m_status.authorized.get() || m_autoAuthorize;
    // An authorization with too little current still leads to an Off request.
    const bool result = sufficient && (authorization || timerAuthorization);

    // A session gets its token as soon as a vehicle is there to charge,
    // whatever the current allows.
    if ((authorization || timerAuthorization) && m_status.token.get().empty()
        && m_status.vehicleState != EVSEVehicleStateE::NotConnected) {
        m_status.token = generateToken();
        const char* source = nullptr;
        if (m_status.authorized.get()) {
            // The authorization named its source already (a card, or the
            // caller of a token authorization whose token a pause used up):
            // a resumed charge is still theirs.
            source = "RFID token ";
        } else if (m_autoAuthorize) {
            m_status.authorizedBy = EVSEAuthorizedByE::Auto;
            source = "Auto authorization token ";
        } else {
            m_status.authorizedBy = EVSEAuthorizedByE::Timer;
            source = "Timer token ";
        }
        TRACE_LINE() << source << m_status.token.get() << " set for EVSE " << id << stl::endl;
    }

    // Off requests always carry CURRENT_WHEN_OFF, never the computed current.
    if (!result) {
        mode = EVSEChargingModeE::Off;
        current = CURRENT_WHEN_OFF;
    }

    m_configInternal.chargingCurrentDefault = fixChargingCurrent(m_configInternal.chargingCurrentDefault.get());
    // Bit 0x80 means the default is one phase and the low 7 bits carry the default current: 16 A
    // on one phase gives 0x90, 16 A on three phases gives 0x10.
    const bool defaultOnePhase = m_configInternal.chargingModeDefault != EVSEChargingModeE::Mode3F;
    const stl::UInt8T defaults = static_cast<stl::UInt8T>((defaultOnePhase ? 0x80 : 0x00)
                                                          | (m_configInternal.chargingCurrentDefault.get() & 0x7F));
    // Byte 8 is the mode, byte 9 the current, byte 10 stays 0 and byte 11 carries the defaults.
    request.packet = buildRequest(legacyControl() ? LEGACY_CONTROL_ID : CONTROL_REQUEST_ID, modeByte(mode),
                                  static_cast<stl::UInt8T>(current), 0, defaults);
    request.id = id;
    request.result = result;
    // The raw requested current goes into the log, not the corrected one.
    request.chargingCurrent = m_status.chargingCurrent.get();
    request.configMode = m_configInternal.chargingMode.get();
    request.mode = mode;
    request.current = current;
    request.authorized = m_status.authorized.get();
    request.token = m_status.token.get();
    request.authorizedBy = m_status.authorizedBy.get();
    request.chargingCurrentMaxCustom = m_configInternal.chargingCurrentMaxCustom.get();
    request.chargingStarted = m_chargingStarted;
    request.charging = m_charging;
    request.timerAuthorized = m_timerAuthorized;
    request.timersEnabled = m_timersEnabled;
    request.autoAuthorize = m_autoAuthorize;
}

// The head check compares id, size and board id before any byte is read; the size expected follows
// from the firmware version.
stl::ErrorE EVSE::EVSEDevice::processMainControlPacketResponse(const PacketT& packet)
{
    const bool legacy = legacyControl();
    const stl::ErrorE head = checkPacketResponseHead(packet, legacy ? LEGACY_CONTROL_ID : CONTROL_REPLY_ID,
                                                     legacy ? SHORT_REPLY_SIZE : LONG_REPLY_SIZE, true);
    if (head != stl::ErrorE::Ok) {
        return head;
    }
    const stl::UInt32T id = m_configInternal.id.get();

    // Byte 8 is the vehicle state, byte 9 the charging state, bytes 10 and 11 the warning and
    // error bits.
    const EVSEVehicleStateE vehicle = vehicleStateOf(packet[8]);
    m_status.vehicleState = vehicle;
    switch (vehicle) {
    // A disconnect clears the authorization, its source and the requested current; the token is
    // not touched here.
    case EVSEVehicleStateE::NotConnected:
        m_status.authorized = false;
        m_status.authorizedBy = EVSEAuthorizedByE::NotCharging;
        m_status.chargingCurrent = 0u;
        m_chargingStarted = false;
        m_charging = false;
        break;
    // Connected after a start means the charge has stopped, while m_chargingStarted stays set.
    case EVSEVehicleStateE::Connected:
        if (m_chargingStarted) {
            m_charging = false;
        }
        break;
    case EVSEVehicleStateE::Error: m_charging = false; break;
    default: break;
    }
    m_status.chargingState = chargingStateOf(packet[9]);
    takeBits(m_status.warningList, packet[10], WARNING_BITS);
    takeBits(m_status.errorList, packet[11], ERROR_BITS);

    for (stl::SizeT phase = 0; phase < 3; ++phase) {
        // Voltage comes in quarter volts and current in tenths of an ampere: raw 920 gives 230.0
        // V, raw 160 gives 16.0 A.
        m_measurement.voltage[phase] = static_cast<float>(readLittleEndian(packet, 12 + 2 * phase, 2) * 0.25);
        m_measurement.current[phase] = static_cast<float>(readLittleEndian(packet, 18 + 2 * phase, 2) * 0.1);
    }
    LOG_AT(Info) << "EVSE " << id << " measured voltage: { " << m_measurement.voltage[0] << "x"
                 << m_measurement.voltage[1] << "x" << m_measurement.voltage[2] << " }" << stl::endl;
    LOG_AT(Info) << "EVSE " << id << " measured current: { " << m_measurement.current[0] << "x"
                 << m_measurement.current[1] << "x" << m_measurement.current[2] << " }" << stl::endl;
    // Both energy counters are four-byte little-endian values, at bytes 24 and 28.
    m_measurement.lastSessionEnergy = readLittleEndian(packet, 24, 4);
    const stl::UInt32T overallEnergy = readLittleEndian(packet, 28, 4);
    m_measurement.overallEnergy = overallEnergy;

    // Energy reaches the card ledger only once m_chargingStartWritten is set, and every reply
    // after that marks the session report for an update.
    if (m_chargingStartWritten) {
        updateCurrentConsumed(overallEnergy);
        m_reportUpdatePending = true;
    }

    if (!legacy) {
        m_status.socketState = socketStateOf(packet[32]);
        // Both temperatures are taken as single raw bytes.
        m_measurement.evseTemperature = packet[33];
        m_measurement.ambientTemperature = packet[34];
        for (stl::SizeT phase = 0; phase < 3; ++phase) {
            // Frequency comes in tenths of a hertz: raw 500 gives 50.0.
            m_measurement.lineFrequency[phase] =
                static_cast<float>(readLittleEndian(packet, 40 + 2 * phase, 2) * 0.1);
            // Which bytes the board fills with these is not settled: three
            // overlapping numbers from byte 51 on.
            m_measurement.externalCurrent[phase] =
                static_cast<float>(readLittleEndian(packet, 51 + phase, 2) * 0.1);
        }
        // Only the long reply sets the started and charging flags, so a legacy board never sets
        // them here.
        if (m_status.chargingState != EVSEChargingStateE::NotCharging) {
            m_chargingStarted = true;
            m_charging = true;
        }
    }
    return stl::ErrorE::Ok;
}

} // namespace vesk
