/*
 * Tests the board UART driver against a pseudo-terminal pair. It covers the line settings that
 * open leaves behind, the mapping from configuration to termios, baud-rate translation, and the
 * direction pin that write and read drive in the GPIO simulator. It also covers flush, timed waits
 * for input, failed opens and fatal configurations. The Uart fixture owns a pty pair and a probe
 * port, resets the simulator around each test, and clears the shim's modem lines for the port's
 * descriptor. Tests usually spoil the line first, so that open has to make every setting itself.
 * They then read the attributes back through a second descriptor.
 */
#include "drivers/board/uart.h"
#include "drivers/board/uart_line.h"

#include "rigs/log_lines.h"
#include "rigs/pty_pair.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/thread_state.h"
#include "rigs/tiocm_shim.h"
#include "rigs/wait_until.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace stl::driver::board;
using stl::stream::FF_NoBlock;
using stl::stream::FF_NoCTTY;
using stl::stream::FF_NoDelay;
using stl::stream::FF_RW;
using gpio_sim::EventKindE;
using Bytes = std::vector<std::uint8_t>;

// The no-block flag is passed here, yet the first open test expects O_NONBLOCK cleared afterwards,
// so open must drop it so that reads fall under the line's VTIME time-out.
constexpr stl::stream::FileFlagsT kBusFlags = FF_RW | FF_NoCTTY | FF_NoDelay | FF_NoBlock;

// Sees the descriptor behind the port, and can make the port the bus's.
class ProbeUART : public UART {
public:
    using UART::UART;
    using UART::controlDirectionPin;
    using UART::fd;
};

// Reads the line's attributes through a fresh descriptor. Terminal attributes belong to the
// device, so this sees what the port set. On failure it records a test failure and returns a
// zeroed termios.
termios lineOf(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(tcgetattr(fd, &tio), 0);
        ::close(fd);
    }
    return tio;
}

