/*
 * Runs a worker thread that connects a socket to a cloud server and identifies the station by its
 * serial number. It then waits in Idle for server commands, stepping out on a timer for a
 * keep-alive, an update or a history cleanup. worker() runs one state step per pass, then calls
 * pause(), which sleeps on the wake eventfd and, in Idle, on the socket as well. Each step picks
 * the next state in m_state, and a lost link always leads back to Connect. A command arrives as a
 * JSON object with a "cmd" string and goes through processCommand() to a handler, which reads all
 * its arguments before it acts or replies. The station supplies the documents and managers, and
 * the config holds the server address, port and log directory under m_lock.
 */
#include "vesk/vesk_cloud_stream_client.h"

#include "vesk_cloud_stream_args.h"

#include "http/vesk_http_mask.h"
#include "parsers/json.h"
#include "parsers/json_config.h"
#include "parsers/json_number.h"
#include "stl/network.h"
#include "stl/printable.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_record_bounds.h"
#include "vesk/vesk_rfid_manager.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <typeinfo>

namespace vesk {

using namespace cloudargs;

namespace {

// How often a pause looks at a clock that is not the system's (a test's),
// or at the stop flag when there is no event descriptor to wake it.
constexpr STimeT PAUSE_SLICE_MS = 10;

// Gives the name used by the two stream operators at the end. A value outside the enum prints as
// unknown.
const char* stateName(CloudStreamClient::StateE state)
{
    switch (state) {
    case CloudStreamClient::StateE::Connect:
        return "Connect";
    case CloudStreamClient::StateE::Identify:
        return "Identify";
    case CloudStreamClient::StateE::KeepAlive:
        return "KeepAlive";
    case CloudStreamClient::StateE::Update:
        return "Update";
    case CloudStreamClient::StateE::HistoryCleanup:
        return "HistoryCleanup";
    case CloudStreamClient::StateE::Idle:
        return "Idle";
    case CloudStreamClient::StateE::Error:
        return "Error";
    default:
        return "<unknown state>";
    }
}

bool isOk(stl::ErrorE result)
{
    return result == stl::ErrorE::Ok;
}

// The link cannot be trusted any more: the stream may stand in the middle of
// a frame. A wait broken off by stop() counts the same, and so does a header
// whose checksum failed: its body, of a size that cannot be trusted, is still
// in the stream.
bool linkLost(stl::ErrorE result)
{
    // Any other failure leaves the stream intact, so callers retry or return to Idle on the same
    // connection.
    return result == stl::ErrorE::ConnectionError || result == stl::ErrorE::OperationCanceled ||
           result == stl::ErrorE::InvalidChecksum;
}

} // namespace

CloudStreamClient::CloudStreamClient(std::filesystem::path configPath)
    : m_lock(stl::String("cloud config"))
    , m_configPath(std::move(configPath))
    , m_keepAliveTimer(stl::time::Millis(KEEP_ALIVE_MS))
    , m_updateTimer(stl::time::Millis(UPDATE_MS))
    , m_historyCleanupTimer(stl::time::Millis(HISTORY_CLEANUP_MS))
    , m_errorTimer(stl::time::Millis(ERROR_MS))
    , m_state(StateE::Connect)
    , m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // Each countdown starts here, so the first keep-alive, update and cleanup come one period
    // after construction. From then on, only the steps that use a countdown restart it.
    m_keepAliveTimer.reset();
    m_updateTimer.reset();
    m_historyCleanupTimer.reset();
    m_errorTimer.reset();
}

