/*
 * Tests the EVSE device class against a simulated RS-485 board reached through a pseudo-terminal,
 * covering frame building, CRC, single exchanges, bring-up by firmware version and polling on a
 * shared bus. BenchDevice exposes protected members and reads the device's state only while
 * holding its lock. EventLog collects every callback the devices raise, and logged and messages
 * split captured stdout into per-prefix messages that the tests compare exactly. The EvseDevice
 * fixture owns a BoardBench holding the simulator, bus, manual clock and pty, and builds devices
 * that all report to one EventLog. Tests that must reach a time-out run the operation on its own
 * thread through stepping, which moves the clock only once a start condition holds.
 */
#include "vesk/vesk_evse_device.h"

#include "drivers/board/rs485.h"
#include "log/log.h"
#include "rigs/board_sim.h"
#include "rigs/evse_bench.h"
#include "rigs/log_line.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/pty_pair.h"
#include "rigs/stdout_capture.h"
#include "rigs/tiocm_shim.h"
#include "rigs/wait_until.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vesk::hardware::evse;
namespace board = rigs::board;
using stl::ErrorE;
using Bytes = std::vector<std::uint8_t>;
using Codes = std::vector<std::uint16_t>;
using Modes = std::vector<EVSEChargingModeE>;
using Features = std::vector<EVSEFeatureE>;
using stl::driver::board::RS485;


// Opens up the exchanges and the state the device keeps for its later
// operations.
class BenchDevice : public vesk::EVSE::EVSEDevice {
public:
    using EVSEDevice::EVSEDevice;
    // The stream bases are virtual: the most derived class builds them anew.
    BenchDevice(BenchDevice&& other) : EVSEDevice(std::move(other)) {}
    using EVSEDevice::checkPacketResponseHead;
    using EVSEDevice::createConfigurationPacket;
    using EVSEDevice::createVendorStringPacket;
    using EVSEDevice::getInt;
    using EVSEDevice::getString;
    using EVSEDevice::updateConfig;

    // Runs f on this device while m_lock is held and returns what f returns. Every accessor below
    // goes through it, so a read never overlaps an exchange that holds the same lock.
    template <class F>
    auto locked(F&& f)
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        return f(*this);
    }
    // The lambda returns by value, so the caller gets a copy of m_info taken under the lock and
    // can inspect it after the lock is released.
    vesk::EVSEInfo info() { return locked([](BenchDevice& d) { return d.m_info; }); }
    Modes modes() { return locked([](BenchDevice& d) { return d.m_infoInternal.chargingModeList.get(); }); }
    // Converted to std::string so that EXPECT_EQ against a literal compares the text rather than
    // pointers.
    std::string firmware() { return locked([](BenchDevice& d) { return std::string(d.m_fwVersion.c_str()); }); }
    std::string hardware() { return locked([](BenchDevice& d) { return std::string(d.m_hwVersion.c_str()); }); }
    EVSEConnectionStatusE connection()
    {
        return locked([](BenchDevice& d) { return d.m_status.connectionStatus.get(); });
    }
};

// The arguments of one callback invocation, in the order the callback receives them.
struct Event {
    vesk::EVSEEventE event;
    vesk::EVSEInfo info;
    vesk::EVSEInternalInfo infoInternal;
    vesk::EVSEInternalConfig configInternal;
    vesk::EVSEStatus status;
    vesk::EVSEMeasurement measurement;
};

// The argument of every device's callback: records the events and, while
// the callback runs, calls into the device that raised it.
struct EventLog {
    // Guards events, because the callback can run on the bus thread while a test reads the events
    // through taken.
    std::mutex mutex;
    std::vector<Event> events;
    // Called before the mutex is taken, so it can call back into the device without holding this
    // log's lock. Only the Init test sets it.
    std::function<void()> whileNotified;

    static void callback(vesk::EVSEEventE event, vesk::EVSEInfo info, vesk::EVSEInternalInfo infoInternal,
                         vesk::EVSEInternalConfig configInternal, vesk::EVSEStatus status,
                         vesk::EVSEMeasurement measurement, void* arg)
    {
        // arg is the pointer that device() passes to setArg, so it always points at the fixture's
        // m_events.
        auto* log = static_cast<EventLog*>(arg);
        // An empty std::function would throw if called, so it runs only when a test has set it.
        if (log->whileNotified) {
            log->whileNotified();
        }
        std::lock_guard<std::mutex> lock(log->mutex);
        // The records are moved into the vector, while measurement is taken as it is.
        log->events.push_back({event, std::move(info), std::move(infoInternal), std::move(configInternal),
                               std::move(status), measurement});
    }
    // Returns a copy made under the lock and never clears the events. Later calls therefore see
    // the running total, which is why MovedDevice still counts 1 after a second configureHardware.
    std::vector<Event> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

struct Logged {
    std::string file; // of the message's prefix
    std::string text; // from the level marker on, without the line end
};

// The log messages of a capture in order. A message that a later one
// continues on its line (the Success tag an exchange leaves open) is a
// message of its own here.
std::vector<Logged> logged(const std::string& out)
{
    // Rejoins the plain lines with newlines, so that a message spanning several lines (its dump
    // rows) stays one text and every offset indexes a single string.
    std::string plain;
    for (const std::string& line : rigs::plainLogLines(out)) {
        plain += line + "\n";
    }
    std::vector<Logged> result;
    // Stays npos until the first prefix is found, so any text before it belongs to no message and
    // is dropped.
    std::size_t textBegin = std::string::npos;
    // Sets the last message's text to the span from textBegin up to end and strips trailing
    // newlines only. This keeps the trailing space of "[Info] [Success] " when the next prefix
    // follows it on the same line.
    const auto close = [&](std::size_t end) {
        if (textBegin != std::string::npos) {
            std::string& text = result.back().text;
            text = plain.substr(textBegin, end - textBegin);
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
        }
    };
    for (std::size_t pos = 0; pos < plain.size(); ++pos) {
        rigs::LogPrefix prefix;
        // Only a '[' can start a prefix. parseLogPrefix returns the prefix's length, or 0 when
        // none is found there.
        const std::size_t length = plain[pos] == '[' ? rigs::parseLogPrefix(plain, pos, prefix) : 0;
        // A bracket in a message's text is no prefix, whatever follows it.
        const bool fileName = std::all_of(prefix.file.begin(), prefix.file.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
        });
        if (length == 0 || !fileName) {
            continue;
        }
        // The new prefix ends the message before it.
        close(pos);
        result.push_back({prefix.file, ""});
        textBegin = pos + length;
        // Minus one because the loop's ++pos moves to the first byte of the text.
        pos += length - 1;
    }
    // The last message runs to the end of the capture.
    close(plain.size());
    return result;
}

// The texts of the messages, without the open Success tags of the exchanges.
std::vector<std::string> messages(const std::string& out)
{
    std::vector<std::string> texts;
    for (const Logged& message : logged(out)) {
        // An exact match, so only a bare open tag is dropped; a Success tag with text of its own
        // is kept.
        if (message.text != "[Info] [Success] ") {
            texts.push_back(message.text);
        }
    }
    return texts;
}

// Counts whole-message equality, not substrings.
int countOf(const std::vector<std::string>& all, const std::string& message)
{
    return static_cast<int>(std::count(all.begin(), all.end(), message));
}

// The vendor-string codes of the requests a board saw, in order; a
// configuration request shows as 0x33BB.
Codes requestCodes(const std::vector<board::RecordedRequest>& requests)
{
    Codes codes;
    for (const auto& request : requests) {
        // Any request that is not a vendor-string request shows as its packet id, so a
        // configuration request appears as CONFIG and a control request as its own id.
        codes.push_back(request.kind == board::RequestKind::VendorString ? request.vendorCode : request.packetId);
    }
    return codes;
}

