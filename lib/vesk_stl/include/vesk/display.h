#ifndef VESK_DISPLAY_H
#define VESK_DISPLAY_H

#include "stl/error.h"
#include "stl/types.h"

#include <chrono>

// Notices to the local display service (HTTP on 127.0.0.1:5006). Each call
// makes its own connection and blocks its caller for the whole request, at
// most about 2 s per stage (connecting, sending, awaiting the answer), so a
// hung service cannot hold the RS485 bus for longer. Any HTTP answer, whatever
// its status, counts as delivered: Ok; no answer gives ConnectionError. Safe
// to call from several threads at once.

namespace vesk {

enum class ButtonE : stl::UInt32T { Left = 0, Right = 1, _Count = 2 };

stl::ErrorE DISPLAY_sendButtonClick(ButtonE button);
stl::ErrorE DISPLAY_sendAuth();
stl::ErrorE DISPLAY_sendDeauth();

// Seam for tests: the time-out of each stage of a notice (2000 ms in the
// product), so that a test sees a hung service given up without waiting
// seconds for it.
std::chrono::milliseconds displayTimeout();
void setDisplayTimeout(std::chrono::milliseconds timeout);
void resetDisplayTimeout();

} // namespace vesk

#endif
