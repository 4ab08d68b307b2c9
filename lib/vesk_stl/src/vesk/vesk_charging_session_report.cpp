#include "vesk/vesk_charging_session_report.h"

#include <utility>

namespace vesk {

ChargingSessionReport::~ChargingSessionReport()
{
    ReportDatabaseWriter::finish(m_period);
}

void ChargingSessionReport::begin(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                  stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    const stl::time::Millis start = stl::time::getUTCTimestamp();
    stl::LockGuard<> guard(m_lock);
    // The period before keeps what was handed over for it.
    ReportDatabaseWriter::finish(m_period);
    m_period = ReportDatabaseWriter::begin(rfidUID, token, startEnergy, evseId, authorizedBy, start);
}

void ChargingSessionReport::update(float endEnergy)
{
    stl::LockGuard<> guard(m_lock);
    if (m_period != 0) {
        ReportDatabaseWriter::update(m_period, endEnergy);
    }
}

void ChargingSessionReport::takeOver(ChargingSessionReport& other)
{
    if (&other == this) {
        return;
    }
    // One lock at a time: no order between two reports to keep.
    ReportDatabaseWriter::PeriodId period = 0;
    {
        stl::LockGuard<> guard(other.m_lock);
        std::swap(period, other.m_period);
    }
    stl::LockGuard<> guard(m_lock);
    ReportDatabaseWriter::finish(m_period);
    m_period = period;
}

} // namespace vesk
