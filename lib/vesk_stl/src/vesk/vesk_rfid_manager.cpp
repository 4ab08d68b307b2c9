/*
 * RFIDManager owns the card readers, the card store and the one configuration file that holds
 * both. m_setLock serializes whole reader changes, m_containerLock guards the reader list, and
 * m_lock guards the cards, the saved reader configs, the observers, the save hold and the
 * enrolment timer. These locks are taken in that order wherever more than one is held. Readers
 * report through static callbacks that receive the manager as their argument, take m_lock and
 * notify observers. Every card change is made and saved on a copy and adopted only if the write
 * succeeds. update() saves periodically unless saves are held after a failed load.
 */
#include "vesk/vesk_rfid_manager.h"

#include "drivers/board/rs485.h"
#include "log/log.h"
#include "parsers/json_config.h"
#include "stl/time.h"
#include "vesk/vesk_rfid_card_store.h"

#include <algorithm>

namespace vesk {

namespace {

stl::UInt32T num(RFIDReaderEventE event)
{
    return static_cast<stl::UInt32T>(event);
}

stl::UInt32T num(stl::ErrorE error)
{
    return static_cast<stl::UInt32T>(error);
}

stl::Int64T nowUtcMs()
{
    return stl::time::getUTCTimestamp().value();
}

} // namespace

RFIDManager::RFIDManager(std::filesystem::path configPath)
    : m_containerLock(stl::String("rfidReaders")), m_lock(stl::String("rfidCards")), m_configPath(stl::move(configPath))
{
    // The save timer starts with the manager. update() saves when it expires or is not running.
    m_rfidSaveTimer.set(stl::time::Millis(SAVE_PERIOD_MS));
}

RFIDManager::~RFIDManager()
{
    // A serial worker may be on its way into the manager: the drivers stop
    // while everything they call still exists.
    stl::LockGuard<stl::Mutex> guard(m_containerLock);
    // The readers are removed one at a time, from the back, while the container lock is held.
    while (!m_container.empty()) {
        m_container.pop_back();
    }
}

void RFIDManager::setBus(stl::driver::board::RS485& bus)
{
    // Must be called before any reader list is applied, because applyReaders asserts that a bus is
    // set.
    m_bus = &bus;
}

// ---- Readers and the file ------------------------------------------------------

stl::ErrorE RFIDManager::configLoad()
{
    // The set lock is taken before the container lock, in the same order that set and configGen
    // use.
    stl::LockGuard<stl::Mutex> sets(m_setLock);
    stl::LockGuard<stl::Mutex> guard(m_containerLock);
    return configLoadInternal();
}

stl::ErrorE RFIDManager::configLoadInternal()
{
    // When neither the file nor its backup exists, defaults are written first so that the read has
    // a file to load.
    const bool missing = !std::filesystem::exists(m_configPath);
    if (missing && !std::filesystem::exists(stl::parser::JSON_backupPath(m_configPath))) {
        const stl::ErrorE generated = configGenInternal();
        if (generated != stl::ErrorE::Ok) {
            return generated;
        }
    }
    RFIDConf conf;
    stl::parser::JSONSourceE source = stl::parser::JSONSourceE::None;
    // The source tells whether anything was found in the file or its backup. A missing file with
    // no source found means the defaults must be written again below.
    stl::ErrorE read = rfidConfRead(m_configPath, conf, &source);
    if (missing && source == stl::parser::JSONSourceE::None) {
        // Neither the file nor its backup holds anything: only now the
        // defaults are written.
        const stl::ErrorE generated = configGenInternal();
        if (generated != stl::ErrorE::Ok) {
            return generated;
        }
        read = rfidConfRead(m_configPath, conf, &source);
    }
    if (read != stl::ErrorE::Ok) {
        // After a failed read the readers and cards stay as they were, and the periodic save is
        // held so it does not overwrite the broken file.
        holdSaves(true);
        return read;
    }
    // Charging points name a card by its number: no two may share one.
    const stl::SizeT renumbered = cardstore::numberUniquely(conf.cards);
    if (renumbered != 0) {
        LOG_AT(Warning) << "Config \"" << m_configPath << "\": " << renumbered
                        << " cards renumbered, another card had their number" << stl::endl;
    }
    {
        stl::LockGuard<stl::Mutex> cards(m_lock);
        // The store is replaced under the card lock, and planReplace's leaving positions notify
        // observers of each card that is dropped.
        replaceStoreInternal(cardstore::planReplace(m_cardContainer, conf.cards));
    }
    // Every reader stays as configured, also one whose driver did not start
    // (a USB reader plugged in later): the saves write it back, and the
    // cards' energies and uses are saved whatever any reader does.
    const stl::ErrorE applied = applyInternal(conf.readers);
    holdSaves(false);
    stl::LockGuard<stl::Mutex> cards(m_lock);
    // Saving right after the load writes back the trimmed and renumbered content, so entries
    // dropped at load leave the file.
    const stl::ErrorE saved = stl::parser::JSON_savedWhileLoading(m_configPath, configSaveInternal());
    // A reader that failed to start is reported ahead of the save's result.
    return applied != stl::ErrorE::Ok ? applied : saved;
}

void RFIDManager::holdSaves(bool held)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_savesHeld = held;
}

