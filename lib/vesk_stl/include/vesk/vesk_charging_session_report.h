#ifndef VESK_VESK_CHARGING_SESSION_REPORT_H
#define VESK_VESK_CHARGING_SESSION_REPORT_H

#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_charging_period_recorder.h"
#include "vesk/vesk_evse_types.h"

namespace vesk {

// The charging report row of one charging point's current session: each
// period it charges has a row of its own, and the period's stop values are
// brought up to date by handing them to the recorder the point was given
// (the report database's writer, which writes on a thread of its own).
// Nothing here waits for the report file; with no recorder nothing is
// recorded.
//
// Its own lock guards it; the recorder's lock is taken inside it, for a
// moment. The charging point calls it after releasing its lock.
class ChargingSessionReport {
public:
    ChargingSessionReport() = default;
    // The period it holds is let go once written.
    ~ChargingSessionReport();
    ChargingSessionReport(const ChargingSessionReport&) = delete;
    ChargingSessionReport& operator=(const ChargingSessionReport&) = delete;

    // Where the periods that begin from now on go; the one under way stays
    // with the recorder it began with. Must outlive this report.
    void setRecorder(ChargingPeriodRecorder* recorder);

    // A new period started charging now: its row is to be inserted. The
    // period before keeps what it was given.
    void begin(const stl::String& rfidUID, const stl::String& token, float startEnergy, stl::UInt32T evseId,
               hardware::evse::EVSEAuthorizedByE authorizedBy);
    // The period's stop time (now) and energy. Nothing when no period has
    // begun.
    void update(float endEnergy);
    // The period of `other` goes on here; `other` has none afterwards.
    void takeOver(ChargingSessionReport& other);

private:
    void finishPeriod();

    mutable stl::Mutex m_lock;
    ChargingPeriodRecorder* m_recorder = nullptr;
    ChargingPeriodRecorder* m_periodRecorder = nullptr; // the current period's
    ChargingPeriodRecorder::PeriodId m_period = 0;
};

} // namespace vesk

#endif
