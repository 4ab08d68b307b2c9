#include "vesk/vesk_charging_session_report.h"

#include <utility>

namespace vesk {

stl::ErrorE ChargingSessionReport::begin(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                         stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    stl::LockGuard<> guard(m_lock);
    m_session = Session{rfidUID, token, startEnergy, evseId, authorizedBy, stl::time::getUTCTimestamp()};
    m_row = ChargingReportRow();
    return insert();
}

stl::ErrorE ChargingSessionReport::update(float endEnergy)
{
    stl::LockGuard<> guard(m_lock);
    if (!m_session) {
        return stl::ErrorE::Ok;
    }
    if (!m_row.inserted()) {
        const stl::ErrorE inserted = insert();
        if (!m_row.inserted()) {
            return inserted;
        }
    }
    stl::ErrorE updated = ChargingReportManager::updateCharging(m_row, endEnergy);
    if (updated == stl::ErrorE::NoData) {
        // The insert did not last: SQLite dropped it with a failed commit.
        const stl::ErrorE inserted = insert();
        if (!m_row.inserted()) {
            return inserted;
        }
        updated = ChargingReportManager::updateCharging(m_row, endEnergy);
    }
    return updated;
}

void ChargingSessionReport::takeOver(ChargingSessionReport& other)
{
    if (&other == this) {
        return;
    }
    // One lock at a time: no order between two reports to keep.
    std::optional<Session> session;
    ChargingReportRow row;
    {
        stl::LockGuard<> guard(other.m_lock);
        session.swap(other.m_session);
        std::swap(row, other.m_row);
    }
    stl::LockGuard<> guard(m_lock);
    m_session = std::move(session);
    m_row = row;
}

stl::ErrorE ChargingSessionReport::insert()
{
    const Session& session = *m_session;
    return ChargingReportManager::writeChargingStart(session.rfidUID, session.token, session.startEnergy,
                                                     session.evseId, session.authorizedBy, session.start, m_row);
}

} // namespace vesk
