#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "vesk/vesk_charging_session_report.h"
#include "vesk/vesk_evse_trace.h"
#include "vesk/vesk_report_writer.h"

namespace vesk {

using namespace hardware::evse;

namespace {

void clearFlags(EVSEInfo& info)
{
    info.chargingCurrentMin.updated();
    info.chargingCurrentMax.updated();
    info.gridType.updated();
    info.featureList.updated();
    info.currentMeasurement.updated();
}

void clearFlags(EVSEStatus& status)
{
    status.chargingState.updated();
    status.socketState.updated();
    status.connectionStatus.updated();
    status.vehicleState.updated();
    status.warningList.updated();
    status.errorList.updated();
    status.chargingCurrent.updated();
    status.authorized.updated();
    status.token.updated();
    status.authorizedBy.updated();
    status.rfidId.updated();
    status.timerId.updated();
}

void clearFlags(EVSEInternalConfig& config)
{
    config.id.updated();
    config.pulsesPerKwh.updated();
    config.ledZoneIndex.updated();
    config.chargingMode.updated();
    config.chargingModeDefault.updated();
    config.chargingCurrentDefault.updated();
    config.chargingCurrentMaxCustom.updated();
    config.outletType.updated();
    config.priority.updated();
    config.gridType.updated();
    config.evCommunication.updated();
    config.enable.updated();
    config.internalId.updated();
    config.lastSessionStart.updated();
    config.lastSessionEnd.updated();
}

EVSEGet snapshot(const EVSEInfo& info, const EVSEStatus& status, const EVSEMeasurement& measurement)
{
    EVSEGet get;
    get.info = info;
    get.status = status;
    // Flagged exactly when the board has measured anything at all.
    get.measurement = stl::Parameter<EVSEMeasurement>(measurement);
    return get;
}

STimeT utcMs()
{
    return stl::time::getUTCTimestamp().value();
}

} // namespace

// Everything a poll cycle does after m_lock is released: the reports, the
// card energy and the event, with the values taken under the lock.
struct EVSE::EVSEDevice::CycleOutcome {
    stl::ErrorE result = stl::ErrorE::Ok;
    bool chargingStarted = false;
    bool notifyError = false;
    EVSEVehicleStateE vehicleState = EVSEVehicleStateE::NotConnected;

    bool raise = false;
    EVSEEventE event = EVSEEventE::None;
    EVSEInfo info;
    EVSEInternalInfo infoInternal;
    EVSEInternalConfig configInternal;
    EVSEStatus status;
    EVSEMeasurement measurement;
    EventCb eventCb = nullptr;
    void* arg = nullptr;

    // The session's values for the reports.
    stl::UInt32T evseId = 0;
    float energy = 0.0f;
    stl::String token;
    stl::String cardUid;
    EVSEAuthorizedByE authorizedBy = EVSEAuthorizedByE::NotCharging;
    bool writeStartRecord = false;
    bool writeStopRecord = false;
    bool updateNewestRow = false;
    bool insertRow = false;

    CardEnergyLedger* ledger = nullptr;
    std::vector<LedgerEntry> ledgerEntries;
};

// --- Configuration and snapshots ----------------------------------------------

stl::ErrorE EVSE::EVSEDevice::evseInternalSet(const EVSEInternalSet& set)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    // The session times are the point's own record, written as its sessions
    // begin and end: a configuration, whenever it was read, does not set them.
    stl::Parameter<stl::Int64T> start = m_configInternal.lastSessionStart;
    stl::Parameter<stl::Int64T> end = m_configInternal.lastSessionEnd;
    m_configInternal = set.configInternal;
    m_configInternal.lastSessionStart = stl::move(start);
    m_configInternal.lastSessionEnd = stl::move(end);
    m_updateConfig = true;
    ++m_configGeneration;
    return stl::ErrorE::Ok;
}

EVSEGet EVSE::EVSEDevice::evseGet() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return snapshot(m_info, m_status, m_measurement);
}

EVSEGet EVSE::EVSEDevice::evseGetUpdate()
{
    // One lock for the copy and the clearing, so no change can fall between
    // them unreported.
    stl::LockGuard<stl::Mutex> guard(m_lock);
    EVSEGet get = snapshot(m_info, m_status, m_measurement);
    clearFlags(m_info);
    clearFlags(m_status);
    return get;
}

