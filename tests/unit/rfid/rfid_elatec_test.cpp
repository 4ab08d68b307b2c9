/*
 * Drives the ElatecTWN4_Serial driver against pseudo-terminal pairs plugged into a numbered device
 * list, with a manual clock and captured stdout. The table test feeds single lines straight to
 * processCardUIDPacket and checks the identifiers reported and the one log line each line leaves.
 * The fixture tests go through configureHardwareCustom, which opens the first device that opens
 * and starts a worker that polls it. Heard records what the driver's callbacks deliver, and tests
 * wait on it because the callbacks arrive from the worker thread. Further tests cover an
 * unfinished line, an unplugged device, a pull stalled mid-line and destroying a running driver.
 */
#include "drivers/rfid/elatec.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/pty_pair.h"
#include "rigs/rfid_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/tiocm_shim.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using stl::driver::rfid::ElatecTWN4_Serial;
using stl::driver::rfid::RFIDConnectionStatusE;
using namespace std::chrono_literals;

// Collects the identifiers and connection statuses the driver reports. The mutex guards both
// vectors because the worker thread writes them while the test thread reads them.
struct Heard {
    mutable std::mutex mutex;
    std::vector<std::string> cards;
    std::vector<RFIDConnectionStatusE> statuses;

    void listenTo(ElatecTWN4_Serial& driver)
    {
        // The driver hands this pointer back as the callbacks' void* argument, so a Heard must
        // outlive every callback the driver can still make.
        driver.setArg(this);
        driver.setCardReadCb([](const stl::driver::rfid::RFIDUIDT& uid, void* arg) {
            auto* heard = static_cast<Heard*>(arg);
            std::lock_guard<std::mutex> lock(heard->mutex);
            heard->cards.emplace_back(uid.c_str(), uid.size());
        });
        driver.setCardRemoveCb([](void*) { ADD_FAILURE() << "a serial reader never reports a removal"; });
        driver.setStatusCb([](RFIDConnectionStatusE status, void* arg) {
            auto* heard = static_cast<Heard*>(arg);
            std::lock_guard<std::mutex> lock(heard->mutex);
            heard->statuses.push_back(status);
        });
    }
    // Returns a copy taken under the lock, so callers compare it without racing the worker.
    std::vector<std::string> cardsHeard() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cards;
    }
    std::vector<RFIDConnectionStatusE> statusesHeard() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
};

