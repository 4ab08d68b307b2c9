#ifndef VESK_TEST_RIGS_BOARD_SIM_H
#define VESK_TEST_RIGS_BOARD_SIM_H

#include "rigs/pty_pair.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the EVSE controller boards on the RS485 bus. It is written
// from the board's side of the wire only, so that the product's encoder and
// decoder are checked against an independent reading of the frames. Devices
// of other kinds (a card reader: rigs/d4r_sim.h) join the same line through
// BusDevice, so one simulator serves everything on the bus by address.
namespace rigs {
namespace board {

// ---- Wire format -----------------------------------------------------------

constexpr std::size_t kRequestSize = 16;
constexpr std::size_t kShortReplySize = 36;
constexpr std::size_t kLongReplySize = 64;
constexpr std::size_t kHeadSize = 8;
// Reply bytes 9..31 carry a vendor text.
constexpr std::size_t kTextCapacity = 23;

// Packet ids as numbers whose high byte goes first on the wire.
constexpr std::uint16_t kVendorStringId = 0x44CC;      // request and reply
constexpr std::uint16_t kConfigRequestId = 0x33BB;
constexpr std::uint16_t kConfigReplyId = 0x33BA;
constexpr std::uint16_t kLegacyControlId = 0x55DD;     // request and reply
constexpr std::uint16_t kCurrentControlRequestId = 0x54DD;
constexpr std::uint16_t kCurrentControlReplyId = 0x54DC;

// The two layouts of the main control exchange: firmware below 5.0.0 answers
// 55 DD with 36 bytes, later firmware answers 54 DD with 54 DC and 64 bytes.
enum class Generation { Legacy, Current };

// Vendor-string request codes (bytes 8..9 of a 44 CC request).
namespace vendor {
constexpr std::uint16_t Firmware = 0;
constexpr std::uint16_t Hardware = 1;
constexpr std::uint16_t ManufacturerId = 2;
constexpr std::uint16_t DeviceCurrentMax = 3;
constexpr std::uint16_t RcdType = 4;
constexpr std::uint16_t GridType = 5;
constexpr std::uint16_t ButtonCurrents = 6;
constexpr std::uint16_t CurrentMeasurementType = 7;
constexpr std::uint16_t ExternalRegulation = 8;
constexpr std::uint16_t LockingMechanism = 9;
constexpr std::uint16_t PlugType = 10;
constexpr std::uint16_t LedAlgorithm = 11;
constexpr std::uint16_t DefaultAmps = 12;
constexpr std::uint16_t DefaultAmpsText = 13;
constexpr std::uint16_t MaxCurrentText = 14;
constexpr std::uint16_t Mode = 15;
constexpr std::uint16_t Phases = 16;
constexpr std::uint16_t CommMainport = 17;   // "U3"
constexpr std::uint16_t CommSecondary = 18;  // "U1"
constexpr std::uint16_t PvMode = 19;
constexpr std::uint16_t GetId = 0xFFFF;
} // namespace vendor

// Codes a board reports in a control reply.
namespace vehicleState {
constexpr std::uint8_t NotConnected = 0;
constexpr std::uint8_t Connected = 1;
constexpr std::uint8_t WantsToCharge = 2;
constexpr std::uint8_t NeedsToVentilate = 3;
constexpr std::uint8_t Error = 4;
} // namespace vehicleState
namespace chargingState {
constexpr std::uint8_t NotCharging = 0;
constexpr std::uint8_t OnePhase = 1;
constexpr std::uint8_t ThreePhase = 2;
} // namespace chargingState
namespace socketState {
constexpr std::uint8_t Unknown = 0;
constexpr std::uint8_t TryingToLock = 1;
constexpr std::uint8_t TryingToUnlock = 2;
constexpr std::uint8_t Locked = 3;
constexpr std::uint8_t Unlocked = 4;
constexpr std::uint8_t Error = 5;
} // namespace socketState
namespace warning {
constexpr std::uint8_t RelayBCouldNotClose = 0x01;
constexpr std::uint8_t VoltageLowOrMissingPhase = 0x02;
constexpr std::uint8_t ChargingPausedByDLM = 0x04;
constexpr std::uint8_t TemperatureHigh = 0x08;
constexpr std::uint8_t ExternalMeasurementCommError = 0x10;
constexpr std::uint8_t InitializationUnderway = 0x20;
constexpr std::uint8_t SocketLockError = 0x40;
constexpr std::uint8_t ReceivingFromAnotherChannel = 0x80;
} // namespace warning
namespace error {
constexpr std::uint8_t RelayStuckClosed = 0x01;
constexpr std::uint8_t RelayCouldNotClose = 0x02;
constexpr std::uint8_t ErrorOnRCD = 0x04;
constexpr std::uint8_t ErrorOnPENWires = 0x08;
constexpr std::uint8_t Overvoltage = 0x10;
constexpr std::uint8_t Overcurrent = 0x20;
constexpr std::uint8_t TemperatureTooHigh = 0x40;
constexpr std::uint8_t UnsupportedChargingMode = 0x80;
} // namespace error

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, start 0xFFFFFFFF, no reflection, no
// final XOR). With reverseGroups every group of four bytes is taken last byte
// first, as the board's CRC unit reads the frame in little-endian words; the
// size must then be a multiple of four (std::invalid_argument otherwise).
std::uint32_t crc(const std::uint8_t* data, std::size_t size, bool reverseGroups);

// Writes the CRC of everything before the last four bytes into them (little-endian).
void seal(std::vector<std::uint8_t>& frame);

// Little-endian field access used by the encoders and handy for tests.
void putLe(std::vector<std::uint8_t>& frame, std::size_t offset, std::uint32_t value, std::size_t width);
std::uint32_t getLe(const std::vector<std::uint8_t>& frame, std::size_t offset, std::size_t width);

// Requests as the product should send them (the CRC is always right).
std::vector<std::uint8_t> request(std::uint16_t packetId, std::uint32_t boardId,
                                  const std::array<std::uint8_t, 4>& payload);
std::vector<std::uint8_t> vendorStringRequest(std::uint32_t boardId, std::uint16_t code);
std::vector<std::uint8_t> configurationRequest(std::uint32_t boardId, std::uint8_t gridAndMetering,
                                               std::uint8_t outletAndCommunication);
std::vector<std::uint8_t> controlRequest(std::uint32_t boardId, Generation generation, std::uint8_t mode,
                                         std::uint8_t current, std::uint8_t externalRelay,
                                         std::uint8_t defaults);

enum class RequestKind { VendorString, Configuration, Control, Unknown };

// Byte 8 high/low nibble and byte 9 high/low nibble of a 33 BB request.
struct ConfigFields {
    std::uint8_t gridCode = 0;
    std::uint8_t meteringCode = 0;
    std::uint8_t outletCode = 0;
    std::uint8_t evCommunicationCode = 0;
};

// Bytes 8..11 of a 55 DD / 54 DD request.
struct ControlFields {
    std::uint8_t mode = 0;           // byte 8: 1 not enabled, 2 one phase, 3 three phases
    std::uint8_t current = 0;        // byte 9: allowed amperes
    std::uint8_t externalRelay = 0;  // byte 10
    bool defaultOnePhase = false;    // byte 11 bit 7
    std::uint8_t defaultCurrent = 0; // byte 11 bits 0..6
    // Phases the mode enables: 1, 3, or 0 when charging is not enabled.
    int phases() const { return mode == 2 ? 1 : mode == 3 ? 3 : 0; }
};

// A 16-byte request as the board reads it. Fields of other kinds stay zero.
struct DecodedRequest {
    RequestKind kind = RequestKind::Unknown;
    std::uint16_t packetId = 0;
    std::uint16_t lengthField = 0;
    std::uint32_t boardId = 0;
    std::uint32_t crcReceived = 0;
    std::uint32_t crcExpected = 0;
    std::optional<Generation> generation; // control requests only
    std::uint16_t vendorCode = 0;
    ConfigFields config;
    ControlFields control;