constexpr std::uint16_t CONFIG = board::kConfigRequestId;
// The vendor codes read by every bring-up that passes the firmware check. In
// BringUpByFirmwareVersion, firmware 1.0.0 reads exactly these and then sends the configuration
// request.
const Codes BASE_CODES = {0, 1, 4, 5, 7, 8, 9, 10, 13, 14, 15};

// Takes codes by value, so BASE_CODES itself is never extended.
Codes withCodes(Codes codes, std::initializer_list<std::uint16_t> more)
{
    codes.insert(codes.end(), more.begin(), more.end());
    return codes;
}

class EvseDevice : public testing::Test {
protected:
    void SetUp() override { gpio_sim::reset(); }

    void TearDown() override
    {
        // Also called after a failed ASSERT, so the bus is stopped in every test before m_devices
        // is destroyed.
        bench.stopBus();
        gpio_sim::reset();
        // Several tests raise the level to Debug for push and pull dumps, and this keeps that from
        // leaking into later tests.
        logging::log.setMaxLevel(logging::LvlE::Info);
    }

    // A board as new: its texts, no faults, nothing recorded.
    void freshBoard(const board::BoardTable& t)
    {
        // Each of the three calls resets a different part of the board, and cases that loop over
        // misbehaviours rely on all three.
        bench.sim.addBoard(t);
        bench.sim.clearMisbehaviour(t.boardId);
        // Drops the requests of earlier cases, so requestCodes sees only this case's requests.
        bench.sim.clearRecords();
    }

    // Starts from a default config with only id set, then lets configure change other fields. Each
    // device is held by a unique_ptr so the returned reference stays valid when the vector grows.
    BenchDevice& device(std::uint32_t id, const std::function<void(vesk::EVSEInternalConfig&)>& configure = {})
    {
        vesk::EVSEInternalConfig config;
        config.id = id;
        if (configure) {
            configure(config);
        }
        m_devices.push_back(std::make_unique<BenchDevice>(bench.bus, stl::time::Millis(1000), config));
        // Every device made here reports to the same m_events, so tests with two boards count
        // events across both.
        m_devices.back()->setEventCb(&EventLog::callback);
        m_devices.back()->setArg(&m_events);
        return *m_devices.back();
    }

    // Runs `op` on a thread of its own and, once `startWhen` holds, moves
    // the clock on until `op` is over.
    template <class Op>
    ErrorE stepping(Op op, const std::function<bool()>& startWhen)
    {
        // _Count marks a result that op never set.
        ErrorE result = ErrorE::_Count;
        bench.stepping([&] { result = op(); }, 100ms, 20s, startWhen);
        return result;
    }

    // The reply the board sent was read up to its last byte.
    std::function<bool()> replyConsumed(std::size_t replies)
    {
        // True once the board has sent at least `replies` replies and the bus holds no unread
        // byte. As a start condition, it keeps the clock still until the device has read
        // everything that arrived and can only be waiting for bytes that will never come.
        return [this, replies] { return bench.sim.replies().size() >= replies && bench.bus.available() == 0; };
    }

    rigs::BoardBench bench;
    EventLog m_events;
    // Destroyed before the bus, once TearDown has stopped it.
    std::vector<std::unique_ptr<BenchDevice>> m_devices;
};

// --- Frames ---------------------------------------------------------------------

TEST(EvseFrames, CrcIsMpeg2OverReversedGroupsOfUpTo32Bytes)
{
    const char* check = "123456789";
    // The nine-byte check string without reversal gives this value.
    EXPECT_EQ(vesk::EVSE::EVSEDevice::calcCRC(reinterpret_cast<const stl::UInt8T*>(check), 9, false), 0x0376E6E7u);

    std::mt19937 random(7);
    // Multiples of four up to 32: here reversal must change the CRC, and the device's result must
    // equal the simulator's.
    for (std::size_t size : {4u, 8u, 12u, 32u}) {
        Bytes data(size);
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
        // The simulator's own reading of the board's CRC.
        EXPECT_EQ(vesk::EVSE::EVSEDevice::calcCRC(data.data(), size, true), board::crc(data.data(), size, true))
            << size;
        EXPECT_NE(vesk::EVSE::EVSEDevice::calcCRC(data.data(), size, true),
                  vesk::EVSE::EVSEDevice::calcCRC(data.data(), size, false))
            << size;
    }
    // Not a multiple of four, or longer than the work buffer: no reversal.
    for (std::size_t size : {13u, 36u}) {
        Bytes data(size);
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
        EXPECT_EQ(vesk::EVSE::EVSEDevice::calcCRC(data.data(), size, true),
                  vesk::EVSE::EVSEDevice::calcCRC(data.data(), size, false))
            << size;
    }
}

TEST_F(EvseDevice, FirmwareRequestToBoardOneIsTheWorkedExample)
{
    BenchDevice& dev = device(1);
    // The 16-byte vendor-string request for FWVersionStr to board 1. The device's builder and the
    // simulator's builder must both produce exactly these bytes.
    const Bytes expected = {0x44, 0xCC, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x05, 0x33, 0xDF, 0x9A};
    EXPECT_EQ(dev.createVendorStringPacket(FWVersionStr), expected);
    EXPECT_EQ(board::vendorStringRequest(1, 0), expected);
}

// With the default board table the bring-up sends 16 requests: the 11 of BASE_CODES, codes 16, 18,
// 17 and 19, and the configuration request.
TEST_F(EvseDevice, EveryRequestOfABringUpIsWhatTheBoardExpects)
{
    bench.sim.addBoard(rigs::boardTable(0x01020304));
    BenchDevice& dev = device(0x01020304, [](vesk::EVSEInternalConfig& c) {
        c.gridType = GridUSA_IT;
        c.pulsesPerKwh = 1000u;
        c.outletType = EVSEOutletTypeE::Socket;
        c.evCommunication = PWMAnalog;
    });
    bench.openPort();
    EXPECT_EQ(dev.configureHardware(), ErrorE::Ok);

    const auto requests = bench.sim.requests();
    ASSERT_EQ(requests.size(), 16u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.outcome, board::RequestOutcome::Answered);
        EXPECT_TRUE(request.crcOk());
        EXPECT_EQ(request.boardId, 0x01020304u);
        if (request.kind == board::RequestKind::VendorString) {
            EXPECT_EQ(request.raw, board::vendorStringRequest(0x01020304, request.vendorCode));
        }
    }
    // 0x38 and 0x31 match the first row of ConfigurationRequestCodes, which uses the same grid,
    // pulses, outlet and communication.
    EXPECT_EQ(requests.back().raw, board::configurationRequest(0x01020304, 0x38, 0x31));
}

