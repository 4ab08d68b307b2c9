/*
 * Reads card identifiers from a serial reader on a worker thread. configureHardwareCustom starts
 * the worker, which calls update once each polling period. update pulls one line of bytes and
 * hands it to processCardUIDPacket, which trims leading '0' digits and reports the identifier.
 * pull reports Offline after a short read and Online otherwise. stop has to run before the object
 * goes away, since the worker keeps calling update.
 */
#include "drivers/rfid/elatec.h"

#include "log/log.h"
#include "stl/thread.h"
#include "stl/timer.h"

#include <algorithm>

namespace stl {
namespace driver {
namespace rfid {

namespace {
constexpr SizeT DUMP_BYTES_PER_ROW = 16;
} // namespace

ElatecTWN4_Serial::ElatecTWN4_Serial(std::filesystem::path serialPath)
    : ElatecTWN4Base(ConnectionTypeE::Serial)
    , RFIDSerialBase(stl::move(serialPath), time::Millis(POLLING_PERIOD_MS))
{
}

ElatecTWN4_Serial::~ElatecTWN4_Serial()
{
    // The worker calls update(), which is gone once this destructor is done.
    stop();
}

ErrorE ElatecTWN4_Serial::configureHardwareCustom()
{
    // Cleared before starting, so a failed start leaves the reader marked offline.
    m_online.store(false);
    LOG_AT(Debug) << "Starting ELATEC thread" << stl::endl;
    if (!start()) {
        LOG_AT(Debug) << "ELATEC thread NOT started" << stl::endl;
        return ErrorE::UnknownError;
    }
    LOG_AT(Debug) << "ELATEC thread started" << stl::endl;
    m_online.store(true);
    return ErrorE::Ok;
}

void ElatecTWN4_Serial::deinitHardwareCustom()
{
    stop();
}

ErrorE ElatecTWN4_Serial::update()
{
    network::PacketDataT packet;
    if (pull(packet)) {
        processCardUIDPacket(packet);
    }
    return ErrorE::Ok;
}

bool ElatecTWN4_Serial::pull(network::PacketDataT& packet)
{
    // The buffer is filled with LINE_CAPACITY zeroes so that read can write straight at offset
    // received; it is cut back to received once the loop ends.
    packet.assign(LINE_CAPACITY, 0);
    SizeT received = 0;
    bool complete = false;
    bool silent = false;
    timer::Countdown silence;
    silence.set(time::Millis(LINE_TIMEOUT_MS));
    do {
        // At most one byte is taken at a time, so the loop sees LINE_END as soon as it arrives and
        // never consumes bytes behind it. When nothing is waiting, asked is 0 and no read is made;
        // when the count query fails, waitingOrOne gives 1 and a read is tried.
        const SizeT asked = std::min<SizeT>(waitingOrOne(), 1);
        if (asked == 1) {
            const SizeT got = read(packet.data() + received, asked);
            if (got > 0) {
                // Restarting on every byte makes LINE_TIMEOUT_MS the longest gap allowed between
                // two bytes, not a limit on the whole line.
                silence.reset();
            }
            received += got;
            if (got < asked) {
                LOG_AT(Error) << "Data read error [" << got << "] expected [" << asked << "]" << stl::endl;
                reportStatus(RFIDConnectionStatusE::Offline);
                return false;
            }
        }
        // A lone LINE_END is not a line: at least one byte has to come before it.
        if (received >= 2 && packet[received - 1] == LINE_END) {
            complete = true;
            break;
        }
        thread::sleepFor(READ_WAIT_MS);
        // Silence is no byte arriving, not this worker falling behind: bytes
        // already waiting (after a stall of the worker) still belong to the line.
        silent = !silence.running() || silence.expired();
    } while ((!silent || waitingOrOne() > 0) && received < LINE_CAPACITY);

    // Online is reported even when the line timed out or filled LINE_CAPACITY without LINE_END;
    // only the return value tells a whole line apart.
    packet.resize(received);
    reportStatus(RFIDConnectionStatusE::Online);
    LOG_AT(Debug) << "RFID pull: ";
    logging::log.dump(packet.data(), packet.size(), DUMP_BYTES_PER_ROW, true);
    return complete;
}

void ElatecTWN4_Serial::processCardUIDPacket(const network::PacketDataT& packet)
{
    const SizeT size = packet.size();
    if (size < 2 || packet[size - 1] != LINE_END) {
        return;
    }
    SizeT start = 0;
    // The search starts at index 2, so whatever comes before the first non-'0' byte from there on
    // is dropped. For example "AB0C" followed by the end marker gives start 3 and "C". When every
    // byte from index 2 up to the marker is '0', the loop stops on the marker itself (if it is not
    // '0') and the identifier comes out empty.
    for (SizeT i = 2; i < size; ++i) {
        if (packet[i] != '0') {
            start = i;
            break;
        }
    }
    const String uid(reinterpret_cast<const char*>(packet.data()) + start, size - 1 - start);
    if (uid.empty()) {
        LOG_AT(Info) << "ELATEC READ CARD UID: <EMPTY> \"\"" << stl::endl;
        return;
    }
    // An unusable identifier is dropped with its own line, not logged raw.
    if (cardUIDUsable(uid)) {
        LOG_AT(Info) << "ELATEC READ CARD UID: " << uid << stl::endl;
    }
    reportCardRead(uid);
}

} // namespace rfid
} // namespace driver
} // namespace stl
