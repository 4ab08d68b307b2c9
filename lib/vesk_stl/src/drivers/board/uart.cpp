#include "drivers/board/uart.h"
#include "drivers/board/uart_line.h"

#include "log/log.h"
#include "stl/error.h"
#include "stl/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace stl {
namespace driver {
namespace board {

static_assert(sizeof(speed_t) <= sizeof(UInt32T) && std::is_unsigned_v<speed_t>,
              "a termios speed code travels as UInt32T");

namespace {

// The transceiver needs this long to turn round, and the line to settle after
// it has been set up.
constexpr STimeT SETTLE_MS = 1;

// Tenths of a second a read waits for its first byte.
constexpr cc_t READ_TIMEOUT_DS = 100;

// The level the direction pin was last driven to, -1 while unknown. The pin
// is one for the whole station, and so is this. A read that follows a read
// finds the transceiver receiving already: setting the same level again
// would change nothing on the line and only cost the turn-round wait.
std::atomic<int> g_modeLevel{-1};

UInt32T characterTimeUs(const UARTConfig& config)
{
    if (config.baudrate == 0) {
        return 0;
    }
    UInt32T bits = 1 + 8; // start bit, eight data bits
    switch (config.charSize) {
    case UARTCharSizeE::C7Bits: bits -= 1; break;
    case UARTCharSizeE::C6Bits: bits -= 2; break;
    case UARTCharSizeE::C5Bits: bits -= 3; break;
    default: break;
    }
    bits += config.parity == UARTParityE::None ? 0 : 1;
    bits += config.stopBits == UARTStopBitsE::Two ? 2 : 1;
    return (bits * 1000000 + config.baudrate - 1) / config.baudrate;
}

// True when the pin had to change, and so the transceiver has to turn round.
bool driveMode(GPIOLvlE level)
{
    const int wanted = level == GPIOLvlE::High ? 1 : 0;
    if (g_modeLevel.exchange(wanted) == wanted) {
        return false;
    }
    GPIO_setLvl(g_mode, level);
    return true;
}

} // namespace

UInt32T baudrateTranslate(UInt32T baudrate)
{
    switch (baudrate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

bool applyUARTConfig(termios& tio, const UARTConfig& config)
{
    const speed_t speed = static_cast<speed_t>(baudrateTranslate(config.baudrate));
    cfmakeraw(&tio);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        return false;
    }

    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (config.charSize) {
    case UARTCharSizeE::C8Bits: tio.c_cflag |= CS8; break;
    case UARTCharSizeE::C7Bits: tio.c_cflag |= CS7; break;
    case UARTCharSizeE::C6Bits: tio.c_cflag |= CS6; break;
    case UARTCharSizeE::C5Bits: tio.c_cflag |= CS5; break;
    default: STL_ASSERT(false); return false;
    }

    switch (config.parity) {
    case UARTParityE::None: tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD); break;
    case UARTParityE::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case UARTParityE::Even:
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    default: STL_ASSERT(false); return false;
    }

    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    switch (config.stopBits) {
    case UARTStopBitsE::One: break;
    case UARTStopBitsE::Two: tio.c_cflag |= CSTOPB; break;
    default: STL_ASSERT(false); return false;
    }

    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = READ_TIMEOUT_DS;
    return true;
}

UART::UART() = default;

UART::UART(const std::filesystem::path& path, stream::FileFlagsT flags, const UARTConfig& config)
{
    open(path, flags, config);
}

UART::~UART()
{
    if (isOpen()) {
        close();
    }
}

void UART::flush()
{
    STL_ASSERT(fd() != -1);
    tcflush(fd(), TCIOFLUSH);
}

SizeT UART::read(UInt8T* data, SizeT maxSize)
{
    if (m_controlsDirectionPin) {
        setModeReceive();
    }
    return FStream::read(data, maxSize);
}

SizeT UART::write(const UInt8T* data, SizeT size)
{
    if (m_controlsDirectionPin) {
        setModeTransmit();
    }
    return FStream::write(data, size);
}

bool UART::open(const std::filesystem::path& path, stream::FileFlagsT flags, const UARTConfig& config)
{
    LOG_AT(Info) << "Opening UART " << path << stl::endl;
    if (m_controlsDirectionPin && !transmitterInit()) {
        return false;
    }
    if (!FStream::open(path, flags)) {
        return false;
    }
    // A port whose line could not be set up is of no use to anyone: close it
    // here rather than leave every owner to remember it.
    if (!setUpLine(config)) {
        close();
        return false;
    }
    m_characterTimeUs = characterTimeUs(config);
    thread::sleepFor(SETTLE_MS);
    return isOpen();
}

bool UART::setUpLine(const UARTConfig& config)
{
    const int handle = fd();
    // Drops the non-blocking flag that the open flags may carry: reads block,
    // bounded by the line's read time-out below.
    if (fcntl(handle, F_SETFL, O_RDWR) != 0) {
        return false;
    }
    termios tio;
    std::memset(&tio, 0, sizeof tio);
    if (tcgetattr(handle, &tio) != 0) {
        return false;
    }

    if (!applyUARTConfig(tio, config)) {
        return false;
    }
    if (tcsetattr(handle, TCSANOW, &tio) != 0) {
        return false;
    }

    int lines = 0;
    if (ioctl(handle, TIOCMGET, &lines) != 0) {
        return false;
    }
    lines |= TIOCM_DTR | TIOCM_RTS;
    return ioctl(handle, TIOCMSET, &lines) == 0;
}

SizeT UART::available() const
{
    STL_ASSERT(fd() != -1);
    int count = 0;
    if (ioctl(fd(), FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<SizeT>(count);
}

SizeT UART::waitForInput(STimeT timeoutMs, SizeT wanted) const
{
    STL_ASSERT(fd() != -1);
    pollfd input{fd(), POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(timeoutMs));
    const short broken = POLLHUP | POLLERR | POLLNVAL;
    if (ready < 0 || (ready > 0 && ((input.revents & broken) != 0 || (input.revents & POLLIN) == 0))) {
        thread::sleepFor(timeoutMs);
        return 0;
    }
    if (ready > 0 && wanted > 1) {
        const SizeT present = available();
        if (present < wanted) {
            waitForRest(timeoutMs, wanted - present);
            return 0;
        }
        return present;
    }
    return 0;
}

void UART::waitForRest(STimeT timeoutMs, SizeT missing) const
{
    STL_ASSERT(fd() != -1);
    if (m_characterTimeUs == 0) {
        waitForInput(timeoutMs);
        return;
    }
    // The caller has just read what was there, so the missing bytes are
    // still to come, and they cannot come sooner than the line carries them.
    const STimeT needed = static_cast<STimeT>(missing) * m_characterTimeUs;
    thread::sleepForUs(std::min(needed, timeoutMs * 1000));
}

bool UART::transmitterInit()
{
    GPIO_setDir(g_mode, GPIODirE::Output);
    g_modeLevel.store(-1);
    thread::sleepFor(SETTLE_MS);
    return true;
}

void UART::setModeTransmit()
{
    if (driveMode(GPIOLvlE::Low)) {
        thread::sleepFor(SETTLE_MS);
    }
}

void UART::setModeReceive()
{
    if (driveMode(GPIOLvlE::High)) {
        thread::sleepFor(SETTLE_MS);
    }
}

} // namespace board
} // namespace driver
} // namespace stl