TEST_F(EvseDevice, ConfigurationRequestCodes)
{
    struct Case {
        EVSEGridTypeE grid;
        stl::UInt32T pulses;
        EVSEOutletTypeE outlet;
        EVSEEVCommunicationE communication;
        std::uint8_t byte8;
        std::uint8_t byte9;
        bool unsupportedPulses;
    };
    const std::vector<Case> cases = {
        {GridUSA_IT, 1000, EVSEOutletTypeE::Socket, PWMAnalog, 0x38, 0x31, false},
        {GridTNS, 0, EVSEOutletTypeE::Unknown, NoChange, 0x11, 0x00, false},
        {GridIT, 2000, EVSEOutletTypeE::SocketWithLock, PWM5PercDigital, 0x2A, 0x22, false},
        {GridNoChange, 10, EVSEOutletTypeE::Cable, NoChange, 0x02, 0x10, false},
        {GridTNS, 1600, EVSEOutletTypeE::CableT2, PWMAnalog, 0x19, 0x11, false},
        {GridTNS, 100, EVSEOutletTypeE::Socket, NoChange, 0x13, 0x30, false},
        {GridTNS, 200, EVSEOutletTypeE::Socket, NoChange, 0x14, 0x30, false},
        {GridTNS, 400, EVSEOutletTypeE::Socket, NoChange, 0x15, 0x30, false},
        {GridTNS, 500, EVSEOutletTypeE::Socket, NoChange, 0x16, 0x30, false},
        {GridTNS, 800, EVSEOutletTypeE::Socket, NoChange, 0x17, 0x30, false},
        {GridTNS, 250, EVSEOutletTypeE::Socket, NoChange, 0x18, 0x30, true},
    };
    // One open port serves every case. Each case gets a new device with its own config, and
    // clearRecords leaves exactly one request to inspect.
    bench.openPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pulses);
        bench.sim.clearRecords();
        BenchDevice& dev = device(1, [&](vesk::EVSEInternalConfig& config) {
            config.gridType = c.grid;
            config.pulsesPerKwh = c.pulses;
            config.outletType = c.outlet;
            config.evCommunication = c.communication;
        });
        const std::string out = rigs::captureStdout([&] {
            EXPECT_EQ(dev.updateConfig(), ErrorE::Ok);
        });
        const auto requests = bench.sim.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].raw, board::configurationRequest(1, c.byte8, c.byte9));
        // Only the 250-pulse row is unsupported, so the warning always names 250 and the fallback
        // of 1000.
        const std::string warning = "[Warning] EVSE 1 cannot count 250 pulses per kWh, configured as 1000";
        EXPECT_EQ(countOf(messages(out), warning), c.unsupportedPulses ? 1 : 0);
    }
}

// --- One exchange ------------------------------------------------------------

TEST_F(EvseDevice, ExchangeLogsPushAndPullWithTheirDumps)
{
    // Push and pull with their dumps are logged only at Debug.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    bench.sim.setVendorString(1, 0, "7.23.3");
    BenchDevice& dev = device(1);
    bench.openPort();
    stl::String text;
    const std::string out = rigs::captureStdout([&] {
        EXPECT_EQ(dev.getString(FWVersionStr, text), ErrorE::Ok);
    });
    EXPECT_STREQ(text.c_str(), "7.23.3");
    // An answered exchange leaves the device Online.
    EXPECT_EQ(dev.connection(), Online);

    const std::string device = "vesk_evse_device.cpp";
    struct Expected {
        std::string file;
        std::string text;
    };
    const std::vector<Expected> expected = {
        {device, "[Debug] EVSE 1 to push: Data dump [16]:"},
        {device, "[Debug] EVSE 1 push: 16"},
        // Left open, and completed on its line by the first line of pull.
        {device, "[Info] [Success] "},
        {device, "[Debug] EVSE 1 pull.."},
        {device, "[Debug] EVSE 1 pull: Data dump [36]:"},
        {"vesk_evse_bringup.cpp", "[Info] Value: 7.23.3"},
    };
    // Only the first line of each text is compared, because the dump messages continue over
    // several lines of rows.
    const auto all = logged(out);
    ASSERT_EQ(all.size(), expected.size()) << out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(all[i].file, expected[i].file) << i;
        EXPECT_EQ(all[i].text.substr(0, all[i].text.find('\n')), expected[i].text) << i;
    }
    // Both on one line.
    const auto lines = rigs::plainLogLines(out);
    // Exactly one plain line holds both the open tag and the pull message.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                const auto onLine = logged(line);
                                return onLine.size() == 2 && onLine[0].text == "[Info] [Success] "
                                    && onLine[1].text == "[Debug] EVSE 1 pull..";
                            }),
              1)
        << out;
    // The dump rows carry the request's bytes in upper case.
    EXPECT_NE(out.find("44 CC 10 00 01 00 00 00 00 00 00 00 05 33 DF 9A"), std::string::npos) << out;
}

TEST_F(EvseDevice, ConfigurationExchangeTracesItsRequestBeforePushAndItsReplyAfterPull)
{
    logging::log.setMaxLevel(logging::LvlE::Debug);
    // 800 pulses per kWh, the value that the reply's byte 9 confirms below.
    BenchDevice& dev = device(1, [](vesk::EVSEInternalConfig& c) { c.pulsesPerKwh = 800u; });
    bench.openPort();
    const std::string out = rigs::captureStdout([&] {
        EXPECT_EQ(dev.updateConfig(), ErrorE::Ok);
    });
    const std::vector<std::string> starts = {
        "[Debug] m_configInternal.pulsesPerKwh: 800",
        "Configuration Packet Request\n\t[0]33 BB - Packet Id",
        "[Debug] EVSE 1 to push: Data dump [16]:",
        "[Debug] EVSE 1 push: 16",
        "[Debug] EVSE 1 pull..",
        "[Debug] EVSE 1 pull: Data dump [36]:",
        // The board confirms the grid and the metering it was sent.
        "Configuration Packet Response\n\t[0]33 BA - Packet Id",
    };
    // messages drops the open Success tag, which leaves the seven entries listed.
    const auto logged = messages(out);
    ASSERT_EQ(logged.size(), starts.size()) << out;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // Compares prefixes only; the packet traces and dumps go on past the listed starts.
        EXPECT_EQ(logged[i].compare(0, starts[i].size(), starts[i]), 0) << logged[i];
    }
    EXPECT_NE(logged.back().find("\t[8]01 - GRID confirmation - 1 (TN-S)\n"
                                 "\t[9]07 - Wh measurement confirmation - 7 - (800)\n"),
              std::string::npos)
        << logged.back();
}