std::vector<std::uint8_t> bytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(RfidElatecLines, IdentifierRuleAsTable)
{
    struct Row {
        std::string line;
        std::vector<std::string> cards;
        std::string logged; // after the prefix; "" for no line
    };
    // The driver drops the first two characters and then any leading zeros. "0A04B3C2D1" loses
    // "0A" to give "04B3C2D1", then its zero to give "4B3C2D1". "AB000" leaves nothing and is
    // logged as <EMPTY>. One-character lines such as "X" and "0" come through whole. A line with
    // no carriage return, or with only one, reports and logs nothing.
    const std::vector<Row> rows = {
        {"0A04B3C2D1\r", {"4B3C2D1"}, "[Info] ELATEC READ CARD UID: 4B3C2D1"},
        {"00000012\r", {"12"}, "[Info] ELATEC READ CARD UID: 12"},
        {"X\r", {"X"}, "[Info] ELATEC READ CARD UID: X"},
        {"0\r", {"0"}, "[Info] ELATEC READ CARD UID: 0"},
        {"AB\r", {}, "[Info] ELATEC READ CARD UID: <EMPTY> \"\""},
        {"AB000\r", {}, "[Info] ELATEC READ CARD UID: <EMPTY> \"\""},
        {"AB000C\r", {"C"}, "[Info] ELATEC READ CARD UID: C"},
        {"\r", {}, ""},
        {"0A04B3C2D1", {}, ""},
        {"", {}, ""},
        {std::string(30, '0') + "7\r", {"7"}, "[Info] ELATEC READ CARD UID: 7"},
        {"00\xC3\xA9\r", {}, "[Warning] [rfid] Card identifier of 2 bytes dropped: not 1 to 64 printable ASCII characters"},
        {"00AB\x01" "CD\r", {}, "[Warning] [rfid] Card identifier of 5 bytes dropped: not 1 to 64 printable ASCII characters"},
        {std::string("00AB\0CD\r", 8), {}, "[Warning] [rfid] Card identifier of 5 bytes dropped: not 1 to 64 printable ASCII characters"},
    };
    for (const Row& row : rows) {
        // Each row gets a fresh driver and Heard, so no state carries over from the previous row.
        ElatecTWN4_Serial driver("/dev/ttyS0");
        Heard heard;
        heard.listenTo(driver);
        const std::string out = rigs::captureStdout([&] { driver.processCardUIDPacket(bytes(row.line)); });
        EXPECT_EQ(heard.cardsHeard(), row.cards) << row.line;
        const auto lines = rigs::plainLogLines(out);
        if (row.logged.empty()) {
            // A row with an empty expectation requires stdout to hold no log line at all.
            EXPECT_TRUE(lines.empty()) << row.line << ": " << out;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << row.line << ": " << out;
        // Rejections come from the base driver's source and identifiers from elatec.cpp, so the
        // level picks the prefix to strip. A rejected byte count is taken after the two-character
        // prefix goes: "00" followed by the two-byte é gives 2 bytes, and "AB\x01CD" gives 5.
        const bool fromBase = row.logged.rfind("[Warning]", 0) == 0;
        EXPECT_EQ(rigs::afterPrefix(lines[0], fromBase ? "rfid_base.cpp" : "elatec.cpp").value_or(""), row.logged);
    }
}

// A TWN4 on "ttyACM1" of the stand-in device directory, with a clock that
// moves on by itself.
class RfidElatecPort : public testing::Test {
protected:
    void SetUp() override { heard.listenTo(driver); }
    // Stops the worker and closes the port even when a test ends early on a failed ASSERT.
    void TearDown() override { driver.deinitHardwareCustom(); }

    rigs::ManualClock clock;
    rigs::UsbSerialDevices usb;
    rigs::PtyPair acm1;
    // Declared after the clock and the devices, so it is constructed after them and destroyed
    // before them, while the pty it may hold open still exists.
    ElatecTWN4_Serial driver{"/dev/ttyS0"};
    Heard heard;
};

TEST_F(RfidElatecPort, FindsTheFirstDeviceThatOpensAndReadsItsLines)
{
    // Only index 1 is plugged, so the scan's attempt on index 0 fails with a warning and its
    // attempt on index 1 opens.
    usb.plug(1, acm1);
    stl::ErrorE result = stl::ErrorE::UnknownError;
    const std::string out = rigs::captureStdout([&] { result = driver.configureHardwareCustom(); });
    ASSERT_EQ(result, stl::ErrorE::Ok);
    EXPECT_EQ(driver.serialPath().string(), usb.path(1));
    const auto lines = rigs::plainLogLines(out);
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "Could not open serial port " + usb.path(0)), "base.cpp"),
              std::optional<std::string>("[Warning] Could not open serial port " + usb.path(0)));
    EXPECT_EQ(out.find("Could not open serial port " + usb.path(1)), std::string::npos);
    EXPECT_FALSE(driver.start()) << "a running reader is not started twice";

    rigs::ClockStepper stepper(clock, 20ms);
    acm1.writeMaster(std::string("0A04B3C2D1\r"));
    ASSERT_TRUE(rigs::waitUntil([&] { return heard.cardsHeard().size() == 1; }));
    // Two lines between two polls: one each.
    acm1.writeMaster(std::string("00000012\rX\r"));
    ASSERT_TRUE(rigs::waitUntil([&] { return heard.cardsHeard().size() == 3; }));
    // A line longer than the buffer: its first 32 bytes go, the rest is a line of its own.
    acm1.writeMaster("0A" + std::string(37, '1') + "\r");
    ASSERT_TRUE(rigs::waitUntil([&] { return heard.cardsHeard().size() == 4; }));
    EXPECT_EQ(heard.cardsHeard(), (std::vector<std::string>{"4B3C2D1", "12", "X", "11111"}));
    // Four lines were read, yet only one status was reported, the Online at the start.
    EXPECT_EQ(heard.statusesHeard(), std::vector<RFIDConnectionStatusE>{RFIDConnectionStatusE::Online});
    EXPECT_TRUE(driver.running());

    // Stopping ends the worker and closes the port; TearDown later calls this again on the stopped
    // driver.
    driver.deinitHardwareCustom();
    EXPECT_FALSE(driver.running());
    EXPECT_FALSE(driver.isOpen());
}

