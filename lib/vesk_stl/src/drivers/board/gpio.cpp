#include "drivers/board/gpio.h"

#include "gpio/gpio.h"

namespace stl {
namespace driver {
namespace board {

bool GPIO_init()
{
    return wiringPiSetupGpio() >= 0;
}

} // namespace board
} // namespace driver
} // namespace stl