TEST_F(EvseDevice, ZeroBytesOfAnAnswerAreSkippedWhereverTheyStand)
{
    // The zero bytes inside the text are left out of the string: "7.2\0\0.1" is read as "7.2.1".
    bench.sim.setVendorString(1, 1, std::string("7.2\0\0.1", 7));
    bench.sim.setVendorString(1, 3, std::string("\0\0x", 3));
    BenchDevice& dev = device(1);
    bench.openPort();
    // Non-empty on purpose, so the check shows the whole value is replaced.
    stl::String text("left as it was");
    EXPECT_EQ(dev.getString(HWVersionStr, text), ErrorE::Ok);
    EXPECT_STREQ(text.c_str(), "7.2.1");
    // As a number: bytes 9..12, little-endian, signed.
    stl::Int32T number = 0;
    EXPECT_EQ(dev.getInt(DeviceCurrentMax, number), ErrorE::Ok);
    // Bytes 9 and 10 are zero and byte 11 is 'x' (0x78), so the little-endian value is 0x78 << 16
    // = 0x780000.
    EXPECT_EQ(number, 0x780000);
    bench.sim.setVendorString(1, 3, std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(dev.getInt(DeviceCurrentMax, number), ErrorE::Ok);
    // Four 0xFF bytes read as a signed 32-bit value give -1.
    EXPECT_EQ(number, -1);
}

TEST_F(EvseDevice, HeadCheckOfCraftedReplies)
{
    BenchDevice& dev = device(1);
    // A well-formed 36-byte reply from board 1. Each case below changes one field of it.
    const Bytes good = board::vendorStringReply(1, 1, "x");
    auto edited = [&](std::size_t offset, std::uint32_t value, std::size_t width) {
        Bytes reply = good;
        board::putLe(reply, offset, value, width);
        return reply;
    };
    Bytes tooLong = good;
    tooLong.resize(64);
    Bytes otherId = good;
    // The log prints ids in decimal: 0x33BA is 13242, and the expected 0x44CC is 17612.
    otherId[0] = 0x33;
    otherId[1] = 0xBA;
    struct Case {
        std::string name;
        Bytes reply;
        bool checkId;
        ErrorE result;
        std::string line; // the one Info line, or none
    };
    // The head check ignores the CRC, so "bad crc" passes. Length errors are returned without an
    // Info line, except when the length field itself disagrees. A wrong board id fails only when
    // checkId is set.
    const std::vector<Case> cases = {
        {"good", good, true, ErrorE::Ok, ""},
        {"bad crc", edited(32, 0xDEADBEEF, 4), true, ErrorE::Ok, ""},
        {"too short", Bytes(good.begin(), good.begin() + 35), true, ErrorE::FormatError, ""},
        {"too long", tooLong, true, ErrorE::FormatError, ""},
        {"head only", Bytes(good.begin(), good.begin() + 4), true, ErrorE::FormatError, ""},
        {"packet id", otherId, true, ErrorE::FormatError, "[evse] Unexpected response packet id [13242 x 17612]"},
        {"length field", edited(2, 64, 2), true, ErrorE::FormatError,
         "[evse] Unexpected response packet size [64 x 36]"},
        {"board id", edited(4, 2, 4), true, ErrorE::UnknownDeviceID, "[evse] Unexpected response device id [2 x 1]"},
        {"board id unchecked", edited(4, 2, 4), false, ErrorE::Ok, ""},
    };
    for (const Case& c : cases) {
        ErrorE result = ErrorE::_Count;
        const std::string out = rigs::captureStdout([&] {
            // Called under the lock, as the device does during an exchange.
            result = dev.locked([&](BenchDevice& d) {
                return d.checkPacketResponseHead(c.reply, 0x44CC, 36, c.checkId);
            });
        });
        EXPECT_EQ(result, c.result) << c.name;
        if (c.line.empty()) {
            // An empty expected line means the check prints nothing at all, not even an open tag.
            EXPECT_EQ(out, "") << c.name;
        } else {
            const auto all = logged(out);
            ASSERT_EQ(all.size(), 1u) << c.name;
            EXPECT_EQ(all[0].file, "vesk_evse_device.cpp");
            EXPECT_EQ(all[0].text, "[Info] " + c.line) << c.name;
        }
    }
}

// A board that misbehaves in the reply to the firmware request.
struct Misbehaving {
    std::string name;
    board::Misbehaviour misbehaviour;
    ErrorE result;
    // Compared with messages(), so open Success tags are not part of them.
    std::vector<std::string> lines; // endings of the lines expected at Info
    bool timesOut;                  // only a time-out ends the exchange
    bool online;                    // a head arrived
};

TEST_F(EvseDevice, MisbehavingBoardsFailTheExchangeWithTheirLines)
{
    using M = board::Misbehaviour;
    // Byte 8 set to 0 fails with BusError and set to 2 fails with FormatError, both with the same
    // kind of line. A length field below the real reply fails at once, while one above it waits
    // for bytes that never come.
    const std::vector<Misbehaving> cases = {
        {"silence", M::silence(), ErrorE::BusError, {"[Info] [Fail] "}, true, false},
        {"head only", M::headOnly(), ErrorE::FormatError, {}, true, true},
        {"truncated", M::truncated(20), ErrorE::FormatError, {}, true, true},
        {"length field above the reply", M::lengthField(64), ErrorE::FormatError,
         {"[Info] [evse] Unexpected response packet size [64 x 36]"}, true, true},
        {"length field below the reply", M::lengthField(20), ErrorE::FormatError, {}, false, true},
        {"packet id", M::packetId(0x44CD), ErrorE::FormatError,
         {"[Info] [evse] Unexpected response packet id [17613 x 17612]"}, false, true},
        {"board id", M::boardId(2), ErrorE::UnknownDeviceID, {"[Info] [evse] Unexpected response device id [2 x 1]"},
         false, true},
        {"refused", M::byteAt(8, 0), ErrorE::BusError, {"[Info] [evse] Device did not accept command [0]"}, false,
         true},
        {"invalid acceptance", M::byteAt(8, 2), ErrorE::FormatError,
         {"[Info] [evse] Device did not accept command [2]"}, false, true},
        {"bad crc", M::badCrc(), ErrorE::Ok, {"[Info] Value: 7.23.3"}, false, true},
    };
    for (const Misbehaving& c : cases) {
        SCOPED_TRACE(c.name);
        freshBoard(rigs::boardTable(1));
        // The fault applies to one reply only, so the follow-up exchange below gets a normal
        // answer.
        bench.sim.misbehave(1, c.misbehaviour, 1);
        BenchDevice& dev = device(1);
        // The port stays open from the first case on, since every case uses the same bench.
        if (!bench.bus.isOpen()) {
            bench.openPort();
        }
        stl::String text;
        ErrorE result = ErrorE::_Count;
        const std::string out = rigs::captureStdout([&] {
            const auto exchange = [&] {
                return dev.getString(FWVersionStr, text);
            };
            if (c.timesOut) {
                // A silent board sends no reply to wait for, so the clock may start once the
                // request is seen. Otherwise it starts once the partial reply has been read.
                result = stepping(exchange, c.misbehaviour.kind == M::Kind::Silence
                                                ? std::function<bool()>([&] { return bench.sim.countRequests() == 1; })
                                                : replyConsumed(1));
            } else {
                result = exchange();
            }
        });
        EXPECT_EQ(result, c.result);
        // The device is Online exactly when a head arrived, whether or not the exchange then
        // failed.
        EXPECT_EQ(dev.connection(), c.online ? Online : Offline);
        EXPECT_EQ(messages(out), c.lines) << out;

        // Whatever is left of the reply goes before the next request, which
        // then gets its own answer.
        ASSERT_TRUE(bench.sim.waitForReplies(c.misbehaviour.kind == M::Kind::Silence ? 0 : 1, 5s));
        EXPECT_EQ(dev.getString(HWVersionStr, text), ErrorE::Ok);
        EXPECT_STREQ(text.c_str(), "3.1.0");
    }
}

// A length field that no frame has or no buffer holds: the rest of the reply
// is not waited for, and nothing is read outside the buffer.
TEST_F(EvseDevice, ImpossibleLengthFieldEndsTheReplyAtItsHead)
{
    BenchDevice& dev = device(1);
    bench.openPort();
    const std::regex discarded("\\[Warning\\] EVSE 1 discarded ([0-9]+) unexpected bytes");
    // 0, 3, 4 and 7 are below any frame and 2049 and 0xFFFF are above the buffer. In each case
    // only the 4 head bytes are pulled, so the other 36 - 4 = 32 bytes are discarded.
    for (std::uint16_t field : {0, 3, 4, 7, 2049, 0xFFFF}) {
        SCOPED_TRACE(field);
        bench.sim.misbehave(1, board::Misbehaviour::lengthField(field), 1);
        stl::String text;
        std::string out;
        ErrorE result = ErrorE::_Count;
        {
            rigs::StdoutCapture capture;
            // No clock steps: the exchange ends without waiting for a time-out.
            result = dev.getString(FWVersionStr, text);
            // Runs inside the capture so that the discard warnings logged before this request are
            // counted.
            EXPECT_EQ(dev.getString(HWVersionStr, text), ErrorE::Ok);
            out = capture.text();
        }
        EXPECT_EQ(result, ErrorE::FormatError);
        EXPECT_STREQ(text.c_str(), "3.1.0");
        // The rest of the reply went, in one piece or two; nothing else was
        // logged before the next answer.
        int dropped = 0;
        std::vector<std::string> others;
        for (const std::string& message : messages(out)) {
            std::smatch match;
            if (std::regex_match(message, match, discarded)) {
                dropped += std::stoi(match[1]);
            } else {
                others.push_back(message);
            }
        }
        EXPECT_EQ(dropped, 32);
        EXPECT_EQ(others, std::vector<std::string>{"[Info] Value: 3.1.0"});
    }
}

// 2048 bytes is the largest reply the buffer holds: such a reply is read to
// its end; one byte more and the reply ends at its head, the rest dropped.
TEST_F(EvseDevice, ReplyAsLongAsTheBufferIsReadWholeAndOneByteLongerIsDropped)
{
    BenchDevice& dev = device(1);
    bench.openPort();
    const std::regex discarded("\\[Warning\\] EVSE 1 discarded ([0-9]+) unexpected bytes");
    struct Case {
        std::uint16_t length;
        std::size_t pulled; // bytes of the reply that pull hands over
        int dropped;
    };
    const auto droppedIn = [&](const std::string& out) {
        int dropped = 0;
        for (const std::string& message : messages(out)) {
            std::smatch match;
            if (std::regex_match(message, match, discarded)) {
                dropped += std::stoi(match[1]);
            }
        }
        return dropped;
    };
    // 2048: the whole reply is pulled and nothing is dropped. 2049: only the 4-byte head is pulled
    // and 2049 - 4 = 2045 bytes are discarded.
    for (const Case& c : {Case{2048, 2048, 0}, Case{2049, 4, 2049 - 4}}) {
        SCOPED_TRACE(c.length);
        bench.sim.misbehave(1, board::Misbehaviour::lengthField(c.length), 1);
        // Pads the 36-byte reply with 0x55 bytes up to the length its field announces, so exactly
        // c.length bytes are sent.
        bench.sim.misbehave(1, board::Misbehaviour::extraBytes(Bytes(c.length - 36, 0x55)), 1);
        logging::log.setMaxLevel(logging::LvlE::Debug);
        stl::String text;
        std::string out;
        bool arrived = false;
        {
            rigs::StdoutCapture capture;
            EXPECT_EQ(dev.getString(FWVersionStr, text),
                      ErrorE::FormatError);
            // A pseudo-terminal may hand the reply's last bytes over after
            // the exchange gave up on it: the next one begins once every
            // byte is on the station's side, read, dropped or waiting.
            arrived = rigs::waitUntil([&] {
                // Every byte sent is either logged as discarded, pulled, or still waiting on the
                // bus, so the three add up to the reply's length once all of it has arrived.
                return static_cast<std::size_t>(droppedIn(capture.text())) + c.pulled + bench.bus.available() ==
                       c.length;
            });
            // The next exchange gets its own answer, whatever was left.
            EXPECT_EQ(dev.getString(HWVersionStr, text), ErrorE::Ok);
            out = capture.text();
        }
        // Set back before the asserts, so the rest of the test runs at the fixture's usual level.
        logging::log.setMaxLevel(logging::LvlE::Info);
        ASSERT_TRUE(arrived) << out;
        EXPECT_STREQ(text.c_str(), "3.1.0");
        int pulls = 0;
        const std::string pulled = "[Debug] EVSE 1 pull: Data dump [" + std::to_string(c.pulled) + "]:";
        for (const std::string& message : messages(out)) {
            pulls += message.compare(0, pulled.size(), pulled) == 0 ? 1 : 0;
        }
        EXPECT_EQ(droppedIn(out), c.dropped) << out;
        // Exactly one pull hands over the expected byte count.
        EXPECT_EQ(pulls, 1) << out;
    }
}

// Faults of the port itself: it takes fewer bytes than it is given, or hands
// over fewer than it holds. Either ends the exchange with its line.
TEST_F(EvseDevice, ShortWriteAndShortReadFailTheExchange)
{
    BenchDevice& dev = device(1);
    bench.openPort();
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::regex line;
        // The board's replies in the case: to the failed exchange or not,
        // and to the one after it.
        std::size_t replies;
    };
    const std::vector<Case> cases = {
        {"short write", [&] { bench.bus.shortWriteOnce(); },
         std::regex("\\[Error\\] EVSE 1 data write error \\[15\\] expected \\[16\\]"), 1},
        // The head arrives whole; the first read of the rest comes short.
        {"short read", [&] { bench.bus.shortReadOnce(4); },
         std::regex("\\[Error\\] EVSE 1 data read error \\[([0-9]+)\\] expected \\[([0-9]+)\\]"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        stl::String text;
        std::string out;
        ErrorE result = ErrorE::_Count;
        {
            rigs::StdoutCapture capture;
            result = dev.getString(FWVersionStr, text);
            out = capture.text();
        }
        EXPECT_EQ(result, ErrorE::BusError);
        int errors = 0;
        for (const std::string& message : messages(out)) {
            std::smatch match;
            if (std::regex_match(message, match, c.line)) {
                ++errors;
                if (match.size() == 3) {
                    // With a short read, the read count reported is one below the expected count.
                    EXPECT_EQ(std::stoi(match[1]) + 1, std::stoi(match[2])) << message;
                }
            }
        }
        EXPECT_EQ(errors, 1) << out;
        // Both faults also close the exchange's open tag with a Fail tag.
        EXPECT_EQ(countOf(messages(out), "[Info] [Fail] "), 1) << out;
        // The board drops the piece of a request that stopped arriving; what
        // is left of a reply goes before the next request.
        ASSERT_TRUE(rigs::waitUntil([&] {
            // Either the board recorded the fragment of the short write, or the reply to the short
            // read has been sent.
            return bench.sim.countRequests({std::nullopt, std::nullopt, std::nullopt, board::RequestOutcome::Fragment})
                    != 0
                || bench.sim.replies().size() == 1;
        }));
        EXPECT_EQ(dev.getString(HWVersionStr, text), ErrorE::Ok);
        EXPECT_STREQ(text.c_str(), "3.1.0");
        // None still in flight to outlive the clearing: the next case counts
        // its replies from none.
        EXPECT_TRUE(bench.sim.waitForReplies(c.replies, 5s));
        // Clears the records only after all replies are in, so no late reply lands in the next
        // case.
        bench.sim.clearRecords();
    }
}

// A line that never goes quiet is drained of 8192 bytes before a request,
// not for ever: the exchange goes on and its reply decides.
TEST_F(EvseDevice, StrayInputIsDrainedUpTo8192BytesBeforeARequest)
{
    BenchDevice& dev = device(1);
    bench.openPort();
    // One real byte keeps the line busy while every read hands over junk.
    bench.pty.writeMaster(Bytes{0x55});
    ASSERT_TRUE(rigs::waitUntil([&] { return bench.bus.available() == 1; }));
    bench.bus.endlessInput(8192);
    stl::String text;
    std::string out;
    {
        rigs::StdoutCapture capture;
        // The result is not checked: the drain stops at its limit and the reply decides the
        // outcome.
        dev.getString(FWVersionStr, text);
        out = capture.text();
    }
    // The drain stops at 8192 bytes, and the request still goes out exactly once.
    EXPECT_EQ(countOf(messages(out), "[Warning] EVSE 1 discarded 8192 unexpected bytes"), 1) << out;
    EXPECT_EQ(bench.sim.countRequests({1u, board::RequestKind::VendorString, 0}), 1u);
}

TEST_F(EvseDevice, StrayBytesAreDroppedBeforeTheNextRequest)
{
    BenchDevice& dev = device(1);
    bench.openPort();
    // Trailing bytes after a reply, and a reply that comes after its request
    // has timed out: each would otherwise be read as the next reply's head.
    // The board holds its answer to code 4 back until the exchange has given
    // up on it (a reply late by a real time would beat a clock stepped on a
    // loaded machine), then it comes.
    bench.sim.misbehave(1, board::Misbehaviour::extraBytes(board::vendorStringReply(1, 1, "junk")).onlyForVendorCode(1), 1);
    bench.sim.misbehave(1, board::Misbehaviour::silence().onlyForVendorCode(4), 1);

    std::string out;
    ErrorE first = ErrorE::_Count;
    bool arrived = false;
    {
        rigs::StdoutCapture capture;
        // The start condition waits for the silenced request for code 4 before the clock moves, so
        // the time-out comes only after that request was sent.
        first = stepping([&] { return dev.configureHardware(); },
                         [&] { return bench.sim.countRequests({1u, board::RequestKind::VendorString, 4}) == 1; });
        // The late reply to code 4, written only after the first attempt has already failed with
        // BusError.
        bench.pty.writeMaster(board::vendorStringReply(1, 1, "late"));
        // A pseudo-terminal hands the bytes over a moment after they were written.
        arrived = rigs::waitUntil([&] { return bench.bus.available() == 36; });
        EXPECT_EQ(dev.configureHardware(), ErrorE::Ok);
        out = capture.text();
    }
    ASSERT_TRUE(arrived) << out;
    EXPECT_EQ(first, ErrorE::BusError) << "the late reply missed its time";
    // The first attempt stops at code 4. The second starts over at code 0 and runs the full
    // bring-up for the default firmware.
    EXPECT_EQ(requestCodes(bench.sim.requests()), withCodes({0, 1, 4}, {0, 1, 4, 5, 7, 8, 9, 10, 13, 14, 15, 16, 18, 17,
                                                                    19, CONFIG}));
    // Every request was answered, the first of code 4 only after its time.
    const auto requests = bench.sim.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].outcome,
                  i == 2 ? board::RequestOutcome::Silenced : board::RequestOutcome::Answered) << i;
    }
    // Two discards of 36 bytes: the trailing junk before code 4, and the late reply before the
    // second bring-up's first request.
    EXPECT_EQ(countOf(messages(out), "[Warning] EVSE 1 discarded 36 unexpected bytes"), 2) << out;
    EXPECT_EQ(dev.hardware(), "3.1.0");
}

