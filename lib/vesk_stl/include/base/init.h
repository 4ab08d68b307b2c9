#ifndef BASE_INIT_H
#define BASE_INIT_H

#include "stl/types.h"

namespace stl {

enum class InitRetvE : UInt32T {
    Success = 0,
    NetworkInitFailed = 1,
    GPIOInitFailed = 2,
    UARTInitFailed = 3,
    I2CInitFailed = 4,
    SPIInitFailed = 5,
    TimeInitFailed = 6,
};

// Starts the wrapped libraries once, before any other thread uses them:
// the network library (the TLS library beneath it), then the GPIO library.
// Stops at the first failure with an Error line; nothing is undone.
InitRetvE init();

namespace proces {
// Writes "*** SYSTEM PANICKED! ***" to standard output and sleeps for ever.
[[noreturn]] void panic();
} // namespace proces

} // namespace stl

#endif
