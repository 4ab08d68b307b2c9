#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "network/packet.h"
#include "stl/endian.h"
#include "stl/thread.h"
#include "stl/utility.h"

#include <algorithm>

namespace vesk {

namespace {

constexpr stl::SizeT HEAD_SIZE = 4;
// The packet id, the length field and the board id.
constexpr stl::SizeT FRAME_HEAD_SIZE = 8;
constexpr STimeT REPLY_TIMEOUT_MS = 3000;
constexpr STimeT REPLY_POLL_MS = 10;
constexpr stl::SizeT DUMP_BYTES_PER_ROW = 20;
// Enough for a burst of stray replies; a line that keeps sending is left to
// the head check rather than drained for ever.
constexpr stl::SizeT DISCARD_LIMIT = 4 * EVSE::EVSEDevice::REPLY_CAPACITY;

} // namespace

// --- Life and state -----------------------------------------------------------

EVSE::EVSEDevice::EVSEDevice(stl::driver::board::RS485& bus, stl::time::Millis pollingTime,
                             const EVSEInternalConfig& configInternal)
    : RS485SlaveBase(bus, pollingTime), m_configInternal(configInternal)
{
    LOG_AT(Info) << "EVSEDevice created" << stl::endl;
}

EVSE::EVSEDevice::EVSEDevice(EVSEDevice&& other) : RS485SlaveBase(stl::move(other))
{
    stl::LockGuard<stl::Mutex> guard(other.m_lock);
    takeOver(other);
    LOG_AT(Info) << "EVSEDevice moved" << stl::endl;
}

EVSE::EVSEDevice& EVSE::EVSEDevice::operator=(EVSEDevice&& other)
{
    if (this == &other) {
        return *this;
    }
    {
        // Two devices' locks in address order, so that no two moves can
        // wait for each other.
        stl::Mutex& first = this < &other ? m_lock : other.m_lock;
        stl::Mutex& second = this < &other ? other.m_lock : m_lock;
        stl::LockGuard<stl::Mutex> firstGuard(first);
        stl::LockGuard<stl::Mutex> secondGuard(second);
        takeOver(other);
    }
    RS485SlaveBase::operator=(stl::move(other));
    LOG_AT(Info) << "EVSEDevice moved" << stl::endl;
    return *this;
}

void EVSE::EVSEDevice::takeOver(EVSEDevice& other)
{
    m_configInternal = stl::move(other.m_configInternal);
    m_status = stl::move(other.m_status);
    m_info = stl::move(other.m_info);
    m_infoInternal = EVSEInternalInfo();
    m_measurement = other.m_measurement;
    m_autoAuthorize = other.m_autoAuthorize;
    m_authorizedResultPrev = other.m_authorizedResultPrev;
    m_timerAuthorized = other.m_timerAuthorized;
    m_timersEnabled = other.m_timersEnabled;
    m_cardLinked = other.m_cardLinked;
    m_cardId = other.m_cardId;
    m_cardUid = stl::move(other.m_cardUid);
    m_cardLedger = other.m_cardLedger;
    m_ledgerEntries = stl::move(other.m_ledgerEntries);
    m_lastOverallCurrentMeasured = other.m_lastOverallCurrentMeasured;
    m_lastOverallCurrentMeasuredInitialized = other.m_lastOverallCurrentMeasuredInitialized;
    m_lastEventNotified = other.m_lastEventNotified;
    m_eventCb = other.m_eventCb;
    m_arg = other.m_arg;
    m_errorTimer = other.m_errorTimer;
    m_offline = other.m_offline;
    m_reportUpdatePending = other.m_reportUpdatePending;
    m_updateConfig = other.m_updateConfig;
    m_configGeneration = other.m_configGeneration;
    m_configSent = other.m_configSent;
    m_chargingStarted = other.m_chargingStarted;
    m_charging = other.m_charging;
    m_chargingStartWritten = other.m_chargingStartWritten;
    m_sessionReport.takeOver(other.m_sessionReport);
    m_fwVersion = stl::move(other.m_fwVersion);
    m_hwVersion = stl::move(other.m_hwVersion);
}

EVSE::EVSEDevice::~EVSEDevice() = default;

void EVSE::EVSEDevice::deinitHardware()
{
}

void EVSE::EVSEDevice::setArg(void* arg)
{
    STL_ASSERT(arg != nullptr);
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_arg = arg;
}

void EVSE::EVSEDevice::setEventCb(EventCb eventCb)
{
    STL_ASSERT(eventCb != nullptr);
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_eventCb = eventCb;
}

bool EVSE::EVSEDevice::charging() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_charging;
}

