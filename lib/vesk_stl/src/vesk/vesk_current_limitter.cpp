/*
 * Works out how much current the chargers may draw from the supply, and divides that current among
 * charge points. The setters store the breaker ratings, phase count, strategy, user limit and
 * meter presence, and most of them reset the limiter so the figure is built up again from zero.
 * update(measurement) only stores a meter reading. The periodic update() picks boostStep, ekoStep
 * or normalStep, clamps the result to the breakers and the user limit, logs a summary and passes
 * it on through updateDeviceCurrentLimits. planSplit and calcChargingCurrent then hand equal
 * whole-amp shares to the points that have a vehicle, in priority order.
 */
#include "vesk/vesk_current_limitter.h"

#include "log/log.h"
#include "stl/time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk {

namespace {

// Used as an absolute tolerance. For currents of 2 A or more it amounts to exact equality, because
// neighbouring floats there lie further apart than epsilon.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

bool nearly(float a, float b)
{
    return std::fabs(a - b) <= kEpsilon;
}

stl::UInt32T strategyNumber(device::ChargingStrategyE strategy)
{
    return static_cast<stl::UInt32T>(strategy);
}

// The supply has one or three phases; anything else is taken as one, so
// that no step ever reads past the meter's three.
stl::SizeT checkedPhaseCount(stl::SizeT phaseCount)
{
    if (phaseCount == 1 || phaseCount == 3) {
        return phaseCount;
    }
    LOG_AT(Warning) << "[CurrentLimitter] Phase count " << static_cast<stl::UInt64T>(phaseCount)
                    << " is not 1 or 3, using 1" << stl::endl;
    return 1;
}

} // namespace

CurrentLimitter::CurrentLimitter()
    : m_infoPrintTimer(stl::time::Millis(INFO_PRINT_MS)),
      m_ekoOvercurrentTimer(stl::time::Millis(EKO_OVERCURRENT_MS)),
      m_currentIncrementTimer(stl::time::Millis(CURRENT_INCREMENT_MS)),
      m_emOfflineTimer(stl::time::Millis(EM_OFFLINE_MS))
{
}

// The ratings are kept as floats so they can be mixed with the meter's currents. Stopping the info
// timer makes the next update() print the summary at once.
void CurrentLimitter::setENetParams(stl::UInt32T mainCB, stl::UInt32T chrgCB, stl::SizeT phaseCount)
{
    m_mainCBCurrentMax = static_cast<float>(mainCB);
    m_chrgCBCurrentMax = static_cast<float>(chrgCB);
    m_phaseCount = checkedPhaseCount(phaseCount);
    logging::log << "[CurrentLimitter] Main CB set to: " << m_mainCBCurrentMax
                 << " Charget CB set to: " << m_chrgCBCurrentMax
                 << " Phase count: " << static_cast<stl::UInt64T>(m_phaseCount) << stl::endl;
    m_infoPrintTimer.stop();
    reset();
}

void CurrentLimitter::setStrategy(device::ChargingStrategyE strategy)
{
    m_strategy = strategy;
    logging::log << "[CurrentLimitter] Mode set to: " << strategyNumber(strategy) << stl::endl;
    m_infoPrintTimer.stop();
    reset();
}

void CurrentLimitter::setUserCurrentLimit(stl::UInt32T limit)
{
    m_userCurrentLimit = static_cast<float>(limit);
    logging::log << "[CurrentLimitter] User current limit: " << limit << " adjust: " << m_userCurrentLimit
                 << " Main: " << m_mainCBCurrentMax << " Chrg: " << m_chrgCBCurrentMax << stl::endl;
    m_infoPrintTimer.stop();
    reset();
}

