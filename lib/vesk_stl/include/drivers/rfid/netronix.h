#ifndef DRIVERS_RFID_NETRONIX_H
#define DRIVERS_RFID_NETRONIX_H

#include "drivers/board/rs485.h"
#include "drivers/rfid/rfid_base.h"
#include "network/packet.h"
#include "stl/error.h"
#include "stl/time.h"
#include "stl/types.h"

namespace stl {
namespace driver {
namespace rfid {

// The Netronix D4R's frames, both directions: address, total length (address
// and CRC included), command, data, CRC-16/XMODEM over everything before it,
// most significant byte first.
namespace d4r {
constexpr SizeT ADDRESS_OFFSET = 0;
constexpr SizeT LENGTH_OFFSET = 1;
constexpr SizeT COMMAND_OFFSET = 2;
constexpr SizeT CRC_SIZE = 2;

constexpr UInt8T CMD_READ_CARD = 0x12;
constexpr UInt8T CMD_HARDWARE_CONFIG = 0x58;
constexpr UInt8T CMD_TRANSPONDER_TYPE = 0x02;
constexpr UInt8T CMD_BUZZER = 0xD8;

// Replies to a read-card request: no card in the field, or a card.
constexpr SizeT NO_CARD_REPLY_SIZE = 7;
constexpr SizeT CARD_REPLY_SIZE = 13;
constexpr UInt8T CARD_REPLY_COMMAND = 0x13;
// The card identifier's five bytes, least significant first.
constexpr SizeT CARD_UID_OFFSET = 5;
constexpr SizeT CARD_UID_SIZE = 5;
constexpr SizeT CARD_STATUS_OFFSET = 10;
constexpr UInt8T CARD_STATUS_SUCCESS = 0xFF;

// The shortest frame the reader sends (address, length, command, CRC); a
// longer one than the receive buffer holds is no frame of this reader.
constexpr SizeT MIN_FRAME_SIZE = 5;
} // namespace d4r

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
    static constexpr SizeT RECEIVE_BUFFER_SIZE = 128;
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
    // Receives one frame into `packet`. A length byte outside
    // MIN_FRAME_SIZE..RECEIVE_BUFFER_SIZE is a read error: what is waiting
    // is discarded. A reply that stops short is handed on with what came
    // when the time-out runs out.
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
