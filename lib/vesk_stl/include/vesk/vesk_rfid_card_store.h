#ifndef VESK_VESK_RFID_CARD_STORE_H
#define VESK_VESK_RFID_CARD_STORE_H

#include "drivers/rfid/rfid_base.h"
#include "stl/error.h"
#include "stl/types.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk/vesk_rfid_structs.h"

#include <vector>

// The card store's rules as functions over plain card lists and a clock
// value; the RFID manager (vesk/vesk_rfid_manager.h) applies them under its
// card lock and adds the events, the log lines that name events and the saves.
namespace vesk {
namespace cardstore {

// The most cards the store takes by enrolment or bulk adding.
constexpr stl::SizeT CARD_COUNT_MAX = bounds::CARD_COUNT_MAX;
// How long an enrolment window stays open.
constexpr STimeT ENROLMENT_WINDOW_MS = 10000;

// Position of the first card whose identifier equals `uid` byte for byte;
// store.size() when there is none.
stl::SizeT findCard(const RFIDCardList& store, const stl::driver::rfid::RFIDUIDT& uid);
// The same, ignoring ASCII case.
stl::SizeT findCardIgnoringCase(const RFIDCardList& store, const stl::driver::rfid::RFIDUIDT& uid);
// Position of the first card with this internalId; store.size() when none.
stl::SizeT findCardById(const RFIDCardList& store, stl::UInt32T internalId);

// Whether a stored card may authorize at `nowUtcMs`: not marked for removal
// and not expired (an expiry of 0 never comes).
bool cardAccepted(const RFIDCardData& card, stl::Int64T nowUtcMs);

// The smallest number from 0 up that no stored card has.
stl::UInt32T smallestFreeInternalId(const RFIDCardList& store);

// Gives every card of `cards` a number of its own, the one a charging point
// names it by. The cards marked in `settled` keep theirs (they differ
// already); every other card keeps its own unless a settled card or a card
// before it has it, and then takes the smallest number no card has. Returns
// how many cards were renumbered.
stl::SizeT numberUniquely(RFIDCardList& cards, const std::vector<bool>& settled = {});

// A card enrolled at `nowUtcMs`: added and last used then, never expiring,
// no energy, no name, the smallest free internalId.
RFIDCardData enrolledCard(const RFIDCardList& store, const stl::driver::rfid::RFIDUIDT& uid, stl::Int64T nowUtcMs);

// Appends to `store` the entries of `given` that fit below CARD_COUNT_MAX,
// each as given but for a number another stored card has (the smallest free
// one instead), skipping those whose identifier equals a stored one ignoring
// case (cards appended by this call included). Logs a "Trying to
// add" Warning for the call and for each entry examined. MaximumItemCountReached
// (nothing logged) when the store is full already, otherwise Ok.
stl::ErrorE bulkAdd(RFIDCardList& store, const RFIDCardList& given);

// What addProcesStatus reports for a stored outcome, and the outcome it
// leaves behind.
struct EnrolmentReport {
    stl::ErrorE reported;
    stl::ErrorE after;
};
EnrolmentReport enrolmentStatus(stl::ErrorE stored, bool windowOpen);

// How a list handed to the store replaces it. A given card that matches a
// stored one (same internalId and identifier, each stored card matched once)
// is that card, updated; a given card marked for removal is left out, and
// the stored card it matches is removed; a stored card that nothing matches
// disappears. The new store holds the given cards in the given order, a new
// card whose number is taken renumbered as numberUniquely does.
struct ReplacePlan {
    // Positions in the old store of the cards that leave it, ascending.
    std::vector<stl::SizeT> leaving;
    RFIDCardList store;
};
ReplacePlan planReplace(const RFIDCardList& store, const RFIDCardList& given);

} // namespace cardstore
} // namespace vesk

#endif
