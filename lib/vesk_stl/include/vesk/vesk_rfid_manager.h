#ifndef VESK_VESK_RFID_MANAGER_H
#define VESK_VESK_RFID_MANAGER_H

#include "drivers/rfid/rfid_base.h"
#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/timer.h"
#include "stl/types.h"
#include "vesk/vesk_card_energy.h"
#include "vesk/vesk_rfid_card_reader.h"
#include "vesk/vesk_rfid_card_store.h"
#include "vesk/vesk_rfid_conf.h"
#include "vesk/vesk_rfid_observer.h"
#include "vesk/vesk_rfid_structs.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <vector>

namespace vesk {

// The station's card readers and its card store, kept in "./rfid.conf".
// Readers deliver card identifiers; the store accepts or rejects them (or,
// during an enrolment window, stores the next one) and tells the observers.
// It is also the keeper of the cards' energies that charging points add to
// (vesk::CardEnergyLedger).
//
// Two locks. The reader lock guards the reader list and is held while a
// configuration is applied (which waits for RS485 drivers to leave the bus
// and for serial workers to stop); the readers a configuration removes leave
// the bus before it is taken, all in one pass, with only the set lock held,
// which keeps the configurations one at a time. The card lock guards the card store, the
// enrolment state, the observer list and a copy of the reader
// configurations for saving; every event is delivered and every save made
// under it, so the periodic save never races an edit. Order: the reader
// lock, then the card lock, then a reader's own lock. Nothing holding the
// card lock waits for the reader lock or for the bus.
class RFIDManager : public CardEnergyLedger {
public:
    using ContainerT = std::deque<RFIDCardReader>;
    using RFIDCardObserverContainerT = std::vector<RFIDObserver*>;

    // The first periodic save comes this long after construction.
    static constexpr STimeT SAVE_PERIOD_MS = 5000;

    explicit RFIDManager(std::filesystem::path configPath);
    // Stops every reader's driver (RS485 ones leave the bus) before anything
    // else goes.
    ~RFIDManager() override;
    RFIDManager(const RFIDManager&) = delete;
    RFIDManager& operator=(const RFIDManager&) = delete;

    // Before anything is applied or loaded.
    void setBus(stl::driver::board::RS485& bus);

    // Loads the file and applies it. A missing file is loaded from its backup
    // when that loads, otherwise generated first. ReadError when neither the
    // file nor the backup loads, InvalidConfig when a value is missing or
    // wrong (nothing changes then, and the file is not written over until
    // the readers or the cards are changed). Otherwise every reader is kept
    // as configured, also one whose driver did not start, and the file is
    // saved; the result is the first reader's failure, else Ok (a save that
    // fails is logged, and what was loaded stays in force).
    stl::ErrorE configLoad();
    stl::ErrorE configSave();
    // Applies an empty reader configuration and saves.
    stl::ErrorE configGen();

    RFIDGetList get() const;
    RFIDGetList getUpdate() const;
    // Applies a whole reader configuration: a driver for every enabled
    // reader, each reader's internalId its position; a save, then Enabled
    // or Disabled. A reader's failure or the save's is returned with the
    // previous configuration applied again, nothing notified or saved.
    stl::ErrorE set(const RFIDSetList& list);
    // set with the readers' configurations as they stand, changed by
    // `patch`, under one hold of the reader lock. The patch must not call
    // into this manager.
    stl::ErrorE setPatched(const std::function<void(RFIDSetList&)>& patch);
    // Takes the reader at that position off the bus (RS485 drivers).
    void reset(stl::SizeT index);

    // Registration takes the card lock; no observer twice (assertion).
    void registerObserver(RFIDObserver& observer);
    void unregisterObserver(RFIDObserver& observer);
    bool observerRegistered(RFIDObserver& observer) const;

    // At least one reader of the last applied configuration is enabled.
    bool authorizationEnabled() const;

    // From the main loop: saves the file whenever the save countdown has run
    // out (first 5 s after construction, then every 5 to 5.5 s); before a
    // load, and after a load that failed, only once the readers or the cards
    // have been changed.
    void update();
    // At the station's orderly stop, once no charging point can credit a
    // card any more: the periodic save once more, held as it is, so that
    // what the cards took since the last round is kept.
    void saveAtStop();