stl::ErrorE RFIDManager::configSave()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return configSaveInternal();
}

stl::ErrorE RFIDManager::configSaveInternal() const
{
    // This writes m_readerConfigs, the last reader list that was saved or refreshed, rather than
    // the live readers. A reader change that failed is therefore never written by a later save.
    return saveWithCardsInternal(m_cardContainer);
}

stl::ErrorE RFIDManager::saveWithCardsInternal(const RFIDCardList& cards) const
{
    return rfidConfWrite(m_configPath, m_readerConfigs, cards);
}

stl::ErrorE RFIDManager::saveChangeInternal(const RFIDCardList& cards)
{
    // The caller holds m_lock. A successful change save lifts any hold, because the file now
    // matches what the manager keeps.
    const stl::ErrorE saved = saveWithCardsInternal(cards);
    if (saved == stl::ErrorE::Ok) {
        m_savesHeld = false;
    }
    return saved;
}

stl::ErrorE RFIDManager::configGen()
{
    stl::LockGuard<stl::Mutex> sets(m_setLock);
    // Every reader is detached, and waited for, before the container lock is taken and the reader
    // list is emptied.
    detachSurplus(0);
    stl::LockGuard<stl::Mutex> guard(m_containerLock);
    return configGenInternal();
}

stl::ErrorE RFIDManager::configGenInternal()
{
    // An empty list removes every reader. The caller holds the container lock, and the cards stay
    // as they are.
    const stl::ErrorE result = applyInternal(RFIDSetList());
    if (result != stl::ErrorE::Ok) {
        LOG_AT(Warning) << "Could not set generated RFID config " << num(result) << stl::endl;
    }
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // The defaults are now what this manager keeps: later saves write them.
    m_savesHeld = false;
    return configSaveInternal();
}

RFIDGetList RFIDManager::get() const
{
    stl::LockGuard<stl::Mutex> guard(m_containerLock);
    // get leaves the readers' change flags as they are, while getUpdate reads them through
    // reader.getUpdate.
    return getInternal(false);
}

RFIDGetList RFIDManager::getUpdate() const
{
    stl::LockGuard<stl::Mutex> guard(m_containerLock);
    return getInternal(true);
}

RFIDGetList RFIDManager::getInternal(bool clearFlags) const
{
    RFIDGetList list;
    for (const RFIDCardReader& reader : m_container) {
        list.push_back(clearFlags ? reader.getUpdate() : reader.get());
    }
    return list;
}

