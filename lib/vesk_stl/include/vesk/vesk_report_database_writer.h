#ifndef VESK_VESK_REPORT_DATABASE_WRITER_H
#define VESK_VESK_REPORT_DATABASE_WRITER_H

#include "stl/error.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_charging_period_recorder.h"
#include "vesk/vesk_charging_report.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

// Takes the charging points' rows of the report database off the bus
// worker: a point hands over a period's start and its latest stop values
// under a short in-memory lock and goes on; a worker thread of the writer's
// own writes them (by default with ChargingReportManager::writePeriods), all
// that is due in one transaction, and is the one that waits for the file.
//
// Per period only its latest values are kept, until they are in the file.
// When a write cannot land (another program holds a write lock, the disk is
// full, the file cannot be opened, readers outlast the commit's wait) the
// worker keeps them and tries again every RETRY_MS of the monotonic clock
// (stl::time::getUpTime), logging one Warning when it starts holding back
// and one Info once everything held back is written. Meanwhile it sleeps
// until the next try; hand-overs do not wake it.
//
// Its life: start() makes the worker thread (nothing else does); stop()
// ends that thread and then writes what is left itself, at the retry pace,
// within the wait it is given, and logs once what it could not write. Periods
// handed over while it is stopped are kept and written after the next
// start(). The device manager owns the one the station uses: started before
// the boards' worker, stopped after it.
class ReportDatabaseWriter : public ChargingPeriodRecorder {
public:
    // Where the periods go: the report database unless a test says else.
    class Store {
    public:
        virtual ~Store() = default;
        // As ChargingReportManager::writePeriods: waits for readers and
        // other programs' locks on the file no longer than `waitMs`.
        virtual stl::ErrorE write(std::vector<ChargingReportPeriod>& periods, std::string& failure,
                                  int waitMs) = 0;
    };
    // Builds the worker thread; may throw std::system_error, as
    // std::thread's constructor does.
    class ThreadStarter {
    public:
        virtual ~ThreadStarter() = default;
        virtual std::thread start(std::function<void()> body) = 0;
    };

    static constexpr STimeT RETRY_MS = 500;
    // How long a clean stop keeps trying to write what is held back. Not
    // below ChargingReportManager::COMMIT_WAIT_MS: a write the worker has
    // begun, which waits that long, ends within it.
    static constexpr STimeT STOP_WAIT_MS = 2000;
    // Finished periods held unwritten at most: at a period or two per
    // charging point, only a file blocked for days of charging gets near it.
    // Beyond it the oldest of them is given up (logged); a period still
    // charging is never given up.
    static constexpr std::size_t MAX_FINISHED = 1024;

    // Writes into the report database, on threads of the system.
    ReportDatabaseWriter();
    // Both must outlive the writer.
    ReportDatabaseWriter(Store& store, ThreadStarter& threads);
    // Ends the worker. Unless a stop gave up since the last start (it has
    // said what it lost, and the file is not touched again), what is still
    // unwritten is tried once more, and what cannot be written is logged.
    ~ReportDatabaseWriter() override;
    ReportDatabaseWriter(const ReportDatabaseWriter&) = delete;
    ReportDatabaseWriter& operator=(const ReportDatabaseWriter&) = delete;

    PeriodId begin(const stl::String& rfidUID, const stl::String& token, float startEnergy, stl::UInt32T evseId,
                   hardware::evse::EVSEAuthorizedByE authorizedBy, const stl::time::Millis& start) override;
    void update(PeriodId period, float stopEnergy) override;
    void finish(PeriodId period) override;

    // Starts the worker thread; when the system cannot make it, that is
    // logged, the periods are kept and a hand-over RETRY_MS later (or the
    // next start) tries again.
    void start();
    // Ends the worker (a write it has begun finishes), then tries to write
    // what is unwritten: at once, then RETRY_MS after each try that failed,
    // until `waitMs` of the monotonic clock have passed since the call; a
    // try waits for readers no longer than what is left of the wait. True when
    // everything was written. Otherwise it gives up: one Error says how many
    // periods were not written, and until the next start() neither another
    // stop() nor the destructor tries again or says so again. The worker is
    // not started again before the next start().
    bool stop(STimeT waitMs);
    // Drops everything held, written or not; a started writer goes on with
    // a new worker.
    void discard();

    // Periods whose latest values are not in the file yet.
    std::size_t unwritten() const;
    // Between start() and stop().
    bool started() const;

private:
    struct Held {
        ChargingReportPeriod values;
        stl::UInt64T version = 1; // raised by every hand-over
        stl::UInt64T written = 0; // the version that is in the file
        bool finished = false;

        bool unwritten() const { return written != version; }
    };

    void work(stl::UInt64T generation);
    void startWorker(std::unique_lock<std::mutex>& guard);
    void endWorker(std::unique_lock<std::mutex>& guard);
    // One write of all that is unwritten, waiting for readers no longer
    // than `waitMs`; its result is applied only while `generation` is the
    // current one. Ok when it landed.
    stl::ErrorE writeOnce(std::unique_lock<std::mutex>& guard, stl::UInt64T generation, int waitMs);
    // Sleeps until `upTime` (or a wake-up): on the system clock in one wait,
    // on a clock moved by hand in short ticks so that it is followed.
    void sleepUntil(std::unique_lock<std::mutex>& guard, STimeT upTime);
    bool anyUnwritten() const;
    std::size_t unwrittenLocked() const;
    // After a hand-over: tries a failed start again once RETRY_MS have
    // passed, or wakes the worker.
    void kick(std::unique_lock<std::mutex>& guard);

    Store& m_store;
    ThreadStarter& m_threads;
    // Held by start, stop, discard and the destructor for their whole run:
    // one of them at a time decides the worker's life.
    std::mutex m_life;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<PeriodId, Held> m_periods; // in the order they began
    PeriodId m_next = 1;
    std::size_t m_finishedUnwritten = 0;
    std::thread m_worker;
    // Raised by every new worker and every stop: a write's result is applied
    // only while the generation it began in is still the current one.
    stl::UInt64T m_generation = 0;
    bool m_started = false;
    bool m_workerRuns = false;
    bool m_ending = false;      // the worker is to end after its write
    bool m_holdingBack = false;
    STimeT m_retryAt = 0;
    bool m_startFailed = false; // logged once until a thread runs
    bool m_gaveUp = false;      // a stop logged its loss; until the next start
    STimeT m_startTriedAt = 0;
};

} // namespace vesk

#endif