    bool crcOk() const { return crcReceived == crcExpected; }
};

// `bytes` must hold at least kRequestSize bytes; only the first 16 are read.
DecodedRequest decodeRequest(const std::vector<std::uint8_t>& bytes);

// One state of the board in the control exchange. Physical values are
// converted to the wire units (0.25 V, 0.1 A, 0.1 Hz) with rounding.
struct ControlStep {
    std::uint8_t vehicle = vehicleState::NotConnected;
    std::uint8_t charging = chargingState::NotCharging;
    std::uint8_t warnings = 0;
    std::uint8_t errors = 0;
    std::array<double, 3> voltageV{230.0, 230.0, 230.0};
    std::array<double, 3> currentA{0.0, 0.0, 0.0};
    std::uint32_t sessionEnergyWh = 0;
    std::uint32_t overallEnergyWh = 0;
    // Only in the 64-byte reply:
    std::uint8_t socket = socketState::Unlocked;
    std::uint8_t evseTemperature = 30;
    std::uint8_t ambientTemperature = 20;
    std::array<double, 3> frequencyHz{50.0, 50.0, 50.0};
    // Raw payload bytes by offset, written last. Offsets outside the reply's
    // payload (8 up to the CRC) are ignored, so one step serves both layouts.
    // The external-current bytes (51..54) have no settled layout; tests that
    // need them write them here.
    std::map<std::size_t, std::uint8_t> rawBytes;
};

std::vector<std::uint8_t> vendorStringReply(std::uint32_t boardId, std::uint8_t acceptance, const std::string& text);
std::vector<std::uint8_t> configurationReply(std::uint32_t boardId, std::uint8_t gridConfirm,
                                             std::uint8_t meteringConfirm, std::uint8_t outletConfirm);
std::vector<std::uint8_t> controlReply(std::uint32_t boardId, Generation generation, const ControlStep& step);

// ---- A vehicle at a board ---------------------------------------------------

// What stands at a board's socket when a test lets the board answer as it
// would with a car plugged in, in place of a fixed script: the car draws
// current only while the station's control request lets the board charge
// (charging enabled, at least kMinimumAmperes), never more than the request
// allows nor more than the car takes, and stops with the first request that
// no longer allows it. The board's lifetime counter goes on across plugs;
// the session counter starts again at each plug.
struct Vehicle {
    enum class Presence { Away, Hungry, Full };
    static constexpr double kMinimumAmperes = 6.0;
    // The longest gap between two requests that is counted as charging: a
    // station that stops asking does not charge the car meanwhile.
    static constexpr std::chrono::seconds kLongestCountedGap{2};

