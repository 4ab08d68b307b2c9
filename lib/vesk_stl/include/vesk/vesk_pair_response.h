#ifndef VESK_VESK_PAIR_RESPONSE_H
#define VESK_VESK_PAIR_RESPONSE_H

#include "stl/types.h"

namespace vesk {
namespace network {
namespace protocol {

// The answer to a pairing attempt and the pairing state shown to the local
// app; the numbers travel in HTTP replies and cloud messages.
enum class VESKPairResponseE : stl::UInt32T {
    PairingSuccessful = 1,
    InvalidSerialNumber = 2,
    InvalidPairingCode = 3,
    PairingNotPossible = 4,
    InvalidRequest = 5,
    PairingInProgress = 6
};

} // namespace protocol
} // namespace network
} // namespace vesk

#endif