stl::ErrorE RFIDManager::set(const RFIDSetList& list)
{
    stl::LockGuard<stl::Mutex> sets(m_setLock);
    // The set lock is held through the detach, apply and save in setHeld, so concurrent sets
    // cannot interleave.
    return setHeld(list);
}

stl::ErrorE RFIDManager::setHeld(const RFIDSetList& list)
{
    // The caller holds m_setLock. Readers beyond the new count are detached before the container
    // lock is taken. For example, with 3 readers and a list of 2, the third is detached here and
    // removed in applyReaders.
    detachSurplus(list.size());
    stl::LockGuard<stl::Mutex> guard(m_containerLock);
    RFIDSetList before;
    for (const RFIDCardReader& reader : m_container) {
        // The current configs and authorization flag are kept so a failed apply or save can be
        // rolled back.
        before.push_back(RFIDSet{reader.get().config});
    }
    const bool enabledBefore = m_authorizationEnabled.load();

    bool enabled = false;
    // stopAtFailure is true, so the first reader that fails ends the apply and readers after it
    // are left unset until the restore.
    stl::ErrorE result = applyReaders(list, enabled, true);
    if (result == stl::ErrorE::Ok) {
        LOG_AT(Info) << "RFID devices set" << stl::endl;
        result = saveReaderConfigs();
    }
    if (result != stl::ErrorE::Ok) {
        // A reader's driver starts only once it is applied (a USB reader
        // finds its device then), so what came before it is undone.
        LOG_AT(Warning) << "RFID config not set " << num(result) << ", restoring the previous one" << stl::endl;
        bool ignored = false;
        (void)applyReaders(before, ignored, false);
        m_authorizationEnabled.store(enabledBefore);
        // The saved configs are rebuilt from whatever readers now run, so the next periodic save
        // writes the restored state.
        refreshReaderConfigs();
        return result;
    }
    stl::LockGuard<stl::Mutex> cards(m_lock);
    // Observers are guarded by m_lock, which is taken here after the container lock.
    notifyObservers(enabled ? RFIDReaderEventE::Enabled : RFIDReaderEventE::Disabled, RFIDGet(), nullptr);
    LOG_AT(Info) << "RFID observers notified" << stl::endl;
    return stl::ErrorE::Ok;
}

void RFIDManager::detachSurplus(stl::SizeT keep)
{
    // The readers stay in the list, and so at their places, until the set
    // that follows removes them: only a set changes the list.
    std::vector<RFIDCardReader*> leaving;
    {
        stl::LockGuard<stl::Mutex> guard(m_containerLock);
        // Pointers are collected under the lock, and the readers are detached and waited for after
        // it is released.
        for (stl::SizeT i = keep; i < m_container.size(); ++i) {
            leaving.push_back(&m_container[static_cast<size_t>(i)]);
        }
    }
    for (RFIDCardReader* reader : leaving) {
        // All detaches are requested before any wait, so the readers stop together rather than one
        // after another.
        reader->requestDetach();
    }
    for (RFIDCardReader* reader : leaving) {
        reader->waitDetached();
    }
}

stl::ErrorE RFIDManager::setPatched(const std::function<void(RFIDSetList&)>& patch)
{
    // Only a set changes the readers, and sets hold m_setLock: the list read
    // here is the one the patch changes when it is applied.
    stl::LockGuard<stl::Mutex> sets(m_setLock);
    RFIDSetList list;
    {
        stl::LockGuard<stl::Mutex> guard(m_containerLock);
        for (const RFIDGet& reader : getInternal(false)) {
            list.push_back(RFIDSet{reader.config});
        }
    }
    patch(list);
    return setHeld(list);
}

void RFIDManager::reset(stl::SizeT index)
{
    // An index past the end is ignored. Callers hold the container lock.
    if (index < m_container.size()) {
        m_container[static_cast<size_t>(index)].detach();
    }
}

