#include "vesk/vesk_device_manager.h"

#include "drivers/board/rs485.h"
#include "log/log.h"
#include "parsers/json.h"
#include "parsers/json_config.h"
#include "vesk/vesk_button_manager.h"
#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_data_document.h"
#include "vesk/vesk_device_conf.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_led_strip_manager.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace vesk {

namespace {

using nlohmann::json;

// The bus is fixed: it is the station's wiring, not a setting.
const char* const SERIAL_PORT = "/dev/ttyS0";
const char* const INFO_FILE = "config.json";

void success()
{
    LOG_AT(Success) << stl::endl;
}

void fail()
{
    LOG_AT(Fail) << stl::endl;
}

// Stops a part that has a worker, or says that it does not run.
template <class Part>
void stopPart(Part& part, const char* stopping, const char* notRunning)
{
    if (part.running()) {
        LOG_AT(Info) << stopping;
        part.stop();
        success();
    } else {
        LOG_AT(Warning) << notRunning << stl::endl;
    }
}

// The flags are the records' consume-once state: lowering them is no change
// of the values, so it is allowed on a const record.
template <class Record>
void lowerFlags(const Record& record)
{
    forEachField(record, [](const auto& field) { (void)field.updated(); });
}

bool fileExists(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

} // namespace

DeviceManager::DeviceManager(stl::Version version)
    : m_setLock(stl::String("DeviceManagerSets"))
    , m_lock(stl::String("DeviceManager"))
    , m_configPath("./device.conf")
    , m_version(version)
    , m_startTime(stl::time::getUpTime())
    , m_svcRS485Master(stl::makeUnique<stl::driver::board::RS485>())
    , m_rfidManager(stl::makeUnique<RFIDManager>("./rfid.conf"))
    , m_energymeterManager(stl::makeUnique<EnergymeterManager>("./energymeter.conf"))
    , m_evseManager(stl::makeUnique<EVSEManager>("./evse.conf", *m_rfidManager, *m_energymeterManager))
    , m_ledStripManager(stl::makeUnique<LEDStripManager>("./ledstrip.conf"))
    , m_buttonManager(stl::makeUnique<ButtonManager>("./button.conf"))
{
    m_status.deviceStatus = device::StateE::Ready;
    m_evseManager->setChargingReport(&m_reportWriter);
}

DeviceManager::~DeviceManager()
{
    // Workers that still run could call into managers about to go.
    if (m_svcRS485Master->running()) {
        m_svcRS485Master->stop();
    }
    if (m_evseManager->running()) {
        m_evseManager->stop();
    }
    if (m_ledStripManager->running()) {
        m_ledStripManager->stop();
    }
}

EVSEManager& DeviceManager::evseManager()
{
    return *m_evseManager;
}

RFIDManager& DeviceManager::rfidManager()
{
    return *m_rfidManager;
}

EnergymeterManager& DeviceManager::energyMeterManager()
{
    return *m_energymeterManager;
}

LEDStripManager& DeviceManager::ledStripManager()
{
    return *m_ledStripManager;
}

ButtonManager& DeviceManager::buttonManager()
{
    return *m_buttonManager;
}

void DeviceManager::registerObservers()
{
    m_rfidManager->registerObserver(*m_evseManager);
    m_rfidManager->registerObserver(*m_ledStripManager);
    m_evseManager->registerObserver(*m_ledStripManager);
    m_energymeterManager->registerObserver(*m_evseManager);
    m_energymeterManager->registerObserver(*m_ledStripManager);
}

void DeviceManager::unregisterObservers()
{
    m_rfidManager->unregisterObserver(*m_evseManager);
    m_rfidManager->unregisterObserver(*m_ledStripManager);
    m_evseManager->unregisterObserver(*m_ledStripManager);
    m_energymeterManager->unregisterObserver(*m_evseManager);
    m_energymeterManager->unregisterObserver(*m_ledStripManager);
}

bool DeviceManager::start()
{
    registerObservers();

    LOG_AT(Info) << "Loading LED config .. ";
    if (m_ledStripManager->configLoad() != stl::ErrorE::Ok) {
        fail();
        return false;
    }
    success();

    LOG_AT(Info) << "Starting LED service .. ";
    if (!m_ledStripManager->start()) {
        fail();
        return false;
    }
    success();

    LOG_AT(Info) << "Loading device info .. ";
    if (infoLoad() != stl::ErrorE::Ok) {
        fail();
        unregisterObservers();
        m_ledStripManager->stop();
        return false;
    }
    success();

    LOG_AT(Info) << "Loading device config .. ";
    if (configLoad() != stl::ErrorE::Ok) {
        fail();
        unregisterObservers();
        m_ledStripManager->stop();
        return false;
    }

    // Before the boards' worker, whose charging points hand periods to it.
    m_reportWriter.start();

    LOG_AT(Info) << "Starting RS485 service .. ";
    LOG_AT(Info) << "Using serial port: " << SERIAL_PORT << stl::endl;
    if (!m_svcRS485Master->start(SERIAL_PORT, stl::driver::board::UARTConfig{})) {
        fail();
        LOG_AT(Debug) << "Ignoring serial open error :)" << stl::endl;
    }
    success();

    LOG_AT(Info) << "Loading RFID config .. ";
    m_rfidManager->setBus(*m_svcRS485Master);
    if (m_rfidManager->configLoad() != stl::ErrorE::Ok) {
        fail();
    }
    success();

    LOG_AT(Info) << "Loading energymeter config .. ";
    m_energymeterManager->setBus(*m_svcRS485Master);
    if (m_energymeterManager->configLoad() != stl::ErrorE::Ok) {
        fail();
        unregisterObservers();
        m_ledStripManager->stop();
        m_svcRS485Master->stop();
        return false;
    }
    success();

    LOG_AT(Info) << "Loading EVSE config .. ";
    m_evseManager->setBus(*m_svcRS485Master);
    if (m_evseManager->configLoad() != stl::ErrorE::Ok) {
        fail();
        unregisterObservers();
        m_ledStripManager->stop();
        m_svcRS485Master->stop();
        return false;
    }

    LOG_AT(Info) << "Starting EVSE Manager service .. ";
    if (!m_evseManager->start()) {
        unregisterObservers();
        m_ledStripManager->stop();
        m_svcRS485Master->stop();
        fail();
        return false;
    }
    success();

    LOG_AT(Info) << "Loading button config .. ";
    if (m_buttonManager->configLoad() != stl::ErrorE::Ok) {
        fail();
        unregisterObservers();
        m_evseManager->stop();
        m_ledStripManager->stop();
        m_svcRS485Master->stop();
        return false;
    }
    success();

    LOG_AT(Info) << "All services started!" << stl::endl;
    return true;
}

void DeviceManager::stop()
{
    unregisterObservers();

    // The bus first: no charging point is served while the EVSE manager stops.
    stopPart(*m_svcRS485Master, "Stopping RS485 service .. ", "RS485 service cannot be stopped, it is not running");
    stopPart(*m_evseManager, "Stopping EVSE Manager service .. ", "EVSE Manager cannot be stopped, it is not running");
    stopPart(*m_ledStripManager, "Stopping LED service .. ", "LED service cannot be stopped, it is not running");
    // No charging point hands over anything more: what the writer still
    // holds is written, if it can be within its wait; it says what it lost.
    (void)m_reportWriter.stop(ReportDatabaseWriter::STOP_WAIT_MS);
    // Cards are credited only on the bus worker, which has stopped: the
    // energy since the last periodic save is written now.
    m_rfidManager->saveAtStop();
}

void DeviceManager::update()
{
    m_rfidManager->update();
}

DeviceGet DeviceManager::deviceGet() const
{
    stl::LockGuard<> lock(m_lock);
    DeviceGet get{m_config, m_status, m_info};
    get.status.runtime = uptime();
    return get;
}

DeviceInternalGet DeviceManager::deviceInternalGet() const
{
    stl::LockGuard<> lock(m_lock);
    return DeviceInternalGet{m_configInternal};
}

DeviceGet DeviceManager::deviceGetUpdate() const
{
    stl::LockGuard<> lock(m_lock);
    DeviceGet get{m_config, m_status, m_info};
    get.status.runtime = uptime();
    lowerFlags(m_config);
    (void)m_status.deviceStatus.updated();
    lowerFlags(m_info);
    return get;
}

DeviceInternalGet DeviceManager::deviceInternalGetUpdate() const
{
    stl::LockGuard<> lock(m_lock);
    DeviceInternalGet get{m_configInternal};
    lowerFlags(m_configInternal);
    return get;
}

stl::ErrorE DeviceManager::pushConfigToEVSE(const DeviceInternalConfig& internal, const DeviceConfig* config)
{
    const stl::ErrorE modes = m_evseManager->setCircuitBreakers(
        internal.mainCBCurrentMax.get(), internal.chargerCBCurrentMax.get(), internal.inputPhaseCount.get());
    if (config != nullptr) {
        (void)m_evseManager->setChargingStrategy(config->chargingStrategy.get());
        (void)m_evseManager->setUserCurrentLimit(config->chargingCurrentUser.get());
        m_evseManager->setAutoAuthorize(config->autoAuthorize.get());
    }
    return modes;
}

stl::ErrorE DeviceManager::deviceSet(const DeviceSet& set)
{
    stl::LockGuard<> setLock(m_setLock);
    return commit(&set.config, nullptr, nullptr, false);
}

stl::ErrorE DeviceManager::deviceInternalSet(const DeviceInternalSet& set)
{
    stl::LockGuard<> setLock(m_setLock);
    // Of the information only the hardware type is the installer's: the rest
    // is kept up to date by other threads (the hardware code, the current
    // bounds), and a copy read before this set would undo what they wrote.
    const hardware::VESKHardwareTypeE hardwareType = set.info.hardware.get();
    return commit(nullptr, &set.configInternal, &hardwareType, false);
}

stl::ErrorE DeviceManager::commit(const DeviceConfig* config, const DeviceInternalConfig* internal,
                                  const hardware::VESKHardwareTypeE* hardwareType, bool loaded)
{
    DeviceConfig newConfig;
    DeviceInternalConfig newInternal;
    hardware::VESKHardwareTypeE newHardware{};
    {
        stl::LockGuard<> lock(m_lock);
        newConfig = config != nullptr ? *config : m_config;
        newInternal = internal != nullptr ? *internal : m_configInternal;
        newHardware = hardwareType != nullptr ? *hardwareType : m_info.hardware.get();
    }
    // The file first, and without m_lock: readers never wait for the disk.
    const stl::ErrorE saved = saveRecords(newConfig, newInternal, newHardware);
    if (saved != stl::ErrorE::Ok && !loaded) {
        return saved;
    }
    {
        stl::LockGuard<> lock(m_lock);
        if (config != nullptr) {
            m_config = *config;
        }
        if (hardwareType != nullptr) {
            m_info.hardware = *hardwareType;
        }
        if (internal != nullptr) {
            m_configInternal = *internal;
        }
    }
    // Without m_lock: the EVSE manager may take its time. The set is in
    // force; modes it put in force that are not on disk are a file not
    // written, whether this set or an earlier one changed them.
    const stl::ErrorE modes = pushConfigToEVSE(newInternal, config != nullptr ? &newConfig : nullptr);
    return saved != stl::ErrorE::Ok ? saved : modes;
}

stl::ErrorE DeviceManager::deviceConfigPatch(const std::function<void(DeviceConfig&, DeviceInternalConfig&)>& patch)
{
    // Sets hold m_setLock: what is read here is what the patch changes.
    stl::LockGuard<> setLock(m_setLock);
    DeviceConfig config;
    DeviceInternalConfig internal;
    {
        stl::LockGuard<> lock(m_lock);
        config = m_config;
        internal = m_configInternal;
    }
    patch(config, internal);
    // The device information is not written back: what changed it meanwhile
    // (the hardware code of a request, say) stays.
    return commit(&config, &internal, nullptr, false);
}

stl::time::Sec DeviceManager::uptime() const
{
    return stl::time::Sec(stl::time::getUpTime() - m_startTime);
}

void DeviceManager::updateHwConfig(const EVSEInternalGetList& list)
{
    stl::LockGuard<> lock(m_lock);
    m_info.hwConfig = document::hardwareConfigCode(m_info.hardware.get(), list);
}

void DeviceManager::updateCurrentLimits(const EVSEGetList& list)
{
    stl::LockGuard<> lock(m_lock);
    const document::CurrentBounds bounds = document::currentBounds(list, m_configInternal);
    m_info.chargingCurrentMax = bounds.max;
    m_info.chargingCurrentMin = bounds.min;
}

json DeviceManager::getDataJSON()
{
    document::StationReadout readout;
    // The hardware code comes from the charging points as they are now, and
    // must be in the device record before that record is read.
    readout.evseInternal = m_evseManager->evseInternalGet();
    updateHwConfig(readout.evseInternal);
    readout.device = deviceGet();
    readout.deviceInternal = deviceInternalGet();
    readout.evse = m_evseManager->evseGet();
    readout.timers = m_evseManager->timerGet();
    readout.readers = m_rfidManager->get();
    readout.meters = m_energymeterManager->get();
    readout.led = m_ledStripManager->get();
    readout.cards = m_rfidManager->list();
    readout.strategyList = m_energymeterManager->chargingStrategyList();
    return json(stl::parser::JSON_dump(document::fullDocument(readout)));
}

bool DeviceManager::getDeltaDataJSON(json& out, stl::UInt64T& historyCount)
{
    document::StationReadout readout;
    readout.device = deviceGetUpdate();
    readout.deviceInternal = deviceInternalGetUpdate();
    readout.evse = m_evseManager->evseGetUpdate();
    readout.evseInternal = m_evseManager->evseInternalGetUpdate();
    readout.timers = m_evseManager->timerGetUpdate();
    readout.readers = m_rfidManager->getUpdate();
    readout.meters = m_energymeterManager->getUpdate();
    readout.led = m_ledStripManager->getUpdate();
    readout.cards = m_rfidManager->listUpdate();
    updateHwConfig(readout.evseInternal);
    updateCurrentLimits(readout.evse);
    readout.strategyList = m_energymeterManager->chargingStrategyList();
    json history;
    (void)ChargingReportManager::getOldestUnsent(history);
    return document::deltaDocument(readout, history, out, historyCount);
}

void DeviceManager::pairingStart()
{
    stl::LockGuard<> lock(m_lock);
    m_pairStatus = PairResponseE::PairingInProgress;
    m_pairCodeGenerator.activate();
}

void DeviceManager::pairingStop()
{
    stl::LockGuard<> lock(m_lock);
    m_pairStatus = PairResponseE::PairingNotPossible;
    m_pairCodeGenerator.deactivate();
}

stl::String DeviceManager::pairingCode() const
{
    stl::LockGuard<> lock(m_lock);
    return m_pairCodeGenerator.pairCode();
}

DeviceManager::PairResponseE DeviceManager::pairingStatus()
{
    stl::LockGuard<> lock(m_lock);
    const PairResponseE status = m_pairStatus;
    if (status != PairResponseE::PairingInProgress && status != PairResponseE::PairingNotPossible) {
        m_pairStatus = PairResponseE::PairingNotPossible;
    }
    return status;
}

DeviceManager::PairResponseE DeviceManager::tryPair(const stl::String& code)
{
    stl::LockGuard<> lock(m_lock);
    if (!m_pairCodeGenerator.active()) {
        return PairResponseE::PairingNotPossible;
    }
    if (code.size() != PairCodeGenerator::PAIR_CODE_SIZE || !m_pairCodeGenerator.check(code.c_str())) {
        return PairResponseE::InvalidPairingCode;
    }
    return PairResponseE::PairingSuccessful;
}

stl::ErrorE DeviceManager::configSave()
{
    stl::LockGuard<> setLock(m_setLock);
    DeviceConfig config;
    DeviceInternalConfig internal;
    hardware::VESKHardwareTypeE hardware{};
    {
        stl::LockGuard<> lock(m_lock);
        config = m_config;
        internal = m_configInternal;
        hardware = m_info.hardware.get();
    }
    return saveRecords(config, internal, hardware);
}

stl::ErrorE DeviceManager::saveRecords(const DeviceConfig& config, const DeviceInternalConfig& internal,
                                       hardware::VESKHardwareTypeE hardware) const
{
    const json document =
        deviceconf::document(config, internal, hardware, static_cast<stl::UInt64T>(logging::log.maxLevel()));
    if (stl::parser::JSON_save(m_configPath, document) != stl::parser::JSONError::Ok) {
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE DeviceManager::configLoad()
{
    stl::LockGuard<> setLock(m_setLock);
    json document;
    DeviceInfo info;
    {
        stl::LockGuard<> lock(m_lock);
        const stl::ErrorE loaded =
            stl::parser::JSON_loadConfig(m_configPath, document, [] { return deviceconf::defaults(); });
        if (loaded != stl::ErrorE::Ok) {
            return loaded;
        }
        info = m_info;
    }

    deviceconf::Loaded loaded;
    try {
        loaded = deviceconf::read(document, info);
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. Exception occured: " << e.what()
                          << stl::endl;
        stl::parser::JSON_markInvalid(m_configPath);
        return stl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. " << stl::endl;
        stl::parser::JSON_markInvalid(m_configPath);
        return stl::ErrorE::InvalidConfig;
    }
    if (loaded.hasLogLevel) {
        logging::log.setMaxLevel(static_cast<logging::LvlE>(loaded.logLevel));
    }

    // The user and the installer values are both in place before anything
    // is written, and written once: the file and its backup never hold the
    // records' defaults, which were in no file. What the file holds is in
    // force whether or not it can be written back.
    const hardware::VESKHardwareTypeE hardwareType = loaded.internalSet.info.hardware.get();
    return stl::parser::JSON_savedWhileLoading(
        m_configPath, commit(&loaded.set.config, &loaded.internalSet.configInternal, &hardwareType, true));
}

stl::ErrorE DeviceManager::infoLoad()
{
    std::filesystem::path path = std::filesystem::path("./") / INFO_FILE;
    if (!fileExists(path)) {
        path = std::filesystem::path("../") / INFO_FILE;
        if (!fileExists(path)) {
            return stl::ErrorE::NotFound;
        }
    }
    json document;
    if (stl::parser::JSON_load(path, document) != stl::parser::JSONError::Ok) {
        return stl::ErrorE::ReadError;
    }
    try {
        const std::optional<stl::String> read = deviceconf::serialNumber(document);
        if (!read) {
            // The station runs on without one; the file, never written,
            // keeps it.
            bounds::leaveOut(path, "\"id\"", bounds::describe(bounds::TextE::SerialNumber));
            return stl::ErrorE::Ok;
        }
        const stl::String& serial = *read;
        {
            stl::LockGuard<> lock(m_lock);
            m_info.serialNumber = serial;
        }
        logging::log << "Device serial number: \"" << serial << "\"" << stl::endl;
        return stl::ErrorE::Ok;
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Info file \"" << path << "\" is not valid. Exception occured: " << e.what()
                          << stl::endl;
    } catch (...) {
        LOG_AT(Exception) << "Info file \"" << path << "\" is not valid. " << stl::endl;
    }
    return stl::ErrorE::InvalidConfig;
}

} // namespace vesk