TEST_F(RfidElatecPort, AnUnfinishedLineIsDroppedAfterItsSilence)
{
    usb.plug(0, acm1);
    ASSERT_EQ(driver.configureHardwareCustom(), stl::ErrorE::Ok);
    // Debug level is needed for the pull's data dump that marks the given-up piece, and Info is
    // restored afterwards for the later tests.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    bool givenUp = false;
    {
        rigs::StdoutCapture capture;
        rigs::ClockStepper stepper(clock, 20ms);
        acm1.writeMaster(std::string("0A04"));
        // The rest of the line comes once the poll has given the piece up
        // after its silence, which it logs as the bytes it pulled.
        givenUp = rigs::waitUntil(
            [&] { return capture.text().find("RFID pull: Data dump [4]:") != std::string::npos; }, 10s);
        // Had "0A04" been kept, this would read as "0A0400000012" and report "400000012"; only
        // "12" shows the piece was dropped.
        acm1.writeMaster(std::string("00000012\r"));
        ASSERT_TRUE(rigs::waitUntil([&] { return !heard.cardsHeard().empty(); }));
    }
    logging::log.setMaxLevel(logging::LvlE::Info);
    EXPECT_TRUE(givenUp);
    EXPECT_EQ(heard.cardsHeard(), std::vector<std::string>{"12"});
}

TEST_F(RfidElatecPort, NoDeviceNoWorker)
{
    // Raised so that the Debug line about the thread not starting reaches stdout.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    stl::ErrorE result = stl::ErrorE::Ok;
    const std::string out = rigs::captureStdout([&] { result = driver.configureHardwareCustom(); });
    logging::log.setMaxLevel(logging::LvlE::Info);
    EXPECT_EQ(result, stl::ErrorE::UnknownError);
    EXPECT_FALSE(driver.running());
    const auto lines = rigs::plainLogLines(out);
    // With nothing plugged the scan tries 32 paths. Each failure logs a warning, and the last one,
    // index 31, also logs a single error from base.cpp.
    std::size_t errors = 0;
    for (const std::string& line : lines) {
        errors += rigs::afterPrefix(line, "base.cpp") == "[Error] Could not open serial port " + usb.path(31) ? 1 : 0;
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "ELATEC thread NOT started"), "elatec.cpp"),
              std::optional<std::string>("[Debug] ELATEC thread NOT started"));
    std::size_t warnings = 0;
    for (const std::string& line : lines) {
        warnings += line.find("[Warning] Could not open serial port " + usb.prefix()) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 32u);
}

TEST_F(RfidElatecPort, AnUnpluggedReaderGoesOfflineWithoutEndingTheWorker)
{
    usb.plug(0, acm1);
    ASSERT_EQ(driver.configureHardwareCustom(), stl::ErrorE::Ok);
    rigs::ClockStepper stepper(clock, 20ms);
    // Waiting for the Online status first makes the Offline after the hang-up the second entry.
    ASSERT_TRUE(rigs::waitUntil([&] { return heard.statusesHeard().size() == 1; }));
    const std::string out = rigs::captureStdout([&] {
        // After the hang-up the worker's read returns zero bytes where one was expected. It logs
        // this as an error and reports Offline.
        acm1.hangUp();
        ASSERT_TRUE(rigs::waitUntil([&] { return heard.statusesHeard().size() == 2; }));
    });
    EXPECT_EQ(heard.statusesHeard(),
              (std::vector<RFIDConnectionStatusE>{RFIDConnectionStatusE::Online, RFIDConnectionStatusE::Offline}));
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), "expected [1]"), "elatec.cpp"),
              std::optional<std::string>("[Error] Data read error [0] expected [1]"));
    EXPECT_EQ(out.find("RFID reader OFFLINE"), std::string::npos) << "update still succeeds";
    EXPECT_TRUE(driver.running());
}