    Presence presence = Presence::Away;
    double maxAmperes = 32.0;
    double sessionWh = 0.0;
    double overallWh = 1000.0;
    std::array<double, 3> voltageV{230.1, 230.2, 229.9};
    // The answer to the last control request, and when it was given.
    ControlStep last;
    std::optional<std::chrono::steady_clock::time_point> lastAt;

    // A car is connected and wants to charge, taking at most `amperes`.
    void plug(double amperes);
    // The car is full and stays connected.
    void finish();
    void unplug();
    // The power the last answer set the board drawing at, in watts.
    double drawingW() const;
    // The board's answer to a control request at `now`; what was drawn since
    // the last answer is counted first.
    ControlStep answer(const ControlFields& request, std::chrono::steady_clock::time_point now);
};

// ---- Boards ----------------------------------------------------------------

// What one board answers. The named texts are those the product's bring-up
// asks for; any other code is answered from `otherStrings`, and a code found
// in neither is refused (acceptance byte 0, empty text). Texts may hold zero
// bytes (the product must skip them) and are at most kTextCapacity bytes.
struct BoardTable {
    std::uint32_t boardId = 1;
    std::string firmware = "7.23.3";
    std::string hardware = "3.1.0";
    std::string rcdType = "6mA DC";
    std::string gridType = "TN-S";
    std::string currentMeasurementType = "basic";
    std::string externalRegulation = "none";
    std::string lockingMechanism = "none";
    std::string plugType = "type 2";
    std::string defaultAmpsText = "16";
    std::string maxCurrent = "3x32";
    std::string mode = "standard";
    std::string phases = "3-phase";
    std::string commSecondary = "none"; // "U1"
    std::string commMainport = "rs485"; // "U3"
    std::string pvMode = "off";
    std::map<std::uint16_t, std::string> otherStrings;
    // Layout of the control exchange; unset means: from `firmware`
    // (below 5.0.0 or not a version text: Legacy, else Current).
    std::optional<Generation> generation;
    // Control states, one per control request the board accepts; the last
    // one repeats. Never empty.
    std::vector<ControlStep> script{ControlStep{}};