// --- Bring-up -------------------------------------------------------------------

TEST_F(EvseDevice, BringUpByFirmwareVersion)
{
    const Features basic = {EVSEFeatureE::CurrentMeasurement,     EVSEFeatureE::EnergyMeasurement,
                            EVSEFeatureE::LineFrequencyMeasurement, EVSEFeatureE::SocketState,
                            EVSEFeatureE::TemperatureMeasurement, EVSEFeatureE::VoltageMeasurement};
    // Before 7.7.0 no phase text is read and the modes are listed Off, Mode1F, Mode3F. From 7.7.0
    // the 3-phase text of the default table orders them Off, Mode3F, Mode1F.
    const Modes all = {EVSEChargingModeE::Off, EVSEChargingModeE::Mode1F, EVSEChargingModeE::Mode3F};
    const Modes threePhase = {EVSEChargingModeE::Off, EVSEChargingModeE::Mode3F, EVSEChargingModeE::Mode1F};
    struct Case {
        std::string firmware;
        ErrorE result;
        Codes codes;
        Modes modes;
        std::vector<std::string> lines;
    };
    const std::string u1u3 = "[Info] [evse] Reading EVSE type of communication U1/U3 NOT SUPPORTED. Required version: "
                             "7.9.5 current version: ";
    const std::string noPhases = "[Info] [evse] Reading EVSE phases NOT SUPPORTED";
    const std::string noPv = "[Info] [evse] Reading EVSE photovoltaic mode NOT SUPPORTED ";
    // Each firmware gate adds requests: 7.7.0 adds 16, 7.9.5 adds 18 and 17, and 7.23.3 adds 19.
    // From 8.5.1 on, and for text that is not a valid version, only the firmware request 0 is
    // sent.
    const std::vector<Case> cases = {
        {"1.0.0", ErrorE::Ok, withCodes(BASE_CODES, {CONFIG}), all, {noPhases, u1u3 + "1.0.0", noPv}},
        {"7.6.9", ErrorE::Ok, withCodes(BASE_CODES, {CONFIG}), all, {noPhases, u1u3 + "7.6.9", noPv}},
        {"7.7.0", ErrorE::Ok, withCodes(BASE_CODES, {16, CONFIG}), threePhase,
         {"[Info] [evse] Reading EVSE phases .. ", u1u3 + "7.7.0", noPv}},
        {"7.9.4", ErrorE::Ok, withCodes(BASE_CODES, {16, CONFIG}), threePhase, {u1u3 + "7.9.4", noPv}},
        {"7.9.5", ErrorE::Ok, withCodes(BASE_CODES, {16, 18, 17, CONFIG}), threePhase,
         {"[Info] [evse] Reading EVSE type of communication U1 .. ",
          "[Info] [evse] Reading EVSE type of communication U3 .. ", noPv}},
        {"7.23.2", ErrorE::Ok, withCodes(BASE_CODES, {16, 18, 17, CONFIG}), threePhase, {noPv}},
        {"7.23.3", ErrorE::Ok, withCodes(BASE_CODES, {16, 18, 17, 19, CONFIG}), threePhase,
         {"[Info] [evse] Reading EVSE photovoltaic mode .. "}},
        {"8.5.0", ErrorE::Ok, withCodes(BASE_CODES, {16, 18, 17, 19, CONFIG}), threePhase, {}},
        {"8.5.1", ErrorE::UnsupportedDeviceProtocolVersion, {0}, {},
         {"[Error] [evse] Unsupported EVSE FW version 8.5.1"}},
        {"9.0.0", ErrorE::UnsupportedDeviceProtocolVersion, {0}, {},
         {"[Error] [evse] Unsupported EVSE FW version 9.0.0"}},
        // Not a version the gates can compare.
        {"v7", ErrorE::FormatError, {0}, {}, {"[Error] [evse] Invalid EVSE FW version v7"}},
        {"7.300.1", ErrorE::FormatError, {0}, {}, {"[Error] [evse] Invalid EVSE FW version 7.300.1"}},
    };
    bench.openPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        board::BoardTable t = rigs::boardTable(1);
        t.firmware = c.firmware;
        freshBoard(t);
        BenchDevice& dev = device(1);
        const std::string out = rigs::captureStdout([&] {
            EXPECT_EQ(dev.configureHardware(), c.result);
        });
        EXPECT_EQ(requestCodes(bench.sim.requests()), c.codes);
        EXPECT_EQ(dev.firmware(), c.firmware);
        EXPECT_EQ(dev.modes(), c.modes);
        const auto logged = messages(out);
        // Each listed line must appear exactly once. Lines not listed are not checked for absence.
        for (const std::string& message : c.lines) {
            EXPECT_EQ(countOf(logged, message), 1) << message;
        }
        // A rejected firmware is still recorded (checked above), but no feature has been read.
        if (c.result != ErrorE::Ok) {
            EXPECT_TRUE(dev.info().featureList.get().empty());
            continue;
        }
        const vesk::EVSEInfo info = dev.info();
        // 32 A, 6 A and TN-S come from the default board table.
        EXPECT_EQ(info.chargingCurrentMax.get(), 32u);
        EXPECT_EQ(info.chargingCurrentMin.get(), 6u);
        EXPECT_EQ(info.gridType.get(), GridTNS);
        EXPECT_EQ(info.featureList.get(), basic);
        EXPECT_TRUE(info.currentMeasurement.get());
        EXPECT_EQ(dev.hardware(), "3.1.0");
        EXPECT_EQ(countOf(logged, "[Info] EVSE max current: 32"), 1);
    }
}