// Leaves the line as a terminal in everyday use would be, so that every
// setting the port needs has to be made by its open.
void spoilLine(const std::string& path)
{
    // ASSERTs in a void helper only return early, so a failure here leaves the line untouched
    // while the caller carries on.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    tio.c_iflag |= ICRNL | IXON;
    tio.c_oflag |= OPOST;
    tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    // Clearing CSIZE and CLOCAL means open must set both the character size and CLOCAL again;
    // merely adding bits would not pass.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL);
    tio.c_cflag |= CS7 | PARENB | PARODD | CSTOPB;
    // VMIN 1 and VTIME 0 are the opposite of the 0 and 100 the port is expected to set.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // 1200 baud differs from the 9600 default, so a port that skipped the speed would be caught.
    cfsetispeed(&tio, B1200);
    cfsetospeed(&tio, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    ::close(fd);
}

// Polls once a millisecond for up to 5 s. It returns false rather than hanging, so the caller's
// ASSERT fails cleanly if bytes never arrive.
bool waitAvailable(const UART& port, stl::SizeT count)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (port.available() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Uart : public ::testing::Test {
protected:
    void SetUp() override { gpio_sim::reset(); }
    void TearDown() override
    {
        // The shim keeps the modem lines per descriptor number, which the
        // next test may be given again.
        if (m_port.isOpen()) {
            vesk_tiocm_shim_forget(m_port.fd());
        }
        gpio_sim::reset();
    }

    // Keeps the result in m_opened so that a test running open inside a captured-output lambda can
    // still check it afterwards.
    bool openPort(const UARTConfig& config = UARTConfig())
    {
        m_opened = m_port.open(m_pty.slavePath(), kBusFlags, config);
        return m_opened;
    }

    // What the pin did since the recording began, without the opening event.
    static std::vector<gpio_sim::PinEvent> pinEvents()
    {
        // The recording begins with a Start event. It is checked and dropped, so an empty result
        // means the pin was never touched.
        std::vector<gpio_sim::PinEvent> events = gpio_sim::stopRecording();
        EXPECT_FALSE(events.empty());
        if (!events.empty()) {
            EXPECT_EQ(events.front().kind, EventKindE::Start);
            events.erase(events.begin());
        }
        return events;
    }

    rigs::PtyPair m_pty;
    ProbeUART m_port;
    bool m_opened = false;
};

TEST_F(Uart, OpenLeavesTheBusLineRawAt9600EightNoneOne)
{
    spoilLine(m_pty.slavePath());
    // The log output is captured so that the Info line for the opening can be checked below.
    const std::string out = rigs::captureStdout([&] { openPort(); });
    ASSERT_TRUE(m_opened);
    ASSERT_TRUE(m_port.isOpen());

    const termios tio = lineOf(m_pty.slavePath());
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // VMIN 0 with VTIME 100 lets a read return whatever has arrived, or nothing after 10 s, since
    // VTIME counts tenths of a second.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 100);

    EXPECT_EQ(fcntl(m_port.fd(), F_GETFL) & O_NONBLOCK, 0) << "reads must block under the line's time-out";
    // Open must raise exactly DTR and RTS; the shim records these per descriptor.
    EXPECT_EQ(vesk_tiocm_shim_lines(m_port.fd()), TIOCM_DTR | TIOCM_RTS);

    const std::vector<std::string> lines = rigs::plainLogLines(out);
    const std::string line = rigs::lineEndingWith(lines, "Opening UART " + m_pty.slavePath());
    // Everything after the source file name in the plain log line must be the level tag followed
    // by the message.
    EXPECT_EQ(rigs::afterPrefix(line, "uart.cpp"), "[Info] Opening UART " + m_pty.slavePath()) << line;
}

// A pseudo-terminal keeps eight data bits without parity whatever it is told,
// so character size and parity are checked on the attributes themselves.
TEST(UartLine, SettingsFollowTheConfiguration)
{
    struct Case {
        UARTConfig config;
        speed_t speed;
        tcflag_t size;
        tcflag_t parityAndStop;
    };
    // Each row pairs a configuration with the speed code, size bits, and parity and stop bits it
    // must produce. For example, 115200, odd, two stop bits and 7 bits gives B115200, CS7 and
    // PARENB|PARODD|CSTOPB.
    const Case cases[] = {
        {{9600, UARTParityE::None, UARTStopBitsE::One, UARTCharSizeE::C8Bits}, B9600, CS8, 0},
        {{115200, UARTParityE::Odd, UARTStopBitsE::Two, UARTCharSizeE::C7Bits}, B115200, CS7, PARENB | PARODD | CSTOPB},
        {{2400, UARTParityE::Even, UARTStopBitsE::One, UARTCharSizeE::C6Bits}, B2400, CS6, PARENB},
        {{19200, UARTParityE::None, UARTStopBitsE::Two, UARTCharSizeE::C5Bits}, B19200, CS5, CSTOPB},
        // An unknown speed is no error: the line gets the zero speed code.
        {{9601, UARTParityE::Even, UARTStopBitsE::Two, UARTCharSizeE::C8Bits}, B0, CS8, PARENB | CSTOPB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.baudrate);
        termios tio{};
        // Starts from cooked, odd-parity, 7-bit settings, so every expectation below can only hold
        // if applyUARTConfig clears or sets that bit itself.
        tio.c_iflag = ICRNL | IXON | ISTRIP;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        tio.c_cflag = CS7 | PARENB | PARODD | CSTOPB | HUPCL;
        tio.c_cc[VMIN] = 1;
        ASSERT_TRUE(applyUARTConfig(tio, c.config));
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CSTOPB), c.parityAndStop);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 100);
    }
}

