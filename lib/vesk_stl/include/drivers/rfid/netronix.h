#ifndef DRIVERS_RFID_NETRONIX_H
#define DRIVERS_RFID_NETRONIX_H

#include "drivers/board/rs485.h"
#include "drivers/rfid/netronix_frame.h"
#include "drivers/rfid/rfid_base.h"
#include "network/packet.h"
#include "stl/error.h"
#include "stl/time.h"
#include "stl/types.h"

namespace stl {
namespace driver {
namespace rfid {

// The Netronix D4R on the station's RS485 bus. The bus worker brings it up
// (three configuration exchanges) and then polls it every 200 ms for a card;
// the card, removal and status callbacks run on the bus worker with the bus
// lock held and none of the device's locks. Its owner attaches it to the bus
// after setting the callbacks, and takes it off the bus before destroying it.
class NetronixD4R_RS485 : public NetronixD4RBase, public board::RS485SlaveBase {
public:
    static constexpr STimeT POLLING_PERIOD_MS = 200;
    // Started when waiting for a reply begins and again after its first two bytes.
    static constexpr STimeT REPLY_TIMEOUT_MS = 3000;
    static constexpr SizeT RECEIVE_BUFFER_SIZE = d4r::MAX_FRAME_SIZE;
    static constexpr STimeT READ_WAIT_MS = 10;

    NetronixD4R_RS485(board::RS485& bus, UInt8T id);
    // Takes the device off its bus first if the owner has not (waiting for
    // the bus worker): never called on that worker.
    ~NetronixD4R_RS485() override;

    // The reader is started and stopped by attaching and detaching it.
    ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;

    // The configuration exchanges; BusError at the first that fails.
    ErrorE configureHardware() override;
    void deinitHardware() override;
    // One read-card exchange; BusError when the request or the reply fails,
    // Ok otherwise (a reply that fails its checks included).
    ErrorE poll() override;

    static UInt16T calcCRC(const UInt8T* data, SizeT size);

    network::PacketDataT createReadCardPacket() const;
    network::PacketDataT createConfigPacket() const;
    network::PacketDataT createSetTransponderTypePacket() const;
    // Logs the volume; the reader is always sent 0.
    network::PacketDataT createBuzzerVolumeConfigPacket() const;

    // Sends one frame, after dropping what waits on the line: the reply read
    // next is then the one to this request, not a late reply or another
    // device's junk.
    bool push(const network::PacketDataT& packet);
    // Receives one frame into `packet`: the reader's reply is looked for in
    // what comes, as a frame in a stream (d4r::findFrame), so junk on the
    // line before it does not hide it; at most RECEIVE_BUFFER_SIZE bytes are
    // held. When no whole frame with its CRC right comes before the time-out
    // (restarted once, when a frame's start has come), a frame that starts
    // with the first byte that came is handed on as it is (its CRC wrong, or
    // stopped short); otherwise the exchange fails.
    bool pull(network::PacketDataT& packet);
    // Decodes a read-card reply: 7 bytes, no card (removal callback); 13
    // bytes, checked and turned into the identifier (card callback); any
    // other length is ignored.
    void processReadCardPacketResponse(const network::PacketDataT& packet);

    UInt8T id() const { return m_id; }

private:
    // Appends the CRC.
    static network::PacketDataT seal(network::Packet<EndianE::EndianE_Big>& packet);
    // One request and its reply, whose content is not looked at.
    bool configExchange(const network::PacketDataT& request);
    // Reads and drops what is waiting, at most DISCARD_LIMIT bytes (a line
    // that never goes quiet must not hold the bus); logs what it dropped.
    void discardInput();
    static constexpr SizeT DISCARD_LIMIT = 4 * RECEIVE_BUFFER_SIZE;

    const UInt8T m_id;
    const UInt32T m_speakerVolume = 100;
};

} // namespace rfid
} // namespace driver
} // namespace stl

#endif