TEST_F(EvseDevice, BoardTextsSetTheInformationRecords)
{
    // The default six features without current and energy measurement.
    const Features fourFeatures = {EVSEFeatureE::LineFrequencyMeasurement, EVSEFeatureE::SocketState,
                                   EVSEFeatureE::TemperatureMeasurement, EVSEFeatureE::VoltageMeasurement};
    struct Case {
        std::uint16_t code;
        std::string text;
        std::function<void(BenchDevice&)> check;
    };
    // Text matching is case-sensitive for phases and grid type, so "3-PHASE" gives Unknown and
    // "tn-s" gives GridNoChange. The maximum-current text accepts either case of x, and a bare
    // number.
    const std::vector<Case> cases = {
        {board::vendor::Phases, "3-phase",
         [](BenchDevice& d) {
             EXPECT_EQ(d.modes(), (Modes{EVSEChargingModeE::Off, EVSEChargingModeE::Mode3F, EVSEChargingModeE::Mode1F}));
         }},
        {board::vendor::Phases, "1-phase",
         [](BenchDevice& d) { EXPECT_EQ(d.modes(), (Modes{EVSEChargingModeE::Off, EVSEChargingModeE::Mode1F})); }},
        {board::vendor::Phases, "3-PHASE",
         [](BenchDevice& d) { EXPECT_EQ(d.modes(), (Modes{EVSEChargingModeE::Off, EVSEChargingModeE::Unknown})); }},
        {board::vendor::GridType, "IT", [](BenchDevice& d) { EXPECT_EQ(d.info().gridType.get(), GridIT); }},
        {board::vendor::GridType, "USA-IT", [](BenchDevice& d) { EXPECT_EQ(d.info().gridType.get(), GridUSA_IT); }},
        {board::vendor::GridType, "tn-s", [](BenchDevice& d) { EXPECT_EQ(d.info().gridType.get(), GridNoChange); }},
        {board::vendor::GridType, "no-change",
         [](BenchDevice& d) { EXPECT_EQ(d.info().gridType.get(), GridNoChange); }},
        {board::vendor::CurrentMeasurementType, "none",
         [&](BenchDevice& d) {
             EXPECT_EQ(d.info().featureList.get(), fourFeatures);
             EXPECT_FALSE(d.info().currentMeasurement.get());
         }},
        {board::vendor::CurrentMeasurementType, "Basic",
         [&](BenchDevice& d) { EXPECT_EQ(d.info().featureList.get(), fourFeatures); }},
        {board::vendor::MaxCurrentText, "3X32", [](BenchDevice& d) { EXPECT_EQ(d.info().chargingCurrentMax.get(), 32u); }},
        {board::vendor::MaxCurrentText, "1x16", [](BenchDevice& d) { EXPECT_EQ(d.info().chargingCurrentMax.get(), 16u); }},
        {board::vendor::MaxCurrentText, "1X64", [](BenchDevice& d) { EXPECT_EQ(d.info().chargingCurrentMax.get(), 64u); }},
        {board::vendor::MaxCurrentText, "16", [](BenchDevice& d) { EXPECT_EQ(d.info().chargingCurrentMax.get(), 16u); }},
        {board::vendor::MaxCurrentText, "64", [](BenchDevice& d) { EXPECT_EQ(d.info().chargingCurrentMax.get(), 64u); }},
    };
    bench.openPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Re-adding the board restores the table's texts, so only this case's string differs from
        // the default.
        bench.sim.addBoard(rigs::boardTable(1));
        bench.sim.setVendorString(1, c.code, c.text);
        BenchDevice& dev = device(1);
        EXPECT_EQ(dev.configureHardware(), ErrorE::Ok);
        c.check(dev);
    }
}