TEST_F(RfidElatecPort, BytesWaitingThroughAStallOfTheWorkerStayInTheirLine)
{
    usb.plug(0, acm1);
    // Opened directly with no worker, so the test's own thread is the only one pulling from the
    // port.
    ASSERT_TRUE(driver.open(usb.path(0), ElatecTWN4_Serial::PORT_FLAGS, stl::driver::board::UARTConfig()));
    acm1.writeMaster(std::string("0A04"));
    // All four bytes must be waiting on the slave side before the pull starts.
    ASSERT_TRUE(rigs::waitUntil([&] { return acm1.waitingOnSlave() == 4; }));
    std::vector<std::uint8_t> packet;
    bool complete = false;
    // pull fills packet and reports whether it returned a complete line.
    std::thread reader([&] { complete = driver.pull(packet); });
    // A test that stops early lets the line fall silent and the reader end.
    struct Joined {
        rigs::ManualClock& clock;
        std::thread& reader;
        // If an ASSERT returns early the thread is still joinable, and destroying a joinable
        // std::thread calls std::terminate. Advancing the clock a full second and releasing it
        // lets the pull give up on silence, so the join can finish.
        ~Joined()
        {
            if (reader.joinable()) {
                clock.advance(1000ms);
                clock.release();
                reader.join();
            }
        }
    } joined{clock, reader};
    // The four bytes are read, and the reader has looked at the clock since
    // the last of them: the line's silence runs.
    ASSERT_TRUE(rigs::waitUntil([&] { return acm1.waitingOnSlave() == 0; }));
    // Two more clock reads after the bytes are gone show the pull is timing the silence after
    // them.
    const std::uint64_t looked = clock.reads();
    ASSERT_TRUE(rigs::waitUntil([&] { return clock.reads() >= looked + 2; }));
    // The reader stalls at its next look at the clock; meanwhile the rest
    // arrives and the clock moves on far past a line's silence.
    clock.hold();
    ASSERT_TRUE(rigs::waitUntil([&] { return clock.held() == 1; }));
    acm1.writeMaster(std::string("B3C2D1\r"));
    ASSERT_TRUE(rigs::waitUntil([&] { return acm1.waitingOnSlave() == 7; }));
    // When the pull resumes a second has passed, far past a line's silence, yet seven bytes are
    // waiting. The pull must read them before judging the line silent, which gives the whole
    // "0A04B3C2D1\r".
    clock.advance(1000ms);
    clock.release();
    reader.join();
    EXPECT_TRUE(complete);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "0A04B3C2D1\r");
}

TEST(RfidElatec, DestroyingARunningReaderStopsItsWorker)
{
    rigs::ManualClock clock;
    rigs::UsbSerialDevices usb;
    rigs::PtyPair acm0;
    usb.plug(0, acm0);
    {
        // This driver is destroyed while running, with no deinitHardwareCustom call.
        ElatecTWN4_Serial driver("/dev/ttyS0");
        Heard heard;
        heard.listenTo(driver);
        ASSERT_EQ(driver.configureHardwareCustom(), stl::ErrorE::Ok);
        ASSERT_TRUE(driver.running());
        rigs::ClockStepper stepper(clock, 20ms);
        acm0.writeMaster(std::string("0A04B3C2D1\r"));
        ASSERT_TRUE(rigs::waitUntil([&] { return heard.cardsHeard().size() == 1; }));
    }
    // The worker is gone with the driver: the port is free for another.
    ElatecTWN4_Serial next("/dev/ttyS0");
    Heard heard;
    heard.listenTo(next);
    // The second driver configures on the same device only after the first has been destroyed with
    // its worker running.
    EXPECT_EQ(next.configureHardwareCustom(), stl::ErrorE::Ok);
    next.deinitHardwareCustom();
}

} // namespace