    Generation controlGeneration() const;
    std::optional<std::string> vendorString(std::uint16_t code) const;
};

// A fault the board shows in its replies. Several can be active on one board;
// each applies to the replies that match its filter, in the order they were
// added (silence wins over everything).
struct Misbehaviour {
    enum class Kind { Silence, Truncate, PacketId, LengthField, BoardId, SetByte, BadCrc, ExtraBytes, Late };

    Kind kind = Kind::Silence;
    std::uint32_t value = 0;             // id, length field, board id, byte value or bytes kept
    std::size_t offset = 0;              // SetByte
    std::vector<std::uint8_t> extra;     // ExtraBytes
    std::chrono::milliseconds delay{0};  // Late
    std::optional<RequestKind> onlyKind;
    std::optional<std::uint16_t> onlyVendorCode;

    // No reply at all.
    static Misbehaviour silence();
    // The first four bytes (packet id and length field) and nothing more.
    static Misbehaviour headOnly();
    static Misbehaviour truncated(std::size_t keep);
    // Fields of the head replaced; the CRC is recomputed so only that field is wrong.
    static Misbehaviour packetId(std::uint16_t id);
    static Misbehaviour lengthField(std::uint16_t length);
    static Misbehaviour boardId(std::uint32_t id);
    // Any byte replaced, e.g. byte 8 = 0 (refused) or 2 (invalid) in a
    // vendor-string reply; the CRC is recomputed.
    static Misbehaviour byteAt(std::size_t offset, std::uint8_t value);
    static Misbehaviour badCrc();
    // The reply, then these bytes.
    static Misbehaviour extraBytes(std::vector<std::uint8_t> bytes);
    // The reply written `delay` (real time) after the request was read. Later
    // replies of the same board queue behind it; other boards are not held up.
    static Misbehaviour late(std::chrono::milliseconds delay);

    // Restricts the fault to replies to one kind of request, or to one vendor-string code.
    Misbehaviour onlyFor(RequestKind kind) const;
    Misbehaviour onlyForVendorCode(std::uint16_t code) const;

    bool appliesTo(const DecodedRequest& request) const;
};

// ---- Records ---------------------------------------------------------------

enum class RequestOutcome {
    Answered,        // a reply was queued (perhaps late or mangled)
    Silenced,        // a silence misbehaviour swallowed the reply
    NoSuchBoard,     // well-formed, but no board with that id is on the bus
    BadCrc,          // the CRC does not match bytes 0..11: ignored, as a board ignores a corrupted frame
    BadLength,       // the length field is not 16: ignored
    WrongGeneration, // a control request in the other firmware generation's packet id: ignored
    Unframed,        // bytes that do not start a request, skipped while looking for one
    Fragment,        // the start of a request that stopped arriving: dropped after the fragment gap
};

// Unframed and Fragment records carry only `raw` (their decoded fields stay zero).
struct RecordedRequest : DecodedRequest {
    std::uint64_t sequence = 0; // counts every record from 1
    std::chrono::steady_clock::time_point seenAt;
    std::vector<std::uint8_t> raw;
    RequestOutcome outcome = RequestOutcome::Answered;
};

struct SentReply {
    std::uint64_t requestSequence = 0;
    std::uint32_t boardId = 0; // the board that answered (not what the head says)
    RequestKind kind = RequestKind::Unknown;
    std::vector<std::uint8_t> bytes; // exactly what went on the wire
    std::chrono::steady_clock::time_point dueAt;
    std::chrono::steady_clock::time_point sentAt;
};

// Unset fields match everything; written as {board, kind, code, outcome},
// e.g. {1u, RequestKind::Control} or {std::nullopt, std::nullopt, std::nullopt, RequestOutcome::BadCrc}.
struct RequestFilter {
    RequestFilter(std::optional<std::uint32_t> board = std::nullopt, std::optional<RequestKind> requestKind = std::nullopt,
                  std::optional<std::uint16_t> code = std::nullopt,
                  std::optional<RequestOutcome> requestOutcome = std::nullopt)
        : boardId(board)
        , kind(requestKind)
        , vendorCode(code)
        , outcome(requestOutcome)
    {
    }