TEST_F(Uart, OpenSetsSpeedParitySenseAndStopBitsOnTheLine)
{
    struct Case {
        UARTConfig config;
        speed_t speed;
        tcflag_t oddAndStop;
    };
    // Unlike the attribute-only test, these cases check that the settings reach a real line. Only
    // speed, odd parity and stop bits are compared, since the pty keeps its own size and parity.
    const Case cases[] = {
        {{115200, UARTParityE::Odd, UARTStopBitsE::Two, UARTCharSizeE::C8Bits}, B115200, PARODD | CSTOPB},
        // The line had odd parity before: even parity must clear it.
        {{2400, UARTParityE::Even, UARTStopBitsE::One, UARTCharSizeE::C8Bits}, B2400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.baudrate);
        rigs::PtyPair pty;
        spoilLine(pty.slavePath());
        ProbeUART port;
        bool opened = false;
        {
            rigs::StdoutCapture quiet;
            opened = port.open(pty.slavePath(), kBusFlags, c.config);
        }
        ASSERT_TRUE(opened);
        // The shim's entry for this descriptor is dropped before the port goes at the end of the
        // iteration, as TearDown does for the fixture's port.
        vesk_tiocm_shim_forget(port.fd());
        const termios tio = lineOf(pty.slavePath());
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB), c.oddAndStop);
    }
}

TEST(UartBaudrate, EveryTermiosRateMapsToItsCodeAndOthersToZero)
{
    struct Case {
        stl::UInt32T baud;
        speed_t code;
    };
    // Every termios rate from 50 to 4000000 maps to its own code. Zero, rates in between such as
    // 9601 or 14400, and rates above the largest all give B0.
    const Case cases[] = {
        {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
        {0, B0},           {9601, B0},          {14400, B0},         {4000001, B0},       {0xFFFFFFFF, B0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(baudrateTranslate(c.baud), c.code) << c.baud;
    }
}

TEST_F(Uart, BusPortTransmitsWithThePinLowAndReceivesWithItHigh)
{
    // The direction pin is enabled before open, so that open itself sets the pin to output.
    m_port.controlDirectionPin(true);
    gpio_sim::startRecording({g_mode});
    {
        rigs::StdoutCapture quiet;
        ASSERT_TRUE(openPort());
    }
    EXPECT_EQ(gpio_sim::direction(g_mode), OUTPUT);

    const Bytes request{0x01, 0x02, 0x03};
    EXPECT_EQ(m_port.write(request.data(), request.size()), 3u);
    EXPECT_EQ(m_pty.readMaster(3, 5s), request);
    // The pin is low while and after transmitting, so the bytes go out with the bus in transmit
    // direction.
    EXPECT_EQ(gpio_sim::level(g_mode), LOW);

    m_pty.writeMaster(Bytes{0xAA, 0xBB});
    ASSERT_TRUE(waitAvailable(m_port, 2));
    EXPECT_EQ(gpio_sim::level(g_mode), LOW) << "available() must leave the pin alone";

    std::uint8_t reply[8] = {};
    // The buffer has room for 8 bytes but only 2 were sent, so read must return the 2 available
    // without waiting for more.
    EXPECT_EQ(m_port.read(reply, sizeof reply), 2u);
    EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(gpio_sim::level(g_mode), HIGH);

    const std::vector<gpio_sim::PinEvent> events = pinEvents();
    // Exactly three events: one mode change from open, then one level write each from write and
    // read. Open writes no level, and available writes nothing.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, EventKindE::Mode);
    EXPECT_EQ(events[0].value, OUTPUT);
    EXPECT_EQ(events[1].kind, EventKindE::Write);
    EXPECT_EQ(events[1].value, LOW);
    EXPECT_EQ(events[2].kind, EventKindE::Write);
    EXPECT_EQ(events[2].value, HIGH);
}

TEST_F(Uart, OtherPortsLeaveTheDirectionPinAlone)
{
    gpio_sim::startRecording({g_mode});
    {
        rigs::StdoutCapture quiet;
        ASSERT_TRUE(openPort());
    }
    const Bytes request{0x10, 0x20};
    EXPECT_EQ(m_port.write(request.data(), request.size()), 2u);
    EXPECT_EQ(m_pty.readMaster(2, 5s), request);
    m_pty.writeMaster(Bytes{0x30});
    ASSERT_TRUE(waitAvailable(m_port, 1));
    std::uint8_t reply = 0;
    EXPECT_EQ(m_port.read(&reply, 1), 1u);
    EXPECT_EQ(reply, 0x30);

    // Without controlDirectionPin(true), neither open, write nor read touches the pin, and it
    // stays an input.
    EXPECT_TRUE(pinEvents().empty());
    EXPECT_EQ(gpio_sim::direction(g_mode), INPUT);
}

TEST_F(Uart, FlushDiscardsWhatWasReceivedAndNotRead)
{
    m_port.controlDirectionPin(true);
    {
        rigs::StdoutCapture quiet;
        ASSERT_TRUE(openPort());
    }
    m_pty.writeMaster(Bytes{1, 2, 3, 4});
    ASSERT_TRUE(waitAvailable(m_port, 4));
    // Recording starts only after the bytes have arrived, so any pin event would come from flush
    // alone.
    gpio_sim::startRecording({g_mode});
    m_port.flush();
    EXPECT_EQ(m_port.available(), 0u);
    EXPECT_TRUE(pinEvents().empty());
}

// A reader that polls the port waits for bytes, not past them; with none, or
// on a hung-up line, it waits the time it was given instead of spinning.
TEST_F(Uart, WaitForInputEndsWhenBytesArriveOrTheTimeIsUp)
{
    m_port.controlDirectionPin(true);
    {
        rigs::StdoutCapture quiet;
        ASSERT_TRUE(openPort());
    }
    gpio_sim::startRecording({g_mode});
    using Clock = std::chrono::steady_clock;
    auto began = Clock::now();
    // Nothing is sent, so the wait must last the full 40 ms.
    m_port.waitForInput(40);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(40)) << "nothing came: the whole time";

    // The byte comes while the reader waits for it, not before.
    const long waiter = rigs::threadId();
    // The device thread writes only once the test thread sleeps in poll. This proves the byte
    // wakes a wait already under way.
    std::thread device([this, waiter] {
        EXPECT_TRUE(rigs::waitUntil([&] { return rigs::asleepInPoll(waiter); }));
        m_pty.writeMaster(Bytes{7});
    });
    began = Clock::now();
    m_port.waitForInput(20000);
    const auto waited = Clock::now() - began;
    device.join();
    EXPECT_LT(waited, std::chrono::milliseconds(10000)) << "the byte ended the wait";
    EXPECT_EQ(m_port.available(), 1u);
    // With a byte already buffered, the wait must return at once and leave it unread.
    m_port.waitForInput(20000);
    EXPECT_EQ(m_port.available(), 1u) << "a byte already there ends it at once";
    EXPECT_TRUE(pinEvents().empty()) << "waiting leaves the direction pin alone";

    m_port.flush();
    // After a hang-up, poll may report the line at once. The wait must still take its full time
    // rather than return in a loop.
    m_pty.hangUp();
    began = Clock::now();
    m_port.waitForInput(40);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(40)) << "a hung-up line is no reason to spin";
}

