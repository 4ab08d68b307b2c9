#ifndef VESK_VESK_CARD_ENERGY_H
#define VESK_VESK_CARD_ENERGY_H

#include "stl/string.h"
#include "stl/types.h"

namespace vesk {

// The keeper of the card store as the charging points see it. A charging
// point names the card of its session by the card's internalId and
// identifier and never holds on to the card's record, since the store may
// remove a card at any time (and give its number to a new card); the keeper
// makes each change under its own card lock.
//
// Charging points call these with none of their own locks held (on the RS485
// worker, after a poll cycle has released the point's lock), so the keeper
// may call into the charging points while it holds its card lock. A number
// and identifier that name no stored card are ignored.
class CardEnergyLedger {
public:
    virtual ~CardEnergyLedger() = default;

    // A session authorized by the card begins: its last-session energy
    // starts again from 0.
    virtual void resetLastSessionEnergy(stl::UInt32T internalId, const stl::String& uid) = 0;
    // Wh the card's session drew, added to its last-session and its overall
    // energy.
    virtual void addEnergy(stl::UInt32T internalId, const stl::String& uid, stl::UInt64T wh) = 0;
};

} // namespace vesk

#endif
