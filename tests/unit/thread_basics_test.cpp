/*
 * Tests stl::Thread and the stl::thread sleep functions. A thread must accept move-only arguments,
 * report joinable until joined, and let join be called again once finished. Assigning over a
 * running thread, or letting one go out of scope, must wait for it to finish rather than end the
 * process. A moved-from thread must no longer be joinable. Each sleep form must wait at least its
 * requested span, measured on the steady clock.
 */
#include "stl/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Thread, RunsTheCallableWithItsArgumentsMovedIn)
{
    std::atomic<int> seen{0};
    auto value = std::make_unique<int>(41);
    // The unique_ptr can only reach the worker by being moved in, and 41 + 1 gives the 42 checked
    // below.
    stl::Thread thread([&seen](std::unique_ptr<int> owned, int add) { seen.store(*owned + add); }, std::move(value),
                       1);
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(seen.load(), 42);
    // A second join on a thread that is no longer joinable must return without effect.
    thread.join(); // nothing left to wait for
}

TEST(Thread, ReplacingOrDroppingARunningThreadWaitsForIt)
{
    // Either would end the process with a plain standard thread.
    std::atomic<int> finished{0};
    // The flag holds the second worker back, so the count of 1 right after the assignment can only
    // come from the first worker having been waited for.
    std::atomic<bool> release{false};
    auto slow = [&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.fetch_add(1);
    };
    auto held = [&finished, &release] {
        while (!release.load()) {
            std::this_thread::yield();
        }
        finished.fetch_add(1);
    };
    {
        stl::Thread thread(slow);
        // The assignment waits for the 20 ms slow worker before taking over the held one.
        thread = stl::Thread(held);
        EXPECT_EQ(finished.load(), 1);
        // Released before the scope ends, otherwise the destructor's wait for the held worker
        // would never end.
        release.store(true);
    }
    EXPECT_EQ(finished.load(), 2);

    stl::Thread from(slow);
    // The move hands the running worker over; to.join() then waits for it, bringing the count to
    // 3.
    stl::Thread to(std::move(from));
    EXPECT_FALSE(from.joinable());
    to.join();
    EXPECT_EQ(finished.load(), 3);
}

TEST(ThreadSleep, EachFormWaitsAtLeastItsTimeOnTheMonotonicClock)
{
    struct Case {
        const char* name;
        std::function<void()> wait;
        std::chrono::nanoseconds atLeast;
    };
    // The three calls take milliseconds, microseconds and nanoseconds, each asking for a few
    // milliseconds. Only a lower bound is checked, because oversleeping is allowed.
    const Case cases[] = {
        {"sleepFor", [] { stl::thread::sleepFor(15); }, std::chrono::milliseconds(15)},
        {"sleepForUs", [] { stl::thread::sleepForUs(3000); }, std::chrono::microseconds(3000)},
        {"sleepForNs", [] { stl::thread::sleepForNs(2000000); }, std::chrono::nanoseconds(2000000)},
    };
    for (const Case& c : cases) {
        const Clock::time_point start = Clock::now();
        c.wait();
        EXPECT_GE(Clock::now() - start, c.atLeast) << c.name;
    }
}

} // namespace
