#include "vesk/vesk_evse_manager.h"

#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_rfid_manager.h"

namespace vesk {

EVSEManager::EVSEManager(std::filesystem::path configPath, RFIDManager& rfidManager, EnergymeterManager& emManager)
    : RFIDObserver("EVSEManager"),
      EnergymeterObserver("EVSEManager"),
      stl::Runnable<stl::WorkerFunctionT<EVSEManager>, EVSEManager*>("EVSEManager"),
      m_configPath(std::move(configPath)),
      m_rfidManager(rfidManager),
      m_emManager(emManager)
{
}

EVSEManager::~EVSEManager() = default;

stl::ErrorE EVSEManager::configLoad() { return stl::ErrorE::NotSupported; }
stl::ErrorE EVSEManager::configSave() { return stl::ErrorE::NotSupported; }
stl::ErrorE EVSEManager::configGen() { return stl::ErrorE::NotSupported; }
void EVSEManager::setBus(stl::driver::board::RS485& bus) { m_bus = &bus; }
bool EVSEManager::start() { return false; }
void EVSEManager::stop() {}
EVSEGetList EVSEManager::evseGet() const { return {}; }
EVSEGetList EVSEManager::evseGetUpdate() const { return {}; }
EVSEInternalGetList EVSEManager::evseInternalGet() const { return {}; }
EVSEInternalGetList EVSEManager::evseInternalGetUpdate() const { return {}; }
stl::ErrorE EVSEManager::evseInternalSet(const EVSEInternalSetList&) { return stl::ErrorE::NotSupported; }
stl::UInt64T EVSEManager::maxCount() const { return m_evseMaxCount; }
bool EVSEManager::observerRegistered(EVSEObserver&) const { return false; }
void EVSEManager::registerObserver(EVSEObserver&) {}
void EVSEManager::unregisterObserver(EVSEObserver&) {}
void EVSEManager::reset(stl::SizeT) {}
stl::ErrorE EVSEManager::tryAuthorize(stl::String, hardware::evse::EVSEAuthorizedByE) { return stl::ErrorE::NotSupported; }
stl::ErrorE EVSEManager::deauthorize(const stl::String&) { return stl::ErrorE::NotSupported; }
std::vector<EVSEManager::EVSEHandleT> EVSEManager::getReadyEVSE() const { return {}; }
void EVSEManager::setAutoAuthorize(bool) {}
void EVSEManager::handleRFIDReaderEvent(RFIDReaderEventE, RFIDGet, const RFIDCardData*) {}
void EVSEManager::setChargingStrategy(device::ChargingStrategyE) {}
void EVSEManager::setCircuitBreakers(stl::UInt32T, stl::UInt32T, stl::UInt32T) {}
void EVSEManager::setUserCurrentLimit(stl::UInt32T) {}
void EVSEManager::handleEnergymeterStatusUpdateEvent(const EnergymeterGet&) {}
void EVSEManager::handleEnergymeterENetMonitorEvent(bool) {}
void EVSEManager::updateDeviceCurrentLimits() {}
stl::UInt32T EVSEManager::calcChargingCurrent(stl::SizeT, stl::UInt32T, stl::SizeT& count) { count = 0; return 0; }
stl::ErrorE EVSEManager::addTimer(const stl::time::Mins&, const stl::time::Mins&, DayOfWeekListT, stl::UInt32T&) { return stl::ErrorE::NotSupported; }
stl::ErrorE EVSEManager::editTimer(stl::UInt32T, const stl::time::Mins&, const stl::time::Mins&, DayOfWeekListT, bool) { return stl::ErrorE::NotSupported; }
stl::ErrorE EVSEManager::removeTimer(stl::UInt32T) { return stl::ErrorE::NotSupported; }
bool EVSEManager::getTimer(stl::UInt32T, AuthTimer&) const { return false; }
EVSEManager::AuthTimerListT EVSEManager::timerGet() const { return {}; }
EVSEManager::AuthTimerListT EVSEManager::timerGetUpdate() const { return {}; }
void EVSEManager::workerPass(const stl::time::DateTime&) {}
void EVSEManager::worker(const stl::RunnableBase::Params*, EVSEManager*) {}
void EVSEManager::handleEVSEEventCb(EVSEEventE, EVSEInfo, EVSEInternalInfo, EVSEInternalConfig, EVSEStatus, EVSEMeasurement, void*) {}
void EVSEManager::notifyObservers(EVSEEventE, const EVSEInfo&, const EVSEInternalInfo&, const EVSEInternalConfig&, const EVSEStatus&, const EVSEMeasurement&) {}

} // namespace vesk
