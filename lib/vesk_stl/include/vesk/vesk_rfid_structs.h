#ifndef VESK_VESK_RFID_STRUCTS_H
#define VESK_VESK_RFID_STRUCTS_H

#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/types.h"

namespace vesk {

// One card of the card store. Charging points keep the address of the card
// that authorized their session and add the session's energy through it.
struct RFIDCardData {
    // The card identifier text exactly as the reader delivered it.
    stl::Parameter<stl::String> uid;
    // UTC milliseconds.
    stl::Parameter<stl::Int64T> addedAt;
    stl::Parameter<stl::Int64T> lastUseAt;
    // Kept, saved and reported; never compared with the clock.
    stl::Parameter<stl::Int64T> expireAt;
    // Wh.
    stl::Parameter<stl::UInt64T> lastSessionEnergy;
    stl::Parameter<stl::UInt64T> overallEnergy;
    stl::Parameter<stl::String> name;
    // The card's number within the store.
    stl::Parameter<stl::UInt32T> internalId;
    // Marks a card the cloud asks to remove; the card store ignores it.
    stl::Parameter<bool> remove;
};

} // namespace vesk

#endif
