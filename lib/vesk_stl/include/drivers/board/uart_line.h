#ifndef DRIVERS_BOARD_UART_LINE_H
#define DRIVERS_BOARD_UART_LINE_H

#include "drivers/board/uart.h"

#include <termios.h>

namespace stl {
namespace driver {
namespace board {

// Turns the line's current attributes into those of a serial port with the
// given configuration: raw, the configured speed both ways, character size,
// parity and stop bits, receiver on, modem control ignored, a read that
// returns with the first byte or after 10 s. Apart from the device, so that
// every setting can be checked where a pseudo-terminal would overrule it.
// False (after a failed assertion) for a value outside its enumeration.
bool applyUARTConfig(termios& tio, const UARTConfig& config);

} // namespace board
} // namespace driver
} // namespace stl

#endif
