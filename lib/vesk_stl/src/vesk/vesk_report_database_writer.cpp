/*
 * Holds charging report periods in memory and writes them to the report database from one worker
 * thread, so callers of begin, update and finish never wait for the store. Each held period has a
 * version that update raises, and a successful write records the version it wrote; finished
 * periods leave the map once written. m_generation numbers every worker and every closing write,
 * so a write that finds the number changed drops its result. After a failed write the worker holds
 * back and retries every RETRY_MS. stop() keeps writing until a deadline, and the destructor tries
 * once more.
 */
#include "vesk/vesk_report_database_writer.h"

#include "log/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

namespace vesk {

namespace {

// Forwards to ChargingReportManager::writePeriods. The second constructor can take another Store
// or ThreadStarter instead.
class DatabaseStore : public ReportDatabaseWriter::Store {
public:
    stl::ErrorE write(std::vector<ChargingReportPeriod>& periods, std::string& failure, int waitMs) override
    {
        return ChargingReportManager::writePeriods(periods, failure, waitMs);
    }
};

class SystemThreads : public ReportDatabaseWriter::ThreadStarter {
public:
    std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
};

ReportDatabaseWriter::Store& databaseStore()
{
    // One instance, built on first use and shared by every writer made with the default
    // constructor.
    static DatabaseStore store;
    return store;
}

ReportDatabaseWriter::ThreadStarter& systemThreads()
{
    static SystemThreads threads;
    return threads;
}

// A clock that a test moves by hand wakes no one: a sleeper looks at it this
// often (real time) to follow it.
const std::chrono::milliseconds kHandClockTick(20);

STimeT upTime()
{
    return stl::time::getUpTime().value();
}

} // namespace

ReportDatabaseWriter::ReportDatabaseWriter()
    : ReportDatabaseWriter(databaseStore(), systemThreads())
{
}

ReportDatabaseWriter::ReportDatabaseWriter(Store& store, ThreadStarter& threads)
    : m_store(store)
    , m_threads(threads)
{
}

ReportDatabaseWriter::~ReportDatabaseWriter()
{
    // m_life is taken before m_lock, the same order as in start, stop and discard.
    std::lock_guard<std::mutex> life(m_life);
    std::unique_lock<std::mutex> guard(m_lock);
    // Cleared before the worker ends, so a kick cannot start a new one.
    m_started = false;
    endWorker(guard);
    // After a stop that gave up, the file stays closed and its loss told.
    if (m_gaveUp || !anyUnwritten()) {
        return;
    }
    (void)writeOnce(guard, ++m_generation, ChargingReportManager::COMMIT_WAIT_MS);
    const std::size_t left = unwrittenLocked();
    guard.unlock();
    if (left > 0) {
        LOG_AT(Error) << "Could not write charging report before closing it, periods not written: " << left
                      << stl::endl;
    }
}

ReportDatabaseWriter::PeriodId ReportDatabaseWriter::begin(const stl::String& rfidUID, const stl::String& token,
                                                           float startEnergy, stl::UInt32T evseId,
                                                           hardware::evse::EVSEAuthorizedByE authorizedBy,
                                                           const stl::time::Millis& start)
{
    // The values are filled in before the lock is taken, so the lock covers only the id and the
    // insert.
    Held held;
    held.values.rfidUID = rfidUID;
    held.values.token = token;
    held.values.startEnergy = startEnergy;
    held.values.evseId = evseId;
    held.values.authorizedBy = authorizedBy;
    held.values.startTimestamp = start.value();
    std::unique_lock<std::mutex> guard(m_lock);
    const PeriodId id = m_next++;
    m_periods.emplace(id, std::move(held));
    kick(guard);
    return id;
}

void ReportDatabaseWriter::update(PeriodId period, float stopEnergy)
{
    const STimeT now = stl::time::getUTCTimestamp().value();
    std::unique_lock<std::mutex> guard(m_lock);
    const auto found = m_periods.find(period);
    // An unknown id, or one already erased, is ignored.
    if (found == m_periods.end()) {
        return;
    }
    Held& held = found->second;
    held.values.stopped = true;
    held.values.stopTimestamp = now;
    held.values.stopEnergy = stopEnergy;
    // Raising the version marks the new stop values as not yet written, even if an earlier write
    // already landed.
    ++held.version;
    kick(guard);
}

void ReportDatabaseWriter::finish(PeriodId period)
{
    std::unique_lock<std::mutex> guard(m_lock);
    const auto found = m_periods.find(period);
    // A second finish is ignored, so m_finishedUnwritten counts each period once.
    if (found == m_periods.end() || found->second.finished) {
        return;
    }
    found->second.finished = true;
    // A period that is already written goes at once.
    if (!found->second.unwritten()) {
        m_periods.erase(found);
        return;
    }
    ++m_finishedUnwritten;
    // Up to MAX_FINISHED finished periods that are still unwritten are held; one more makes one of
    // them be dropped.
    if (m_finishedUnwritten <= MAX_FINISHED) {
        return;
    }
    // The oldest finished one: a period still charging keeps its row
    // coming up to date whatever is held.
    for (auto it = m_periods.begin(); it != m_periods.end(); ++it) {
        if (it->second.finished && it->second.unwritten()) {
            // The values are copied out so the log line is written after the period is gone and
            // the lock is released.
            const ChargingReportPeriod given = it->second.values;
            m_periods.erase(it);
            --m_finishedUnwritten;
            guard.unlock();
            char energy[32];
            (void)std::snprintf(energy, sizeof energy, "%.1f",
                                static_cast<double>(given.stopped ? given.stopEnergy : given.startEnergy));
            LOG_AT(Error) << "Charging report period of EVSE " << given.evseId << " (started "
                          << given.startTimestamp << ", last energy " << energy
                          << " Wh) given up: too many held back" << stl::endl;
            return;
        }
    }
}

void ReportDatabaseWriter::start()
{
    std::lock_guard<std::mutex> life(m_life);
    std::unique_lock<std::mutex> guard(m_lock);
    m_started = true;
    // Clearing m_gaveUp lets a later stop try to write again.
    m_gaveUp = false;
    if (!m_workerRuns) {
        startWorker(guard);
    }
}

bool ReportDatabaseWriter::stop(STimeT waitMs)
{
    std::lock_guard<std::mutex> life(m_life);
    // The deadline is fixed before waiting for the lock and the worker's join, so both count
    // towards waitMs.
    const STimeT end = upTime() + waitMs;
    std::unique_lock<std::mutex> guard(m_lock);
    m_started = false;
    endWorker(guard);
    // From here on this is the only writer: a hand-over meanwhile is kept
    // for the next start.
    const stl::UInt64T generation = ++m_generation;
    if (m_gaveUp) {
        // Its loss is told, and the service may have closed the file since:
        // nothing opens it again before the next start.
        return false;
    }
    while (anyUnwritten()) {
        const STimeT left = std::max<STimeT>(end - upTime(), 0);
        // Each store call gets at most the time left: with 300 ms left, it waits 300 ms even if
        // COMMIT_WAIT_MS is larger.
        const int storeWait = static_cast<int>(std::min<STimeT>(left, ChargingReportManager::COMMIT_WAIT_MS));
        const bool landed = writeOnce(guard, generation, storeWait) == stl::ErrorE::Ok;
        const STimeT now = upTime();
        if (now >= end) {
            break;
        }
        if (landed) {
            continue; // what was handed over meanwhile goes at once
        }
        // After a failure it waits RETRY_MS or until the deadline, whichever comes first. The
        // inner loop is needed because sleepUntil can return early on a notify or on a hand-moved
        // clock.
        const STimeT wakeAt = std::min(now + RETRY_MS, end);
        while (upTime() < wakeAt) {
            sleepUntil(guard, wakeAt);
        }
    }
    const std::size_t lost = unwrittenLocked();
    if (lost == 0) {
        return true;
    }
    // Once it gives up, later stops and the destructor skip writing until start() runs again.
    m_gaveUp = true;
    guard.unlock();
    LOG_AT(Error) << "Could not write charging report before closing it, periods not written: " << lost
                  << stl::endl;
    return false;
}

void ReportDatabaseWriter::discard()
{
    std::lock_guard<std::mutex> life(m_life);
    std::unique_lock<std::mutex> guard(m_lock);
    // Everything held is dropped without a log, unwritten periods included, and the worker is
    // restarted if the writer was started.
    endWorker(guard);
    ++m_generation;
    m_periods.clear();
    m_finishedUnwritten = 0;
    m_holdingBack = false;
    m_gaveUp = false;
    if (m_started) {
        startWorker(guard);
    }
}

std::size_t ReportDatabaseWriter::unwritten() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return unwrittenLocked();
}