void CurrentLimitter::setENetMonitor(bool present, bool online)
{
    // Only a change of presence resets the limiter; the monitor going offline or online keeps the
    // current figure and leaves the offline delay to update().
    const bool presenceChanged = present != m_hasENetMonitor;
    m_hasENetMonitor = present;
    m_eNetMonitorOnline = online;
    logging::log << "[CurrentLimitter] ENet monitor: " << (present ? "Present" : "Not present") << " and "
                 << (online ? "Online" : "Offline") << stl::endl;
    m_infoPrintTimer.stop();
    if (presenceChanged) {
        reset();
    }
}

void CurrentLimitter::update(const stl::driver::energymeter::Measurement& measurement)
{
    // m_updated lets the Eko and Normal steps use each stored reading once; Boost and the
    // no-monitor case never read it.
    m_lastMeasurement = measurement;
    m_updated = true;
}

void CurrentLimitter::update()
{
    // With the main breaker at or below the buffer nothing may be drawn, and the headroom shown is
    // the whole breaker.
    if (m_mainCBCurrentMax > MAIN_CB_BUFFER_A) {
        // Boost, or having no monitor to measure with, gives the whole main breaker, with no
        // buffer kept back.
        if (m_strategy == device::ChargingStrategyE::Boost || !m_hasENetMonitor) {
            boostStep();
            m_availableCurrent = std::min(m_availableCurrent, m_mainCBCurrentMax);
        } else {
            // With the monitor offline, the first pass starts the timer. While it runs the last
            // figure stands; once expired() reports true, the figure and the headroom are zeroed.
            if (!m_eNetMonitorOnline) {
                if (m_emOfflineTimer.expired()) {
                    m_mainCBCurrentBufferCur = 0.0f;
                    m_availableCurrent = 0.0f;
                }
                if (!m_emOfflineTimer.running()) {
                    m_emOfflineTimer.reset();
                }
            } else if (m_updated) {
                if (m_strategy == device::ChargingStrategyE::Eko) {
                    ekoStep();
                } else if (m_strategy == device::ChargingStrategyE::Normal) {
                    normalStep();
                }
                m_updated = false;
            }
            // Eko and Normal always keep the buffer back from the main breaker, even when a step
            // has raised the figure past it.
            m_availableCurrent = std::min(m_availableCurrent, m_mainCBCurrentMax - MAIN_CB_BUFFER_A);
        }
        // The figure ends as the least of itself, the charger breaker and the user limit: 30 A
        // against a 20 A charger breaker and a 16 A user limit leaves 16 A.
        m_availableCurrent = std::min(m_availableCurrent, m_chrgCBCurrentMax);
        m_availableCurrent = std::min(m_availableCurrent, m_userCurrentLimit);
    } else {
        m_availableCurrent = 0.0f;
        m_mainCBCurrentBufferCur = m_mainCBCurrentMax;
    }

    // A stopped timer counts as due here, so the summary prints on the first update() after a
    // setter and then once per period.
    if (!m_infoPrintTimer.running() || m_infoPrintTimer.expired()) {
        dump();
        m_infoPrintTimer.reset();
    }
    updateDeviceCurrentLimits();
}

// Zeroes the figure and the headroom, stops both step timers and drops any unread reading.
// m_resetPerformed makes the next rise wait for a surplus of at least FIRST_RISE_MIN_A.
void CurrentLimitter::reset()
{
    m_mainCBCurrentBufferCur = 0.0f;
    m_availableCurrent = 0.0f;
    m_ekoOvercurrentTimer.stop();
    m_currentIncrementTimer.stop();
    m_updated = false;
    m_resetPerformed = true;
}

void CurrentLimitter::boostStep()
{
    m_mainCBCurrentBufferCur = m_mainCBCurrentMax;
    m_availableCurrent = m_mainCBCurrentMax;
    m_resetPerformed = false;
}

