#ifndef DRIVERS_BOARD_GPIO_H
#define DRIVERS_BOARD_GPIO_H

#include "stl/types.h"

namespace stl {
namespace driver {
namespace board {

// A pin in Broadcom numbering; 0 to GPIO_PIN_MAX exist on the board.
using GPIOT = UInt16T;
inline constexpr GPIOT GPIO_PIN_MAX = 31;

enum class GPIORetvE : UInt32T { Ok = 0, IndexOutOfRange = 1, Error = 2, InvalidValue = 3 };
enum class GPIODirE : UInt32T { Input = 0, Output = 1 };
enum class GPIOLvlE : UInt32T { Low = 0, High = 1 };
// Setup keeps whatever edge the pin already selects.
enum class GPIOEdgeE : UInt32T { Setup = 0, Rising = 1, Falling = 2, Both = 3 };

// Runs on the GPIO library's interrupt thread of the watched pin.
using GPIOCallbackT = void (*)();

// Sets the GPIO library up in Broadcom numbering; once, before any pin is
// touched. False when the library cannot be set up.
bool GPIO_init();

// Every pin function answers a pin above GPIO_PIN_MAX with IndexOutOfRange
// without calling the library, and holds no state of its own. A direction,
// level or edge outside its enumeration is a broken contract (assertion).
GPIORetvE GPIO_setDir(GPIOT pin, GPIODirE dir);
GPIORetvE GPIO_setLvl(GPIOT pin, GPIOLvlE lvl);
// The callback must be given (assertion). Error when the library refuses the
// watch.
GPIORetvE GPIO_watchISR(GPIOT pin, GPIOEdgeE edge, GPIOCallbackT callback);
// Ok also for a pin that was never watched.
GPIORetvE GPIO_unwatchISR(GPIOT pin);

// The GPIO library offers no way to read a pin's mode, level or function
// back, so these only check the pin: for a pin that exists they end in a
// failed assertion. Nothing in the station may call them for one.
GPIORetvE GPIO_getDir(GPIOT pin, GPIODirE& dir);
GPIORetvE GPIO_getLvl(GPIOT pin, GPIOLvlE& lvl);
GPIORetvE GPIO_setFunc(GPIOT pin, unsigned func);
GPIORetvE GPIO_getFunc(GPIOT pin, unsigned& func);

} // namespace board
} // namespace driver
} // namespace stl

#endif