void EVSE::EVSEDevice::updateCurrentConsumed(stl::UInt32T wh)
{
    if (!m_lastOverallCurrentMeasuredInitialized) {
        m_lastOverallCurrentMeasuredInitialized = true;
    } else if (wh < m_lastOverallCurrentMeasured) {
        // A board that was reset counts from 0 again: what it counted before
        // is not energy the card drew now.
        LOG_AT(Warning) << "EVSE " << m_configInternal.id.get() << " energy counter went back from "
                        << m_lastOverallCurrentMeasured << " Wh to " << wh << " Wh, counting on from there"
                        << stl::endl;
    } else if (m_cardLinked && wh > m_lastOverallCurrentMeasured) {
        const stl::UInt64T grown = wh - m_lastOverallCurrentMeasured;
        // One entry per card and cycle: consecutive growth of one card adds up.
        if (!m_ledgerEntries.empty() && !m_ledgerEntries.back().reset
            && m_ledgerEntries.back().internalId == m_cardId) {
            m_ledgerEntries.back().wh += grown;
        } else {
            m_ledgerEntries.push_back({false, m_cardId, m_cardUid, grown});
        }
    }
    m_lastOverallCurrentMeasured = wh;
}

// --- Frames and transfer ------------------------------------------------------

stl::UInt32T EVSE::EVSEDevice::calcCRC(const stl::UInt8T* data, stl::SizeT dataSize, bool reverse)
{
    STL_ASSERT(data != nullptr);
    constexpr stl::SizeT WORK_SIZE = 32;
    stl::UInt8T work[WORK_SIZE];
    const stl::UInt8T* bytes = data;
    if (reverse && dataSize % 4 == 0 && dataSize <= WORK_SIZE) {
        for (stl::SizeT i = 0; i < dataSize; ++i) {
            work[i] = data[(i & ~stl::SizeT(3)) + (3 - (i & 3))];
        }
        bytes = work;
    }
    stl::UInt32T crc = 0xFFFFFFFFu;
    for (stl::SizeT i = 0; i < dataSize; ++i) {
        crc ^= static_cast<stl::UInt32T>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

EVSE::EVSEDevice::PacketT EVSE::EVSEDevice::buildRequest(stl::UInt16T packetId, stl::UInt8T byte8, stl::UInt8T byte9,
                                                         stl::UInt8T byte10, stl::UInt8T byte11) const
{
    stl::network::Packet<stl::EndianE::EndianE_Little> packet;
    packet.reserve(REQUEST_SIZE);
    packet <<= static_cast<stl::UInt8T>(packetId >> 8);
    packet <<= static_cast<stl::UInt8T>(packetId & 0xFF);
    packet <<= static_cast<stl::UInt16T>(REQUEST_SIZE);
    packet <<= m_configInternal.id.get();
    packet <<= byte8;
    packet <<= byte9;
    packet <<= byte10;
    packet <<= byte11;
    packet <<= calcCRC(packet.data(), packet.size(), true);
    return packet;
}

stl::UInt32T EVSE::EVSEDevice::readLittleEndian(const PacketT& packet, stl::SizeT offset, stl::SizeT width)
{
    stl::UInt32T value = 0;
    for (stl::SizeT i = 0; i < width; ++i) {
        value |= static_cast<stl::UInt32T>(packet[offset + i]) << (8 * i);
    }
    return value;
}

bool EVSE::EVSEDevice::push(const PacketT& packet, stl::UInt32T id)
{
    const stl::SizeT size = packet.size();
    LOG_AT(Debug) << "EVSE " << id << " to push: ";
    logging::log.dump(packet.data(), size, DUMP_BYTES_PER_ROW, true);
    const stl::SizeT written = write(packet.data(), size);
    if (written != size) {
        LOG_AT(Error) << "EVSE " << id << " data write error [" << written << "] expected [" << size << "]"
                      << stl::endl;
        return false;
    }
    LOG_AT(Debug) << "EVSE " << id << " push: " << size << stl::endl;
    return true;
}

bool EVSE::EVSEDevice::pull(PacketT& packet, stl::UInt32T id)
{
    LOG_AT(Debug) << "EVSE " << id << " pull.." << stl::endl;
    packet.assign(REPLY_CAPACITY, 0);
    stl::SizeT received = 0;

    stl::timer::Countdown countdown;
    countdown.set(stl::time::Millis(REPLY_TIMEOUT_MS));
    // What waits on the port, when the last wait has counted it. The request
    // has only just gone out after the port was cleared, so the first round
    // takes nothing to be there and goes straight to waiting, which returns
    // at once when something is.
    stl::SizeT counted = 0;
    bool isCounted = true;
    do {
        const stl::SizeT toRead = std::min(isCounted ? counted : available(), HEAD_SIZE - received);
        if (toRead != 0) {
            received += read(packet.data() + received, toRead);
        }
        if (countdown.expired()) {
            return false;
        }
        // Each round waits for the next bytes at most as long as it would
        // sleep, and not at all once the head is complete.
        isCounted = false;
        if (received < HEAD_SIZE) {
            counted = waitForInput(REPLY_POLL_MS, HEAD_SIZE - received);
            isCounted = counted != 0;
        }
    } while (received < HEAD_SIZE);

    const stl::SizeT expected = readLittleEndian(packet, 2, 2);
    if (expected < FRAME_HEAD_SIZE || expected > REPLY_CAPACITY) {
        // No frame is that short and none this long fits: reading on would
        // only swallow whatever follows, so the rest goes and the short
        // reply fails its head check.
        discardInput(id);
    } else {
        countdown.reset();
        do {
            const stl::SizeT toRead = std::min(available(), expected - received);
            if (toRead != 0) {
                const stl::SizeT got = read(packet.data() + received, toRead);
                received += got;
                if (got < toRead) {
                    LOG_AT(Error) << "EVSE " << id << " data read error [" << got << "] expected [" << toRead << "]"
                                  << stl::endl;
                    return false;
                }
            }
            if (received < expected) {
                // The head has come: the body follows it on the line.
                waitForRest(REPLY_POLL_MS, expected - received);
            }
        } while (!countdown.expired() && received < expected);
    }

    packet.resize(received);
    LOG_AT(Debug) << "EVSE " << id << " pull: ";
    logging::log.dump(packet.data(), packet.size(), DUMP_BYTES_PER_ROW, true);
    return true;
}

stl::ErrorE EVSE::EVSEDevice::checkPacketResponseHead(const PacketT& packet, stl::UInt16T expectedPacketId,
                                                      stl::SizeT expectedPacketSize, bool checkID)
{
    if (packet.size() != expectedPacketSize || packet.size() < FRAME_HEAD_SIZE) {
        return stl::ErrorE::FormatError;
    }
    const stl::UInt16T packetId = static_cast<stl::UInt16T>((packet[0] << 8) | packet[1]);
    if (packetId != expectedPacketId) {
        LOG_AT(Info) << "[evse] Unexpected response packet id [" << packetId << " x " << expectedPacketId << "]"
                     << stl::endl;
        return stl::ErrorE::FormatError;
    }
    const stl::UInt32T lengthField = readLittleEndian(packet, 2, 2);
    if (lengthField != expectedPacketSize) {
        LOG_AT(Info) << "[evse] Unexpected response packet size [" << lengthField << " x " << expectedPacketSize << "]"
                     << stl::endl;
        return stl::ErrorE::FormatError;
    }
    if (!checkID) {
        return stl::ErrorE::Ok;
    }
    const stl::UInt32T boardId = readLittleEndian(packet, 4, 4);
    if (boardId != m_configInternal.id.get()) {
        LOG_AT(Info) << "[evse] Unexpected response device id [" << boardId << " x " << m_configInternal.id.get()
                     << "]" << stl::endl;
        return stl::ErrorE::UnknownDeviceID;
    }
    return stl::ErrorE::Ok;
}

void EVSE::EVSEDevice::discardInput(stl::UInt32T id)
{
    stl::UInt8T scratch[64];
    stl::SizeT discarded = 0;
    while (discarded < DISCARD_LIMIT) {
        const stl::SizeT waiting = std::min<stl::SizeT>(available(), sizeof scratch);
        if (waiting == 0) {
            break;
        }
        const stl::SizeT got = read(scratch, waiting);
        if (got == 0) {
            break;
        }
        discarded += got;
    }
    if (discarded != 0) {
        LOG_AT(Warning) << "EVSE " << id << " discarded " << discarded << " unexpected bytes"
                        << stl::endl;
    }
}

stl::ErrorE EVSE::EVSEDevice::transfer(const PacketT& request, PacketT& reply, TraceT requestTrace, TraceT replyTrace,
                                       stl::UInt32T id)
{
    // The firmware version is the bus worker's own: it alone writes it.
    if (requestTrace != nullptr) {
        requestTrace(request, stl::Version(m_fwVersion));
    }
    discardInput(id);
    if (!push(request, id)) {
        LOG_TAGGED(Info, Fail) << stl::endl;
        return stl::ErrorE::BusError;
    }
    // Left open: the first line of pull completes it.
    LOG_TAGGED(Info, Success);
    if (!pull(reply, id)) {
        LOG_TAGGED(Info, Fail) << stl::endl;
        return stl::ErrorE::BusError;
    }
    if (m_inBatch) {
        // The bring-up or poll cycle shows it at its end, with the rest.
        m_replied = true;
    } else {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        if (!m_offline) {
            m_status.connectionStatus = hardware::evse::Online;
        }
    }
    if (replyTrace != nullptr) {
        replyTrace(reply, stl::Version(m_fwVersion));
    }
    return stl::ErrorE::Ok;
}

} // namespace vesk
