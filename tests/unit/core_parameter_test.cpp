/*
 * Unit tests for stl::Parameter, a value holder with a change flag. set and assignment raise the
 * flag only when the new value differs from the held one, updated() returns the flag and clears
 * it, and get and the comparison operators leave the flag alone. The tests also fix how the flag
 * behaves on construction, on copy and move, with mixed numeric types, and inside records of
 * several parameters copied as snapshots.
 */
#include "stl/parameter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Parameter, FlagIsReportedOnceAndOnlyForARealChange)
{
    stl::Parameter<stl::UInt32T> p;
    EXPECT_FALSE(p.updated());

    p.set(0u);
    EXPECT_FALSE(p.updated()) << "the value already held";

    // Assignment raises the flag like set does. A later set of the same value leaves the flag
    // raised, and the first updated() call consumes it.
    p = 7u;
    EXPECT_EQ(p.get(), 7u);
    p.set(7u);
    EXPECT_TRUE(p.updated()) << "setting the same value keeps a raised flag";
    EXPECT_FALSE(p.updated());

    // A, B, A between two reads: one change, value A.
    p.set(1u);
    p.set(2u);
    p.set(7u);
    EXPECT_EQ(p.get(), 7u);
    EXPECT_TRUE(p.updated());
    EXPECT_FALSE(p.updated());

    // Reading and comparing never touch the flag.
    EXPECT_TRUE(p == 7u);
    EXPECT_TRUE(7u == p);
    EXPECT_TRUE(p != 8u);
    EXPECT_TRUE(8u != p);
    EXPECT_FALSE(p == 8u);
    EXPECT_EQ(p.get(), 7u);
    EXPECT_FALSE(p.updated());
}

TEST(Parameter, ChangeRaisesTheFlagEvenWithoutAWrite)
{
    stl::Parameter<std::vector<stl::UInt32T>> list;
    // change() raises the flag as soon as it is called and returns a writable reference, so a
    // caller who writes nothing still reports a change.
    list.change();
    EXPECT_TRUE(list.updated());

    list.change().push_back(4);
    EXPECT_EQ(list.get(), std::vector<stl::UInt32T>{4});
    EXPECT_TRUE(list.updated());
}

TEST(Parameter, ConstructionFromTheDefaultValueLeavesTheFlagClear)
{
    // Construction compares the given value with a value-initialised T. 0, false, an empty string
    // and an empty vector leave the flag clear, and any other value raises it.
    EXPECT_FALSE(stl::Parameter<stl::UInt32T>(0u).updated());
    EXPECT_TRUE(stl::Parameter<stl::UInt32T>(16u).updated());
    EXPECT_FALSE(stl::Parameter<bool>(false).updated());
    EXPECT_TRUE(stl::Parameter<bool>(true).updated());
    EXPECT_FALSE(stl::Parameter<std::string>("").updated());
    EXPECT_TRUE(stl::Parameter<std::string>("x").updated());
    EXPECT_FALSE(stl::Parameter<std::vector<int>>(std::vector<int>{}).updated());

    // Version defines only operator!=, which is enough to construct a Parameter of it. Version{}
    // has major 1, so that value counts as the default.
    struct Version {
        int major = 1;
        bool operator!=(const Version& other) const { return major != other.major; }
    };
    EXPECT_FALSE(stl::Parameter<Version>(Version{}).updated()) << "a class's own default";
    EXPECT_TRUE(stl::Parameter<Version>(Version{2}).updated());

    // Copy-initialisation as records write their defaults.
    stl::Parameter<stl::UInt32T> chargingCurrentMin = 6;
    EXPECT_EQ(chargingCurrentMin.get(), 6u);
    EXPECT_TRUE(chargingCurrentMin.updated());
}

TEST(Parameter, CopiesAndMovesCarryTheFlagWithoutComparing)
{
    // Copy and move construction take the flag as it stands, without comparing against a default.
    // Both new parameters report the change, and the moved-from one keeps its own flag too.
    stl::Parameter<std::string> raised("value");
    stl::Parameter<std::string> copy(raised);
    EXPECT_EQ(copy.get(), "value");
    EXPECT_TRUE(copy.updated());

    stl::Parameter<std::string> moved(stl::move(raised));
    EXPECT_EQ(moved.get(), "value");
    EXPECT_TRUE(moved.updated());
    EXPECT_TRUE(raised.updated()) << "the moved-from parameter keeps its flag";

    // A clear flag overwrites a raised one even when the values are equal.
    stl::Parameter<std::string> clear("value");
    // Consuming the flag here clears it on clear, so the copy assignment must replace target's
    // raised flag with a clear one even though both hold "value".
    clear.updated();
    stl::Parameter<std::string> target("value");
    target = clear;
    EXPECT_FALSE(target.updated());

    stl::Parameter<std::string> target2("other");
    target2.updated();
    stl::Parameter<std::string> source("value");
    // Move assignment from a raised source leaves target2 raised, and the source stays raised as
    // well.
    target2 = stl::move(source);
    EXPECT_EQ(target2.get(), "value");
    EXPECT_TRUE(target2.updated());
    EXPECT_TRUE(source.updated());

    EXPECT_TRUE(target2 == clear) << "parameters compare by value";
    EXPECT_FALSE(target2 != clear);
}