EVSEInternalGet EVSE::EVSEDevice::evseInternalGet() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return EVSEInternalGet{m_infoInternal, m_configInternal};
}

EVSEInternalGet EVSE::EVSEDevice::evseInternalGetUpdate()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    EVSEInternalGet get{m_infoInternal, m_configInternal};
    clearFlags(m_configInternal);
    m_infoInternal.chargingModeList.updated();
    return get;
}

// --- Poll cycle -----------------------------------------------------------------

stl::ErrorE EVSE::EVSEDevice::poll()
{
    // m_lock is held to build the requests and, at the end, to take in the
    // cycle's replies all at once; never while the board is waited for.
    CycleOutcome outcome;
    bool wasOffline = false;
    bool configPending = false;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        outcome.evseId = m_configInternal.id.get();
        wasOffline = m_offline;
        configPending = m_updateConfig;
    }
    {
        const Batch batch(*this);
        stl::ErrorE result = stl::ErrorE::Ok;
        bool configSent = false;
        if (configPending) {
            result = updateConfig();
            configSent = result == stl::ErrorE::Ok;
            if (!configSent) {
                LOG_AT(Error) << "EVSE config packet failed " << static_cast<stl::UInt32T>(result) << stl::endl;
            }
        }
        bool controlAnswered = false;
        if (result == stl::ErrorE::Ok) {
            result = controlExchange();
            controlAnswered = result == stl::ErrorE::Ok;
        }

        stl::LockGuard<stl::Mutex> guard(m_lock);
        // A configuration set meanwhile is still to go.
        if (configSent && m_configSent == m_configGeneration) {
            m_updateConfig = false;
        }
        if (controlAnswered) {
            result = processMainControlPacketResponse(m_reply);
        }
        if (result != stl::ErrorE::Ok && (!configPending || configSent)) {
            LOG_AT(Error) << "EVSE main control packet failed " << static_cast<stl::UInt32T>(result) << stl::endl;
        }
        outcome.result = result;
        closeCycle(outcome, wasOffline);
    }
    finishCycle(outcome);
    return outcome.result;
}

void EVSE::EVSEDevice::closeCycle(CycleOutcome& outcome, bool wasOffline)
{
    const stl::ErrorE result = outcome.result;
    if (result == stl::ErrorE::Ok) {
        outcome.chargingStarted = m_chargingStarted;
    }

    // Five seconds of failed exchanges make the point offline, in the live
    // status as in the event, until the board answers properly again;
    // meanwhile every cycle derives Error, so the point never seems to come
    // back with the state it had before it fell silent. A reply that
    // arrives but fails its checks does not end an offline spell.
    if (m_replied && (result == stl::ErrorE::Ok || !wasOffline)) {
        m_status.connectionStatus = Online;
    }
    if (result == stl::ErrorE::Ok) {
        m_errorTimer.stop();
        m_offline = false;
    } else if (m_offline) {
        outcome.notifyError = true;
    } else if (!m_errorTimer.running()) {
        m_errorTimer.reset();
    } else if (m_errorTimer.expired()) {
        m_offline = true;
        outcome.notifyError = true;
    }
    if (m_offline && !wasOffline) {
        m_status.connectionStatus = Offline;
    }
    // An unplugged vehicle takes its card along: the next session is never
    // charged to it.
    if (result == stl::ErrorE::Ok && m_status.vehicleState == EVSEVehicleStateE::NotConnected) {
        unlinkCard();
    }

    outcome.configInternal = m_configInternal;
    outcome.status = m_status;
    outcome.status.connectionStatus = m_offline ? Offline : Online;
    outcome.info = m_info;
    outcome.infoInternal = m_infoInternal;
    outcome.measurement = m_measurement;
    outcome.vehicleState = outcome.status.vehicleState.get();
    const EVSEEventE lastEvent = m_lastEventNotified;

    EVSEEventE event = lastEvent;
    if (outcome.notifyError) {
        event = EVSEEventE::Error;
    } else {
        switch (outcome.vehicleState) {
        case EVSEVehicleStateE::NotConnected: event = EVSEEventE::VehicleDisconnected; break;
        case EVSEVehicleStateE::Connected:
            event = outcome.chargingStarted ? EVSEEventE::ChargingDone : EVSEEventE::VehicleConnected;
            break;
        case EVSEVehicleStateE::WantsToCharge:
            switch (outcome.status.chargingState.get()) {
            case EVSEChargingStateE::NotCharging: event = EVSEEventE::VehicleConnected; break;
            case EVSEChargingStateE::Charging1F:
            case EVSEChargingStateE::Charging3F:
                if (outcome.chargingStarted) {
                    event = EVSEEventE::Charging;
                    outcome.updateNewestRow = m_chargingStartWritten;
                }
                break;
            default: STL_ASSERT(false); break;
            }
            break;
        default: event = EVSEEventE::Error; break;
        }
    }
    // Every accepted reply of a recorded session brings its row up to date.
    outcome.updateNewestRow = outcome.updateNewestRow || m_reportUpdatePending;
    m_reportUpdatePending = false;

    outcome.energy = static_cast<float>(m_measurement.overallEnergy);
    outcome.token = m_status.token.get();
    outcome.cardUid = m_cardLinked ? m_cardUid : stl::String();
    outcome.authorizedBy = m_status.authorizedBy.get();

    if (event != lastEvent) {
        outcome.raise = true;
        outcome.event = event;
        switch (event) {
        case EVSEEventE::Charging:
            if (!m_chargingStartWritten) {
                outcome.writeStartRecord = true;
                m_chargingStartWritten = true;
            }
            outcome.insertRow = true;
            m_configInternal.lastSessionStart = utcMs();
            break;
        case EVSEEventE::ChargingDone:
            outcome.writeStopRecord = true;
            outcome.updateNewestRow = true;
            m_configInternal.lastSessionEnd = utcMs();
            unlinkCard();
            m_status.token = stl::String();
            break;
        case EVSEEventE::VehicleDisconnected:
            m_status.token = stl::String();
            if (m_chargingStartWritten) {
                outcome.updateNewestRow = true;
            }
            m_chargingStartWritten = false;
            break;
        default: break;
        }
        m_lastEventNotified = event;
    }

    outcome.eventCb = m_eventCb;
    outcome.arg = m_arg;
    outcome.ledger = m_cardLedger;
    outcome.ledgerEntries.swap(m_ledgerEntries);
}

