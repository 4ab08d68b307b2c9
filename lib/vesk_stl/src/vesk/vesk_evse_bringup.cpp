/*
 * Brings up a charging station board by reading its vendor strings and then sending it a
 * configuration packet. Each exchange builds its request and reads the device id under m_lock,
 * runs transfer() without the lock, then takes the lock again to check and decode the reply.
 * configureHardware sends a one-time Init event, then runs readBoard. readBoard reads the firmware
 * text first and uses its version to reject the board or to choose the later reads. Values that
 * belong in the device records are collected as closures and applied together under the lock after
 * readBoard returns. The last step is updateConfig.
 */
#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "stl/string.h"
#include "vesk/vesk_evse_trace.h"

#include <functional>
#include <initializer_list>

namespace vesk {

using namespace hardware::evse;

namespace {

constexpr stl::UInt16T VENDOR_STRING_ID = 0x44CC;
constexpr stl::UInt16T CONFIG_REQUEST_ID = 0x33BB;
constexpr stl::UInt16T CONFIG_REPLY_ID = 0x33BA;
// Reply bytes 9..31 hold the answer.
constexpr stl::SizeT ANSWER_BEGIN = 9;
// Exclusive end, so an answer spans the 23 bytes from 9 through 31.
constexpr stl::SizeT ANSWER_END = 32;

// Firmware above this speaks a protocol the station does not know.
const stl::Version FW_NEWEST_SUPPORTED(8, 5, 0);
// Each of these gates is tested with >= in readBoard. Firmware older than the gate skips that
// read.
const stl::Version FW_PHASES(7, 7, 0);
const stl::Version FW_COMMUNICATION_TYPES(7, 9, 5);
const stl::Version FW_PHOTOVOLTAIC_MODE(7, 23, 3);

// Maps a board's max-current text to amperes. The phase prefix is matched but not kept.
struct MaxCurrent {
    const char* text;
    stl::UInt32T amperes;
};
// Compared in this order, ignoring case.
const MaxCurrent MAX_CURRENTS[] = {{"3x16", 16}, {"3x32", 32}, {"3x64", 64}, {"1x16", 16}, {"1x32", 32},
                                   {"1x64", 64}, {"16", 16},   {"32", 32},   {"64", 64}};

// A firmware text must be a version the gates can compare: three dot
// separated numbers of 0 to 255 (the reader of stl::Version would wrap a
// larger number round and take a newer board for an older one).
bool parseFirmwareVersion(const stl::String& text, stl::Version& version)
{
    stl::SizeT pos = 0;
    // Worked cases: "8.5.0" yields parts 8, 5 and 0 and passes; "8.256.0" stops at 256; "8.5"
    // fails for lack of a second dot; "8..5" fails because the second part has no digits. Text
    // after the third number is not checked here.
    for (int part = 0; part < 3; ++part) {
        stl::UInt32T value = 0;
        const stl::SizeT digits = pos;
        while (pos < text.length() && stl::string::isDigit(static_cast<unsigned char>(text[pos]))) {
            value = value * 10 + static_cast<stl::UInt32T>(text[pos] - '0');
            // The check runs after each digit, so value never goes above 2559 and cannot overflow.
            if (value > 255) {
                return false;
            }
            ++pos;
        }
        if (pos == digits) {
            return false;
        }
        if (part < 2) {
            if (pos >= text.length() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
    }
    // stl::Version only sees text whose first three parts already passed the checks above.
    return version.parse(text);
}

// The code goes into the upper four bits of the first configuration byte. GridNoChange and any
// other value give 0.
stl::UInt8T gridCode(EVSEGridTypeE gridType)
{
    switch (gridType) {
    case GridTNS: return 1;
    case GridIT: return 2;
    case GridUSA_IT: return 3;
    default: return 0;
    }
}

struct Metering {
    stl::UInt32T pulsesPerKwh;
    stl::UInt8T code;
};
// Each code here is at most 10, so it fits the lower four bits beside the grid code.
const Metering METERINGS[] = {{0, 1},   {10, 2},  {100, 3},  {200, 4},  {400, 5},
                              {500, 6}, {800, 7}, {1000, 8}, {1600, 9}, {2000, 10}};
// Any other value is sent as 1000 pulses per kWh.
constexpr stl::UInt8T METERING_FALLBACK = 8;

// On an unknown count the fallback code is still written and false is returned. The caller can
// then send the packet and warn, e.g. 1200 gives code 8 and false.
bool meteringCode(stl::UInt32T pulsesPerKwh, stl::UInt8T& code)
{
    for (const Metering& metering : METERINGS) {
        if (metering.pulsesPerKwh == pulsesPerKwh) {
            code = metering.code;
            return true;
        }
    }
    code = METERING_FALLBACK;
    return false;
}

// This code takes the upper four bits of the second configuration byte. Cable and CableT2 share
// code 1, and any other outlet type gives 0.
stl::UInt8T outletCode(EVSEOutletTypeE outletType)
{
    switch (outletType) {
    case EVSEOutletTypeE::Socket: return 3;
    case EVSEOutletTypeE::Cable:
    case EVSEOutletTypeE::CableT2: return 1;
    case EVSEOutletTypeE::SocketWithLock: return 2;
    default: return 0;
    }
}

// This code takes the lower four bits of the second byte. Any other type gives 0.
stl::UInt8T evCommunicationCode(EVSEEVCommunicationE evCommunication)
{
    switch (evCommunication) {
    case PWMAnalog: return 1;
    case PWM5PercDigital: return 2;
    default: return 0;
    }
}

} // namespace

// --- Board texts --------------------------------------------------------------

EVSEGridTypeE EVSE::EVSEDevice::stringToGridType(const stl::String& text)
{
    // Matching is exact and case-sensitive. Any other text gives GridNoChange, which gridCode
    // turns into 0.
    if (text == "TN-S") {
        return GridTNS;
    }
    if (text == "IT") {
        return GridIT;
    }
    if (text == "USA-IT") {
        return GridUSA_IT;
    }
    return GridNoChange;
}

EVSEChargingModeE EVSE::EVSEDevice::stringToPhase(const stl::String& text)
{
    if (text == "1-phase") {
        return EVSEChargingModeE::Mode1F;
    }
    if (text == "3-phase") {
        return EVSEChargingModeE::Mode3F;
    }
    return EVSEChargingModeE::Unknown;
}

EVSECurrentMeasurementTypeE EVSE::EVSEDevice::stringToCurrentMeasurementType(const stl::String& text)
{
    // Any text other than exactly "basic" gives None.
    return text == "basic" ? EVSECurrentMeasurementTypeE::Basic : EVSECurrentMeasurementTypeE::None;
}

// --- Vendor strings -----------------------------------------------------------

EVSE::EVSEDevice::PacketT EVSE::EVSEDevice::createVendorStringPacket(EVSEVStrReqE request)
{
    // Saved so that processVendorStringCommon can tell whether the reply answers an id request.
    // Callers hold m_lock here.
    m_lastVendorStringRequest = request;
    const stl::UInt16T code = static_cast<stl::UInt16T>(request);
    // The request code goes low byte first, e.g. 0x0102 is sent as 0x02 and then 0x01.
    return buildRequest(VENDOR_STRING_ID, static_cast<stl::UInt8T>(code & 0xFF), static_cast<stl::UInt8T>(code >> 8),
                        0, 0);
}

stl::ErrorE EVSE::EVSEDevice::processVendorStringCommon(const PacketT& packet)
{
    // Whoever answers the id request is accepted.
    const stl::ErrorE head =
        checkPacketResponseHead(packet, VENDOR_STRING_ID, SHORT_REPLY_SIZE, m_lastVendorStringRequest != GetID);
    if (head != stl::ErrorE::Ok) {
        return head;
    }
    // Byte 8 gives the device's verdict: 1 is accepted, 0 maps to BusError, and any other value to
    // FormatError.
    const stl::UInt8T acceptance = packet[8];
    if (acceptance == 1) {
        return stl::ErrorE::Ok;
    }
    LOG_AT(Info) << "[evse] Device did not accept command [" << acceptance << "]" << stl::endl;
    return acceptance == 0 ? stl::ErrorE::BusError : stl::ErrorE::FormatError;
}

stl::ErrorE EVSE::EVSEDevice::processVendorStringString(const PacketT& packet, stl::String& vendorString)
{
    const stl::ErrorE common = processVendorStringCommon(packet);
    if (common != stl::ErrorE::Ok) {
        return common;
    }
    // Zero bytes are padding wherever they stand.
    vendorString.clear();
    // A zero between two pieces of text joins them: the bytes '7', 0, '.', '1' read as "7.1".
    for (stl::SizeT i = ANSWER_BEGIN; i < ANSWER_END; ++i) {
        if (packet[i] != 0) {
            vendorString.append(static_cast<char>(packet[i]));
        }
    }
    LOG_AT(Info) << "Value: " << vendorString << stl::endl;
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::processVendorStringInt(const PacketT& packet, stl::Int32T& data)
{
    const stl::ErrorE common = processVendorStringCommon(packet);
    if (common != stl::ErrorE::Ok) {
        return common;
    }
    // Bytes 9 to 12 are read as little-endian. For example 0x10 0 0 0 gives 16, and four 0xFF
    // bytes give -1 after the cast.
    stl::UInt32T value = 0;
    for (stl::SizeT i = 0; i < 4; ++i) {
        value |= static_cast<stl::UInt32T>(packet[ANSWER_BEGIN + i]) << (8 * i);
    }
    data = static_cast<stl::Int32T>(value);
    LOG_AT(Info) << "Value: " << data << stl::endl;
    return stl::ErrorE::Ok;
}

// The lock covers only building the packet and reading the id. It is released before transfer(),
// so the exchange runs unlocked.
stl::ErrorE EVSE::EVSEDevice::vendorStringExchange(EVSEVStrReqE request, PacketT& reply)
{
    PacketT packet;
    stl::UInt32T id = 0;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        packet = createVendorStringPacket(request);
        id = m_configInternal.id.get();
    }
    return transfer(packet, reply, nullptr, nullptr, id);
}

stl::ErrorE EVSE::EVSEDevice::getString(EVSEVStrReqE request, stl::String& data)
{
    PacketT reply;
    const stl::ErrorE result = vendorStringExchange(request, reply);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // The lock is taken again because reply checking reads m_lastVendorStringRequest.
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return processVendorStringString(reply, data);
}

stl::ErrorE EVSE::EVSEDevice::getInt(EVSEVStrReqE request, stl::Int32T& data)
{
    PacketT reply;
    const stl::ErrorE result = vendorStringExchange(request, reply);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return processVendorStringInt(reply, data);
}

// --- Configuration ------------------------------------------------------------

EVSE::EVSEDevice::PacketT EVSE::EVSEDevice::createConfigurationPacket()
{
    // Called from updateConfig with m_lock held.
    const stl::UInt32T pulsesPerKwh = m_configInternal.pulsesPerKwh.get();
    LOG_AT(Debug) << "m_configInternal.pulsesPerKwh: " << pulsesPerKwh << stl::endl;
    stl::UInt8T metering = 0;
    if (!meteringCode(pulsesPerKwh, metering)) {
        LOG_AT(Warning) << "EVSE " << m_configInternal.id.get() << " cannot count " << pulsesPerKwh
                        << " pulses per kWh, configured as 1000" << stl::endl;
    }
    // Example: TN-S grid (1) with 500 pulses (6) gives 0x16. A Socket outlet (3) with PWMAnalog
    // (1) gives 0x31.
    const stl::UInt8T gridAndMetering =
        static_cast<stl::UInt8T>((gridCode(m_configInternal.gridType.get()) << 4) | metering);
    const stl::UInt8T outletAndCommunication = static_cast<stl::UInt8T>(
        (outletCode(m_configInternal.outletType.get()) << 4)
        | evCommunicationCode(m_configInternal.evCommunication.get()));
    return buildRequest(CONFIG_REQUEST_ID, gridAndMetering, outletAndCommunication, 0, 0);
}

stl::ErrorE EVSE::EVSEDevice::processConfigurationPacketResponse(const PacketT& packet)
{
    // The confirmation codes are for the trace only.
    const stl::ErrorE head = checkPacketResponseHead(packet, CONFIG_REPLY_ID, SHORT_REPLY_SIZE, true);
    if (head != stl::ErrorE::Ok) {
        LOG_AT(Error) << "Error occured during EVSE packed HEAD check " << static_cast<stl::UInt32T>(head)
                      << stl::endl;
    }
    return head;
}

stl::ErrorE EVSE::EVSEDevice::updateConfig()
{
    PacketT packet;
    stl::UInt32T id = 0;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        packet = createConfigurationPacket();
        id = m_configInternal.id.get();
        // The generation is recorded as sent before the transfer, so it stays recorded even when
        // the transfer or the reply check fails.
        m_configSent = m_configGeneration;
    }
    PacketT reply;
    // Unlike vendor-string exchanges, this transfer passes print callbacks for request and
    // response.
    const stl::ErrorE result = transfer(packet, reply, printConfigRequest, printConfigResponse, id);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return processConfigurationPacketResponse(reply);
}

// --- Bring-up -----------------------------------------------------------------

stl::ErrorE EVSE::EVSEDevice::configureHardware()
{
    // The announcement goes out once per device life, before the lock is
    // taken, so that its receivers may call into the device. It carries
    // default records, not the device's own.
    if (m_lastEventNotified != EVSEEventE::Init) {
        EventCb eventCb = nullptr;
        void* arg = nullptr;
        EVSEInternalConfig configInternal;
        {
            stl::LockGuard<stl::Mutex> guard(m_lock);
            eventCb = m_eventCb;
            arg = m_arg;
            // A local copy, so the callback runs on a snapshot taken under the lock rather than on
            // the live record.
            configInternal = m_configInternal;
        }
        // A callback must be set before bring-up. The assert also guards the call below.
        STL_ASSERT(eventCb != nullptr);
        eventCb(EVSEEventE::Init, EVSEInfo(), EVSEInternalInfo(), configInternal, EVSEStatus(), EVSEMeasurement(),
                arg);
        m_lastEventNotified = EVSEEventE::Init;
    }
    // Readers see what an attempt found once it ends, all of it at once.
    Findings findings;
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        // Batch lives only while readBoard runs and ends before the findings are applied.
        const Batch batch(*this);
        result = readBoard(findings);
    }
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // Findings are applied in the order they were pushed, even when readBoard failed. So values
    // read before a failing step, such as the grid type, are still published.
    for (const std::function<void()>& finding : findings) {
        finding();
    }
    // This runs whatever the result. Status becomes Online only when both flags allow it and is
    // otherwise left as it was.
    if (m_replied && !m_offline) {
        m_status.connectionStatus = Online;
    }
    return result;
}

stl::ErrorE EVSE::EVSEDevice::readBoard(Findings& findings)
{
    LOG_AT(Info) << "[evse] Reading EVSE FW version .. " << stl::endl;
    stl::String firmware;
    stl::ErrorE result = getString(FWVersionStr, firmware);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // The firmware decides the exchanges that follow, so it goes in at once.
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        m_fwVersion = firmware;
    }
    stl::Version version;
    if (!parseFirmwareVersion(m_fwVersion, version)) {
        LOG_AT(Error) << "[evse] Invalid EVSE FW version " << m_fwVersion << stl::endl;
        return stl::ErrorE::FormatError;
    }
    // Example: 8.5.1 is rejected, while 8.5.0 and anything older pass.
    if (version > FW_NEWEST_SUPPORTED) {
        LOG_AT(Error) << "[evse] Unsupported EVSE FW version " << version << stl::endl;
        return stl::ErrorE::UnsupportedDeviceProtocolVersion;
    }

