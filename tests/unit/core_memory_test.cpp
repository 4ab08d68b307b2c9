/*
 * Unit tests for the stl owning pointer, makeUnique, the MemoryManager allocator and the raw
 * memory helpers copy, fill, compare and zero. Tracked objects append their id to a shared log
 * when they are destroyed, so the order of destruction can be read back from a vector after each
 * step. The death tests run the memory helpers in a child process and expect exit code 255 for
 * null pointers or an inverted range, even where there would be nothing to copy, fill or compare.
 */
#include "stl/memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records the order in which objects are destroyed and what their owner
// holds while that happens.
struct Tracked {
    explicit Tracked(int id, std::vector<int>* log) : id(id), log(log) {}
    // Virtual, so that an owner typed as Tracked still reaches ~DerivedTracked, which writes the
    // id to derivedLog before this destructor writes it to log.
    virtual ~Tracked() { log->push_back(id); }
    int id;
    std::vector<int>* log;
};

struct DerivedTracked : Tracked {
    DerivedTracked(int id, std::vector<int>* log, std::vector<int>* derivedLog)
        : Tracked(id, log), derivedLog(derivedLog)
    {
    }
    ~DerivedTracked() override { derivedLog->push_back(id); }
    std::vector<int>* derivedLog;
};

TEST(UniquePtr, MoveLeavesTheSourceEmptyAndDestroysTheTargetsObjectFirst)
{
    std::vector<int> log;
    stl::UniquePtr<Tracked> a = stl::makeUnique<Tracked>(1, &log);
    Tracked* first = a.get();

    stl::UniquePtr<Tracked> b(stl::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_TRUE(a == nullptr);
    EXPECT_TRUE(nullptr == a);
    EXPECT_EQ(b.get(), first);
    EXPECT_TRUE(log.empty());

    stl::UniquePtr<Tracked> c = stl::makeUnique<Tracked>(2, &log);
    // Move assignment destroys c's object 2 before it takes over object 1, so the log holds only 2
    // here and b is left empty.
    c = stl::move(b);
    EXPECT_EQ(log, std::vector<int>{2});
    EXPECT_EQ(c.get(), first);
    EXPECT_FALSE(b);

    // Assigning nullptr destroys the held object, which appends 1 after 2.
    c = nullptr;
    EXPECT_EQ(log, (std::vector<int>{2, 1}));

    stl::UniquePtr<Tracked> none = nullptr;
    stl::UniquePtr<char[]> noArray;
    EXPECT_TRUE(none == nullptr);
    EXPECT_TRUE(noArray == nullptr);
    noArray = stl::makeUnique<char[]>(2);
    EXPECT_TRUE(noArray != nullptr);
}

// The Observer destructor reads its owner's pointer. Both the raw-pointer assignment and
// reset(nullptr) must therefore destroy the old object while owner.get() still returns it, and
// only then switch to the new pointer.
TEST(UniquePtr, OwnerStillHoldsTheOldObjectWhileItIsDestroyed)
{
    struct Observer {
        explicit Observer(stl::UniquePtr<Observer>* owner) : owner(owner) {}
        ~Observer() { *seenByDestructor = owner->get(); }
        stl::UniquePtr<Observer>* owner;
        Observer** seenByDestructor = nullptr;
    };
    Observer* seen = nullptr;
    stl::UniquePtr<Observer> owner;
    // The first reset acts on an empty owner, so no destructor runs while seenByDestructor is
    // still null.
    owner.reset(new Observer(&owner));
    owner->seenByDestructor = &seen;
    Observer* old = owner.get();

    Observer* replacement = new Observer(&owner);
    Observer* seenByReplacement = nullptr;
    replacement->seenByDestructor = &seenByReplacement;
    owner = replacement;
    EXPECT_EQ(seen, old);
    EXPECT_EQ(owner.get(), replacement);

    owner.reset(nullptr);
    EXPECT_EQ(seenByReplacement, replacement);
    EXPECT_FALSE(owner);
}

TEST(UniquePtr, DestroysThroughTheVirtualDestructorOfABaseOwner)
{
    std::vector<int> log;
    std::vector<int> derivedLog;
    {
        // The owner of the derived object converts to an owner of the base type. At the closing
        // brace it destroys through Tracked's virtual destructor, so both logs hold 7.
        stl::UniquePtr<Tracked> base = stl::makeUnique<DerivedTracked>(7, &log, &derivedLog);
        ASSERT_TRUE(base);
        EXPECT_EQ(base->id, 7);
        EXPECT_EQ((*base).id, 7);
    }
    EXPECT_EQ(log, std::vector<int>{7});
    EXPECT_EQ(derivedLog, std::vector<int>{7});
}

TEST(UniquePtr, CustomDeleterReleasesTheObjectOnceAndNeverANullPointer)
{
    struct CountingDeleter {
        int* calls;
        void operator()(int* p) const
        {
            ++*calls;
            delete p;
        }
    };
    int calls = 0;
    {
        // An owner constructed from nullptr never calls its deleter. Moving p into q takes the
        // deleter along with the object, so only q's destruction counts and calls ends at 1.
        stl::UniquePtr<int, CountingDeleter> empty(nullptr, CountingDeleter{&calls});
        stl::UniquePtr<int, CountingDeleter> p(new int(5), CountingDeleter{&calls});
        stl::UniquePtr<int, CountingDeleter> q(stl::move(p));
        EXPECT_EQ(*q, 5);
    }
    EXPECT_EQ(calls, 1);
}

TEST(UniquePtr, ReleaseGivesUpOwnershipWithoutDestroying)
{
    std::vector<int> log;
    stl::UniquePtr<Tracked> p = stl::makeUnique<Tracked>(3, &log);
    // release hands back the raw pointer and empties p without destroying anything. The later
    // reset on the empty p destroys nothing, so deleting raw is left to the caller, and that is
    // what logs 3.
    Tracked* raw = p.release();
    EXPECT_FALSE(p);
    p.reset();
    EXPECT_TRUE(log.empty());
    delete raw;
    EXPECT_EQ(log, std::vector<int>{3});
}

TEST(MakeUnique, ForwardsArgumentsInTheCallersForm)
{
    struct Holder {
        explicit Holder(std::string text) : text(stl::move(text)) {}
        std::string text;
    };
    std::string named(40, 'x');
    // An lvalue argument is copied into Holder's parameter and leaves named intact. The moved
    // string below is passed on as an rvalue.
    auto copied = stl::makeUnique<Holder>(named);
    EXPECT_EQ(named, std::string(40, 'x'));
    EXPECT_EQ(copied->text, named);

    auto moved = stl::makeUnique<Holder>(stl::move(named));
    EXPECT_EQ(moved->text, std::string(40, 'x'));
    EXPECT_TRUE(named.empty());
}

TEST(MakeUnique, ValueInitialisesAndBuildsAggregates)
{
    struct Plain {
        int a;
        double b;
        char c[8];
    };
    // With no arguments, makeUnique value-initialises, so every member of the struct reads as
    // zero, the char array included.
    auto zeroed = stl::makeUnique<Plain>();
    EXPECT_EQ(zeroed->a, 0);
    EXPECT_EQ(zeroed->b, 0.0);
    for (char ch : zeroed->c) {
        EXPECT_EQ(ch, '\0');
    }

    struct Pair {
        int a;
        double b;
    };
    // Pair has no constructor, so the arguments 4 and 2.5 initialise its members in order, as for
    // an aggregate.
    auto built = stl::makeUnique<Pair>(4, 2.5);
    EXPECT_EQ(built->a, 4);
    EXPECT_EQ(built->b, 2.5);

    struct Defaults {
        explicit Defaults(int v = 42) : v(v) {}
        int v;
    };
    EXPECT_EQ(stl::makeUnique<Defaults>()->v, 42);
}

TEST(MakeUnique, ArrayElementsAreZero)
{
    // Fill fresh heap memory first so that stale bytes would show.
    for (int round = 0; round < 4; ++round) {
        auto scratch = stl::makeUnique<unsigned char[]>(4096);
        stl::memory::fill<unsigned char>(0xA5, 4096, scratch.get());
    }
    // Each element of the array form must be zero. All 4096 positions are checked, and the index
    // is printed on failure.
    auto buffer = stl::makeUnique<char[]>(4096);
    ASSERT_TRUE(buffer);
    for (stl::SizeT i = 0; i < 4096; ++i) {
        ASSERT_EQ(buffer[i], '\0') << i;
    }
    auto floats = stl::makeUnique<float[]>(3);
    floats[2] = 1.5f;
    EXPECT_EQ(floats[0], 0.0f);
    EXPECT_EQ(floats.get()[2], 1.5f);

    auto empty = stl::makeUnique<int[]>(0);
    EXPECT_TRUE(empty) << "an array of no elements still owns its allocation";
}

TEST(MakeUnique, ThrowingConstructorPassesTheExceptionOn)
{
    struct Throws {
        Throws() { throw std::runtime_error("refused"); }
    };
    // The exception from Throws' constructor reaches the caller unchanged as std::runtime_error.
    EXPECT_THROW(stl::makeUnique<Throws>(), std::runtime_error);
}

// For example, with a 64-bit SizeT the count is 2^61, and 2^61 elements of 8 bytes make 2^64
// bytes. That is one more than SizeT can hold, so allocate must throw std::bad_alloc instead of
// wrapping.
TEST(MemoryManager, CountBeyondTheAddressSpaceFailsAsAnAllocation)
{
    // The byte count of this array does not fit the platform's size type on
    // any target; cutting it down would hand out a far smaller array.
    EXPECT_THROW(stl::memory::MemoryManager<stl::UInt64T[]>::allocate(~stl::SizeT{0} / 8 + 1), std::bad_alloc);
}

TEST(MemoryFunctions, CopyFillCompareAndZero)
{
    const char source[] = "abcdef";
    char target[8] = "ZZZZZZZ";

    // copy takes the half-open range [source+1, source+4), writes "bcd" over the start of target
    // and returns target. The empty range on the next line writes nothing.
    EXPECT_EQ(stl::memory::copy(source + 1, source + 4, target), target) << "the start, not the end";
    EXPECT_STREQ(target, "bcdZZZZ");
    EXPECT_EQ(stl::memory::copy(source, source, target), target);
    EXPECT_STREQ(target, "bcdZZZZ");

    // fill(value, count, destination) writes count copies and returns the destination. A count of
    // zero leaves target untouched.
    EXPECT_EQ(stl::memory::fill('q', 2, target + 1), target + 1);
    EXPECT_STREQ(target, "bqqZZZZ");
    stl::memory::fill('!', 0, target);
    EXPECT_STREQ(target, "bqqZZZZ");

    struct Case {
        const char* a;
        const char* b;
        stl::SizeT count;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abd", 2, true}, {"abc", "abd", 3, false}, {"xbc", "abc", 3, false},
        {"abc", "xyz", 0, true}, {"abc", "abc", 4, true},
    };
    // compare reports whether the first count elements match. "abc" and "abd" agree over 2
    // elements but not over 3, count 0 gives equal, and count 4 also compares the terminating
    // nulls.
    for (const Case& c : cases) {
        EXPECT_EQ(stl::memory::compare(c.a, c.b, c.count), c.equal) << c.a << " " << c.b << " " << c.count;
    }

    const float floats[] = {1.0f, 2.0f};
    float floatCopy[2] = {};
    stl::memory::copy(floats, floats + 2, floatCopy);
    EXPECT_TRUE(stl::memory::compare(floats, floatCopy, 2));

    struct Pod {
        int a;
        char b[5];
    } pod{7, {'x', 'y', 'z', 'w', 'v'}};
    // zero clears the whole pointed-to object, both the int and the char array, and returns the
    // same pointer.
    EXPECT_EQ(stl::memory::zero(&pod), &pod);
    EXPECT_EQ(pod.a, 0);
    EXPECT_TRUE(stl::memory::compare(pod.b, "\0\0\0\0\0", 5));
}

TEST(MemoryFunctions, ElementsAreAssignedOneByOneInAscendingOrder)
{
    // An overlapping copy onto the next element repeats the first one: the
    // elements go in ascending order, not as a block move would.
    int values[5] = {1, 2, 3, 4, 5};
    // values[1] takes values[0]'s 1, then values[2] takes that new 1, and so on, which gives five
    // ones.
    stl::memory::copy(values, values + 4, values + 1);
    EXPECT_EQ(std::vector<int>(values, values + 5), (std::vector<int>{1, 1, 1, 1, 1}));

    std::string words[2] = {"one", "two"};
    std::string out[2];
    // String elements are copy-assigned, so the source strings keep their text.
    stl::memory::copy(words, words + 2, out);
    EXPECT_EQ(out[1], "two");
    EXPECT_EQ(words[1], "two") << "copied, not moved";
}

TEST(MemoryFunctionsDeathTest, NullPointersAreRefusedEvenWithNothingToDo)
{
    char buffer[4] = {};
    // Volatile, so that the compiler does not see the null pointers coming.
    const char* volatile none = nullptr;
    char* volatile noTarget = nullptr;
    // Each call ends the child process with exit code 255 when a pointer is null, even for an
    // empty range, a zero fill count or a zero compare length.
    EXPECT_EXIT(stl::memory::copy(none, none, buffer), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(stl::memory::copy(static_cast<const char*>(buffer), none, buffer), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(stl::memory::copy(static_cast<const char*>(buffer), static_cast<const char*>(buffer), noTarget),
                testing::ExitedWithCode(255), "");
    EXPECT_EXIT(stl::memory::fill('a', 0, noTarget), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(stl::memory::compare(none, static_cast<const char*>(buffer), 0), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(stl::memory::compare(static_cast<const char*>(buffer), none, 0), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(stl::memory::zero(noTarget), testing::ExitedWithCode(255), "");
}

TEST(MemoryFunctionsDeathTest, InvertedRangeIsRefused)
{
    const char source[] = "abc";
    char target[4] = {};
    // Here first lies after last (source+2 before source), and the process ends with code 255.
    EXPECT_EXIT(stl::memory::copy(source + 2, source, target), testing::ExitedWithCode(255), "");
}

} // namespace
