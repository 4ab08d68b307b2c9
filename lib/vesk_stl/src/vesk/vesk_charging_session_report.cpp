/*
 * Tracks one open charging period at a time and closes it through the recorder it was opened with.
 * begin() finishes any open period and then starts a new one through the recorder given by
 * setRecorder(). update() writes the end energy into the open period. takeOver() moves another
 * report's open period into this one. The destructor finishes whatever is still open. Every method
 * except the destructor holds m_lock while it touches the fields.
 */
#include "vesk/vesk_charging_session_report.h"

#include "vesk/vesk_charging_report.h"

#include <utility>

namespace vesk {

ChargingSessionReport::~ChargingSessionReport()
{
    finishPeriod();
}

void ChargingSessionReport::setRecorder(ChargingPeriodRecorder* recorder)
{
    stl::LockGuard<> guard(m_lock);
    m_recorder = recorder;
}

void ChargingSessionReport::begin(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                  stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    stl::LockGuard<> guard(m_lock);
    // The period before keeps what was handed over for it.
    finishPeriod();
    if (m_recorder == nullptr) {
        return;
    }
    // The period keeps the recorder it was started with. A later setRecorder() then changes only
    // where the next period starts.
    m_periodRecorder = m_recorder;
    (void)ChargingReportManager::writeChargingStart(*m_recorder, m_period, rfidUID, token, startEnergy, evseId,
                                                    authorizedBy);
}

void ChargingSessionReport::update(float endEnergy)
{
    stl::LockGuard<> guard(m_lock);
    // A period of zero means none is open, so an update before any begin() is ignored.
    if (m_period != 0) {
        (void)ChargingReportManager::updateLastCharging(*m_periodRecorder, m_period, endEnergy);
    }
}

void ChargingSessionReport::takeOver(ChargingSessionReport& other)
{
    if (&other == this) {
        return;
    }
    // One lock at a time: no order between two reports to keep.
    ChargingPeriodRecorder::PeriodId period = 0;
    ChargingPeriodRecorder* recorder = nullptr;
    ChargingPeriodRecorder* given = nullptr;
    {
        stl::LockGuard<> guard(other.m_lock);
        std::swap(period, other.m_period);
        std::swap(recorder, other.m_periodRecorder);
        given = other.m_recorder;
    }
    stl::LockGuard<> guard(m_lock);
    // The other report's recorder is adopted only when this one has none of its own.
    if (m_recorder == nullptr) {
        m_recorder = given;
    }
    // This report's own open period is finished before the taken one replaces it.
    finishPeriod();
    m_period = period;
    m_periodRecorder = recorder;
}

// With m_lock held.
void ChargingSessionReport::finishPeriod()
{
    if (m_period != 0 && m_periodRecorder != nullptr) {
        m_periodRecorder->finish(m_period);
    }
    // Both fields are reset even when nothing was finished, so zero stays the only mark of no open
    // period.
    m_period = 0;
    m_periodRecorder = nullptr;
}

} // namespace vesk