    std::optional<std::uint32_t> boardId;
    std::optional<RequestKind> kind;
    std::optional<std::uint16_t> vendorCode;
    std::optional<RequestOutcome> outcome;

    bool matches(const RecordedRequest& request) const;
};

// ---- Other devices on the line ------------------------------------------------

// A device of another kind sharing the line with the boards. The simulator
// offers it the input at every position where no board request begins;
// its requests and replies are its own to record (the board records and
// replies above never hold them). Called on the simulator's thread, with
// none of the simulator's locks held.
class BusDevice {
public:
    enum class Match {
        No,       // no request of this device starts here
        Partial,  // one may: more bytes are needed to tell
        Complete, // one does, `length` bytes long
    };
    struct Reply {
        std::vector<std::uint8_t> bytes;
        // Real time after the request was read.
        std::chrono::milliseconds delay{0};
    };

    virtual ~BusDevice() = default;
    virtual Match match(const std::uint8_t* bytes, std::size_t size, std::size_t& length) const = 0;
    // The reply to a complete request; nothing for silence.
    virtual std::optional<Reply> answer(const std::vector<std::uint8_t>& request) = 0;
    // The reply's last byte has been written.
    virtual void replied(const std::vector<std::uint8_t>& bytes) = 0;
};

// ---- The simulator ---------------------------------------------------------

// Serves the boards on the master side of a pseudo-terminal from its own
// thread, from construction to destruction; the product opens the slave side.
// The pair must outlive the simulator. Every member may be called from any thread.
class BoardSimulator {
public:
    struct Options {
        // How long a started request may stall before its bytes are dropped.
        std::chrono::milliseconds fragmentGap{100};
        // Line speed to pace replies at (10 bits a byte): a reply starts once
        // its request would have crossed the line and then goes out byte by
        // byte. 0 writes every reply at once, as fast as the pair takes it.
        unsigned baud = 0;
    };

    explicit BoardSimulator(const PtyPair& pty);
    BoardSimulator(const PtyPair& pty, Options options);
    ~BoardSimulator();
    BoardSimulator(const BoardSimulator&) = delete;
    BoardSimulator& operator=(const BoardSimulator&) = delete;

    // Puts a device of another kind on the line, until removed. Requests are
    // offered to the devices in the order they were added.
    void addDevice(std::shared_ptr<BusDevice> device);
    void removeDevice(const std::shared_ptr<BusDevice>& device);

    // Adds a board, or replaces the one with the same id (its script starts
    // over and its misbehaviours are kept). Throws std::invalid_argument for a
    // text longer than kTextCapacity or an empty script.
    void addBoard(const BoardTable& table);
    void removeBoard(std::uint32_t boardId);
    // The members below throw std::out_of_range for an unknown board id.
    BoardTable table(std::uint32_t boardId) const;
    void setVendorString(std::uint32_t boardId, std::uint16_t code, const std::string& text);

    // Replaces the script; the next control request gets its first step.
    void setScript(std::uint32_t boardId, const std::vector<ControlStep>& script);
    // Replaces the script by one state that stays (plug a vehicle in, start
    // charging, raise a warning...).
    void setControlState(std::uint32_t boardId, const ControlStep& step);
    // The step the next control request will get (of the script).
    ControlStep controlState(std::uint32_t boardId) const;

    // Puts a vehicle at the board in place of its script (a fresh one, away,
    // if it had none) and lets `change` act on it, under the simulator's lock;
    // the next control request is answered by the vehicle. A script set
    // afterwards takes the vehicle away.
    void changeVehicle(std::uint32_t boardId, const std::function<void(Vehicle&)>& change);
    // The board's vehicle, none while it answers from its script.
    std::optional<Vehicle> vehicle(std::uint32_t boardId) const;

    // A device gone wrong writes junk onto the line, `bytesPerSecond` bytes a
    // second between the replies (0 stops it). The bytes go to the product
    // only; they are not replies and are not recorded as such.
    void setNoise(unsigned bytesPerSecond);
    // How many junk bytes have been written so far.
    std::uint64_t noiseWritten() const;

    // `times` replies matching the misbehaviour's filter, or until cleared.
    void misbehave(std::uint32_t boardId, const Misbehaviour& misbehaviour,
                   std::optional<unsigned> times = std::nullopt);
    void clearMisbehaviour(std::uint32_t boardId);