CloudStreamClient::~CloudStreamClient()
{
    // The worker uses the members below; it must end before they go.
    if (active()) {
        // This must come before the eventfd is closed, because stop() writes to it and the
        // worker's pause() polls it.
        stop();
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

// ---- configuration ----

stl::ErrorE CloudStreamClient::configLoad()
{
    // Only the public entry takes the lock; configLoadInternal() and configSaveInternal() rely on
    // the caller holding it.
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return configLoadInternal();
}

stl::ErrorE CloudStreamClient::configLoadInternal()
{
    std::error_code error;
    // The file counts as present if either it or its backup exists. Defaults are written only when
    // both are missing.
    if (!std::filesystem::exists(m_configPath, error) &&
        !std::filesystem::exists(stl::parser::JSON_backupPath(m_configPath), error)) {
        LOG_AT(Warning) << "Config \"" << m_configPath.c_str() << "\" does not exist. Creating default config."
                        << stl::endl;
        // This saves the defaults still held in m_config, and JSON_defaultsWritten() turns the
        // save's result into the returned code.
        return stl::parser::JSON_defaultsWritten(m_configPath, configSaveInternal());
    }
    nlohmann::json document;
    // loadObject() accepts only a JSON object, from the file or else its backup.
    if (!loadObject(document)) {
        // The link is not worth the station: the defaults stand in, and the
        // file that did not load is kept aside by the save.
        LOG_AT(Warning) << "Config \"" << m_configPath.c_str() << "\" did not load. Using default config."
                        << stl::endl;
        return stl::parser::JSON_savedWhileLoading(m_configPath, configSaveInternal());
    }
    try {
        // A text beyond its bound is left out alone: its default stays in
        // force, and the file, never rewritten by a load, keeps it.
        const auto takeText = [this, &document](const char* key, bounds::TextE bound, stl::String& field) {
            if (!document.contains(key)) {
                return;
            }
            // A non-string value throws here, which rejects the whole config through the catch
            // below.
            const std::string text = document.at(key).get<std::string>();
            const stl::String value(text.data(), text.size());
            if (!bounds::fitsAtLoad(bound, value)) {
                bounds::leaveOut(m_configPath, std::string("\"") + key + "\"", bounds::describe(bound));
                return;
            }
            field = value;
        };
        takeText("ip", bounds::TextE::Address, m_config.m_ip);
        if (document.contains("port")) {
            // A value JSON_wholeNumber() does not accept for a UInt16 throws, with the same
            // outcome.
            m_config.m_port = stl::parser::JSON_wholeNumber<stl::UInt16T>(document.at("port"));
        }
        takeText("log_dir", bounds::TextE::LogDirectory, m_config.m_logDir);
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Config \"" << m_configPath.c_str() << "\" is not valid. Exception occured: " << e.what()
                          << stl::endl;
        // Unlike the missing or unloadable cases, no defaults are written here; the file is only
        // marked invalid.
        stl::parser::JSON_markInvalid(m_configPath);
        return stl::ErrorE::InvalidConfig;
    }
    return stl::ErrorE::Ok;
}

bool CloudStreamClient::loadObject(nlohmann::json& document) const
{
    stl::parser::JSONSourceE source = stl::parser::JSONSourceE::None;
    // source records which copy was read, and the backup is tried below only when that copy was
    // the main file.
    if (stl::parser::JSON_load(m_configPath, document, &source) != stl::parser::JSONError::Ok) {
        return false;
    }
    if (document.is_object()) {
        return true;
    }
    // A document that is no object is a copy that did not load: the next
    // one is tried.
    stl::parser::JSON_markInvalid(m_configPath);
    // A non-object backup is marked invalid too, and the caller then falls back to the defaults.
    if (source == stl::parser::JSONSourceE::File &&
        stl::parser::JSON_load_internal(stl::parser::JSON_backupPath(m_configPath), document) ==
            stl::parser::JSONError::Ok) {
        if (document.is_object()) {
            return true;
        }
        stl::parser::JSON_markInvalid(stl::parser::JSON_backupPath(m_configPath));
    }
    return false;
}

stl::ErrorE CloudStreamClient::configSaveInternal() const
{
    // The document is rebuilt from m_config alone, so every save writes all three keys.
    nlohmann::json document = nlohmann::json::object();
    document["ip"] = std::string(m_config.m_ip.c_str());
    document["port"] = m_config.m_port;
    document["log_dir"] = std::string(m_config.m_logDir.c_str());
    return stl::parser::JSON_save(m_configPath, document) == stl::parser::JSONError::Ok ? stl::ErrorE::Ok
                                                                                        : stl::ErrorE::WriteError;
}

// ---- life cycle ----

bool CloudStreamClient::start(CloudStationBase& station)
{
    // A second start while the worker runs is refused, and m_station is left unchanged.
    if (active()) {
        LOG_AT(Exception) << typeid(*this).name() << " Unknown exception" << stl::endl;
        return false;
    }
    try {
        // This is set before the worker starts, because the worker returns at once when the
        // station is null.
        m_station = &station;
        return Runnable::start(static_cast<stl::WorkerFunctionT<CloudStreamClient>>(&CloudStreamClient::worker),
                               this)
            == stl::ErrorE::Ok;
    } catch (...) {
        LOG_AT(Exception) << typeid(*this).name() << " Unknown exception" << stl::endl;
        return false;
    }
}

void CloudStreamClient::attach(CloudStationBase& station)
{
    // Allowed only while stopped, since the worker reads m_station without a lock.
    STL_ASSERT(!active());
    m_station = &station;
}

bool CloudStreamClient::running() const
{
    return RunnableBase::running();
}

bool CloudStreamClient::stop()
{
    if (!active()) {
        return true;
    }
    try {
        // Raised before the connection is broken off, so that the worker
        // does not answer the break with a new connection attempt.
        m_params.m_stop.store(true);
        wake();
        {
            // Connecting and the handshake wait on the socket's own
            // countdowns; a shut-down socket ends them at once.
            stl::LockGuard<stl::Mutex> guard(m_socketLock);
            // m_socketLock keeps stateConnect() from closing or reopening the socket while its
            // descriptor is read here. Only the Connect state's waits need the shutdown.
            if (m_state.load() == StateE::Connect && m_sslSocket.isOpen()) {
                ::shutdown(m_sslSocket.fd(), SHUT_RDWR);
            }
        }
        RunnableBase::stop();
        return true;
    } catch (...) {
        LOG_AT(Exception) << typeid(*this).name() << " Unknown exception" << stl::endl;
        return false;
    }
}

void CloudStreamClient::worker(const stl::RunnableBase::Params* params, CloudStreamClient* client)
{
    // This adapts the static worker signature expected by Runnable::start() to the member worker.
    if (client != nullptr) {
        client->worker(params);
    }
}

void CloudStreamClient::wake()
{
    // Without an eventfd, pause() notices the stop flag within PAUSE_SLICE_MS instead.
    if (m_wakeFd < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, and that wakes the pause as well.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void CloudStreamClient::pause(STimeT milliseconds, const stl::Atomic<bool>& stop)
{
    // In Idle a command from the server ends the pause: it is answered at
    // once instead of at the next step's time. Whatever makes the socket
    // readable, the Idle step after it takes in: data, the peer's end or an
    // error (which leads to Connect, where the socket is closed).
    const bool watchSocket = m_state.load() == StateE::Idle && m_sslSocket.isOpen();
    // Anything already receivable ends the pause before any wait, so a command is answered without
    // delay.
    if (watchSocket && m_sslSocket.hasReceivable()) {
        return;
    }
    // Measured on the station's clock. A clock that is not the system's (a
    // test's) is looked at in short slices, and the pause is never longer
    // than the same time in real time: a clock held still cannot hold the
    // worker, and a clock moved on ends the pause early.
    const bool sliced = !stl::time::upTimeIsSystemClock() || m_wakeFd < 0;
    stl::timer::Countdown until{stl::time::Millis(milliseconds)};
    until.reset();
    using RealClock = std::chrono::steady_clock;
    // This real-time bound is consulted only when sliced.
    const RealClock::time_point realEnd = RealClock::now() + std::chrono::milliseconds(milliseconds);
    // This is the number of clock base units in one millisecond. It is used to turn what is left
    // into whole milliseconds.
    const STimeT perMs = stl::time::Millis(1).baseValue();
    for (;;) {
        if (stop.load()) {
            return;
        }
        stl::time::TimeValue left;
        if (!until.remaining(left) || left.baseValue() <= 0) {
            return;
        }
        // Whole milliseconds, rounded up: never ends before its time.
        STimeT waitMs = (left.baseValue() + perMs - 1) / perMs;
        if (sliced) {
            const STimeT realLeft = std::chrono::ceil<std::chrono::milliseconds>(realEnd - RealClock::now()).count();
            if (realLeft <= 0) {
                return;
            }
            // For example, with 500 ms left on a test clock and 200 ms left in real time, each
            // poll waits at most 10 ms, and the pause ends after 200 real ms at most.
            waitMs = std::min({waitMs, realLeft, PAUSE_SLICE_MS});
        }
        // poll ignores an entry whose descriptor is -1, so the socket is watched only in Idle. A
        // negative m_wakeFd is ignored the same way.
        pollfd waitFor[2] = {{m_wakeFd, POLLIN, 0}, {watchSocket ? m_sslSocket.fd() : -1, POLLIN, 0}};
        // A timeout or an interrupted poll just loops, so stop and the time left are checked
        // again.
        if (::poll(waitFor, 2, static_cast<int>(std::min<STimeT>(waitMs, INT_MAX))) <= 0) {
            continue;
        }
        // The socket is left unread, so the following Idle step takes in whatever made it
        // readable.
        if (waitFor[1].revents != 0) {
            return;
        }
        if (waitFor[0].revents != 0) {
            // The stop flag, looked at above, tells whether it was meant
            // for this worker or left over from an earlier stop.
            std::uint64_t count = 0;
            // Draining the counter lets the next poll block again instead of returning at once.
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
        }
    }
}

void CloudStreamClient::worker(const stl::RunnableBase::Params* params)
{
    if (params == nullptr || m_station == nullptr) {
        return;
    }
    // With this set, a stop breaks off send and receive waits with OperationCanceled, which
    // linkLost() treats as a lost link.
    setCancelFlag(&params->m_stop);
    // HistoryCleanup and Idle do not set this, so the pause after them follows the last step that
    // did.
    bool stepOk = true;
    while (!params->m_stop.load()) {
        switch (m_state.load()) {
        case StateE::Connect:
            // A failed connect keeps the Connect state, and the next pass opens a fresh socket.
            stepOk = stateConnect();
            break;
        case StateE::Identify:
            stepOk = stateIdentify();
            break;
        case StateE::KeepAlive:
            stepOk = stateKeepAlive();
            break;
        case StateE::Update:
            stepOk = stateUpdate();
            break;
        case StateE::HistoryCleanup:
            stateHistoryCleanup();
            break;
        case StateE::Idle:
            stateIdle();
            break;
        default:
            break;
        }
        // Every pass pauses, including a pass in Idle, so commands and timers are looked at once
        // per pause.
        pause(stepOk ? PAUSE_OK_MS : PAUSE_FAILED_MS, params->m_stop);
    }
    setCancelFlag(nullptr);
}

// ---- the state machine ----

bool CloudStreamClient::stateConnect()
{
    // A new connection always starts with a full document on its first update.
    m_fullDataSent = false;
    const stl::String serial = m_station->serialNumber();
    LOG_AT(Info) << "Got SN: " << serial << stl::endl;

    network::IOStatusE status = network::IOStatusE_OK;
    {
        stl::LockGuard<stl::Mutex> guard(m_socketLock);
        // The old socket is closed and reopened under m_socketLock, so stop() never shuts down a
        // descriptor that is being replaced.
        if (m_sslSocket.isOpen()) {
            m_sslSocket.close();
        }
        m_sslSocket.setInfo(std::string(serial.c_str()));
        setSocket(&m_sslSocket);
        status = m_sslSocket.open(network::IPVerE::IPv4, network::ComTypeE::Stream, network::IPProtoE::TCP);
    }
    if (status != network::IOStatusE_OK) {
        LOG_AT(Error) << "Failed to open socket: " << status << stl::endl;
        return false;
    }
    // Non-blocking mode makes connect and the following action wait on the socket's countdowns,
    // which stop() can cut short with shutdown.
    status = m_sslSocket.blocking(false);
    if (status != network::IOStatusE_OK) {
        LOG_AT(Error) << "Failed to set non-blocking: " << status << stl::endl;
        return false;
    }
    network::IPv4 ip;
    if (!ip.parse(m_config.m_ip)) {
        LOG_AT(Error) << "Failed to parse IP address: " << m_config.m_ip << stl::endl;
        // No step handles Error, so the worker only pauses there until stopped, and nothing in
        // this client moves it out.
        setState(StateE::Error);
        return false;
    }
    LOG_AT(Info) << "Connecting to: " << ip.ipStr() << ":" << m_config.m_port << stl::endl;
    status = m_sslSocket.connect(ip, m_config.m_port);
    if (status == network::IOStatusE_ConnectionRefused) {
        LOG_AT(Error) << "Connection refused" << stl::endl;
        return false;
    }
    if (status != network::IOStatusE_OK) {
        LOG_AT(Error) << "Failed to connect: " << status << stl::endl;
        return false;
    }
    // A failure here also keeps Connect, so the next pass starts over with a new socket.
    status = m_sslSocket.postConnectAction();
    if (status != network::IOStatusE_OK) {
        LOG_AT(Error) << "Post connect action failed: " << status << stl::endl;
        return false;
    }
    setState(StateE::Identify);
    return true;
}

bool CloudStreamClient::stateIdentify()
{
    nlohmann::json message = nlohmann::json::object();
    message["cmd"] = "identify";
    message["data"] = {{"sn", std::string(m_station->serialNumber().c_str())}};
    LOG_AT(Info) << "Sending identify: " << stl::parser::JSON_dump(message) << stl::endl;

    stl::ErrorE result = sendJSON(message, stl::ErrorE::Ok);
    if (!isOk(result)) {
        if (linkLost(result)) {
            LOG_AT(Error) << "Connection error during sending identify: " << result << stl::endl;
            setState(StateE::Connect);
        } else {
            LOG_AT(Error) << "Failed to send identify: " << result << stl::endl;
        }
        return false;
    }
    LOG_AT(Success) << "Sent identify" << stl::endl;
    LOG_AT(Info) << "Waiting for response" << stl::endl;

    nlohmann::json reply;
    // Passes true, where recvCommand() passes false.
    result = recvJSON(reply, true);
    if (!isOk(result)) {
        if (linkLost(result)) {
            LOG_AT(Error) << "Connection error during receive identify response: " << result << stl::endl;
            setState(StateE::Connect);
        } else {
            LOG_AT(Error) << "Failed to receive identify response: " << result << stl::endl;
        }
        return false;
    }
    if (reply.empty()) {
        LOG_AT(Success) << "Received empty response" << stl::endl;
    } else {
        // A command taken as the reply is logged as commands are.
        LOG_AT(Success) << "Received response: "
                        << stl::string::printableLines(http::maskPairingCode(stl::parser::JSON_dump(reply)))
                        << stl::endl;
    }
    // The keep-alive countdown restarts from the handshake, so the first keep-alive comes a full
    // period later.
    m_keepAliveTimer.reset();
    setState(StateE::Idle);
    return true;
}

bool CloudStreamClient::stateKeepAlive()
{
    const nlohmann::json message = {{"cmd", "keep_alive"}};
    stl::ErrorE result = sendJSON(message, stl::ErrorE::Ok);
    if (!isOk(result)) {
        if (linkLost(result)) {
            LOG_AT(Error) << "Connection error during sending keep alive: " << result << stl::endl;
            setState(StateE::Connect);
        } else {
            LOG_AT(Error) << "Failed to send keep_alive: " << result << stl::endl;
        }
        return false;
    }
    nlohmann::json reply;
    result = recvJSON(reply, true);
    if (!isOk(result)) {
        if (linkLost(result)) {
            LOG_AT(Error) << "Connection error during receive keep alive response: " << result << stl::endl;
            setState(StateE::Connect);
        } else {
            LOG_AT(Error) << "Failed to receive keep_alive: " << result << stl::endl;
        }
        return false;
    }
    // Keep-alive success is counted only once the reply arrives, not when the message is sent.
    m_keepAliveTimer.reset();
    setState(StateE::Idle);
    return true;
}

bool CloudStreamClient::stateUpdate()
{
    // Both countdowns restart before sending, so a failed update is retried a full update period
    // later rather than on the next pass. The keep-alive is not needed while updates flow.
    m_keepAliveTimer.reset();
    m_updateTimer.reset();

    nlohmann::json message = nlohmann::json::object();
    stl::UInt64T historyCount = 0;
    const bool full = !m_fullDataSent;
    if (full) {
        message["data"] = m_station->dataDocument();
    } else {
        nlohmann::json delta;
        // When the station yields no delta, the step ends in Idle and counts as failed for the
        // pause that follows.
        if (!m_station->deltaDocument(delta, historyCount)) {
            setState(StateE::Idle);
            return false;
        }
        message["data"] = std::move(delta);
    }
    message["cmd"] = "update";

    // Until the server has accepted an update, the next one is a full
    // document: taking the delta cleared the change flags, so the changes
    // it carried would otherwise never reach the server.
    m_fullDataSent = false;
    stl::ErrorE result = sendJSON(message, stl::ErrorE::Ok);
    if (!isOk(result)) {
        if (linkLost(result)) {
            LOG_AT(Error) << "Connection error during sending update: " << result << stl::endl;
            setState(StateE::Connect);
        } else {
            LOG_AT(Error) << "Failed to send update: " << result << stl::endl;
            setState(StateE::Idle);
        }
        return false;
    }
    nlohmann::json reply;
    result = recvJSON(reply, true);
    if (!isOk(result)) {
        if (linkLost(result)) {
            LOG_AT(Error) << "Connection error during receive update response: " << result << stl::endl;
            setState(StateE::Connect);
        } else {
            LOG_AT(Error) << "Failed to receive update: " << result << stl::endl;
            setState(StateE::Idle);
        }
        return false;
    }
    // historyCount stays zero for a full document, so only rows carried in an accepted delta are
    // marked sent.
    m_fullDataSent = true;
    if (historyCount > 0) {
        m_station->historySent(historyCount);
    }
    setState(StateE::Idle);
    return true;
}

void CloudStreamClient::stateHistoryCleanup()
{
    // Cleanup is fire-and-forget: the countdown restarts whatever the station reports.
    m_station->historyCleanup();
    m_historyCleanupTimer.reset();
    setState(StateE::Idle);
}

void CloudStreamClient::stateIdle()
{
    const StateE current = m_state.load();
    // recvCommand() returns Idle when nothing arrived or a command was answered, and returns
    // Connect when the link failed.
    StateE next = recvCommand();
    if (next == StateE::Idle) {
        // One countdown per step, in this order; a later one that has run out
        // too stays pending for the next step.
        if (m_historyCleanupTimer.expired()) {
            next = StateE::HistoryCleanup;
        } else if (m_updateTimer.expired()) {
            next = StateE::Update;
        } else if (m_keepAliveTimer.expired()) {
            next = StateE::KeepAlive;
        }
    }
    if (next != current) {
        // States are logged as numbers here.
        LOG_AT(Info) << "State change: " << static_cast<stl::UInt32T>(current) << " -> "
                     << static_cast<stl::UInt32T>(next) << stl::endl;
        setState(next);
    }
}

// ---- commands ----

CloudStreamClient::StateE CloudStreamClient::errorToState(stl::ErrorE result) const
{
    // Ok and Repeat keep the current state; any other result sends the worker to Connect. Handlers
    // return the result of sending their reply, so a refusal that was sent successfully counts as
    // Ok.
    return result == stl::ErrorE::Ok || result == stl::ErrorE::Repeat ? m_state.load() : StateE::Connect;
}

std::string CloudStreamClient::getFilename(const std::string& text)
{
    // Both slash kinds count as separators. For example, "a/b\\c.log" gives "c.log", and a text
    // with no separator comes back whole.
    const std::string::size_type last = text.find_last_of("/\\");
    return last == std::string::npos ? text : text.substr(last + 1);
}

CloudStreamClient::StateE CloudStreamClient::recvCommand()
{
    nlohmann::json command;
    // Passes false, unlike the replies awaited in the state steps.
    const stl::ErrorE received = recvJSON(command, false);
    if (received == stl::ErrorE::InvalidDataSize) {
        // Read past, not parsed: which command it was is not known.
        return errorToState(sendFailure("Invalid parameter", stl::ErrorE::InvalidDataType));
    }
    if (!isOk(received)) {
        return errorToState(received);
    }
    // A JSON value that is not an object is answered like one that lacks "cmd".
    if (!command.is_object() || !command.contains("cmd")) {
        LOG_AT(Error) << "Command does not contain cmd" << stl::endl;
        return errorToState(sendError("Missing parameter Missing cmd", stl::ErrorE::MissingArgument));
    }
    // The server's texts reach the log with nothing a terminal acts on: JSON
    // escapes the C0 controls, the rest is escaped here.
    LOG_AT(Info) << "Processing command: "
                 << stl::string::printableLines(http::maskPairingCode(stl::parser::JSON_dump(command))) << stl::endl;
    const nlohmann::json& cmd = command.at("cmd");
    // A cmd that is not a string is answered with its JSON dump in the error text.
    if (!cmd.is_string()) {
        return errorToState(sendInvalidParameter(stl::parser::JSON_dump(cmd)));
    }
    const std::string commandString = cmd.get<std::string>();
    try {
        // Any std::exception from a handler ends here, whether it is InvalidParameter or one
        // thrown by the JSON library.
        return errorToState(processCommand(commandString, command));
    } catch (const std::exception& e) {
        // Arguments of another type than a handler reads; handlers read them
        // all before they act or answer, so nothing was sent yet.
        LOG_AT(Error) << "Command " << commandString << " has an invalid parameter: " << e.what() << stl::endl;
        return errorToState(sendInvalidParameter(commandString));
    }
}

stl::ErrorE CloudStreamClient::processCommand(const std::string& commandString, const nlohmann::json& command)
{
    // Matching is exact and case-sensitive, and any other string goes to processUnknownCommand().
    if (commandString == "dev.cfg.set") {
        return processDevCfgSetCommand(command);
    }
    if (commandString == "dev.log.get") {
        return processDevLogGetCommand(command);
    }
    if (commandString == "dev.log.list") {
        return processDevLogListCommand(command);
    }
    if (commandString == "dev.fwfile.get") {
        return processDevFWFileGetCommand(command);
    }
    if (commandString == "dev.fwfile.list") {
        return processDevFWFileListCommand(command);
    }
    if (commandString == "dev.chrg.auth") {
        return processDevChrgAuthCommand(command);
    }
    if (commandString == "dev.chrg.deauth") {
        return processDevChrgDeauthCommand(command);
    }
    if (commandString == "dev.chrg.tmr.add") {
        return processDevChrgTmrAddCommand(command);
    }
    if (commandString == "dev.chrg.tmr.rem") {
        return processDevChrgTmrRemCommand(command);
    }
    if (commandString == "rfid.card.add.start") {
        return processRFIDCardAddStart();
    }
    if (commandString == "rfid.card.add.cncl") {
        return processRFIDCardAddCancel();
    }
    if (commandString == "rfid.card.add.stat") {
        return processRFIDCardAddStatus();
    }
    if (commandString == "dev.data.get.full") {
        return processDevDataGetFull();
    }
    if (commandString == "dev.pair") {
        return processDevPairCommand(command);
    }
    if (commandString == "dev.log") {
        return processDevLog(command);
    }
    if (commandString == "dev.reboot") {
        return processDevReboot();
    }
    return processUnknownCommand(commandString);
}

stl::ErrorE CloudStreamClient::processUnknownCommand(const std::string& commandString)
{
    // The name comes from the server, so it is made printable before it reaches the log.
    LOG_AT(Warning) << "Unknown command string \"" << stl::string::printable(commandString) << "\"" << stl::endl;
    return sendError("Unknown command", stl::ErrorE::NotSupported);
}

stl::ErrorE CloudStreamClient::sendFailure(const std::string& text, stl::ErrorE code)
{
    // The reply has the form {"error": text, "error_code": number} and is sent with RequestDenied.
    // For example, sendInvalidParameter("dev.pair") sends "Invalid parameter dev.pair" with the
    // InvalidDataType code.
    nlohmann::json body = nlohmann::json::object();
    body["error"] = text;
    body["error_code"] = static_cast<stl::UInt32T>(code);
    return sendJSON(body, stl::ErrorE::RequestDenied);
}

stl::ErrorE CloudStreamClient::sendInvalidParameter(const std::string& commandString)
{
    return sendFailure("Invalid parameter " + commandString, stl::ErrorE::InvalidDataType);
}

const nlohmann::json* CloudStreamClient::requireArgs(const nlohmann::json& command, const char* commandString,
                                                      const char* argsMissingLog,
                                                      std::initializer_list<const char*> keys,
                                                      std::initializer_list<const char*> keysMissingLog,
                                                      stl::ErrorE& sent)
{
    // A missing "args" is answered with an error reply and returns null, and sent then holds the
    // send result for the caller to return.
    const auto args = command.find("args");
    if (args == command.end()) {
        LOG_AT(Error) << argsMissingLog << stl::endl;
        sent = sendError(std::string("Missing parameter ") + commandString + "/args", stl::ErrorE::MissingArgument);
        return nullptr;
    }
    if (!args->is_object()) {
        // An "args" that is present but not an object throws, and recvCommand() answers it as an
        // invalid parameter.
        throw InvalidParameter();
    }
    // keysMissingLog is walked in step with keys, so it must have an entry for each key.
    auto log = keysMissingLog.begin();
    for (const char* key : keys) {
        if (!args->contains(key)) {
            LOG_AT(Error) << *log << stl::endl;
            // Keys are checked in order and the first missing one is reported. For example, a
            // dev.chrg.tmr.add without stop_time gives "Missing parameter
            // dev.chrg.tmr.add/args.stop_time".
            sent = sendError(std::string("Missing parameter ") + commandString + "/args." + key,
                             stl::ErrorE::MissingArgument);
            return nullptr;
        }
        ++log;
    }
    return &*args;
}

stl::ErrorE CloudStreamClient::processDevChrgAuthCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args =
        requireArgs(command, "dev.chrg.auth", "Charging auth commaand does not contain args", {"token"},
                    {"Charging auth command does not contain token"}, sent);
    if (args == nullptr) {
        return sent;
    }
    // readText() throws for a non-string token.
    const stl::String token(readText(args->at("token")).c_str());
    // The token is checked against its bound before authorizing.
    bounds::requireFits(bounds::TextE::Token, token);
    auto authorizedBy = hardware::evse::EVSEAuthorizedByE::Remote;
    if (args->contains("authorized_by")) {
        // Passed on as received, without a range check.
        authorizedBy = static_cast<hardware::evse::EVSEAuthorizedByE>(readUInt32(args->at("authorized_by")));
    }
    // The reply reports the manager's error code when authorizing fails.
    const stl::ErrorE result = m_station->evseManager().tryAuthorize(token, authorizedBy);
    return isOk(result) ? sendOk() : sendFailure("Failed to authorize", result);
}

stl::ErrorE CloudStreamClient::processDevChrgDeauthCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args =
        requireArgs(command, "dev.chrg.deauth", "Chrging deauth command does not contain args", {"token"},
                    {"Chrging deauth command does not contain token"}, sent);
    if (args == nullptr) {
        return sent;
    }
    const stl::String token(readText(args->at("token")).c_str());
    const stl::ErrorE result = m_station->evseManager().deauthorize(token);
    return isOk(result) ? sendOk() : sendFailure("Failed to deauthorize", result);
}

stl::ErrorE CloudStreamClient::processDevChrgTmrAddCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args = requireArgs(
        command, "dev.chrg.tmr.add", "Timer add command does not contain args",
        {"start_time", "stop_time", "day_of_week"},
        {"Timer add command does not contain start_time", "Timer add command does not contain stop_time",
         "Timer add command does not contain day_of_week"},
        sent);
    if (args == nullptr) {
        return sent;
    }
    EVSEManager::DayOfWeekListT days;
    const nlohmann::json& dayList = args->at("day_of_week");
    // A null day_of_week gives an empty list, which is then judged by requireWeekdays() like any
    // other list.
    if (!dayList.is_null()) {
        if (!dayList.is_array()) {
            throw InvalidParameter();
        }
        for (const nlohmann::json& day : dayList) {
            // The count is checked with the size the list would reach, before the day is added.
            bounds::requireWeekdayCount(days.size() + 1);
            days.push_back(readUInt32(day));
        }
    }
    bounds::requireWeekdays(days);
    // Every argument is read before addTimer(), so a bad time type throws before anything changes.
    const stl::time::Mins start(readUInt32(args->at("start_time")));
    const stl::time::Mins stop(readUInt32(args->at("stop_time")));

    EVSEManager& evse = m_station->evseManager();
    stl::UInt32T id = 0;
    // A timer that cannot be saved is not added.
    const stl::ErrorE result = evse.addTimer(start, stop, stl::move(days), id);
    if (!isOk(result)) {
        return sendFailure("Failed to add timer", result);
    }
    nlohmann::json body = nlohmann::json::object();
    // The reply carries the new timer's number, which dev.chrg.tmr.rem takes as internal_id.
    body["data"] = {{"internal_id", id}};
    return sendJSON(body, stl::ErrorE::Ok);
}

stl::ErrorE CloudStreamClient::processDevChrgTmrRemCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args =
        requireArgs(command, "dev.chrg.tmr.rem", "Timer remove command does not contain args", {"internal_id"},
                    {"Timer remove command does not contain internal_id"}, sent);
    if (args == nullptr) {
        return sent;
    }
    // A non-numeric internal_id throws before removeTimer() is called.
    const stl::ErrorE result = m_station->evseManager().removeTimer(readUInt32(args->at("internal_id")));
    return isOk(result) ? sendOk() : sendFailure("Failed to remove timer", result);
}

