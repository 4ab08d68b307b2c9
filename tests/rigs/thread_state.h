#ifndef VESK_TEST_RIGS_THREAD_STATE_H
#define VESK_TEST_RIGS_THREAD_STATE_H

#include <functional>
#include <vector>

namespace rigs {

// The kernel's id of the calling thread, as /proc/self/task names it.
long threadId();

// The kernel's ids of every thread of this process.
std::vector<long> threadIds();

// The one thread that `start` left running beside those there before it
// (a worker it started); -1 when it left none or several.
long threadStartedBy(const std::function<void()>& start);

// The thread is asleep in a poll, as the kernel tells (/proc/self/task/<tid>):
// a thread that waits for its data or its time there has read whatever clock
// its wait is measured on. A thread waiting for a lock or for a write to end
// is asleep elsewhere and does not count. Where the kernel does not say where
// a thread sleeps, asleep is taken as enough.
bool asleepInPoll(long tid);

} // namespace rigs

#endif