TEST_F(EvseDevice, UnknownMaximumCurrentEndsTheAttempt)
{
    bench.sim.setVendorString(1, board::vendor::MaxCurrentText, "48");
    BenchDevice& dev = device(1);
    bench.openPort();
    const std::string out = rigs::captureStdout([&] {
        EXPECT_EQ(dev.configureHardware(), ErrorE::FormatError);
    });
    // The attempt ends after code 14 with no configuration request.
    EXPECT_EQ(requestCodes(bench.sim.requests()), (Codes{0, 1, 4, 5, 7, 8, 9, 10, 13, 14}));
    const auto logged = messages(out);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "[Info] Value: 48") << "nothing is logged after the value";
    // What was read before the failing step stays.
    EXPECT_EQ(dev.info().featureList.get().size(), 6u);
    EXPECT_EQ(dev.hardware(), "3.1.0");
}

// A failure in any step ends the attempt there with the step's result.
TEST_F(EvseDevice, FailingStepsEndTheAttempt)
{
    using M = board::Misbehaviour;
    struct Case {
        std::string name;
        M misbehaviour;
        ErrorE result;
        Codes codes;
        std::vector<std::string> lines;
    };
    const Codes all = withCodes(BASE_CODES, {16, 18, 17, 19, CONFIG});
    // misbehave is called without a count, so each fault applies to every matching reply. Each
    // attempt stops at the failing code. A failing configuration reply logs an Error line in
    // addition to the head-check Info line.
    const std::vector<Case> cases = {
        {"grid refused", M::byteAt(8, 0).onlyForVendorCode(5), ErrorE::BusError, {0, 1, 4, 5},
         {"[Info] [evse] Device did not accept command [0]"}},
        {"phases invalid", M::byteAt(8, 7).onlyForVendorCode(16), ErrorE::FormatError,
         withCodes(BASE_CODES, {16}), {"[Info] [evse] Device did not accept command [7]"}},
        {"U3 from another board", M::boardId(5).onlyForVendorCode(17), ErrorE::UnknownDeviceID,
         withCodes(BASE_CODES, {16, 18, 17}), {"[Info] [evse] Unexpected response device id [5 x 1]"}},
        {"configuration from another board", M::boardId(9).onlyFor(board::RequestKind::Configuration),
         ErrorE::UnknownDeviceID, all,
         {"[Info] [evse] Unexpected response device id [9 x 1]",
          "[Error] Error occured during EVSE packed HEAD check 17"}},
        {"configuration with a wrong id", M::packetId(0x33BB).onlyFor(board::RequestKind::Configuration),
         ErrorE::FormatError, all,
         {"[Info] [evse] Unexpected response packet id [13243 x 13242]",
          "[Error] Error occured during EVSE packed HEAD check 5"}},
        {"every reply with a bad crc", M::badCrc(), ErrorE::Ok, all, {}},
    };
    bench.openPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshBoard(rigs::boardTable(1));
        bench.sim.misbehave(1, c.misbehaviour);
        BenchDevice& dev = device(1);
        const std::string out = rigs::captureStdout([&] {
            EXPECT_EQ(dev.configureHardware(), c.result);
        });
        EXPECT_EQ(requestCodes(bench.sim.requests()), c.codes);
        const auto logged = messages(out);
        for (const std::string& message : c.lines) {
            EXPECT_EQ(countOf(logged, message), 1) << message << "\n" << out;
        }
    }
}

