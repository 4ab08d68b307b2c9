/*
 * Helpers over a list of RFID cards: lookups, the acceptance rule for a presented card, allocation
 * of unused internal ids, bulk adding, mapping of enrolment state to a reported pair, and planning
 * a full replacement. Internal ids stay unique by taking the smallest number no card holds;
 * numberUniquely and planReplace use this to renumber only the cards whose ids clash.
 */
#include "vesk/vesk_rfid_card_store.h"

#include "log/log.h"

#include <algorithm>
#include <set>

namespace vesk {
namespace cardstore {

stl::SizeT findCard(const RFIDCardList& store, const stl::driver::rfid::RFIDUIDT& uid)
{
    for (stl::SizeT i = 0; i < store.size(); ++i) {
        if (store[i].uid.get() == uid) {
            return i;
        }
    }
    // Not found is store.size(), an index no card has.
    return store.size();
}

stl::SizeT findCardIgnoringCase(const RFIDCardList& store, const stl::driver::rfid::RFIDUIDT& uid)
{
    for (stl::SizeT i = 0; i < store.size(); ++i) {
        if (store[i].uid.get().ciCompare(uid) == 0) {
            return i;
        }
    }
    return store.size();
}

stl::SizeT findCardById(const RFIDCardList& store, stl::UInt32T internalId)
{
    for (stl::SizeT i = 0; i < store.size(); ++i) {
        if (store[i].internalId.get() == internalId) {
            return i;
        }
    }
    return store.size();
}

bool cardAccepted(const RFIDCardData& card, stl::Int64T nowUtcMs)
{
    if (card.remove.get()) {
        return false;
    }
    const stl::Int64T expireAt = card.expireAt.get();
    // An expireAt of 0 or below means no expiry; otherwise the card is accepted up to and
    // including that millisecond, so expireAt 1000 accepts at 1000 and refuses at 1001.
    return expireAt <= 0 || expireAt >= nowUtcMs;
}

stl::UInt32T smallestFreeInternalId(const RFIDCardList& store)
{
    std::vector<stl::UInt32T> taken;
    taken.reserve(store.size());
    for (const RFIDCardData& card : store) {
        taken.push_back(card.internalId.get());
    }
    std::sort(taken.begin(), taken.end());
    // Walks the sorted ids, passing over duplicates: {0,0,1,3} gives 2, and an empty list gives 0.
    stl::UInt32T candidate = 0;
    for (stl::UInt32T id : taken) {
        if (id == candidate) {
            ++candidate;
        } else if (id > candidate) {
            break;
        }
    }
    return candidate;
}

stl::SizeT numberUniquely(RFIDCardList& cards, const std::vector<bool>& settled)
{
    // Indices past the end of settled count as not settled.
    const auto isSettled = [&settled](stl::SizeT i) { return i < settled.size() && settled[i]; };
    std::set<stl::UInt32T> taken;
    for (stl::SizeT i = 0; i < cards.size(); ++i) {
        if (isSettled(i)) {
            taken.insert(cards[i].internalId.get());
        }
    }
    // Every card that can keeps its number; only the later holders of a
    // number already held take new ones.
    std::vector<stl::SizeT> moving;
    for (stl::SizeT i = 0; i < cards.size(); ++i) {
        if (!isSettled(i) && !taken.insert(cards[i].internalId.get()).second) {
            moving.push_back(i);
        }
    }
    // The set only grows, so the smallest free number never goes back.
    stl::UInt32T next = 0;
    // With a settled id 0 and unsettled ids 0 and 2, the unsettled 0 moves and gets 1 while the 2
    // stays.
    for (const stl::SizeT i : moving) {
        while (taken.count(next) != 0) {
            ++next;
        }
        cards[i].internalId = next;
        taken.insert(next);
    }
    // Returns how many cards were renumbered.
    return moving.size();
}

RFIDCardData enrolledCard(const RFIDCardList& store, const stl::driver::rfid::RFIDUIDT& uid, stl::Int64T nowUtcMs)
{
    RFIDCardData card;
    card.uid = uid;
    card.addedAt = nowUtcMs;
    card.lastUseAt = nowUtcMs;
    // An expireAt of 0 never expires under cardAccepted.
    card.expireAt = stl::Int64T(0);
    card.lastSessionEnergy = stl::UInt64T(0);
    card.overallEnergy = stl::UInt64T(0);
    card.name = stl::String();
    card.remove = false;
    card.internalId = smallestFreeInternalId(store);
    return card;
}

stl::ErrorE bulkAdd(RFIDCardList& store, const RFIDCardList& given)
{
    if (store.size() >= CARD_COUNT_MAX) {
        return stl::ErrorE::MaximumItemCountReached;
    }
    LOG_AT(Warning) << "Trying to add " << given.size() << " cards.." << stl::endl;
    // Only the first entries that fit the free room are looked at; skipped duplicates count toward
    // them, so fewer cards than the room may be added.
    const stl::SizeT examined = std::min<stl::SizeT>(given.size(), CARD_COUNT_MAX - store.size());
    for (stl::SizeT i = 0; i < examined; ++i) {
        const RFIDCardData& card = given[i];
        LOG_AT(Warning) << "Trying to add " << card.uid.get() << " card.." << stl::endl;
        if (findCardIgnoringCase(store, card.uid.get()) != store.size()) {
            LOG_AT(Warning) << "Trying to add duplicate card " << card.uid.get() << stl::endl;
            continue;
        }
        store.push_back(card);
        // A card whose id an earlier card already holds gets the smallest free id, found with
        // itself in the list.
        if (findCardById(store, card.internalId.get()) != store.size() - 1) {
            store.back().internalId = smallestFreeInternalId(store);
        }
    }
    // Ok even when every given card was a duplicate.
    return stl::ErrorE::Ok;
}

EnrolmentReport enrolmentStatus(stl::ErrorE stored, bool windowOpen)
{
    switch (stored) {
    case stl::ErrorE::Ok: return {stl::ErrorE::Ok, stl::ErrorE::OperationNotInProgress};
    case stl::ErrorE::ItemAlreadyExists: return {stored, stored};
    case stl::ErrorE::OperationInProgress:
        if (windowOpen) {
            return {stored, stored};
        }
        return {stl::ErrorE::OperationNotInProgress, stl::ErrorE::OperationNotInProgress};
    case stl::ErrorE::OperationNotInProgress: return {stored, stored};
    // Any other state gives UnknownError first while still passing the state itself second.
    default: return {stl::ErrorE::UnknownError, stored};
    }
}

ReplacePlan planReplace(const RFIDCardList& store, const RFIDCardList& given)
{
    ReplacePlan plan;
    std::vector<bool> taken(store.size(), false);
    std::vector<bool> stays(store.size(), false);
    // Per card of the new store: it is a stored card and keeps its number.
    std::vector<bool> settled;
    for (const RFIDCardData& card : given) {
        stl::SizeT match = store.size();
        for (stl::SizeT i = 0; i < store.size(); ++i) {
            // A given card keeps a stored card only when both internal id and UID match exactly,
            // and each stored card is matched at most once.
            if (!taken[i] && store[i].internalId.get() == card.internalId.get() && store[i].uid.get() == card.uid.get()) {
                match = i;
                break;
            }
        }
        const bool marked = card.remove.get();
        if (match != store.size()) {
            taken[match] = true;
            // A matched card marked for removal leaves the store.
            stays[match] = !marked;
        }
        if (!marked) {
            plan.store.push_back(card);
            settled.push_back(match != store.size());
        }
    }
    // Matched cards keep their ids; new ones move only when their id is already in use.
    numberUniquely(plan.store, settled);
    for (stl::SizeT i = 0; i < store.size(); ++i) {
        if (!stays[i]) {
            // Stored cards not kept by an unmarked match are listed by index as leaving.
            plan.leaving.push_back(i);
        }
    }
    return plan;
}

} // namespace cardstore
} // namespace vesk
