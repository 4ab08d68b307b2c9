#ifndef DRIVERS_BOARD_UART_H
#define DRIVERS_BOARD_UART_H

#include "drivers/board/gpio.h"
#include "stl/fstream.h"
#include "stl/types.h"

#include <filesystem>

namespace stl {
namespace driver {
namespace board {

enum class UARTParityE : UInt32T { None = 0, Odd = 1, Even = 2 };
enum class UARTStopBitsE : UInt32T { One = 0, Two = 1 };
enum class UARTCharSizeE : UInt32T { C8Bits = 0, C7Bits = 1, C6Bits = 2, C5Bits = 3 };

// Line settings of a serial port; the defaults are those of the RS485 bus.
struct UARTConfig {
    UInt32T baudrate = 9600;
    UARTParityE parity = UARTParityE::None;
    UARTStopBitsE stopBits = UARTStopBitsE::One;
    UARTCharSizeE charSize = UARTCharSizeE::C8Bits;
};

// The half-duplex RS485 transceiver's direction pin: Low transmits, High
// receives. One pin for the whole process.
inline constexpr GPIOT g_mode = 4;

// The termios speed code (B50 ... B4000000) of a line speed in baud; B0 for
// a speed the table does not hold.
UInt32T baudrateTranslate(UInt32T baudrate);

// A serial port opened raw through termios: 8N1-style line settings from a
// UARTConfig, reads that return as soon as a byte is there or after 10 s
// without one, DTR and RTS raised.
//
// Only a port that carries the RS485 bus switches the transceiver's direction
// pin around its reads and writes (see controlDirectionPin): a serial port of
// another device (a USB card reader) leaves the pin alone, so that its
// traffic can never turn the transceiver round in the middle of a bus
// transmission made on another thread.
//
// Takes no lock: the owner serialises every access.
class UART : public stream::FStream {
public:
    UART();
    // The result of the open is not reported: check isOpen().
    UART(const std::filesystem::path& path, stream::FileFlagsT flags, const UARTConfig& config);
    ~UART() override;

    // Discards what was received and not read and what was written and not
    // yet sent. The port must be open (assertion).
    void flush() override;
    // A bus port first turns the transceiver to receive.
    SizeT read(UInt8T* data, SizeT maxSize) override;
    using FStream::write;
    // A bus port first turns the transceiver to transmit; returns without
    // waiting for the bytes to leave the line.
    SizeT write(const UInt8T* data, SizeT size) override;

    using FStream::open;
    // Opens the path with the stream flags and sets the line up; false at the
    // first step that fails, the port then being closed. A parity, stop-bit
    // or character-size value outside its enumeration is a broken contract
    // (assertion).
    bool open(const std::filesystem::path& path, stream::FileFlagsT flags, const UARTConfig& config);

    // Bytes waiting to be read; 0 when the query fails. Leaves the direction
    // pin alone. The port must be open (assertion).
    SizeT available() const;
    // Waits until input is there to read or `timeoutMs` has passed, whichever
    // comes first: a reader that polls the port reads bytes as they arrive
    // instead of sleeping past them. A reader that waits for `wanted` bytes
    // of which some have come is not woken at each further byte: it sleeps
    // as long as the missing ones take on the line at its speed, at most
    // `timeoutMs`. A line that is hung up or failing waits the whole time,
    // so that such a reader does not spin. Leaves the direction pin alone.
    // The port must be open (assertion). Returns the bytes it found waiting
    // when it looked and did not sleep after (all `wanted` had come), so the
    // caller need not ask the port again; 0 when the caller must ask.
    SizeT waitForInput(STimeT timeoutMs, SizeT wanted = 1) const;
    // For a reply that is flowing in, when the bytes there have been read:
    // sleeps as long as `missing` further bytes take on the line, at most
    // `timeoutMs`, without waking at each (waitForInput when the line speed
    // is not known).
    void waitForRest(STimeT timeoutMs, SizeT missing) const;

    // Drive the direction pin whatever the port: output, transmit, receive.
    // Each waits 1 ms for the transceiver to settle.
    bool transmitterInit();
    void setModeTransmit();
    void setModeReceive();

protected:
    // Makes open, read and write drive the direction pin: for the bus's port
    // only. Set before the port is opened and used.
    void controlDirectionPin(bool on) { m_controlsDirectionPin = on; }
    bool controlsDirectionPin() const { return m_controlsDirectionPin; }

private:
    bool setUpLine(const UARTConfig& config);

    bool m_controlsDirectionPin = false;
    // Microseconds one character takes on the line, start and stop bits
    // included, at the speed the port was opened with.
    UInt32T m_characterTimeUs = 0;
};

} // namespace board
} // namespace driver
} // namespace stl

#endif