stl::ErrorE RFIDManager::applyReaders(const RFIDSetList& list, bool& enabled, bool stopAtFailure)
{
    // Callers hold the container lock. Surplus readers are detached, then reset, then popped from
    // the back, and missing readers are default-constructed.
    STL_ASSERT(m_bus != nullptr);
    LOG_AT(Info) << "Setting RFID config " << list.size() << stl::endl;
    for (stl::SizeT i = list.size(); i < m_container.size(); ++i) {
        reset(i);
    }
    for (stl::SizeT i = list.size(); i < m_container.size(); ++i) {
        m_container[static_cast<size_t>(i)].reset();
    }
    while (m_container.size() > list.size()) {
        m_container.pop_back();
    }
    while (m_container.size() < list.size()) {
        m_container.emplace_back();
    }
    LOG_AT(Info) << "RFID container resized" << stl::endl;

    enabled = false;
    // Authorization reads false while the readers are being applied, and becomes true as soon as
    // one enabled reader starts.
    m_authorizationEnabled.store(false);
    stl::ErrorE failure = stl::ErrorE::Ok;
    for (stl::SizeT i = 0; i < list.size(); ++i) {
        // This is a copy, so internalId can be set to the reader's position (the third entry gets
        // 2) without changing the caller's list.
        RFIDSet entry = list[static_cast<size_t>(i)];
        entry.config.internalId = static_cast<stl::UInt32T>(i);
        RFIDCardReader& reader = m_container[static_cast<size_t>(i)];
        reader.setBus(*m_bus);
        // The manager is passed as the argument the static callbacks cast back.
        reader.setArg(this);
        reader.setCardReadCb(&RFIDManager::cardReadCallback);
        reader.setCardRemoveCb(&RFIDManager::cardRemoveCallback);
        reader.setStatusCb(&RFIDManager::statusCallback);
        const stl::ErrorE result = reader.set(entry);
        if (result != stl::ErrorE::Ok) {
            failure = result;
            if (stopAtFailure) {
                return failure;
            }
            // Without stopAtFailure, the last failure is the one returned.
            continue;
        }
        if (entry.config.enable.get()) {
            enabled = true;
            m_authorizationEnabled.store(true);
        }
    }
    return failure;
}

stl::ErrorE RFIDManager::applyInternal(const RFIDSetList& list)
{
    bool enabled = false;
    // Failures do not stop the apply and nothing is rolled back. Callers hold the container lock.
    const stl::ErrorE result = applyReaders(list, enabled, false);
    if (result == stl::ErrorE::Ok) {
        LOG_AT(Info) << "RFID devices set" << stl::endl;
    } else {
        LOG_AT(Warning) << "RFID devices set, a reader did not start " << num(result) << stl::endl;
    }

    refreshReaderConfigs();
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // The readers that started authorize: the observers hear of them also
    // when another reader failed.
    notifyObservers(enabled ? RFIDReaderEventE::Enabled : RFIDReaderEventE::Disabled, RFIDGet(), nullptr);
    LOG_AT(Info) << "RFID observers notified" << stl::endl;
    return result;
}

stl::ErrorE RFIDManager::saveReaderConfigs()
{
    std::vector<RFIDConfig> configs;
    for (const RFIDCardReader& reader : m_container) {
        configs.push_back(reader.get().config);
    }
    // Swapped in and, should the save fail, back out under one hold of the
    // card lock: the periodic save never writes what was not saved here.
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_readerConfigs.swap(configs);
    const stl::ErrorE result = saveChangeInternal(m_cardContainer);
    if (result != stl::ErrorE::Ok) {
        m_readerConfigs.swap(configs);
    }
    return result;
}

void RFIDManager::refreshReaderConfigs()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // Callers hold the container lock, so the list cannot change while it is copied.
    m_readerConfigs.clear();
    for (const RFIDCardReader& reader : m_container) {
        m_readerConfigs.push_back(reader.get().config);
    }
}

