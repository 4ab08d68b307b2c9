/*
 * Lets an RS485 meter leave its bus and wait for it: leaveBus() requests detach() and then checks
 * detachedSet() every 50 ms until it holds, returning at once if it already does.
 */
#include "drivers/energymeter/rs485/base.h"

#include "stl/thread.h"

namespace stl {
namespace driver {
namespace energymeter {

namespace {
constexpr STimeT DETACH_CHECK_MS = 50;
} // namespace

EnergymeterRS485Base::EnergymeterRS485Base(board::RS485& bus, const time::Millis& pollingPeriod)
    : RS485SlaveBase(bus, pollingPeriod)
{
}

EnergymeterRS485Base::~EnergymeterRS485Base() = default;

void EnergymeterRS485Base::leaveBus()
{
    if (detachedSet()) {
        return;
    }
    detach();
    while (!detachedSet()) {
        thread::sleepFor(DETACH_CHECK_MS);
    }
}

} // namespace energymeter
} // namespace driver
} // namespace stl
