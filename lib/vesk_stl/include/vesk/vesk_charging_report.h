#ifndef VESK_VESK_CHARGING_REPORT_H
#define VESK_VESK_CHARGING_REPORT_H

#include "stl/error.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_charging_period_recorder.h"
#include "vesk/vesk_evse_types.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace vesk {

// Where the row of one charging period is: its id with the point and start
// it was inserted with, so that an id SQLite hands out again (after the
// insert was rolled back) is never taken for this period's row.
struct ChargingReportRow {
    stl::Int64T id = 0; // 0: no row
    STimeT startTimestamp = 0;
    stl::UInt32T evseId = 0;

    bool inserted() const { return id > 0; }
};

// A charging period's row as the report writer hands it to the database:
// its values at the start, its latest stop values, and where its row is.
struct ChargingReportPeriod {
    stl::String rfidUID;
    stl::String token;
    float startEnergy = 0.0f;
    stl::UInt32T evseId = 0;
    hardware::evse::EVSEAuthorizedByE authorizedBy = hardware::evse::EVSEAuthorizedByE::NotCharging;
    STimeT startTimestamp = 0;
    bool stopped = false; // the stop values below were given
    STimeT stopTimestamp = 0;
    float stopEnergy = 0.0f;
    ChargingReportRow row;
};

// One row per charging period (a session paused and resumed has several) in
// the SQLite database "charging_report" in the working directory, for the
// cloud link's charging history.
//
// Every operation holds the database's one global lock for its whole run and
// calls nothing of the ring file writer, so the two locks are never held
// together. A charging point's calls (writeChargingStart, updateLastCharging)
// only hand its period to the recorder it was given, the report database's
// writer (vesk_report_database_writer.h), whose worker is the one that may
// wait here. The connection is opened by the first operation and stays
// open. Every change lands whole or not at all: its commit waits up to
// COMMIT_WAIT_MS (a writer's stop may give it less) for the readers of the
// file to finish (new readers are kept out meanwhile), and what could not be
// committed is rolled back before the operation returns, so a read only ever
// sees what is in the file.
//
// A file removed or replaced under the open connection is noticed at the
// next change that fails (SQLite is asked whether the file moved): the file
// of that name is opened again, created with its table when it is gone, and
// the change is made there; what the old file held is not copied. A file
// emptied in place gets its table again (logged once) and the change. A
// file that is not a database, or not readable as one, is never written
// over: the change fails with SQLite's reason until the file is mended,
// removed or replaced. A connection SQLite could only open for reading is
// let go at once, so that every operation opens the file again until it
// opens writable.
//
// Sending the history: getOldestUnsent() remembers exactly which rows it
// returned, in what state, and markOldestAsSent() marks those rows and no
// others. A row that a charging point updated after it was read stays unsent,
// so its newer stop values travel with the next history.
class ChargingReportManager {
public:
    ChargingReportManager() = delete;

    // Rows in one history read.
    static constexpr stl::UInt64T HISTORY_LIMIT = 20;
    // 17520 hours: a row whose session started earlier is deleted once sent.
    static constexpr STimeT RETENTION_MS = 63072000000;
    // How long a commit waits for readers of the file to end their read
    // transactions: one that ends within a second is waited out.
    static constexpr int COMMIT_WAIT_MS = 1500;

    // What a charging point calls on every Charging event: the period before
    // (`period`, 0 for none) is finished and a new one, starting now, is
    // handed to `recorder`; `period` names it afterwards. Ok: nothing here
    // waits for the file.
    static stl::ErrorE writeChargingStart(ChargingPeriodRecorder& recorder, ChargingPeriodRecorder::PeriodId& period,
                                          const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                          stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy);
    // The period's row, its stop time (now) and `stopEnergy`, handed to
    // `recorder`. Ok.
    static stl::ErrorE updateLastCharging(ChargingPeriodRecorder& recorder, ChargingPeriodRecorder::PeriodId period,
                                          float stopEnergy);

    // Writes every period in one transaction: a period without a row is
    // inserted (with its stop values when it has them), one with a row has
    // that row's stop values set and is made unsent again; a row that is not
    // in the table (deleted, or in a file that was replaced) is inserted
    // again with the period's own start. Ok once committed, with every
    // period's row named. Otherwise nothing of it is in the file, the rows
    // are as given, `failure` holds SQLite's message and nothing is logged
    // (the caller tries again and says so once). Readers of the file and
    // other programs' locks on it are waited for no longer than `waitMs` in
    // all (COMMIT_WAIT_MS for the report writer's worker; a stop gives what
    // is left of its own wait); the database's own lock is waited for as by
    // every operation.
    static stl::ErrorE writePeriods(std::vector<ChargingReportPeriod>& periods, std::string& failure, int waitMs);
    // Replaces `json` by an array of the history records of the oldest
    // unsent rows (at most HISTORY_LIMIT, oldest start first, then by
    // insertion); an empty array with NoData when there is none, and on
    // every failure. A token or card text that is not UTF-8 is given with
    // U+FFFD in place of each invalid part, so every record can be sent.
    static stl::ErrorE getOldestUnsent(nlohmann::json& json);
    // Marks as sent the first `count` rows of the last getOldestUnsent()
    // (all of them when it returned fewer), unless a row changed since it was
    // read. The read is used up: a second call marks nothing.
    static stl::ErrorE markOldestAsSent(stl::UInt64T count);
    // Deletes the sent rows whose session started more than RETENTION_MS
    // before `now` (the wall clock for the plain form).
    static stl::ErrorE cleanup();
    static stl::ErrorE cleanup(const stl::time::Millis& now);
    // At a clean stop, once the report writer has stopped: closes the
    // connection. The next operation opens the database again.
    static stl::ErrorE close();
    // Closes the database and deletes its file; the next operation starts a
    // new, empty one. A report writer's periods are its own to drop.
    static stl::ErrorE destroy();

private:
    // A file opened anew is prepared with a commit that waits for readers
    // no longer than `waitMs`.
    static stl::ErrorE open(std::string* failure, int waitMs = COMMIT_WAIT_MS);
    static stl::ErrorE prepare(std::string* failure, int waitMs);
};

} // namespace vesk

#endif