// ---- Observers -----------------------------------------------------------------

void RFIDManager::registerObserver(RFIDObserver& observer)
{
    LOG_AT(Info) << "Registering RFID observer .. " << stl::endl;
    stl::LockGuard<stl::Mutex> guard(m_lock);
    const bool known = std::find(m_rfidCardObserverContainer.begin(), m_rfidCardObserverContainer.end(), &observer)
        != m_rfidCardObserverContainer.end();
    // Registering the same observer twice trips the assertion. The observer is also given a
    // pointer back to the manager.
    STL_ASSERT(!known);
    observer.m_managerPtr = this;
    m_rfidCardObserverContainer.push_back(&observer);
}

void RFIDManager::unregisterObserver(RFIDObserver& observer)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    const auto found =
        std::find(m_rfidCardObserverContainer.begin(), m_rfidCardObserverContainer.end(), &observer);
    // Unregistering an observer that is not registered does nothing.
    if (found != m_rfidCardObserverContainer.end()) {
        m_rfidCardObserverContainer.erase(found);
    }
}

bool RFIDManager::observerRegistered(RFIDObserver& observer) const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return std::find(m_rfidCardObserverContainer.begin(), m_rfidCardObserverContainer.end(), &observer)
        != m_rfidCardObserverContainer.end();
}

void RFIDManager::notifyObservers(RFIDReaderEventE event, const RFIDGet& reader, const RFIDCardData* card)
{
    // The caller holds m_lock. A second Removed event in a row is dropped. Because every delivered
    // event is recorded, the sequence Removed, StatusUpdate, Removed delivers both Removed events.
    if (event == RFIDReaderEventE::Removed && m_lastCardEvent == RFIDReaderEventE::Removed) {
        return;
    }
    LOG_AT(Debug) << "RFIDManager::notifyObservers RFIDReaderEventE event: " << num(event) << stl::endl;
    for (RFIDObserver* observer : m_rfidCardObserverContainer) {
        observer->handleRFIDReaderEvent(event, reader, card);
    }
    m_lastCardEvent = event;
    LOG_AT(Debug) << "RFIDManager::notifyObservers RFIDReaderEventE event: " << num(event) << stl::endl;
}

bool RFIDManager::authorizationEnabled() const
{
    return m_authorizationEnabled.load();
}

void RFIDManager::update()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // A timer that was never started also triggers a save, so the first call saves and starts the
    // period.
    if (m_rfidSaveTimer.expired() || !m_rfidSaveTimer.running()) {
        // A file that did not load (nor its backup) is not written over with
        // an empty store until somebody changes the readers or the cards.
        if (!m_savesHeld) {
            (void)configSaveInternal(); // logged; the next period tries again
        }
        m_rfidSaveTimer.reset();
    }
}

void RFIDManager::saveAtStop()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // Once saves are held, stopping writes nothing, which keeps a file that failed to load
    // unchanged.
    if (!m_savesHeld) {
        (void)configSaveInternal(); // logged; nothing is left to retry it
    }
}

// ---- Driver callbacks ------------------------------------------------------------

void RFIDManager::statusCallback(RFIDGet reader, void* arg)
{
    // This runs on the reader's own thread, with the argument set in applyReaders.
    STL_ASSERT(arg != nullptr);
    auto* manager = static_cast<RFIDManager*>(arg);
    LOG_AT(Debug) << "[rfid] Notifying status observers BEFORE LOCK" << stl::endl;
    stl::LockGuard<stl::Mutex> guard(manager->m_lock);
    LOG_AT(Debug) << "[rfid] Notifying status observers AFTER LOCK" << stl::endl;
    manager->notifyObservers(RFIDReaderEventE::StatusUpdate, reader, nullptr);
    LOG_AT(Debug) << "[rfid] Notifying status observers AFTER NOTIFY" << stl::endl;
}