    stl::String text;
    // Every read overwrites the one shared text buffer, so each answer must be used or converted
    // before the next read.
    const auto read = [&](const char* what, EVSEVStrReqE request) {
        LOG_AT(Info) << what << stl::endl;
        return getString(request, text);
    };
    // Answers that are only read and logged; the first failure ends the run.
    struct Step {
        const char* what;
        EVSEVStrReqE request;
    };
    // Steps run in list order and stop at the first error, which is returned.
    const auto readEach = [&](std::initializer_list<Step> steps) {
        for (const Step& step : steps) {
            const stl::ErrorE stepResult = read(step.what, step.request);
            if (stepResult != stl::ErrorE::Ok) {
                return stepResult;
            }
        }
        return stl::ErrorE::Ok;
    };

    if ((result = read("[evse] Reading EVSE HW version .. ", HWVersionStr)) != stl::ErrorE::Ok) {
        return result;
    }
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        // The hardware version is stored at once under the lock rather than as a finding.
        m_hwVersion = text;
    }
    if ((result = read("[evse] Reading EVSE RCD .. ", RDCTypeStr)) != stl::ErrorE::Ok) {
        return result;
    }
    if ((result = read("[evse] Reading EVSE grid type .. ", GridTypeStr)) != stl::ErrorE::Ok) {
        return result;
    }
    // The grid type is converted now and captured by value, because text is overwritten by the
    // next read.
    findings.push_back([this, gridType = stringToGridType(text)] { m_info.gridType = gridType; });

    if ((result = read("[evse] Reading EVSE current measurement type .. ", CurrentMeasurementTypeStr))
        != stl::ErrorE::Ok) {
        return result;
    }
    // The finding rebuilds the feature list from empty. With "basic" it holds six features and
    // sets currentMeasurement. Otherwise it holds the last four only, and currentMeasurement is
    // left as it was.
    findings.push_back([this, basic = stringToCurrentMeasurementType(text) == EVSECurrentMeasurementTypeE::Basic] {
        EVSEFeatureListT& features = m_info.featureList.change();
        features.clear();
        if (basic) {
            m_info.currentMeasurement = true;
            features.push_back(EVSEFeatureE::CurrentMeasurement);
            features.push_back(EVSEFeatureE::EnergyMeasurement);
        }
        features.push_back(EVSEFeatureE::LineFrequencyMeasurement);
        features.push_back(EVSEFeatureE::SocketState);
        features.push_back(EVSEFeatureE::TemperatureMeasurement);
        features.push_back(EVSEFeatureE::VoltageMeasurement);
    });

    result = readEach({{"[evse] Reading EVSE external regulation type .. ", TypeOfExternalRegulationStr},
                       {"[evse] Reading EVSE locking mechanism type .. ", TypeOfLockingMechanismStr},
                       {"[evse] Reading EVSE plug type .. ", PlugTypeStr},
                       {"[evse] Reading EVSE default current .. ", DefaultAmpsStr}});
    if (result != stl::ErrorE::Ok) {
        return result;
    }

    if ((result = read("[evse] Reading EVSE max current .. ", DeviceCurrentMaxStr)) != stl::ErrorE::Ok) {
        return result;
    }
    // Matching is case-insensitive and needs the whole text, e.g. "3X32" gives 32. Unmatched text
    // ends the run with FormatError, but the findings pushed so far still apply.
    const MaxCurrent* maxCurrent = nullptr;
    for (const MaxCurrent& entry : MAX_CURRENTS) {
        if (text.ciCompare(entry.text) == 0) {
            maxCurrent = &entry;
            break;
        }
    }
    if (maxCurrent == nullptr) {
        return stl::ErrorE::FormatError;
    }
    findings.push_back([this, amperes = maxCurrent->amperes] { m_info.chargingCurrentMax = amperes; });
    LOG_AT(Info) << "EVSE max current: " << maxCurrent->amperes << stl::endl;

    if ((result = read("[evse] Reading EVSE mode .. ", EVSEModeStr)) != stl::ErrorE::Ok) {
        return result;
    }
    // The modes known so far, also when the phases cannot be read.
    EVSEChargingModeListT modes{EVSEChargingModeE::Off};
    // modes is captured by value when pushed, so the list goes out as it stands at that moment.
    const auto findModes = [&] {
        findings.push_back([this, modes] { m_infoInternal.chargingModeList.change() = modes; });
    };

    // From 7.7.0 on, "3-phase" gives Off, Mode3F, Mode1F and "1-phase" gives Off, Mode1F. Any
    // other text adds Unknown after Off. Older firmware always gets Off, Mode1F, Mode3F.
    if (version >= FW_PHASES) {
        if ((result = read("[evse] Reading EVSE phases .. ", EVSEPhasesStr)) != stl::ErrorE::Ok) {
            // A failed phase read still publishes the list holding only Off.
            findModes();
            return result;
        }
        const EVSEChargingModeE phases = stringToPhase(text);
        modes.push_back(phases);
        if (phases == EVSEChargingModeE::Mode3F) {
            modes.push_back(EVSEChargingModeE::Mode1F);
        }
    } else {
        modes.push_back(EVSEChargingModeE::Mode1F);
        modes.push_back(EVSEChargingModeE::Mode3F);
        LOG_AT(Info) << "[evse] Reading EVSE phases NOT SUPPORTED" << stl::endl;
    }
    findModes();

    if (version >= FW_COMMUNICATION_TYPES) {
        // U1 before U3.
        result = readEach({{"[evse] Reading EVSE type of communication U1 .. ", TypeOfCommOnSecondaryStr},
                           {"[evse] Reading EVSE type of communication U3 .. ", TypeOfCommOnMainportStr}});
        if (result != stl::ErrorE::Ok) {
            return result;
        }
    } else {
        LOG_AT(Info) << "[evse] Reading EVSE type of communication U1/U3 NOT SUPPORTED. Required version: "
                     << FW_COMMUNICATION_TYPES << " current version: " << version << stl::endl;
    }

    // Like the mode read above, this answer is only logged and not stored.
    if (version >= FW_PHOTOVOLTAIC_MODE) {
        if ((result = read("[evse] Reading EVSE photovoltaic mode .. ", FVEModeStr)) != stl::ErrorE::Ok) {
            return result;
        }
    } else {
        LOG_AT(Info) << "[evse] Reading EVSE photovoltaic mode NOT SUPPORTED " << stl::endl;
    }

    // The configuration goes out only after every read succeeded, and its result becomes
    // readBoard's result.
    return updateConfig();
}

} // namespace vesk