bool CurrentLimitter::highestPhaseCurrent(float& highest) const
{
    highest = 0.0f;
    bool first = true;
    const stl::SizeT phases = std::min<stl::SizeT>(m_phaseCount, 3);
    for (stl::SizeT i = 0; i < phases; ++i) {
        const stl::driver::energymeter::LineMeasurement& line = m_lastMeasurement.lineMeasurement[i];
        if (!std::isfinite(line.current) || !std::isfinite(line.powerFactor)) {
            return false;
        }
        float sign = 0.0f;
        if (!nearly(line.powerFactor, 0.0f)) {
            sign = line.powerFactor > 0.0f ? 1.0f : -1.0f;
        }
        const float current = std::fabs(line.current) * sign;
        if (first || current > highest) {
            highest = current;
            first = false;
        }
    }
    return true;
}

bool CurrentLimitter::computeHeadroom(float& highest)
{
    if (!highestPhaseCurrent(highest)) {
        LOG_AT(Warning) << "[CurrentLimitter] Measurement without a usable phase current ignored" << stl::endl;
        return false;
    }
    // Headroom is the main breaker less the largest signed current, or the whole breaker when no
    // phase draws: a 25 A breaker with a highest current of 10 A leaves 15 A.
    m_mainCBCurrentBufferCur = highest > 0.0f ? m_mainCBCurrentMax - highest : m_mainCBCurrentMax;
    return true;
}

void CurrentLimitter::normalStep()
{
    float highest = 0.0f;
    if (!computeHeadroom(highest)) {
        return;
    }
    const float headroom = m_mainCBCurrentBufferCur;
    if (nearly(headroom, MAIN_CB_BUFFER_A)) {
        return;
    }
    // A shortfall is taken off at once, without waiting for a timer, and never below zero: a
    // headroom 3 A under the buffer lowers the figure by 3 A.
    if (headroom < MAIN_CB_BUFFER_A) {
        m_availableCurrent = std::max(0.0f, m_availableCurrent - (MAIN_CB_BUFFER_A - headroom));
        return;
    }
    if (m_currentIncrementTimer.running() && !m_currentIncrementTimer.expired()) {
        return;
    }
    const float excess = headroom - MAIN_CB_BUFFER_A;
    // A running, unexpired increment timer has already ended the step. The whole excess is added
    // only if it is at least RISE_MIN_A. Right after a reset it must also reach FIRST_RISE_MIN_A,
    // and adding it clears the reset mark; otherwise it needs m_charging.
    if (excess >= RISE_MIN_A) {
        if (m_resetPerformed) {
            if (excess >= FIRST_RISE_MIN_A) {
                m_availableCurrent += excess;
                m_resetPerformed = false;
            }
        } else if (m_charging) {
            m_availableCurrent += excess;
        }
    }
    // The timer restarts even when nothing rose, so the next try waits a full period.
    m_currentIncrementTimer.reset();
}

void CurrentLimitter::ekoStep()
{
    float highest = 0.0f;
    if (!computeHeadroom(highest)) {
        return;
    }
    // A negative highest current is read as surplus: -4 A gives a surplus of 4 A.
    const float surplus = -highest;
    if (nearly(surplus, 0.0f)) {
        return;
    }
    if (surplus < 0.0f) {
        const float import = -surplus;
        // Import beyond the tolerance is cut at once by the part above the tolerance. Import
        // within it is cut whole, but only after the overcurrent timer has expired; the first such
        // pass starts that timer.
        if (import > EKO_IMPORT_TOLERANCE_A) {
            m_availableCurrent = std::max(0.0f, m_availableCurrent - (import - EKO_IMPORT_TOLERANCE_A));
        } else if (m_ekoOvercurrentTimer.expired()) {
            m_availableCurrent = std::max(0.0f, m_availableCurrent - import);
        } else if (!m_ekoOvercurrentTimer.running()) {
            m_ekoOvercurrentTimer.reset();
        }
        return;
    }
    // After a reset nothing charges yet, so the mark cannot be waited for:
    // a surplus a vehicle can start on is enough, as in Normal.
    const bool mayRise = m_charging || (m_resetPerformed && surplus >= FIRST_RISE_MIN_A);
    // Each rise restarts the increment timer. Unlike Normal, a pass that does not rise leaves the
    // timer alone.
    if (mayRise && (!m_currentIncrementTimer.running() || m_currentIncrementTimer.expired())) {
        m_availableCurrent += surplus;
        m_resetPerformed = false;
        m_currentIncrementTimer.reset();
    }
}

