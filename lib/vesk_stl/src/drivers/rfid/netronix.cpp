/*
 * Drives a reader at bus address m_id over RS485. configureHardware sends three configuration
 * frames in turn, each through push and then pull, and stops at the first one that fails. poll
 * sends a read-card request and decodes the reply into a card-read or card-removed report. Frames
 * are built big-endian as address, length and command, then the payload, with seal appending the
 * CRC. pull scans arriving bytes with d4r::findFrame until a frame for this address passes its CRC
 * check or the time-out runs out.
 */
#include "drivers/rfid/netronix.h"

#include "log/log.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/timer.h"

#include <algorithm>

namespace stl {
namespace driver {
namespace rfid {

namespace {

constexpr SizeT DUMP_BYTES_PER_ROW = 16;
constexpr UInt32T BUZZER_VOLUME_MAX = 100;

// Widens the byte so that the log stream prints it as a number, not as a character.
UInt32T num(UInt8T byte)
{
    return static_cast<UInt32T>(byte);
}

} // namespace

NetronixD4R_RS485::NetronixD4R_RS485(board::RS485& bus, UInt8T id)
    : NetronixD4RBase(ConnectionTypeE::RS485), RS485SlaveBase(bus, time::Millis(POLLING_PERIOD_MS)), m_id(id)
{
}

NetronixD4R_RS485::~NetronixD4R_RS485()
{
    // Asks to detach, then blocks in 50 ms steps until the detached flag is set.
    if (!detachedSet()) {
        detach();
        while (!detachedSet()) {
            thread::sleepFor(50);
        }
    }
}

ErrorE NetronixD4R_RS485::configureHardwareCustom()
{
    return ErrorE::Ok;
}

void NetronixD4R_RS485::deinitHardwareCustom()
{
}

void NetronixD4R_RS485::deinitHardware()
{
}

UInt16T NetronixD4R_RS485::calcCRC(const UInt8T* data, SizeT size)
{
    return d4r::crc(data, size);
}

network::PacketDataT NetronixD4R_RS485::seal(network::Packet<EndianE::EndianE_Big>& packet)
{
    // The CRC covers every byte written so far, address and length included, and is appended high
    // byte first, the order processReadCardPacketResponse reads it back in.
    const UInt16T crc = calcCRC(packet.data(), packet.size());
    packet <<= crc;
    return packet;
}

network::PacketDataT NetronixD4R_RS485::createReadCardPacket() const
{
    network::Packet<EndianE::EndianE_Big> packet;
    (((packet <<= m_id) <<= UInt8T(0x05)) <<= d4r::CMD_READ_CARD);
    return seal(packet);
}

network::PacketDataT NetronixD4R_RS485::createConfigPacket() const
{
    network::Packet<EndianE::EndianE_Big> packet;
    packet <<= m_id;
    // 0x0B is the frame length: address, length and command, six payload bytes and two CRC bytes
    // give 11.
    for (UInt8T byte : {UInt8T(0x0B), d4r::CMD_HARDWARE_CONFIG, UInt8T(0x02), UInt8T(0x14), UInt8T(0x00), UInt8T(0x20),
                        UInt8T(0x02), UInt8T(0xFF)}) {
        packet <<= byte;
    }
    return seal(packet);
}

network::PacketDataT NetronixD4R_RS485::createSetTransponderTypePacket() const
{
    network::Packet<EndianE::EndianE_Big> packet;
    packet <<= m_id;
    // 0x07 counts address, length, command, two payload bytes and two CRC bytes.
    for (UInt8T byte : {UInt8T(0x07), d4r::CMD_TRANSPONDER_TYPE, UInt8T(0x01), UInt8T(0x02)}) {
        packet <<= byte;
    }
    return seal(packet);
}

network::PacketDataT NetronixD4R_RS485::createBuzzerVolumeConfigPacket() const
{
    // The reader is always sent 0: the volume reaches the log only.
    const UInt8T sent = 0;
    // The log shows the volume clamped to BUZZER_VOLUME_MAX (100), with the byte actually sent in
    // brackets.
    LOG_AT(Info) << "[rfid] Buzzer volume set to " << std::min(m_speakerVolume, BUZZER_VOLUME_MAX) << " ["
                 << num(sent) << "]" << stl::endl;
    network::Packet<EndianE::EndianE_Big> packet;
    (((packet <<= m_id) <<= UInt8T(0x06)) <<= d4r::CMD_BUZZER) <<= sent;
    return seal(packet);
}

void NetronixD4R_RS485::discardInput()
{
    // Drains in chunks the size of the receive buffer until nothing is waiting, a read returns
    // nothing, or DISCARD_LIMIT is reached. The last chunk can overshoot the limit by up to one
    // buffer.
    UInt8T scratch[RECEIVE_BUFFER_SIZE];
    SizeT discarded = 0;
    while (discarded < DISCARD_LIMIT) {
        const SizeT waiting = std::min<SizeT>(available(), sizeof scratch);
        if (waiting == 0) {
            break;
        }
        const SizeT got = read(scratch, waiting);
        if (got == 0) {
            break;
        }
        discarded += got;
    }
    if (discarded != 0) {
        LOG_AT(Warning) << "[rfid] Discarded " << discarded << " unexpected bytes" << stl::endl;
    }
}

bool NetronixD4R_RS485::push(const network::PacketDataT& packet)
{
    // Emptying the input first keeps a late reply to an earlier request from being taken as the
    // reply to this one.
    discardInput();
    LOG_AT(Debug) << "RFID to push: ";
    logging::log.dump(packet.data(), packet.size(), DUMP_BYTES_PER_ROW, true);
    const SizeT size = packet.size();
    const SizeT written = write(packet.data(), size);
    // A short write marks the reader Offline and ends the exchange.
    if (written < size) {
        LOG_AT(Error) << "Data write error [" << written << "] expected [" << size << "]" << stl::endl;
        reportStatus(RFIDConnectionStatusE::Offline);
        return false;
    }
    LOG_AT(Debug) << "RFID push: " << size << stl::endl;
    reportStatus(RFIDConnectionStatusE::Online);
    return true;
}

bool NetronixD4R_RS485::pull(network::PacketDataT& packet)
{
    // What came and may still hold the frame's start; how much came before
    // it; a frame with a wrong CRC that came first of all.
    UInt8T window[RECEIVE_BUFFER_SIZE];
    SizeT held = 0;
    SizeT dropped = 0;
    network::PacketDataT rejected;
    // The countdown is restarted at most once, when a frame first starts to arrive, so the whole
    // wait stays under about two REPLY_TIMEOUT_MS.
    bool restarted = false;
    timer::Countdown countdown;
    countdown.set(time::Millis(REPLY_TIMEOUT_MS));

    d4r::FrameFind found;
    for (;;) {
        // Reads only what fits in the window's free space. Once the window is full, nothing more
        // is read, and the loop waits for the countdown.
        const SizeT asked = std::min(available(), RECEIVE_BUFFER_SIZE - held);
        if (asked != 0) {
            const SizeT got = read(window + held, asked);
            held += got;
            if (got < asked) {
                LOG_AT(Error) << "Data read error [" << got << "] expected [" << asked << "]" << stl::endl;
                reportStatus(RFIDConnectionStatusE::Offline);
                return false;
            }
        }
        // Each pass searches the whole window again, because new bytes may complete a candidate or
        // reveal a later one.
        found = d4r::findFrame(window, held, m_id);
        if (found.outcome == d4r::FindE::Found) {
            // Only the frame itself is copied out; bytes before and after it are dropped.
            packet.assign(window + found.offset, window + found.offset + found.size);
            break;
        }
        // Only a frame with a wrong CRC that sits at the very first byte received counts, that is,
        // with nothing dropped before it. The first such frame is kept.
        const bool rejectedFirst = found.rejectedOffset != d4r::FrameFind::NONE && dropped + found.rejectedOffset == 0;
        if (rejectedFirst && rejected.empty()) {
            rejected.assign(window, window + found.rejectedSize);
        }
        // A frame's start has come: it gets the whole time-out to finish.
        const bool started =
            (found.outcome == d4r::FindE::Partial && found.size != 0) || found.rejectedOffset != d4r::FrameFind::NONE;
        if (started && !restarted) {
            restarted = true;
            countdown.reset();
        }
        // The window never fills with what cannot start a frame.
        std::copy(window + found.offset, window + held, window);
        // found.offset is either the earliest possible frame start or, when nothing was found, the
        // whole of held, so the window then empties. Counting the shift into dropped lets
        // rejectedFirst tell whether anything came before.
        held -= found.offset;
        dropped += found.offset;
        found.offset = 0;
        // Expiry is checked only after the latest bytes were read and searched, so a frame that
        // completes just as time runs out is still taken.
        if (countdown.expired()) {
            break;
        }
        thread::sleepFor(READ_WAIT_MS);
    }

    // Without a frame, what the reader sent first is handed on as it came,
    // for the decoder to judge; a start found behind junk may be junk itself.
    if (found.outcome != d4r::FindE::Found) {
        if (!rejected.empty()) {
            packet = rejected;
        } else if (found.outcome == d4r::FindE::Partial && found.size != 0 && dropped == 0) {
            packet.assign(window, window + held);
        } else {
            // No bytes at all, or only bytes that cannot start a frame, count as the reader being
            // offline.
            reportStatus(RFIDConnectionStatusE::Offline);
            return false;
        }
    }
    reportStatus(RFIDConnectionStatusE::Online);
    LOG_AT(Debug) << "RFID pull: ";
    logging::log.dump(packet.data(), packet.size(), DUMP_BYTES_PER_ROW, true);
    return true;
}

bool NetronixD4R_RS485::configExchange(const network::PacketDataT& request)
{
    if (!push(request)) {
        // Closes the log line that the caller left open.
        LOG_AT(Fail) << stl::endl;
        return false;
    }
    // Left open: the line ends with the outcome of the reply.
    LOG_AT(Success);
    network::PacketDataT reply;
    if (!pull(reply)) {
        LOG_AT(Fail) << stl::endl;
        return false;
    }
    LOG_AT(Success) << stl::endl;
    return true;
}

ErrorE NetronixD4R_RS485::configureHardware()
{
    LOG_AT(Info) << "[rfid] Setting RFID hardware configuration .. " << stl::endl;
    // The three settings go out in this order. m_online is set only after all three exchanges
    // succeed, and the first failure returns BusError.
    if (!configExchange(createConfigPacket())) {
        return ErrorE::BusError;
    }
    LOG_AT(Info) << "[rfid] Setting RFID transponder type .. ";
    if (!configExchange(createSetTransponderTypePacket())) {
        return ErrorE::BusError;
    }
    LOG_AT(Info) << "[rfid] Setting RFID buzzer configuration .. ";
    if (!configExchange(createBuzzerVolumeConfigPacket())) {
        return ErrorE::BusError;
    }
    m_online = true;
    return ErrorE::Ok;
}

ErrorE NetronixD4R_RS485::poll()
{
    network::PacketDataT reply;
    // pull is skipped when push fails, since no reply can belong to this request.
    if (!push(createReadCardPacket()) || !pull(reply)) {
        return ErrorE::BusError;
    }
    processReadCardPacketResponse(reply);
    return ErrorE::Ok;
}

void NetronixD4R_RS485::processReadCardPacketResponse(const network::PacketDataT& packet)
{
    const SizeT size = packet.size();
    // A reply of this size counts as card removal on size alone, before any CRC, address or
    // command check.
    if (size == d4r::NO_CARD_REPLY_SIZE) {
        reportCardRemoved();
        return;
    }
    // Replies of any other size, including stray or partial frames, are ignored without a log
    // line.
    if (size != d4r::CARD_REPLY_SIZE) {
        return;
    }
    const SizeT covered = size - d4r::CRC_SIZE;
    const UInt16T computed = calcCRC(packet.data(), covered);
    // The trailing CRC is read high byte first, matching seal.
    const UInt16T received = static_cast<UInt16T>((packet[covered] << 8) | packet[covered + 1]);
    if (computed != received) {
        LOG_AT(Info) << "[rfid] Invalid packet reponse CRC [" << computed << " x " << received << "]" << stl::endl;
        return;
    }
    const UInt8T address = packet[d4r::ADDRESS_OFFSET];
    if (address != m_id) {
        LOG_AT(Info) << "[rfid] Unexpected packet response id [" << num(address) << " x " << num(m_id) << "]"
                     << stl::endl;
        return;
    }
    const UInt8T length = packet[d4r::LENGTH_OFFSET];
    // The length byte has to equal the whole reply size, counted the same way as in the requests.
    if (length != size) {
        LOG_AT(Info) << "[rfid] Invalid packet reponse size [" << num(length) << " x " << size << "]" << stl::endl;
        return;
    }
    const UInt8T command = packet[d4r::COMMAND_OFFSET];
    if (command != d4r::CARD_REPLY_COMMAND) {
        LOG_AT(Info) << "[rfid] Invalid packet reponse command [" << num(command) << " x "
                     << num(d4r::CARD_REPLY_COMMAND) << "]" << stl::endl;
        return;
    }
    const UInt8T status = packet[d4r::CARD_STATUS_OFFSET];
    if (status != d4r::CARD_STATUS_SUCCESS) {
        LOG_AT(Info) << "[rfid] Command [" << num(command) << " x " << num(d4r::CARD_REPLY_COMMAND)
                     << "] not successful [" << num(status) << "]" << stl::endl;
        return;
    }

    // Most significant byte first: the reply carries the least significant first.
    UInt8T bytes[d4r::CARD_UID_SIZE];
    for (SizeT i = 0; i < d4r::CARD_UID_SIZE; ++i) {
        bytes[i] = packet[d4r::CARD_UID_OFFSET + d4r::CARD_UID_SIZE - 1 - i];
    }
    const String digits = string::toHex(bytes, d4r::CARD_UID_SIZE, true);
    SizeT start = 0;
    // The same trimming as in the serial reader: the search for a non-'0' digit starts at index 2,
    // and start stays 0 if none is found. "0000A1B2" gives "A1B2", "10A0" gives "A0", and
    // "12000000" stays whole.
    for (SizeT i = 2; i < digits.size(); ++i) {
        if (digits[i] != '0') {
            start = i;
            break;
        }
    }
    const String uid = digits.substr(start);
    LOG_AT(Info) << "NETRONIX READ CARD UID: " << uid << stl::endl;
    reportCardRead(uid);
}

} // namespace rfid
} // namespace driver
} // namespace stl