TEST_F(EvseDevice, SilentBoardFailsTheAttemptWithAFailLine)
{
    bench.sim.misbehave(1, board::Misbehaviour::silence().onlyForVendorCode(7));
    BenchDevice& dev = device(1);
    bench.openPort();
    std::string out;
    ErrorE result = ErrorE::_Count;
    {
        rigs::StdoutCapture capture;
        // The clock moves only once the silenced request for code 7 has been sent, so the time-out
        // ends that exchange.
        result = stepping([&] { return dev.configureHardware(); },
                          [&] { return bench.sim.countRequests({1u, board::RequestKind::VendorString, 7}) == 1; });
        out = capture.text();
    }
    EXPECT_EQ(result, ErrorE::BusError);
    EXPECT_EQ(requestCodes(bench.sim.requests()), (Codes{0, 1, 4, 5, 7}));
    // The open Success tag of the exchange and the Fail tag share the line.
    const auto lines = rigs::plainLogLines(out);
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[Fail]") != std::string::npos;
    });
    ASSERT_NE(failed, lines.end()) << out;
    const auto all = logged(*failed);
    ASSERT_EQ(all.size(), 2u) << *failed;
    EXPECT_EQ(all[0].file, "vesk_evse_device.cpp");
    EXPECT_EQ(all[0].text, "[Info] [Success] ");
    EXPECT_EQ(all[1].file, "vesk_evse_device.cpp");
    EXPECT_EQ(all[1].text, "[Info] [Fail] ");
}

TEST_F(EvseDevice, InitIsAnnouncedOnceWithDefaultRecordsBeforeTheLockIsTaken)
{
    // Only the first reply to code 0 is refused, so the first bring-up fails and the later ones
    // succeed.
    bench.sim.misbehave(1, board::Misbehaviour::byteAt(8, 0).onlyForVendorCode(0), 1);
    BenchDevice& dev = device(1, [](vesk::EVSEInternalConfig& c) { c.chargingCurrentMaxCustom = 16u; });
    // The callback may call into the device: the bring-up holds no lock yet.
    bool sawCharging = true;
    // charging() is called from inside the callback. This returns only if the bring-up holds no
    // lock while notifying.
    m_events.whileNotified = [&] { sawCharging = dev.charging(); };
    bench.openPort();

    EXPECT_EQ(dev.configureHardware(), ErrorE::BusError);
    EXPECT_EQ(dev.configureHardware(), ErrorE::Ok);
    EXPECT_EQ(dev.configureHardware(), ErrorE::Ok);

    const auto events = m_events.taken();
    // Across the three calls, one of them failed, only one Init is sent.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(sawCharging);
    const Event& init = events[0];
    EXPECT_EQ(init.event, vesk::EVSEEventE::Init);
    EXPECT_EQ(init.configInternal.id.get(), 1u);
    EXPECT_EQ(init.configInternal.chargingCurrentMaxCustom.get(), 16u);
    EXPECT_EQ(init.info.chargingCurrentMin.get(), 6u);
    // The Init carries default records: no maximum current and no features yet, but the configured
    // custom maximum of 16.
    EXPECT_EQ(init.info.chargingCurrentMax.get(), 0u);
    EXPECT_TRUE(init.info.featureList.get().empty());
    EXPECT_TRUE(init.infoInternal.chargingModeList.get().empty());
    EXPECT_EQ(init.status.connectionStatus.get(), Offline);
    EXPECT_EQ(init.status.vehicleState.get(), EVSEVehicleStateE::NotConnected);
    EXPECT_TRUE(init.measurement == vesk::EVSEMeasurement());
}

TEST_F(EvseDevice, MovedDeviceKeepsItsStateWithAnEmptyModeList)
{
    BenchDevice& dev = device(1);
    bench.openPort();
    // Brings the device up before the move, so there is configured state to carry over.
    ASSERT_EQ(dev.configureHardwareInternal(), ErrorE::Ok);
    std::string out;
    std::unique_ptr<BenchDevice> moved;
    {
        rigs::StdoutCapture capture;
        // The moved-from device stays in m_devices. The moved device is a local, destroyed at the
        // end of the test.
        moved = std::make_unique<BenchDevice>(std::move(dev));
        out = capture.text();
    }
    EXPECT_EQ(messages(out), std::vector<std::string>{"[Info] EVSEDevice moved"});
    EXPECT_EQ(moved->firmware(), "7.23.3");
    EXPECT_EQ(moved->info().chargingCurrentMax.get(), 32u);
    // Firmware, info and the configured flag survive the move, but the mode list comes out empty.
    EXPECT_TRUE(moved->modes().empty());
    EXPECT_TRUE(moved->configured());
    // Its Init went out before the move and does not go out again.
    EXPECT_EQ(moved->configureHardware(), ErrorE::Ok);
    EXPECT_EQ(m_events.taken().size(), 1u);
}

// --- On the bus -----------------------------------------------------------------

TEST_F(EvseDevice, SilentBoardDoesNotKeepTheBusFromItsOtherBoards)
{
    bench.sim.addBoard(rigs::boardTable(2));
    // Board 1 is silent for its first two bring-ups.
    bench.sim.misbehave(1, board::Misbehaviour::silence(), 2);
    BenchDevice& first = device(1);
    BenchDevice& second = device(2);
    bench.startBus();
    const std::string out = rigs::captureStdout([&] {
        ASSERT_TRUE(bench.bus.attachSlave(&first));
        ASSERT_TRUE(bench.bus.attachSlave(&second));
        // Small steps: a good exchange never lasts long enough for its time-out.
        ASSERT_TRUE(rigs::advanceUntil(
            bench.clock, [&] { return first.configured() && second.configured(); }, 50ms));
        // Configured boards are polled: each gets its control requests.
        for (std::uint32_t id : {1u, 2u}) {
            // Each configured board must get at least one more control request after the clock
            // moves on by one second.
            const std::size_t seen = bench.sim.countRequests({id, board::RequestKind::Control});
            bench.clock.advance(1000ms);
            EXPECT_TRUE(bench.sim.waitForRequests(seen + 1, {id, board::RequestKind::Control}, 5s)) << id;
        }
        bench.bus.stop();
    });
    // Two silenced firmware requests and one answered one start board 1's three bring-ups.
    EXPECT_EQ(bench.sim.countRequests({1u, board::RequestKind::VendorString, 0}), 3u);
    EXPECT_EQ(bench.sim.countRequests({1u, std::nullopt, std::nullopt, board::RequestOutcome::Silenced}), 2u);
    const Codes bringUp = withCodes(BASE_CODES, {16, 18, 17, 19, CONFIG});
    const Codes seenBySecond = requestCodes(bench.sim.requests({2u}));
    ASSERT_GE(seenBySecond.size(), bringUp.size());
    // Board 2's first requests are its full bring-up, undisturbed by board 1's time-outs.
    EXPECT_EQ(Codes(seenBySecond.begin(), seenBySecond.begin() + static_cast<std::ptrdiff_t>(bringUp.size())), bringUp);
    const auto logged = messages(out);
    EXPECT_EQ(countOf(logged, "[Info] [Fail] "), 2);
    // Four attempts in all: board 1's two failures and its success, and board 2's single bring-up.
    EXPECT_EQ(countOf(logged, "[Info] Device not configured yet. Configuring.."), 4);
    EXPECT_GE(countOf(logged, "[Info] Polling RS485 slave.."), 2);

    const auto events = m_events.taken();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return e.event == vesk::EVSEEventE::Init; }),
              2)
        << "one Init per device";
}

} // namespace
