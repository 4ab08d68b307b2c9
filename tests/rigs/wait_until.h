#ifndef VESK_TEST_RIGS_WAIT_UNTIL_H
#define VESK_TEST_RIGS_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace rigs {

// Checks `condition` every millisecond until it holds; false when it still
// does not after `timeout`. For effects that another thread brings about:
// the bound is generous, the wait ends as soon as the effect is there.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace rigs

#endif