void RFIDManager::cardReadCallback(const stl::driver::rfid::RFIDUIDT& uid, void* arg)
{
    STL_ASSERT(arg != nullptr);
    auto* manager = static_cast<RFIDManager*>(arg);
    stl::LockGuard<stl::Mutex> guard(manager->m_lock);
    // cardRead expects m_lock to be held, as it is here.
    manager->cardRead(uid);
}

void RFIDManager::cardRemoveCallback(void* arg)
{
    STL_ASSERT(arg != nullptr);
    auto* manager = static_cast<RFIDManager*>(arg);
    stl::LockGuard<stl::Mutex> guard(manager->m_lock);
    manager->notifyObservers(RFIDReaderEventE::Removed, RFIDGet(), nullptr);
}

void RFIDManager::cardRead(const stl::driver::rfid::RFIDUIDT& uid)
{
    // While the enrolment window is open, a read enrols the card instead of authorizing it.
    // Whatever the outcome, the window closes, so each window adds at most one card.
    if (addProcessInProgresInternal()) {
        if (cardstore::findCard(m_cardContainer, uid) != m_cardContainer.size()) {
            LOG_AT(Info) << "[rfidManager] Card " << uid << " already in database." << stl::endl;
            m_rfidAddProcessStatus = stl::ErrorE::ItemAlreadyExists;
            notifyObservers(RFIDReaderEventE::AddRejected, RFIDGet(), nullptr);
        } else if (m_cardContainer.size() >= cardstore::CARD_COUNT_MAX) {
            const stl::ErrorE result = stl::ErrorE::MaximumItemCountReached;
            LOG_AT(Info) << "[rfidManager] Error during adding card " << uid << " to database ["
                         << result << "]." << stl::endl;
            m_rfidAddProcessStatus = result;
            notifyObservers(RFIDReaderEventE::AddRejected, RFIDGet(), nullptr);
        } else {
            RFIDCardList candidate = m_cardContainer;
            // The new card is built from the current store and the current UTC time, and is saved
            // with a copy of the store before the store itself changes.
            candidate.push_back(cardstore::enrolledCard(m_cardContainer, uid, nowUtcMs()));
            const stl::ErrorE result = saveChangeInternal(candidate);
            if (result == stl::ErrorE::Ok) {
                m_cardContainer.push_back(candidate.back());
                LOG_AT(Info) << "[rfidManager] Card " << uid << " added to the database." << stl::endl;
                m_rfidAddProcessStatus = stl::ErrorE::Ok;
                // Observers receive a pointer into the store, which stays valid only until the
                // store changes.
                notifyObservers(RFIDReaderEventE::Added, RFIDGet(), &m_cardContainer.back());
            } else {
                // Not stored: a card refused is never accepted later.
                LOG_AT(Info) << "[rfidManager] Error during adding card " << uid << " to database ["
                             << result << "]." << stl::endl;
                m_rfidAddProcessStatus = result;
                notifyObservers(RFIDReaderEventE::AddRejected, RFIDGet(), nullptr);
            }
        }
        m_rfidAddTimer.stop();
        return;
    }

    LOG_AT(Debug) << "[rfid] Trying to find UID \"" << uid << "\"" << stl::endl;
    stl::SizeT found = m_cardContainer.size();
    for (stl::SizeT i = 0; i < m_cardContainer.size(); ++i) {
        const stl::String& stored = m_cardContainer[static_cast<size_t>(i)].uid.get();
        LOG_AT(Debug) << "[rfid] Comparing UID \"" << uid << "\" vs \"" << stored << "\"" << stl::endl;
        if (stored == uid) {
            found = i;
            break;
        }
    }
    const stl::Int64T now = nowUtcMs();
    // A card is rejected when it is unknown or when cardAccepted refuses it at this time.
    if (found == m_cardContainer.size() || !cardstore::cardAccepted(m_cardContainer[static_cast<size_t>(found)], now)) {
        LOG_AT(Warning) << "[rfidManager] Card " << uid << " rejected." << stl::endl;
        notifyObservers(RFIDReaderEventE::Rejected, RFIDGet(), nullptr);
        return;
    }
    RFIDCardData& card = m_cardContainer[static_cast<size_t>(found)];
    LOG_AT(Success) << "[rfidManager] Card " << uid << " accepted." << stl::endl;
    // The last use is kept in memory only, so the next periodic or stop save writes it.
    card.lastUseAt = now;
    notifyObservers(RFIDReaderEventE::Accepted, RFIDGet(), &card);
}