TEST_F(Uart, AReaderWaitingForMoreBytesSleepsAsLongAsTheyTakeOnTheLine)
{
    // 300 baud, eight data bits, no parity, one stop bit: 10 bits, 33.3 ms a
    // character; long enough to tell a wait for the line from none at all.
    UARTConfig slow;
    // Only the speed changes; the other fields keep the default eight bits, no parity and one stop
    // bit that the character time below assumes.
    slow.baudrate = 300;
    {
        rigs::StdoutCapture quiet;
        ASSERT_TRUE(openPort(slow));
    }
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const auto timed = [](const std::function<void()>& wait) {
        const auto began = Clock::now();
        wait();
        return Clock::now() - began;
    };

    m_pty.writeMaster(Bytes{1});
    ASSERT_TRUE(waitAvailable(m_port, 1));
    // Starts at 99 so that a returned 0 shows waitForInput really wrote the count.
    stl::SizeT counted = 99;
    // One of four bytes is there. The missing three take 3 × 33.3 = 100 ms on the line, hence the
    // 99 ms bound.
    EXPECT_GE(timed([&] { counted = m_port.waitForInput(2000, 4); }), milliseconds(99))
        << "one byte of four: the other three take 100 ms on the line";
    EXPECT_EQ(counted, 0u) << "it slept after it counted: the caller must count again";
    // Asking for 100 with a 50 ms time-out: it waits at least the time-out, yet far less than the
    // 3.3 s the 99 missing bytes would take.
    EXPECT_GE(timed([this] { m_port.waitForInput(50, 100); }), milliseconds(50));
    EXPECT_LT(timed([this] { m_port.waitForInput(50, 100); }), milliseconds(3000))
        << "no longer than the time-out, though 99 bytes take 3.3 s";

    m_pty.writeMaster(Bytes{2, 3, 4});
    ASSERT_TRUE(waitAvailable(m_port, 4));
    // With all four present, no line time is owed, so it returns well before one extra character's
    // wait.
    EXPECT_LT(timed([&] { counted = m_port.waitForInput(2000, 4); }), milliseconds(90)) << "all four there: at once";
    EXPECT_EQ(counted, 4u) << "what it counted is still there to read";

    std::uint8_t bytes[4] = {};
    ASSERT_EQ(m_port.read(bytes, sizeof bytes), 4u);
    // waitForRest sleeps for the given number of bytes still to come: 3 bytes at 33.3 ms is at
    // least 99 ms, and the time-out caps it in the next two calls.
    EXPECT_GE(timed([this] { m_port.waitForRest(2000, 3); }), milliseconds(99));
    EXPECT_GE(timed([this] { m_port.waitForRest(40, 3); }), milliseconds(40));
    EXPECT_LT(timed([this] { m_port.waitForRest(40, 300); }), milliseconds(5000)) << "300 bytes take 10 s";
}

