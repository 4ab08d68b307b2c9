#ifndef DRIVERS_RFID_NETRONIX_FRAME_H
#define DRIVERS_RFID_NETRONIX_FRAME_H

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
// longer one than the driver's receive buffer is no frame of this reader.
constexpr SizeT MIN_FRAME_SIZE = 5;
constexpr SizeT MAX_FRAME_SIZE = 128;

UInt16T crc(const UInt8T* data, SizeT size);

enum class FindE : UInt8T {
    // A whole frame of the reader, its CRC right.
    Found,
    // A frame of the reader may start at `offset`, not all of it has come.
    Partial,
    // Nothing here can start a frame of the reader.
    None,
};

struct FrameFind {
    static constexpr SizeT NONE = static_cast<SizeT>(-1);

    FindE outcome = FindE::None;
    // Found: the frame's first byte. Partial: the first start whose frame has
    // not fully come; what lies before it can go. None: the bytes' size.
    SizeT offset = 0;
    // Found: the frame's size. Partial: the size its length byte promises, 0
    // while only its address byte has come.
    SizeT size = 0;
    // The first start whose frame came whole but failed its CRC (NONE for
    // none): the reply the reader may have sent, hit on the line.
    SizeT rejectedOffset = NONE;
    SizeT rejectedSize = 0;
};

// Where a frame of the reader at `address` stands in bytes received from the
// line, as in a stream: junk before it and false starts (its address byte,
// a length byte outside MIN_FRAME_SIZE..MAX_FRAME_SIZE, a wrong CRC) are
// skipped. The first whole frame with its CRC right is found.
FrameFind findFrame(const UInt8T* bytes, SizeT size, UInt8T address);

} // namespace d4r

} // namespace rfid
} // namespace driver
} // namespace stl

#endif
