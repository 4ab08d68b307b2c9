#ifndef VESK_VESK_CHARGING_REPORT_H
#define VESK_VESK_CHARGING_REPORT_H

#include "stl/error.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_evse_types.h"

#include <nlohmann/json_fwd.hpp>

namespace vesk {

// Where the row of one session is: its id with the point and start it was
// inserted with, so that an id SQLite hands out again (after the insert was
// rolled back) is never taken for this session's row.
struct ChargingReportRow {
    stl::Int64T id = 0; // 0: no row
    STimeT startTimestamp = 0;
    stl::UInt32T evseId = 0;

    bool inserted() const { return id > 0; }
};

// One row per charging period (a session paused and resumed has several) in
// the SQLite database "charging_report" in the working directory, for the
// cloud link's charging history.
//
// Every operation holds the database's one global lock for its whole run and
// calls nothing of the ring file writer, so the two locks are never held
// together. The connection is opened by the first operation and stays open;
// every change is committed before its operation returns, unless another
// program holds a read transaction on the file for longer than the commit
// waits (SQLITE3::COMMIT_WAIT_MS): the change is then kept in the open
// transaction and lands with retryPendingCommit(), which the service calls
// periodically, or with the next operation's commit, which meanwhile does
// not wait at all. Such an operation counts as done (Ok).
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

    // Inserts the row of a session that has started charging now, unsent.
    static stl::ErrorE writeChargingStart(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                          stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy);
    // The same for a session that started at `start`. `row` names the row
    // once the insert ran, also when its commit failed: the row then lands
    // with the next commit that succeeds, unless SQLite dropped the
    // transaction, which updateCharging() tells. No row on any other failure.
    static stl::ErrorE writeChargingStart(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                          stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy,
                                          const stl::time::Millis& start, ChargingReportRow& row);
    // Sets the stop time (now) and energy of the row `row` names and makes
    // it unsent again; no other row is ever touched. NoData when that row is
    // not in the table.
    static stl::ErrorE updateCharging(const ChargingReportRow& row, float endEnergy);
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
    // Commits what a reader of the file held back, without waiting for it:
    // Ok when nothing is pending any more, OperationInProgress while the
    // reader still holds the file, ExecutionError (logged) on a failure.
    static stl::ErrorE retryPendingCommit();
    // Closes the connection at a clean stop, after trying a pending commit
    // for up to SQLITE3::CLOSE_WAIT_MS; ExecutionError (logged) when it had
    // to be given up. The next operation opens the database again.
    static stl::ErrorE close();
    // Closes the database and deletes its file; the next operation starts a
    // new, empty one.
    static stl::ErrorE destroy();

private:
    static stl::ErrorE open();
    static stl::ErrorE prepare();
};

} // namespace vesk

#endif