TEST(Parameter, NamedSourceIsCopiedAndATemporaryMovedIn)
{
    stl::Parameter<std::string> p;
    const std::string named(64, 'n');
    // A const lvalue is copied in, while an rvalue is moved and leaves temporary empty.
    p = named;
    EXPECT_EQ(named, std::string(64, 'n'));
    EXPECT_EQ(p.get(), named);

    std::string temporary(64, 't');
    p = stl::move(temporary);
    EXPECT_EQ(p.get(), std::string(64, 't'));
    EXPECT_TRUE(temporary.empty());

    // An equal temporary is left alone: nothing is stored.
    std::string equal(64, 't');
    // The moved string equals the held one, so set stores nothing and does not move from it, and
    // equal keeps its 64 characters.
    p.set(stl::move(equal));
    EXPECT_EQ(equal, std::string(64, 't'));

    p.updated();
    p = "plain";
    EXPECT_EQ(p.get(), "plain");
    EXPECT_TRUE(p.updated());
    EXPECT_TRUE(p == "plain");
}

TEST(Parameter, MixedNumbersCompareInTheWiderTypeBeforeNarrowing)
{
    struct Outcome {
        stl::UInt64T stored;
        bool flag;
    };
    // run builds a parameter holding held, consumes its flag, sets given, and returns the stored
    // value widened to 64 bits together with the flag.
    auto run = [](auto held, auto given) {
        stl::Parameter<decltype(held)> p(held);
        p.updated();
        p.set(given);
        return Outcome{static_cast<stl::UInt64T>(p.get()), p.updated()};
    };

    struct Case {
        const char* what;
        Outcome outcome;
        stl::UInt64T stored;
        bool flag;
    };
    const Case cases[] = {
        {"bool true set from 2", run(true, stl::UInt32T{2}), 1, true},
        {"bool true set from 1", run(true, stl::UInt32T{1}), 1, false},
        {"bool false set from 0", run(false, stl::UInt32T{0}), 0, false},
        {"16-bit 5 set from 2^16+5", run(static_cast<unsigned short>(5), stl::UInt32T{65541}), 5, true},
        {"16-bit 5 set from 5", run(static_cast<unsigned short>(5), stl::UInt32T{5}), 5, false},
        {"32-bit 5 set from 2^32+5", run(stl::UInt32T{5}, stl::UInt64T{0x100000005ull}), 5, true},
        {"64-bit set from 32-bit", run(stl::UInt64T{1}, stl::UInt32T{0xFFFFFFFFu}), 0xFFFFFFFFull, true},
        {"32-bit set from a plain int", run(stl::UInt32T{5}, 6), 6, true},
    };
    // The comparison happens before narrowing. For example, a 16-bit 5 set from 65541 compares 5
    // against 65541, finds them different and raises the flag, then stores 65541 cut to 16 bits,
    // which is 5 again. A bool true set from 2 likewise raises the flag but stores 1.
    for (const Case& c : cases) {
        EXPECT_EQ(c.outcome.stored, c.stored) << c.what;
        EXPECT_EQ(c.outcome.flag, c.flag) << c.what;
    }

    stl::Parameter<long long> signedWide(10LL);
    // A negative 32-bit value sign-extends into long long, so the stored value is -3 and compares
    // equal to the original.
    signedWide.set(stl::Int32T{-3});
    EXPECT_EQ(signedWide.get(), -3LL) << "sign-extended";
    EXPECT_TRUE(signedWide == stl::Int32T{-3});
}

TEST(Parameter, RecordsOfParametersCopyEveryFlag)
{
    enum class StateE { Offline, Online };
    struct Status {
        stl::Parameter<StateE> state;
        stl::Parameter<stl::UInt32T> current;
        stl::Parameter<bool> authorized;
    };
    Status live;
    live.state = StateE::Online;
    live.authorized = true;

    // An update snapshot: copy, then consume the flags at the source.
    Status snapshot = live;
    // Consuming the flags on live after the copy leaves the snapshot's flags as they were. state
    // and authorized are raised, and current was never assigned, so its flag is clear.
    live.state.updated();
    live.current.updated();
    live.authorized.updated();

    EXPECT_TRUE(snapshot.state.updated());
    EXPECT_FALSE(snapshot.current.updated());
    EXPECT_TRUE(snapshot.authorized.updated());
    EXPECT_TRUE(snapshot.state == StateE::Online);

    // next is copied after the flags were consumed, so it carries the cleared flags.
    Status next = live;
    EXPECT_FALSE(next.state.updated());
    EXPECT_FALSE(next.authorized.updated());
}

} // namespace