void EVSE::EVSEDevice::finishCycle(CycleOutcome& outcome)
{
    LOG_AT(Debug) << "statusTemp.vehicleState: " << static_cast<stl::UInt32T>(outcome.vehicleState) << " x "
                  << outcome.notifyError << " x m_chargingStarted: " << outcome.chargingStarted << stl::endl;

    if (outcome.ledger != nullptr) {
        for (const LedgerEntry& entry : outcome.ledgerEntries) {
            if (entry.reset) {
                outcome.ledger->resetLastSessionEnergy(entry.internalId, entry.uid);
            } else {
                outcome.ledger->addEnergy(entry.internalId, entry.uid, entry.wh);
            }
        }
    }

    if (outcome.raise) {
        TRACE_LINE() << "[evse] Notifying event " << static_cast<stl::UInt32T>(outcome.event) << stl::endl;
    }
    // The ring file and the database one after the other, never together.
    if (outcome.writeStartRecord) {
        ReportWriter::writeChargingStart(outcome.evseId, outcome.energy, outcome.token, outcome.cardUid,
                                         outcome.authorizedBy);
    }
    if (outcome.writeStopRecord) {
        ReportWriter::writeChargingEnd(outcome.evseId, outcome.energy, outcome.token, outcome.cardUid,
                                       outcome.authorizedBy);
    }
    // The row of the session so far is brought up to date before a resumed
    // charge opens the next one.
    if (outcome.updateNewestRow) {
        m_sessionReport.update(outcome.energy);
    }
    if (outcome.insertRow) {
        m_sessionReport.begin(outcome.cardUid, outcome.token, outcome.energy, outcome.evseId,
                              outcome.authorizedBy);
    }

    if (outcome.raise) {
        STL_ASSERT(outcome.eventCb != nullptr);
        STL_ASSERT(outcome.arg != nullptr);
        if (outcome.eventCb != nullptr) {
            outcome.eventCb(outcome.event, stl::move(outcome.info), stl::move(outcome.infoInternal),
                            stl::move(outcome.configInternal), stl::move(outcome.status), outcome.measurement,
                            outcome.arg);
        }
    }
}

} // namespace vesk