    std::vector<RecordedRequest> requests(const RequestFilter& filter = {}) const;
    std::size_t countRequests(const RequestFilter& filter = {}) const;
    // Replies fully written to the wire, optionally of one board. A reply is
    // recorded just after its last byte was written, so its bytes can be read
    // on the slave side a moment before it shows here: use waitForReplies.
    std::vector<SentReply> replies(std::optional<std::uint32_t> boardId = std::nullopt) const;
    // Forgets what was recorded so far; a reply still being written is recorded afterwards.
    void clearRecords();

    // True once `count` matching requests have been recorded (counting those
    // recorded before the call), false after the timeout.
    bool waitForRequests(std::size_t count, const RequestFilter& filter, std::chrono::milliseconds timeout) const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // True once `count` replies (of one board) have been fully written.
    bool waitForReplies(std::size_t count, std::chrono::milliseconds timeout,
                        std::optional<std::uint32_t> boardId = std::nullopt) const;

private:
    struct ActiveMisbehaviour {
        Misbehaviour misbehaviour;
        std::optional<unsigned> remaining;
    };
    struct Board {
        BoardTable table;
        std::size_t step = 0;
        std::vector<ActiveMisbehaviour> misbehaviours;
        std::chrono::steady_clock::time_point lastDue;
        std::optional<Vehicle> vehicle;
    };
    struct Outgoing {
        SentReply reply;
        std::size_t written = 0;
        // Set for a reply of another kind of device, which records it.
        std::shared_ptr<BusDevice> device;
    };
    // Where the first request (or a piece that may begin one) starts, and
    // the device it belongs to (none: a board's).
    struct Start {
        std::size_t at = 0;
        std::shared_ptr<BusDevice> device;
        BusDevice::Match match = BusDevice::Match::No;
        std::size_t length = 0;
    };

    void run();
    void takeInput(std::chrono::steady_clock::time_point now);
    void handleFrame(std::vector<std::uint8_t> raw, std::chrono::steady_clock::time_point now);
    Start requestStart(const std::vector<std::shared_ptr<BusDevice>>& devices) const;
    void recordJunk(std::size_t drop, RequestOutcome outcome, std::chrono::steady_clock::time_point now);
    void handleDeviceFrame(const std::shared_ptr<BusDevice>& device, std::size_t length,
                           std::chrono::steady_clock::time_point now);
    void record(RecordedRequest request);
    std::size_t countLocked(const RequestFilter& filter) const;
    Board& boardLocked(std::uint32_t boardId);
    const Board& boardLocked(std::uint32_t boardId) const;
    std::vector<std::uint8_t> answerLocked(Board& board, const DecodedRequest& request,
                                           std::chrono::steady_clock::time_point now);
    bool flushOutput();
    // Writes the junk bytes whose time has come while no reply is half written.
    void writeNoise(std::chrono::steady_clock::time_point now);
    std::chrono::milliseconds pollTimeout(std::chrono::steady_clock::time_point now) const;
    // How long `bytes` take on the line at the paced speed; 0 unpaced.
    std::chrono::nanoseconds wireTime(std::size_t bytes) const;
    // When the next byte of `out` is due.
    std::chrono::steady_clock::time_point nextByteDue(const Outgoing& out) const;

    const int m_master;
    const Options m_options;
    int m_wake = -1;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::uint32_t, Board> m_boards;
    std::vector<std::shared_ptr<BusDevice>> m_devices;
    std::chrono::steady_clock::time_point m_devicesLastDue;
    std::vector<RecordedRequest> m_requests;
    std::vector<SentReply> m_replies;
    std::uint64_t m_sequence = 0;
    unsigned m_noiseRate = 0;
    std::uint64_t m_noiseWritten = 0;

    // Owned by the simulator's thread alone.
    std::vector<std::uint8_t> m_input;
    std::chrono::steady_clock::time_point m_lastInput;
    std::vector<Outgoing> m_output; // ordered by due time
    std::optional<std::chrono::steady_clock::time_point> m_noiseDue;
    unsigned m_noiseRateSeen = 0;
    std::uint32_t m_noiseSeed = 0x2545F491u;

    std::thread m_thread;
};

} // namespace board

using board::BoardSimulator;

} // namespace rigs

#endif