// ---- Card store --------------------------------------------------------------------

bool RFIDManager::exist(const stl::driver::rfid::RFIDUIDT& uid) const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return cardstore::findCard(m_cardContainer, uid) != m_cardContainer.size();
}

stl::ErrorE RFIDManager::add(const RFIDCardList& cards)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // bulkAdd runs on a copy. If it refuses the cards, nothing is saved and the store is
    // unchanged.
    RFIDCardList candidate = m_cardContainer;
    const stl::ErrorE result = cardstore::bulkAdd(candidate, cards);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    const stl::ErrorE saved = saveChangeInternal(candidate);
    if (saved == stl::ErrorE::Ok) {
        // Only the entries past the store's old size are moved in after the save.
        for (stl::SizeT i = m_cardContainer.size(); i < candidate.size(); ++i) {
            m_cardContainer.push_back(stl::move(candidate[static_cast<size_t>(i)]));
        }
    }
    return saved;
}

bool RFIDManager::addProcessInProgresInternal() const
{
    // A window whose time is up closes here, whoever asks first.
    return m_rfidAddTimer.running() && !m_rfidAddTimer.expired();
}

stl::ErrorE RFIDManager::addProcesStart()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // A full store refuses to open a window. Starting again while a window is open restarts its
    // time.
    if (m_cardContainer.size() >= cardstore::CARD_COUNT_MAX) {
        return stl::ErrorE::MaximumItemCountReached;
    }
    m_rfidAddTimer.set(stl::time::Millis(cardstore::ENROLMENT_WINDOW_MS));
    m_rfidAddProcessStatus = stl::ErrorE::OperationInProgress;
    return stl::ErrorE::Ok;
}

stl::ErrorE RFIDManager::addProcesStop()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_rfidAddTimer.stop();
    m_rfidAddProcessStatus = stl::ErrorE::OperationNotInProgress;
    return stl::ErrorE::Ok;
}

bool RFIDManager::addProcessInProgres() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return addProcessInProgresInternal();
}

stl::ErrorE RFIDManager::addProcesStatus() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // enrolmentStatus decides what is reported and what is kept, so reading the status can change
    // it for the next call.
    const cardstore::EnrolmentReport report =
        cardstore::enrolmentStatus(m_rfidAddProcessStatus, addProcessInProgresInternal());
    m_rfidAddProcessStatus = report.after;
    return report.reported;
}

stl::ErrorE RFIDManager::eraseCardInternal(stl::SizeT position)
{
    // Saved first: a removal the file does not hold ends no session.
    RFIDCardList candidate = m_cardContainer;
    // The caller holds m_lock and passes a position inside the store.
    candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(position));
    const stl::ErrorE saved = saveChangeInternal(candidate);
    if (saved != stl::ErrorE::Ok) {
        return saved;
    }
    // Observers are told while the card is still in the store, so the pointer they receive is
    // valid during the notification.
    notifyObservers(RFIDReaderEventE::Deleted, RFIDGet(), &m_cardContainer[static_cast<size_t>(position)]);
    m_cardContainer.erase(m_cardContainer.begin() + static_cast<std::ptrdiff_t>(position));
    return saved;
}

