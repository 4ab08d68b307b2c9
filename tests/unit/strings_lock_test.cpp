/*
 * Checks the locking primitives: Mutex with its optional name and tryLock, LockGuard holding a
 * lock for its scope, and Atomic for plain, enum and string values. The cross-thread tests use
 * std::async with launch::async, or a pair of promises, so that lock and tryLock really run on
 * different threads in a known order.
 */
#include "stl/atomic.h"
#include "stl/mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Mutex, TryLockFromAnotherThread)
{
    stl::Mutex mutex(stl::String("rs485"));
    EXPECT_EQ(mutex.name(), "rs485");
    EXPECT_TRUE(stl::Mutex().name().empty());

    mutex.lock();
    // Held here: the other thread is refused at once instead of waiting.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.tryLock(); }).get());
    mutex.unlock();

    // taken tells the main thread that the holder has the lock, and release tells the holder to
    // let it go. Waiting on taken before the main thread's tryLock fixes the order, and setting
    // release before join keeps the holder from waiting forever.
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        const bool got = mutex.tryLock();
        EXPECT_TRUE(got);
        taken.set_value();
        release.get_future().wait();
        // The unlock is skipped when tryLock failed, so a failed expectation does not also unlock
        // a mutex this thread never held.
        if (got) {
            mutex.unlock();
        }
    });
    taken.get_future().wait();
    EXPECT_FALSE(mutex.tryLock()); // the free mutex was taken and is still held
    release.set_value();
    holder.join();

    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(LockGuard, ExcludesOtherThreadsForItsScope)
{
    stl::Mutex mutex;
    long counter = 0; // deliberately plain: only the guard protects it
    std::vector<std::thread> threads;
    // Four threads each add 20000 under the guard; any lost update would leave the total below
    // 80000.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                stl::LockGuard<stl::Mutex> guard(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 4 * 20000);

    {
        stl::LockGuard guard(mutex);
        EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.tryLock(); }).get());
    }
    // Success here shows that the guard released the mutex when its scope ended.
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

// Records each call in order, and its tryLock always reports success.
class RecordingLock : public stl::Lockable {
public:
    void lock() override { m_calls += "lock "; }
    bool tryLock() override
    {
        m_calls += "tryLock ";
        return true;
    }
    void unlock() override { m_calls += "unlock "; }
    std::string m_calls;
};

TEST(LockGuard, LocksOnceAndUnlocksOnceThroughTheInterface)
{
    RecordingLock lock;
    {
        // The guard calls lock once when it is built and unlock once when it is destroyed, and it
        // never calls tryLock.
        stl::LockGuard<stl::Mutex> guard(lock);
        EXPECT_EQ(lock.m_calls, "lock ");
    }
    EXPECT_EQ(lock.m_calls, "lock unlock ");
}

enum class Level { Debug, Info, Error };

TEST(Atomic, DefaultAndFromValue)
{
    const stl::Atomic<bool> unset;
    EXPECT_FALSE(unset.load());
    const stl::Atomic<bool> set(true);
    EXPECT_TRUE(set.load());
    EXPECT_TRUE(static_cast<bool>(set));

    // A default Atomic of the enum holds its first enumerator, Debug, just as the default bool
    // holds false.
    const stl::Atomic<Level> level;
    EXPECT_EQ(level.load(), Level::Debug);
    const Level info = Level::Info;
    stl::Atomic<Level> copied(info);
    EXPECT_EQ(copied.load(), Level::Info);
    copied.store(Level::Error);
    EXPECT_EQ(static_cast<Level>(copied), Level::Error);
    copied.store(info);
    EXPECT_EQ(copied.load(), Level::Info);

    stl::Atomic<std::string> text(std::string("moved in"));
    EXPECT_EQ(text.load(), "moved in");
    text.store(std::string(100, 'x'));
    EXPECT_EQ(text.load(), std::string(100, 'x'));
}

TEST(Atomic, ReadersAndWritersOnManyThreads)
{
    // A value that cannot be copied in one instruction: torn or racing copies
    // show up as mixed texts here and as reports under the thread sanitizer.
    stl::Atomic<std::string> value(std::string(64, 'a'));
    stl::Atomic<bool> stop;
    std::vector<std::thread> readers;
    std::vector<int> mixed(3, 0);
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!stop.load()) {
                const std::string seen = value.load();
                if (seen != std::string(64, 'a') && seen != std::string(64, 'b')) {
                    ++mixed[static_cast<size_t>(r)];
                }
            }
        });
    }
    // Even i stores 'b' and odd i stores 'a', so the last store is 'a'. Readers count any value
    // that is neither full text.
    for (int i = 0; i < 5000; ++i) {
        value.store(std::string(64, (i % 2) != 0 ? 'a' : 'b'));
    }
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(mixed, std::vector<int>(3, 0));
}

} // namespace
