#ifndef VESK_VESK_CLOUD_STREAM_CLIENT_H
#define VESK_VESK_CLOUD_STREAM_CLIENT_H

#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/network_openssl.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/timer.h"
#include "stl/types.h"
#include "vesk/vesk_cloud_stream_common.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace vesk {

class DeviceManager;
class EVSEManager;
class RFIDManager;

// What the cloud link needs of the station: its serial number, its data
// documents, the charging history's bookkeeping and the managers that the
// commands act on. The device manager provides it in the product
// (DeviceCloudStation); tests give their own.
class CloudStationBase {
public:
    virtual ~CloudStationBase() = default;

    virtual stl::String serialNumber() const = 0;
    // The full data document: a JSON text value holding the compact document.
    virtual nlohmann::json dataDocument() = 0;
    // The changes since the previous delta with up to 20 unsent charging
    // records; false when there is nothing to send.
    virtual bool deltaDocument(nlohmann::json& out, stl::UInt64T& historyCount) = 0;
    // The server accepted the delta that carried `count` history records.
    virtual void historySent(stl::UInt64T count) = 0;
    virtual void historyCleanup() = 0;
    virtual EVSEManager& evseManager() = 0;
    virtual RFIDManager& rfidManager() = 0;
    // Applies a configuration document: all of it, or nothing when a value
    // has the wrong type (InvalidDataType).
    virtual stl::ErrorE applyDocument(const nlohmann::json& document) = 0;
    // Checks a code against the pairing window that the local API opened:
    // the number of a vesk::network::protocol::VESKPairResponseE (kept a
    // number here, where `network` names the socket library).
    virtual stl::UInt32T tryPair(const stl::String& code) = 0;
};

// "cloud_stream_config.json": where the cloud server is, and the directory
// whose files the log commands list and send.
struct CloudStreamClientConfig {
    // A station without a real configuration sends nothing off the machine.
    stl::String m_ip = "127.0.0.1";
    stl::String m_logDir = "../logs";
    stl::UInt16T m_port = 25446;
};