bool ReportDatabaseWriter::started() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_started;
}

// The caller must hold m_lock.
std::size_t ReportDatabaseWriter::unwrittenLocked() const
{
    std::size_t count = 0;
    for (const auto& entry : m_periods) {
        count += entry.second.unwritten() ? 1 : 0;
    }
    return count;
}

bool ReportDatabaseWriter::anyUnwritten() const
{
    for (const auto& entry : m_periods) {
        if (entry.second.unwritten()) {
            return true;
        }
    }
    return false;
}

void ReportDatabaseWriter::kick(std::unique_lock<std::mutex>& guard)
{
    // Only a start that failed is tried again here: start() is what makes
    // the worker.
    if (m_started && !m_workerRuns && m_startFailed && upTime() - m_startTriedAt >= RETRY_MS) {
        startWorker(guard);
        return;
    }
    // While holding back it sleeps until its next try.
    if (!m_holdingBack) {
        // While holding back no one is woken, so new hand-overs do not bring the retry forward.
        m_wake.notify_all();
    }
}

void ReportDatabaseWriter::startWorker(std::unique_lock<std::mutex>& guard)
{
    (void)guard;
    // A new generation makes any older worker's pending result stale.
    const stl::UInt64T generation = ++m_generation;
    m_ending = false;
    m_startTriedAt = upTime();
    try {
        // A thread that cannot start arrives as std::system_error; only the first failure in a row
        // is logged, and the periods stay held.
        m_worker = m_threads.start([this, generation] { work(generation); });
    } catch (const std::system_error& error) {
        if (!m_startFailed) {
            m_startFailed = true;
            LOG_AT(Error) << "Charging report writer thread could not be started, kept what it is to write: "
                          << error.what() << stl::endl;
        }
        return;
    }
    m_workerRuns = true;
    if (m_startFailed) {
        m_startFailed = false;
        LOG_AT(Info) << "Charging report writer thread started" << stl::endl;
    }
}

