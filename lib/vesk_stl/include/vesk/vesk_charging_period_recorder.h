#ifndef VESK_VESK_CHARGING_PERIOD_RECORDER_H
#define VESK_VESK_CHARGING_PERIOD_RECORDER_H

#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "vesk/vesk_evse_types.h"

namespace vesk {

// What a charging point hands its charging periods to: it never waits for
// the file they end up in. The EVSE manager gives every charging point the
// one the station records with.
class ChargingPeriodRecorder {
public:
    // A period handed over; 0 is none.
    using PeriodId = stl::UInt64T;

    virtual ~ChargingPeriodRecorder() = default;

    // A period started at `start`: its row is to be inserted.
    virtual PeriodId begin(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                           stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy,
                           const stl::time::Millis& start) = 0;
    // The period's stop energy, stopped now (the wall clock); replaces what
    // was handed over before and is not written yet. Nothing for an id that
    // is not held.
    virtual void update(PeriodId period, float stopEnergy) = 0;
    // No more values come for the period: it is let go once written.
    virtual void finish(PeriodId period) = 0;
};

} // namespace vesk

#endif
