#ifndef DRIVERS_BOARD_GPIO_H
#define DRIVERS_BOARD_GPIO_H

namespace stl {
namespace driver {
namespace board {

// Sets the GPIO library up with pins in Broadcom numbering, once at start-up
// before any pin is used. False when the library refuses.
bool GPIO_init();

} // namespace board
} // namespace driver
} // namespace stl

#endif