stl::ErrorE RFIDManager::remove(const stl::driver::rfid::RFIDUIDT& uid)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // findCard returns the store's size when no card has this uid.
    const stl::SizeT position = cardstore::findCard(m_cardContainer, uid);
    if (position == m_cardContainer.size()) {
        return stl::ErrorE::ItemDoesNotExist;
    }
    return eraseCardInternal(position);
}

stl::ErrorE RFIDManager::edit(const stl::driver::rfid::RFIDUIDT& uid, const RFIDCardConfig& config)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    const stl::SizeT position = cardstore::findCard(m_cardContainer, uid);
    if (position == m_cardContainer.size()) {
        return stl::ErrorE::ItemDoesNotExist;
    }
    RFIDCardList candidate = m_cardContainer;
    RFIDCardData& card = candidate[static_cast<size_t>(position)];
    // Only the expiry and the name change. The uid, number, energies and last use are kept.
    card.expireAt = config.expireAt;
    card.name = config.name.get();
    const stl::ErrorE saved = saveChangeInternal(candidate);
    if (saved == stl::ErrorE::Ok) {
        m_cardContainer[static_cast<size_t>(position)] = stl::move(card);
    }
    return saved;
}

RFIDCardList RFIDManager::list() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_cardContainer;
}

RFIDCardList RFIDManager::listUpdate() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // The copy is taken before the flags are cleared, so the caller sees which fields changed.
    RFIDCardList copy = m_cardContainer;
    for (const RFIDCardData& card : m_cardContainer) {
        clearFieldFlags(card);
    }
    return copy;
}

stl::ErrorE RFIDManager::cardsPatch(const std::function<void(RFIDCardList&)>& patch)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    RFIDCardList cards = m_cardContainer;
    // The patch runs on a copy under m_lock and can add, edit or remove cards.
    patch(cards);
    // Saved first: cards the file refused are never kept, and a removal it
    // refused ends no session.
    cardstore::ReplacePlan plan = cardstore::planReplace(m_cardContainer, cards);
    const stl::ErrorE saved = saveChangeInternal(plan.store);
    if (saved == stl::ErrorE::Ok) {
        replaceStoreInternal(stl::move(plan));
    }
    return saved;
}

void RFIDManager::replaceStoreInternal(cardstore::ReplacePlan plan)
{
    // The leaving positions refer to the old store, so observers are told before it is replaced.
    for (stl::SizeT position : plan.leaving) {
        notifyObservers(RFIDReaderEventE::Deleted, RFIDGet(), &m_cardContainer[static_cast<size_t>(position)]);
    }
    m_cardContainer = stl::move(plan.store);
}

stl::SizeT RFIDManager::maxCount() const
{
    return cardstore::CARD_COUNT_MAX;
}

// ---- Card energy -------------------------------------------------------------------

void RFIDManager::resetLastSessionEnergy(stl::UInt32T internalId, const stl::String& uid)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // A card is matched by both number and uid. If the number now belongs to another card, the
    // reset does nothing.
    const stl::SizeT position = cardstore::findCardById(m_cardContainer, internalId);
    if (position != m_cardContainer.size() && m_cardContainer[static_cast<size_t>(position)].uid.get() == uid) {
        m_cardContainer[static_cast<size_t>(position)].lastSessionEnergy = stl::UInt64T(0);
    }
}

void RFIDManager::addEnergy(stl::UInt32T internalId, const stl::String& uid, stl::UInt64T wh)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    const stl::SizeT position = cardstore::findCardById(m_cardContainer, internalId);
    // A number freed by a removal may have gone to a new card since.
    if (position == m_cardContainer.size() || wh == 0
        || m_cardContainer[static_cast<size_t>(position)].uid.get() != uid) {
        return;
    }
    RFIDCardData& card = m_cardContainer[static_cast<size_t>(position)];
    // Energies change in memory only. The periodic or stop save writes them.
    card.lastSessionEnergy = card.lastSessionEnergy.get() + wh;
    card.overallEnergy = card.overallEnergy.get() + wh;
}

} // namespace vesk