TEST_F(Uart, FailedOpenReportsFalseAndLeavesThePortClosed)
{
    rigs::TempDir dir;
    // Neither a missing path nor a regular file may open. Each must leave the port closed.
    const std::filesystem::path missing = dir.file("no-such-port");
    const std::filesystem::path plainFile = dir.file("not-a-terminal");
    std::ofstream(plainFile) << "x";

    rigs::StdoutCapture quiet;
    for (const std::filesystem::path& path : {missing, plainFile}) {
        SCOPED_TRACE(path.string());
        ProbeUART port;
        EXPECT_FALSE(port.open(path, kBusFlags, UARTConfig()));
        EXPECT_FALSE(port.isOpen());
    }
}

TEST_F(Uart, ConstructorWithAPathOpensThePort)
{
    spoilLine(m_pty.slavePath());
    rigs::StdoutCapture quiet;
    ProbeUART port(m_pty.slavePath(), kBusFlags, UARTConfig());
    ASSERT_TRUE(port.isOpen());
    vesk_tiocm_shim_forget(port.fd());
    // VTIME 100 on the line shows that the constructor applied the configuration, just as open
    // does.
    EXPECT_EQ(lineOf(m_pty.slavePath()).c_cc[VTIME], 100);
}

TEST(UartDeathTest, BrokenContractsEndTheProcess)
{
    // A broken contract ends the child process with exit code 255; the message is not checked.
    const testing::ExitedWithCode assertion(255);
    UART closed;
    // available and flush on a port that was never opened must end the process.
    EXPECT_EXIT(closed.available(), assertion, "");
    EXPECT_EXIT(closed.flush(), assertion, "");

    rigs::PtyPair pty;
    UARTConfig badParity;
    // Each configuration changes one field, forced by a cast. Both applyUARTConfig and the opening
    // constructor must end the process for each one.
    badParity.parity = static_cast<UARTParityE>(3);
    UARTConfig badStop;
    badStop.stopBits = static_cast<UARTStopBitsE>(2);
    UARTConfig badSize;
    badSize.charSize = static_cast<UARTCharSizeE>(4);
    for (const UARTConfig& config : {badParity, badStop, badSize}) {
        termios tio{};
        EXPECT_EXIT(applyUARTConfig(tio, config), assertion, "");
        EXPECT_EXIT(UART(pty.slavePath(), kBusFlags, config), assertion, "");
    }
}

} // namespace