// The station's side of the cloud link. One worker thread connects over TLS,
// identifies the station, sends the data document (in full after every
// connect, then as deltas with the charging history), keeps the link alive,
// cleans the history up daily, and in between answers the server's commands.
// The link is request and reply from the station's side: the next frame
// after one of its messages is taken as the reply.
class CloudStreamClient : public CloudStreamCommon,
                          public stl::Runnable<stl::WorkerFunctionT<CloudStreamClient>, CloudStreamClient*> {
public:
    enum class StateE : stl::UInt32T {
        Connect = 0,
        Identify = 1,
        KeepAlive = 2,
        Update = 3,
        HistoryCleanup = 4,
        Idle = 5,
        Error = 6,
        _Count = 7
    };

    static constexpr STimeT KEEP_ALIVE_MS = 5000;
    static constexpr STimeT UPDATE_MS = 10000;
    static constexpr STimeT HISTORY_CLEANUP_MS = 24LL * 60 * 60 * 1000;
    static constexpr STimeT ERROR_MS = 5000;
    // The worker's pause after a step that succeeded, and after one that failed.
    static constexpr STimeT PAUSE_OK_MS = 100;
    static constexpr STimeT PAUSE_FAILED_MS = 5000;

    explicit CloudStreamClient(std::filesystem::path configPath);
    // Stops the worker if it still runs.
    ~CloudStreamClient() override;

    // Reads the configuration file (or its backup); a station without either
    // gets one with the defaults (in force also when it cannot be written).
    // When neither loads as an object, the defaults stand in and are written
    // (the file that did not load is kept as "<name>.invalid"; a failed write
    // is only logged). A text beyond its bound is left out alone, its default
    // in force (bounds::leaveOut). InvalidConfig for a value of the wrong type
    // (values read before it stay).
    stl::ErrorE configLoad();

    // Starts the worker on the device manager's documents and managers.
    bool start(DeviceManager& deviceManager);
    // The station without the worker: the steps then run on the caller's
    // thread (for tests and fuzzing). Not while the worker runs.
    void attach(CloudStationBase& station);
    bool start(CloudStationBase& station);
    bool running() const;
    // Returns within about a second: every wait of the worker looks at the
    // stop flag, and a connection still being made is broken off.
    bool stop();

    const CloudStreamClientConfig& config() const { return m_config; }
    StateE state() const { return m_state.load(); }

    static void worker(const stl::RunnableBase::Params* params, CloudStreamClient* client);

    // One step each; true when it succeeded.
    bool stateConnect();
    bool stateIdentify();
    bool stateKeepAlive();
    bool stateUpdate();
    void stateHistoryCleanup();
    void stateIdle();

    // Polls for one command, answers it and gives the state to go to.
    StateE recvCommand();
    stl::ErrorE processCommand(const std::string& commandString, const nlohmann::json& command);
    // Ok and Repeat keep the current state; anything else reconnects.
    StateE errorToState(stl::ErrorE result) const;
    // What follows the last "/" or "\" of a path text.
    static std::string getFilename(const std::string& text);

    stl::ErrorE processDevCfgSetCommand(const nlohmann::json& command);
    stl::ErrorE processDevDataGetFull();
    stl::ErrorE processDevPairCommand(const nlohmann::json& command);
    stl::ErrorE processDevLog(const nlohmann::json& command);
    // The reply goes first; then the machine restarts, or the failure is
    // logged and the link goes on.
    stl::ErrorE processDevReboot();

    // Files of the log directory ("log_dir") and of the working directory.
    stl::ErrorE processDevLogGetCommand(const nlohmann::json& command);
    stl::ErrorE processDevLogListCommand(const nlohmann::json& command);
    stl::ErrorE processDevFWFileGetCommand(const nlohmann::json& command);
    stl::ErrorE processDevFWFileListCommand(const nlohmann::json& command);

    stl::ErrorE processDevChrgAuthCommand(const nlohmann::json& command);
    stl::ErrorE processDevChrgDeauthCommand(const nlohmann::json& command);
    stl::ErrorE processDevChrgTmrAddCommand(const nlohmann::json& command);
    stl::ErrorE processDevChrgTmrRemCommand(const nlohmann::json& command);
    stl::ErrorE processRFIDCardAddStart();
    stl::ErrorE processRFIDCardAddCancel();
    stl::ErrorE processRFIDCardAddStatus();
    stl::ErrorE processUnknownCommand(const std::string& commandString);

private:
    stl::ErrorE configLoadInternal();
    stl::ErrorE configSaveInternal() const;
    // The file, else its backup, as a JSON object; false when neither is one.
    bool loadObject(nlohmann::json& document) const;
    void worker(const stl::RunnableBase::Params* params);
    // The pause between steps, one wait for the whole of it: it ends early
    // at stop(), and in Idle when the server's next frame can be read.
    void pause(STimeT milliseconds, const stl::Atomic<bool>& stop);
    // Wakes a pause: stop() raised the flag.
    void wake();
    void setState(StateE state) { m_state.store(state); }

    // {"error": text, "error_code": code} under RequestDenied.
    stl::ErrorE sendFailure(const std::string& text, stl::ErrorE code);
    // The same with a number of another enumeration as "error_code".
    stl::ErrorE sendFailure(const std::string& text, stl::UInt32T code);
    // The file `name` reduces to, inside `directory`; a name that is no file
    // there gets the "File not open" reply.
    stl::ErrorE sendDirectoryFile(const std::string& directory, const std::string& name);
    // The directory's entries as {"cmd": cmd, "data": {key: [paths]}}; a
    // directory that cannot be listed gets {"error": text} under
    // FilesystemError.
    stl::ErrorE sendDirectoryList(const std::string& directory, const char* cmd, const char* key);
    // The reply to a command that cannot be read: a malformed "cmd" or
    // arguments of the wrong type.
    stl::ErrorE sendInvalidParameter(const std::string& commandString);
    // The command's "args" and its required keys, in order. Null after the
    // missing-parameter reply went out (its result in `sent`).
    const nlohmann::json* requireArgs(const nlohmann::json& command, const char* commandString,
                                      const char* argsMissingLog, std::initializer_list<const char*> keys,
                                      std::initializer_list<const char*> keysMissingLog, stl::ErrorE& sent);

    stl::Mutex m_lock;
    std::filesystem::path m_configPath;
    CloudStationBase* m_station = nullptr;
    // Owned here when the client was started with a device manager.
    stl::UniquePtr<CloudStationBase> m_deviceStation;
    network::SSLClientSocket m_sslSocket;
    // Held while the socket is opened or closed, and by stop() while it
    // breaks off a connection in progress.
    stl::Mutex m_socketLock;
    stl::timer::Countdown m_keepAliveTimer;
    stl::timer::Countdown m_updateTimer;
    stl::timer::Countdown m_historyCleanupTimer;
    stl::timer::Countdown m_errorTimer;
    stl::Atomic<StateE> m_state;
    CloudStreamClientConfig m_config;
    bool m_fullDataSent = false;
    // An event descriptor that stop() writes to end a pause; -1 when the
    // system gave none (the pause then looks at the stop flag in slices).
    int m_wakeFd = -1;
};

stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const CloudStreamClient::StateE& state);
logging::Logger& operator<<(logging::Logger& logger, const CloudStreamClient::StateE& state);

} // namespace vesk

#endif