    // ---- Card store ----------------------------------------------------------
    bool exist(const stl::driver::rfid::RFIDUIDT& uid) const;
    // Bulk add: see cardstore::bulkAdd; saved. Every change below that is
    // saved is kept only when the save succeeds: WriteError leaves the store
    // as it was (enrolment then stores nothing and rejects the card).
    stl::ErrorE add(const RFIDCardList& cards);
    // Opens (or restarts) the 10 s enrolment window: the next card a reader
    // delivers is stored instead of checked. MaximumItemCountReached with 100
    // cards stored.
    stl::ErrorE addProcesStart();
    stl::ErrorE addProcesStop();
    // The window is open: started and its 10 s not run out.
    bool addProcessInProgres() const;
    stl::ErrorE addProcesStatus() const;
    // Saved without the card, then Deleted (the record still stored), then
    // erased. ItemDoesNotExist when no card has exactly this identifier.
    stl::ErrorE remove(const stl::driver::rfid::RFIDUIDT& uid);
    // The card's expiry and name; saved.
    stl::ErrorE edit(const stl::driver::rfid::RFIDUIDT& uid, const RFIDCardConfig& config);
    RFIDCardList list() const;
    // The copy, then the stored changed flags cleared.
    RFIDCardList listUpdate() const;
    // The one way to replace the store. `patch` changes a copy of the stored
    // cards as they are at the call, under the card lock (so what changed
    // since any earlier read, energies, last uses, cards added, stays unless
    // the patch changes it), and the copy replaces the store as
    // cardstore::planReplace says, Deleted for every card that leaves. Saved
    // first: WriteError, and nothing changed, when the file refuses it. The
    // patch must not call into this manager.
    stl::ErrorE cardsPatch(const std::function<void(RFIDCardList&)>& patch);
    // The store's limit: 100.
    stl::SizeT maxCount() const;

    // ---- vesk::CardEnergyLedger ----------------------------------------------
    void resetLastSessionEnergy(stl::UInt32T internalId, const stl::String& uid) override;
    void addEnergy(stl::UInt32T internalId, const stl::String& uid, stl::UInt64T wh) override;

    // The readers' callbacks; the argument is the manager (assertion).
    static void statusCallback(RFIDGet reader, void* arg);
    static void cardReadCallback(const stl::driver::rfid::RFIDUIDT& uid, void* arg);
    static void cardRemoveCallback(void* arg);

private:
    // With m_setLock held: a set of the whole reader list, undone when a
    // reader or the save fails.
    stl::ErrorE setHeld(const RFIDSetList& list);
    // With the reader lock held.
    stl::ErrorE configLoadInternal();
    stl::ErrorE configGenInternal();
    // Loading's apply, without a save: every reader applied and kept as
    // configured, whether or not its driver starts; the first failure.
    stl::ErrorE applyInternal(const RFIDSetList& list);
    // The readers for the list, every internalId its position; `enabled`
    // and the authorization flag tell whether an enabled reader took its
    // configuration. The first reader's failure, after which the later ones
    // are applied only unless `stopAtFailure`.
    stl::ErrorE applyReaders(const RFIDSetList& list, bool& enabled, bool stopAtFailure);
    // The saving copy from the readers, and the save; the copy stays as it
    // was when the save fails.
    stl::ErrorE saveReaderConfigs();
    RFIDGetList getInternal(bool clearFlags) const;
    // Takes the card lock.
    void holdSaves(bool held);
    // Takes the card lock: the saving copy of the reader configurations.
    void refreshReaderConfigs();

    // With the card lock held.
    stl::ErrorE configSaveInternal() const;
    // The file as it would be with `cards` as the store.
    stl::ErrorE saveWithCardsInternal(const RFIDCardList& cards) const;
    // The same for a change made through the local API or the cloud: once
    // saved, the periodic save writes again.
    stl::ErrorE saveChangeInternal(const RFIDCardList& cards);
    void notifyObservers(RFIDReaderEventE event, const RFIDGet& reader, const RFIDCardData* card);
    // Deleted for every card that leaves, then the plan's store in place.
    void replaceStoreInternal(cardstore::ReplacePlan plan);
    stl::ErrorE eraseCardInternal(stl::SizeT position);
    bool addProcessInProgresInternal() const;
    void cardRead(const stl::driver::rfid::RFIDUIDT& uid);
    // With m_setLock held, not the reader lock: the RS485 drivers of the
    // readers past `keep` leave the bus, all in one pass of it.
    void detachSurplus(stl::SizeT keep);

    mutable stl::Mutex m_setLock;
    mutable stl::Mutex m_containerLock;
    mutable stl::Mutex m_lock;
    const std::filesystem::path m_configPath;
    RFIDCardList m_cardContainer;
    ContainerT m_container;
    RFIDCardObserverContainerT m_rfidCardObserverContainer;
    stl::driver::board::RS485* m_bus = nullptr;
    mutable stl::timer::Countdown m_rfidAddTimer;
    stl::timer::Countdown m_rfidSaveTimer;
    mutable stl::ErrorE m_rfidAddProcessStatus = stl::ErrorE::OperationNotInProgress;
    RFIDReaderEventE m_lastCardEvent = RFIDReaderEventE::None;
    stl::Atomic<bool> m_authorizationEnabled{false};
    // What a save writes for the readers; under the card lock.
    std::vector<RFIDConfig> m_readerConfigs;
    // Nothing loaded yet, or neither the file nor its backup loaded: the
    // periodic save and the stop's leave the file alone until a change is
    // made. Under the card lock.
    bool m_savesHeld = true;
};

} // namespace vesk

#endif
