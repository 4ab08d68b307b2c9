/*
 * Provides the test program's shared report writer and test doubles for that writer's store and
 * thread starter. reportWriter builds the writer and starts it on first use; resetReport empties
 * the writer and destroys the charging report manager. FakeReportStore keeps its rows in memory
 * under one mutex, and its condition variable both wakes a held write and tells waiters of each
 * new try. FakeThreadStarter counts every start and throws for as many starts as it was told to
 * refuse.
 */
#include "rigs/report_writer_seams.h"

#include "stl/time.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace rigs {

vesk::ReportDatabaseWriter& reportWriter()
{
    static vesk::ReportDatabaseWriter writer;
    // A static local's initializer runs once even when several threads call at the same time, so
    // start() is called exactly once.
    static const bool started = [] {
        writer.start();
        return true;
    }();
    (void)started;
    return writer;
}

void resetReport()
{
    reportWriter().discard();
    vesk::ChargingReportManager::destroy();
}

stl::ErrorE FakeReportStore::write(std::vector<vesk::ChargingReportPeriod>& periods, std::string& failure,
                                   int waitMs)
{
    // The time is read before the lock is taken, so a try that waits for the lock is recorded with
    // the moment it began.
    const STimeT at = stl::time::getUpTime().value();
    std::unique_lock<std::mutex> guard(m_lock);
    ++m_tries;
    m_triesMade.push_back({at, waitMs});
    m_changed.notify_all();
    // m_holding is set and announced so that holding() turns true; the wait releases the lock
    // until letGo clears it.
    if (m_holdNext) {
        m_holdNext = false;
        m_holding = true;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return !m_holding; });
    }
    if (m_during) {
        // The action is copied and run without the lock, so it may call the store's locking
        // methods without deadlock, and a replacement set meanwhile does not affect this run.
        const std::function<void(int)> during = m_during;
        guard.unlock();
        during(waitMs);
        guard.lock();
    }
    // A failing write creates and changes no row.
    if (m_fail) {
        failure = "database is locked";
        return stl::ErrorE::ExecutionError;
    }
    for (vesk::ChargingReportPeriod& period : periods) {
        // New rows get ids 1, 2, 3 in insertion order, so id - 1 indexes m_rows: the third new
        // period gets id 3 at index 2. A period already inserted only updates stopped and
        // stopEnergy.
        if (!period.row.inserted()) {
            Row row;
            row.id = static_cast<std::int64_t>(m_rows.size()) + 1;
            row.evseId = period.evseId;
            m_rows.push_back(row);
            period.row.id = row.id;
            period.row.evseId = period.evseId;
            period.row.startTimestamp = period.startTimestamp;
        }
        Row& row = m_rows[static_cast<std::size_t>(period.row.id - 1)];
        row.stopped = period.stopped;
        row.stopEnergy = period.stopEnergy;
    }
    return stl::ErrorE::Ok;
}

void FakeReportStore::failWrites(bool fail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_fail = fail;
}

void FakeReportStore::holdNextWrite()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holdNext = true;
}

bool FakeReportStore::holding() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_holding;
}

void FakeReportStore::letGo()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holding = false;
    m_changed.notify_all();
}

void FakeReportStore::duringEachWrite(std::function<void(int waitMs)> action)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_during = std::move(action);
}

std::vector<FakeReportStore::Try> FakeReportStore::triesMade() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_triesMade;
}

std::uint64_t FakeReportStore::tries() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tries;
}

std::vector<FakeReportStore::Row> FakeReportStore::rows() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rows;
}

std::thread FakeThreadStarter::start(std::function<void()> body)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_attempts;
        // Refused starts still count as attempts; once the refusals are used up, the body runs on
        // a new thread.
        if (m_refuse > 0) {
            --m_refuse;
            throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        }
    }
    return std::thread(std::move(body));
}

void FakeThreadStarter::refuse(unsigned count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces any refusals still left instead of adding to them.
    m_refuse = count;
}

unsigned FakeThreadStarter::attempts() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_attempts;
}

} // namespace rigs
