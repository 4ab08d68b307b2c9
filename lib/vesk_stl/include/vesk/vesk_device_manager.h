#ifndef VESK_VESK_DEVICE_MANAGER_H
#define VESK_VESK_DEVICE_MANAGER_H

#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "stl/version.h"
#include "vesk/vesk_device_structs.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_pair_code_generator.h"
#include "vesk/vesk_pair_response.h"
#include "vesk/vesk_report_database_writer.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>

namespace stl {
namespace driver {
namespace board {
class RS485;
} // namespace board
} // namespace driver
} // namespace stl

namespace vesk {

class EVSEManager;
class RFIDManager;
class EnergymeterManager;
class LEDStripManager;
class ButtonManager;

// Owns every manager of the station and the station's own records
// ("./device.conf", and "config.json" for the serial number), starts and
// stops the managers in a fixed order, issues pairing codes and builds the
// station's data documents. The local HTTP API and the cloud link reach
// every manager through it.
//
// One lock guards the device records and the pairing state; it is held only
// to copy or store them, never while a manager is called or a file written.
// A second lock, which no reader takes, keeps the sets and every save of
// "./device.conf" one at a time, so the main thread, the HTTP request
// threads and the cloud thread never write them at the same time and the
// EVSE manager and the file end with the values of the same, last caller.
class DeviceManager {
public:
    using PairResponseE = network::protocol::VESKPairResponseE;

    // Builds every manager with its file in the working directory; loads
    // nothing and starts no thread.
    explicit DeviceManager(stl::Version version);
    // Stops whatever still runs before the managers go.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Registers the observers and loads and starts the managers; false when
    // a step that matters failed (the bus not opening and "./rfid.conf" not
    // loading do not). Called once.
    bool start();
    // Unregisters the observers and stops the bus, the EVSE manager and the
    // LED strip manager, each only if it runs; then the report database's
    // writer, which writes what it still holds within
    // ReportDatabaseWriter::STOP_WAIT_MS and logs once what it could not.
    void stop();
    // From the main loop, every 500 ms.
    void update();

    // Valid for the device manager's whole life.
    EVSEManager& evseManager();
    RFIDManager& rfidManager();
    EnergymeterManager& energyMeterManager();
    LEDStripManager& ledStripManager();
    ButtonManager& buttonManager();

    // Plain copies with their flags; the status' runtime is the uptime.
    DeviceGet deviceGet() const;
    DeviceInternalGet deviceInternalGet() const;
    // Copies with their flags, which are then lowered at the source (the
    // stored runtime's flag excepted).
    DeviceGet deviceGetUpdate() const;
    DeviceInternalGet deviceInternalGetUpdate() const;
    // Saves the user configuration, then stores it and hands it to the EVSE
    // manager. Ok only when what is in force is on disk; WriteError with
    // nothing changed when "./device.conf" cannot be saved, or with the set
    // in force when the charging points' modes the phase count gave them
    // cannot be saved (each later set tries that save again).
    stl::ErrorE deviceSet(const DeviceSet& set);
    // Saves the installer configuration and the hardware type of the set's
    // information, then stores them and hands the breakers to the EVSE
    // manager; answers as deviceSet. The rest of the device information is
    // left as it stands when the set is stored.
    stl::ErrorE deviceInternalSet(const DeviceInternalSet& set);
    // Both configurations as they stand, changed by `patch`, stored, handed
    // to the EVSE manager and saved under one hold of the lock: nothing set
    // in between is lost, and the device information is left alone. The
    // patch must not call into this manager.
    stl::ErrorE deviceConfigPatch(const std::function<void(DeviceConfig&, DeviceInternalConfig&)>& patch);

    // Since construction, on the monotonic clock.
    stl::time::Sec uptime() const;

    // Rebuilds the hardware-configuration code from the model and the
    // charging points' outlets (e.g. "QRA2Z", "VTX2ZT2").
    void updateHwConfig(const EVSEInternalGetList& list);
    // The station's charging-current bounds from its charging points and
    // breakers; a flag rises only where a bound changes.
    void updateCurrentLimits(const EVSEGetList& list);

    // The full data document: a JSON string holding the document's compact
    // text. Reads without lowering any flag.
    nlohmann::json getDataJSON();
    // What changed since the previous delta, with up to 20 unsent charging
    // reports as "history" (their count in `historyCount`, 0 when none).
    // False when there is nothing to send.
    bool getDeltaDataJSON(nlohmann::json& out, stl::UInt64T& historyCount);
    // Applies a configuration document from the cloud.
    stl::ErrorE applyDataJSON(const nlohmann::json& json);

    // A fresh code and a 120 s window; the state reads PairingInProgress.
    void pairingStart();
    // The state reads PairingNotPossible; the code text stays.
    void pairingStop();
    // Six characters; six blanks before the first start.
    stl::String pairingCode() const;
    PairResponseE pairingStatus();
    // PairingNotPossible without an active window, PairingSuccessful for the
    // right six-character code, InvalidPairingCode otherwise. The pairing
    // state is not changed.
    PairResponseE tryPair(const stl::String& code);

    // "./device.conf" with the logger's current threshold.
    stl::ErrorE configSave();
    // Reads "./device.conf" (its backup when it cannot be read; the defaults,
    // written, when neither exists, in force also when they cannot be) and
    // applies it: the user and the installer values together, saved once (a
    // failed save is logged and what was loaded stays in force).
    stl::ErrorE configLoad();
    // The serial number from "config.json", in the working directory or its
    // parent. One beyond its bound is left out (bounds::leaveOut): the
    // station runs on without one.
    stl::ErrorE infoLoad();

private:
    // With m_setLock held: saves the records as they are to be, then stores
    // them and hands them to the EVSE manager. A save that fails changes
    // nothing, unless the values came from the file itself (`loaded`).
    stl::ErrorE commit(const DeviceConfig* config, const DeviceInternalConfig* internal,
                       const hardware::VESKHardwareTypeE* hardwareType, bool loaded);
    stl::ErrorE saveRecords(const DeviceConfig& config, const DeviceInternalConfig& internal,
                            hardware::VESKHardwareTypeE hardware) const;
    // The result of saving the charging points' modes, when they changed or
    // an earlier save of them failed; Ok when they were on disk already.
    stl::ErrorE pushConfigToEVSE(const DeviceInternalConfig& internal, const DeviceConfig* config);
    void registerObservers();
    void unregisterObservers();

    // First, so that it goes last: the charging points hand their periods to
    // it until they are gone.
    ReportDatabaseWriter m_reportWriter;
    mutable stl::Mutex m_setLock;
    mutable stl::Mutex m_lock;
    const std::filesystem::path m_configPath;
    const stl::Version m_version;
    const stl::time::Millis m_startTime;
    DeviceInfo m_info;
    DeviceConfig m_config;
    DeviceInternalConfig m_configInternal;
    DeviceStatus m_status;
    stl::UniquePtr<stl::driver::board::RS485> m_svcRS485Master;
    stl::UniquePtr<RFIDManager> m_rfidManager;
    stl::UniquePtr<EnergymeterManager> m_energymeterManager;
    stl::UniquePtr<EVSEManager> m_evseManager;
    stl::UniquePtr<LEDStripManager> m_ledStripManager;
    stl::UniquePtr<ButtonManager> m_buttonManager;
    PairCodeGenerator m_pairCodeGenerator;
    PairResponseE m_pairStatus = PairResponseE::PairingNotPossible;
};

} // namespace vesk

#endif
