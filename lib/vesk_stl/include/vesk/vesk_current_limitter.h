#ifndef VESK_VESK_CURRENT_LIMITTER_H
#define VESK_VESK_CURRENT_LIMITTER_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "stl/timer.h"
#include "stl/types.h"
#include "vesk/vesk_device_structs.h"

#include <vector>

namespace vesk {

// How many amperes (per phase) the station's charging points may draw
// together. The limit follows the main and charger breakers, the user's
// limit and the charging strategy; in Normal and Eko, with a grid monitor
// online, it also follows the measured current of each supply phase. The
// derived class splits the result over its charging points.
//
// Nothing here locks: the owner runs every operation under its own lock.
class CurrentLimitter {
public:
    // Headroom kept below the main breaker in Normal and Eko.
    static constexpr float MAIN_CB_BUFFER_A = 5.0f;
    // Least excess for the first rise after a reset, in Normal and (once a
    // point may start from nothing) in Eko.
    static constexpr float FIRST_RISE_MIN_A = 6.0f;
    // Least excess for any later Normal rise.
    static constexpr float RISE_MIN_A = 1.0f;
    // Import that Eko tolerates for EKO_OVERCURRENT_MS before it cuts.
    static constexpr float EKO_IMPORT_TOLERANCE_A = 3.0f;
    // Nothing is handed out below this in all, and no point gets less.
    static constexpr stl::UInt32T SPLIT_MIN_A = 6;

    static constexpr STimeT INFO_PRINT_MS = 3000;
    static constexpr STimeT EKO_OVERCURRENT_MS = 30 * 60 * 1000;
    static constexpr STimeT CURRENT_INCREMENT_MS = 10 * 60 * 1000;
    static constexpr STimeT EM_OFFLINE_MS = 5000;

    CurrentLimitter();
    CurrentLimitter(const CurrentLimitter&) = delete;
    CurrentLimitter& operator=(const CurrentLimitter&) = delete;

    // Each setter resets the limiter (the monitor flags only when the
    // presence changes) and makes the next pass dump the state. A phase
    // count other than 1 or 3 counts as 1, with a Warning.
    void setENetParams(stl::UInt32T mainCB, stl::UInt32T chrgCB, stl::SizeT phaseCount);
    void setStrategy(device::ChargingStrategyE strategy);
    void setUserCurrentLimit(stl::UInt32T limit);
    void setENetMonitor(bool present, bool online);

    // A new grid measurement for the next Normal or Eko step.
    void update(const stl::driver::energymeter::Measurement& measurement);
    // One pass, ending with the split.
    void update();

    float availableCurrent() const { return m_availableCurrent; }
    // Headroom below the main breaker as last computed.
    float headroom() const { return m_mainCBCurrentBufferCur; }
    device::ChargingStrategyE strategy() const { return m_strategy; }
    stl::SizeT phaseCount() const { return m_phaseCount; }
    bool chargingMark() const { return m_charging; }
    bool resetPerformed() const { return m_resetPerformed; }
    bool hasENetMonitor() const { return m_hasENetMonitor; }
    bool eNetMonitorOnline() const { return m_eNetMonitorOnline; }

    // The charging mark: the last split gave current to a point with a
    // vehicle.
    void charging() { m_charging = true; }
    void notCharging() { m_charging = false; }

    // Back to nothing available; the next rise is a first rise.
    void reset();

    static constexpr float mainCBBufferCurrentMin() { return MAIN_CB_BUFFER_A; }

    // The split of availableCurrent() over the charging points.
    virtual void updateDeviceCurrentLimits() = 0;

protected:
    // Not virtual: nobody deletes a limiter through this base.
    ~CurrentLimitter() = default;

private:
    void boostStep();
    void normalStep();
    void ekoStep();
    // The highest signed current of the counted phases: positive while a
    // phase draws from the grid, negative while it feeds into it. False for
    // a measurement that holds no number there.
    bool highestPhaseCurrent(float& highest) const;
    // The headroom from the last measurement (Normal and Eko), with the
    // highest signed current; false (logged) for an unusable measurement.
    bool computeHeadroom(float& highest);
    void dump();

    device::ChargingStrategyE m_strategy = device::ChargingStrategyE::Boost;
    float m_mainCBCurrentMax = 0.0f;
    float m_mainCBCurrentBufferCur = 0.0f;
    float m_chrgCBCurrentMax = 0.0f;
    stl::SizeT m_phaseCount = 1;
    float m_userCurrentLimit = 0.0f;
    float m_availableCurrent = 0.0f;
    bool m_updated = false;
    bool m_resetPerformed = true;
    stl::timer::Countdown m_infoPrintTimer;
    stl::timer::Countdown m_ekoOvercurrentTimer;
    stl::timer::Countdown m_currentIncrementTimer;
    stl::timer::Countdown m_emOfflineTimer;
    bool m_charging = false;
    bool m_hasENetMonitor = false;
    bool m_eNetMonitorOnline = false;
    stl::driver::energymeter::Measurement m_lastMeasurement;
};

// One charging point as the split sees it, in list order.
struct SplitPoint {
    // A vehicle is connected, wants to charge or charges.
    bool vehicle = false;
    stl::UInt32T priority = 0;
};

// What one split decides.
struct SplitPlan {
    // Amperes for every point, in list order.
    std::vector<stl::UInt32T> currents;
    // There was enough to hand out and no point has a vehicle: the limiter
    // starts again from nothing.
    bool reset = false;
    // Some point with a vehicle was given the share.
    bool served = false;
};

// The share per point when `availableCurrent` whole amperes go to at most
// `evseCount` points: the largest count k for which the quotient is more
// than 5, reported in `count`, and that quotient; 0 with k 0 when none is.
stl::UInt32T calcChargingCurrent(stl::SizeT evseCount, stl::UInt32T availableCurrent, stl::SizeT& count);

// The split: below SPLIT_MIN_A available every point gets 0 and nothing
// else happens; otherwise the points with a vehicle, ordered by (priority,
// list position), the first k of them get the share and every other point 0
// (none with a vehicle: the reset). The sum never exceeds the available
// current.
SplitPlan planSplit(float availableCurrent, const std::vector<SplitPoint>& points);

} // namespace vesk

#endif
