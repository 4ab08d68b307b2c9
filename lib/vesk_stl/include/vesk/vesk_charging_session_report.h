#ifndef VESK_VESK_CHARGING_SESSION_REPORT_H
#define VESK_VESK_CHARGING_SESSION_REPORT_H

#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_evse_types.h"

#include <optional>

namespace vesk {

// The charging report row of one charging point's current session. The row
// is inserted when the session starts charging and is then brought up to
// date by its own id. A session whose insert failed (a full disk) inserts
// its row at its next write instead, with its own start; it never writes
// into the row of another session.
//
// Its own lock guards it, taken before the report database's: the charging
// point calls it after releasing its lock.
class ChargingSessionReport {
public:
    // A new session started charging: its row is inserted, started now. The
    // row of the session before is left as it is.
    stl::ErrorE begin(const stl::String& rfidUID, const stl::String& token, float startEnergy, stl::UInt32T evseId,
                      hardware::evse::EVSEAuthorizedByE authorizedBy);
    // The session's stop time and energy, into its own row, which is
    // inserted first when it is not there. Ok and nothing when no session
    // has begun.
    stl::ErrorE update(float endEnergy);
    // The session of `other` goes on here; `other` has none afterwards.
    void takeOver(ChargingSessionReport& other);

private:
    struct Session {
        stl::String rfidUID;
        stl::String token;
        float startEnergy = 0.0f;
        stl::UInt32T evseId = 0;
        hardware::evse::EVSEAuthorizedByE authorizedBy = hardware::evse::EVSEAuthorizedByE::NotCharging;
        stl::time::Millis start;
    };

    // The session's row, with m_lock held.
    stl::ErrorE insert();

    mutable stl::Mutex m_lock;
    std::optional<Session> m_session;
    ChargingReportRow m_row;
};

} // namespace vesk

#endif
