/*
 * Brings up the network library and then the GPIO library, and stops at the first failure with a
 * logged error and a code that names it. panic prints a banner, flushes it, then sleeps forever in
 * 500 ms steps and never returns.
 */
#include "base/init.h"

#include "drivers/board/gpio.h"
#include "log/log.h"
#include "stl/network.h"
#include "stl/stream.h"
#include "stl/thread.h"

namespace stl {

namespace {
constexpr STimeT PANIC_SLEEP_MS = 500;
} // namespace

InitRetvE init()
{
    if (::network::init() != ::network::IOStatusE_OK) {
        LOG_AT(Error) << "Could not init network library" << endl;
        return InitRetvE::NetworkInitFailed;
    }
    if (!driver::board::GPIO_init()) {
        LOG_AT(Error) << "Could not init GPIO library" << endl;
        return InitRetvE::GPIOInitFailed;
    }
    return InitRetvE::Success;
}

namespace proces {

void panic()
{
    cout << "*** SYSTEM PANICKED! ***" << endl;
    cout.flush();
    for (;;) {
        thread::sleepFor(PANIC_SLEEP_MS);
    }
}

} // namespace proces

} // namespace stl
