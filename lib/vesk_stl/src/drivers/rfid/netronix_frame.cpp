/*
 * Frame checking for the reader protocol. crc computes the checksum that seal appends and the
 * decoder verifies. findFrame scans a receive window for the first frame at a given address whose
 * CRC matches, and reports where an incomplete candidate starts or where the first CRC failure
 * lies, so that pull knows what to keep.
 */
#include "drivers/rfid/netronix_frame.h"

namespace stl {
namespace driver {
namespace rfid {
namespace d4r {

// CRC-16 using polynomial 0x1021, start value 0, most significant bit first and no final XOR.
UInt16T crc(const UInt8T* data, SizeT size)
{
    UInt16T value = 0;
    for (SizeT i = 0; i < size; ++i) {
        value = static_cast<UInt16T>(value ^ (static_cast<UInt16T>(data[i]) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x8000u) != 0 ? static_cast<UInt16T>((value << 1) ^ 0x1021u)
                                           : static_cast<UInt16T>(value << 1);
        }
    }
    return value;
}

FrameFind findFrame(const UInt8T* bytes, SizeT size, UInt8T address)
{
    FrameFind found;
    bool partial = false;
    for (SizeT start = 0; start < size; ++start) {
        if (bytes[start + ADDRESS_OFFSET] != address) {
            continue;
        }
        // The length byte has not arrived yet, so the frame's size is unknown and is recorded as
        // 0.
        if (size - start <= LENGTH_OFFSET) {
            if (!partial) {
                partial = true;
                found.offset = start;
                found.size = 0;
            }
            continue;
        }
        const SizeT length = bytes[start + LENGTH_OFFSET];
        // A length outside the allowed range means this address byte does not start a frame.
        if (length < MIN_FRAME_SIZE || length > MAX_FRAME_SIZE) {
            continue;
        }
        if (size - start < length) {
            // Only the first incomplete candidate is recorded; a later complete frame with a valid
            // CRC still wins.
            if (!partial) {
                partial = true;
                found.offset = start;
                found.size = length;
            }
            continue;
        }
        const UInt8T* frame = bytes + start;
        const SizeT covered = length - CRC_SIZE;
        const UInt16T received = static_cast<UInt16T>((frame[covered] << 8) | frame[covered + 1]);
        if (crc(frame, covered) == received) {
            found.outcome = FindE::Found;
            found.offset = start;
            found.size = length;
            return found;
        }
        // The first frame with a wrong CRC is remembered, and the search goes on past it.
        if (found.rejectedOffset == FrameFind::NONE) {
            found.rejectedOffset = start;
            found.rejectedSize = length;
        }
    }
    if (partial) {
        found.outcome = FindE::Partial;
    } else {
        found.outcome = FindE::None;
        // With no candidate at all, offset equals size, so the caller discards the whole window.
        found.offset = size;
        found.size = 0;
    }
    return found;
}

} // namespace d4r
} // namespace rfid
} // namespace driver
} // namespace stl
