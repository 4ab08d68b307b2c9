#ifndef VESK_VESK_CHARGING_REPORT_H
#define VESK_VESK_CHARGING_REPORT_H

#include "stl/error.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_evse_types.h"

#include <nlohmann/json_fwd.hpp>

namespace vesk {

// One row per charging session in the SQLite database "charging_report" in
// the working directory, for the cloud link's charging history.
//
// Every operation holds the database's one global lock for its whole run and
// calls nothing of the ring file writer, so the two locks are never held
// together. The connection is opened by the first operation and stays open;
// every change is committed before its operation returns.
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

    // Inserts the row of a session that has started charging, unsent.
    static stl::ErrorE writeChargingStart(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                          stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy);
    // Sets the stop time and energy of the newest row of charging point
    // `evseId` (never of another point's row) and makes it unsent again.
    // Nothing changes when the point has no row.
    static stl::ErrorE updateLastCharging(float endEnergy, stl::UInt32T evseId);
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
    // Closes the database and deletes its file; the next operation starts a
    // new, empty one.
    static stl::ErrorE destroy();

private:
    static stl::ErrorE open();
    static stl::ErrorE prepare();
};

} // namespace vesk

#endif