void CurrentLimitter::dump()
{
    LOG_AT(Debug) << "[CurrentLimitter]" << stl::endl
                  << "    Strategy: " << strategyNumber(m_strategy) << "    MainCB: " << m_mainCBCurrentMax
                  << " ChrgCB: " << m_chrgCBCurrentMax << stl::endl
                  << "    PhaseCount: " << static_cast<stl::UInt64T>(m_phaseCount)
                  << "MainCBBuffer: " << m_mainCBCurrentBufferCur << stl::endl
                  << "    UserLimit: " << m_userCurrentLimit << " AvailableCurrent: " << m_availableCurrent
                  << stl::endl
                  << "    HasENetMonitor: " << m_hasENetMonitor << " ENetMonitorOnline: " << m_eNetMonitorOnline
                  << stl::endl;
}

// Tries every point first, then one fewer each time, and takes the first count whose equal
// whole-amp share reaches SPLIT_MIN_A. If SPLIT_MIN_A were 6, 16 A over 3 points gives 5 and
// fails, then 16 A over 2 gives 8, so two points get 8 A. No count that works, including zero
// points, gives count 0 and share 0.
stl::UInt32T calcChargingCurrent(stl::SizeT evseCount, stl::UInt32T availableCurrent, stl::SizeT& count)
{
    for (stl::SizeT k = evseCount; k > 0; --k) {
        const stl::UInt64T share = static_cast<stl::UInt64T>(availableCurrent) / static_cast<stl::UInt64T>(k);
        if (share >= CurrentLimitter::SPLIT_MIN_A) {
            count = k;
            return static_cast<stl::UInt32T>(share);
        }
    }
    count = 0;
    return 0;
}

// Gives the same share to the first count points that have a vehicle, ordered by ascending
// priority value and then by list position. currents stays index-aligned with points, and every
// other entry is 0.
SplitPlan planSplit(float availableCurrent, const std::vector<SplitPoint>& points)
{
    SplitPlan plan;
    plan.currents.assign(points.size(), 0);
    std::vector<stl::SizeT> candidates;
    for (stl::SizeT i = 0; i < points.size(); ++i) {
        if (points[i].vehicle) {
            candidates.push_back(i);
        }
    }
    // NaN and anything below the least share hand out nothing, and reset
    // nothing either.
    if (!(availableCurrent >= static_cast<float>(CurrentLimitter::SPLIT_MIN_A))) {
        return plan;
    }
    // Current enough for a share, but no vehicle anywhere, asks for a reset.
    if (candidates.empty()) {
        plan.reset = true;
        return plan;
    }
    const float whole = std::floor(availableCurrent);
    // Whole amps only, clamped to the largest UInt32T before the cast.
    const stl::UInt32T amps = whole >= 4294967295.0f ? 4294967295u : static_cast<stl::UInt32T>(whole);
    stl::SizeT count = 0;
    const stl::UInt32T share = calcChargingCurrent(candidates.size(), amps, count);
    // Priority first, then list position: a stable sort keeps the order.
    std::stable_sort(candidates.begin(), candidates.end(), [&points](stl::SizeT a, stl::SizeT b) {
        return points[a].priority < points[b].priority;
    });
    for (stl::SizeT i = 0; i < count; ++i) {
        plan.currents[candidates[i]] = share;
    }
    // served is false when even one point would get less than SPLIT_MIN_A.
    plan.served = count > 0;
    return plan;
}

} // namespace vesk
