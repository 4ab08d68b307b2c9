#ifndef VESK_VESK_REPORT_DATABASE_WRITER_H
#define VESK_VESK_REPORT_DATABASE_WRITER_H

#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_evse_types.h"

#include <cstddef>

namespace vesk {

// Takes the charging points' report rows off the bus worker: a point hands
// over a period's start and its latest stop values under a short in-memory
// lock and goes on; a worker thread of its own writes them into the report
// database (ChargingReportManager::writePeriods), all that is due in one
// transaction, and is the one that waits for the file.
//
// Per period only its latest values are kept, until they are in the file.
// When a write cannot land (another program holds a write lock, the disk is
// full, the file cannot be opened, readers outlast the commit's wait) the
// worker keeps them and tries again every RETRY_MS of the monotonic clock
// (stl::time::getUpTime), logging one Warning when it starts holding back
// and one Info once everything held back is written.
class ReportDatabaseWriter {
public:
    // A period handed over; 0 is none.
    using PeriodId = stl::UInt64T;

    ReportDatabaseWriter() = delete;

    static constexpr STimeT RETRY_MS = 500;
    // How long a clean stop keeps trying to write what is held back.
    static constexpr STimeT STOP_WAIT_MS = 2000;
    // Periods held at most: at a period or two per charging point, only a
    // file blocked for days of charging gets near it. Beyond it the oldest
    // period is given up (logged).
    static constexpr std::size_t MAX_PERIODS = 1024;

    // A period started at `start`: its row is to be inserted.
    static PeriodId begin(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                          stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy,
                          const stl::time::Millis& start);
    // The period's stop energy, stopped now (the wall clock); replaces what
    // was handed over before and is not written yet. Nothing for an id that
    // is not held.
    static void update(PeriodId period, float stopEnergy);
    // No more values come for the period: it is let go once written.
    static void finish(PeriodId period);

    // Periods whose latest values are not in the file yet.
    static std::size_t unwritten();
    // Writes what is held back, trying for up to `waitMs` of the monotonic
    // clock, then stops the worker. True when everything was written. A
    // later hand-over starts the worker again.
    static bool stop(STimeT waitMs);
    // Stops the worker and drops everything held, written or not.
    static void discard();
};

} // namespace vesk

#endif