// A write it has begun finishes, and its result is applied: the worker is
// still the current one until it has ended.
void ReportDatabaseWriter::endWorker(std::unique_lock<std::mutex>& guard)
{
    // Unlocks while joining, so the worker can take m_lock to finish its write and then see
    // m_ending.
    if (!m_workerRuns) {
        return;
    }
    m_ending = true;
    m_wake.notify_all();
    // Moving the thread out leaves m_worker empty for the next start.
    std::thread worker = std::move(m_worker);
    guard.unlock();
    worker.join();
    guard.lock();
    m_workerRuns = false;
    m_ending = false;
}

void ReportDatabaseWriter::sleepUntil(std::unique_lock<std::mutex>& guard, STimeT upTimeMs)
{
    // On the system clock it waits for the time left, and a notify can wake it early. Otherwise it
    // only waits one kHandClockTick, and callers loop until the time is reached.
    if (stl::time::upTimeIsSystemClock()) {
        const STimeT now = upTime();
        if (upTimeMs > now) {
            m_wake.wait_for(guard, std::chrono::milliseconds(upTimeMs - now));
        }
    } else {
        m_wake.wait_for(guard, kHandClockTick);
    }
}

void ReportDatabaseWriter::work(stl::UInt64T generation)
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        for (;;) {
            // Checked after every wake: an ending or a newer generation ends this worker.
            if (m_ending || m_generation != generation) {
                return;
            }
            const bool unwritten = anyUnwritten();
            // It writes when something is unwritten and it is either not holding back or its retry
            // time has come.
            if (unwritten && (!m_holdingBack || upTime() >= m_retryAt)) {
                break;
            }
            if (unwritten) {
                sleepUntil(guard, m_retryAt);
            } else {
                // With nothing to write it waits for a kick, an ending or a write result.
                m_wake.wait(guard);
            }
        }
        (void)writeOnce(guard, generation, ChargingReportManager::COMMIT_WAIT_MS);
    }
}

stl::ErrorE ReportDatabaseWriter::writeOnce(std::unique_lock<std::mutex>& guard, stl::UInt64T generation,
                                            int waitMs)
{
    // The snapshot is taken under the lock, together with each period's id and version, so changes
    // made during the write can be told apart afterwards.
    std::vector<ChargingReportPeriod> batch;
    std::vector<std::pair<PeriodId, stl::UInt64T>> versions;
    for (const auto& entry : m_periods) {
        if (entry.second.unwritten()) {
            batch.push_back(entry.second.values);
            versions.emplace_back(entry.first, entry.second.version);
        }
    }
    // The store runs without the lock, so begin, update and finish go on meanwhile.
    guard.unlock();
    std::string failure;
    const stl::ErrorE result = m_store.write(batch, failure, waitMs);
    guard.lock();
    if (m_generation != generation) {
        return result; // a writer after this one decides
    }

    bool heldBack = false;
    bool caughtUp = false;
    if (result == stl::ErrorE::Ok) {
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const auto found = m_periods.find(versions[i].first);
            if (found == m_periods.end()) {
                continue; // given up meanwhile
            }
            Held& held = found->second;
            // The row the store filled into the batch is copied back, so the next write of this
            // period refers to the same row.
            held.values.row = batch[i].row;
            // Records the version from the snapshot, so an update made during the write has
            // already raised the version past it.
            held.written = versions[i].second;
            if (held.finished && !held.unwritten()) {
                m_periods.erase(found);
                --m_finishedUnwritten;
            }
        }
        // Only the first success after a failure counts as caught up, and only the first failure
        // counts as held back, so each change of state is logged once.
        caughtUp = m_holdingBack;
        m_holdingBack = false;
    } else {
        heldBack = !m_holdingBack;
        m_holdingBack = true;
        m_retryAt = upTime() + RETRY_MS;
    }
    // Wakes the worker and any stop waiting in sleepUntil, so they see the result.
    m_wake.notify_all();
    if (heldBack || caughtUp) {
        // Not under the lock: a point handing over never waits for the log.
        guard.unlock();
        if (heldBack) {
            LOG_AT(Warning) << "Charging report writes held back: " << failure << stl::endl;
        } else {
            LOG_AT(Info) << "Charging report writes caught up" << stl::endl;
        }
        guard.lock();
    }
    return result;
}

} // namespace vesk