stl::ErrorE CloudStreamClient::processRFIDCardAddStart()
{
    const stl::ErrorE result = m_station->rfidManager().addProcesStart();
    return isOk(result) ? sendOk() : sendFailure("Failed to start RFID add process", result);
}

stl::ErrorE CloudStreamClient::processRFIDCardAddCancel()
{
    const stl::ErrorE result = m_station->rfidManager().addProcesStop();
    return isOk(result) ? sendOk() : sendFailure("Failed to stop RFID add process", result);
}

stl::ErrorE CloudStreamClient::processRFIDCardAddStatus()
{
    RFIDManager& rfid = m_station->rfidManager();
    // The status first: it may itself end a window whose time is up.
    const stl::ErrorE status = rfid.addProcesStatus();
    nlohmann::json body = nlohmann::json::object();
    // The status is sent as a number in the body, and the reply itself is always sent as Ok.
    body["rfid_add_status"] = static_cast<stl::UInt32T>(status);
    body["rfid_add_in_progress"] = rfid.addProcessInProgres();
    return sendJSON(body, stl::ErrorE::Ok);
}

stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const CloudStreamClient::StateE& state)
{
    // Both operators share stateName(), so stream and logger output match.
    return stream << stateName(state);
}

logging::Logger& operator<<(logging::Logger& logger, const CloudStreamClient::StateE& state)
{
    return logger << stateName(state);
}

} // namespace vesk
