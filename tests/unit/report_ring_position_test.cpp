/*
 * Tests two helpers that find the newest record in a ring of fixed-size text slots.
 * ringRecordStamp reads the millisecond stamp from the bracketed header that opens one slot.
 * RingNewestRecord is fed one such stamp, or none, for each slot in index order, then reports
 * whether any record was seen and which slot comes next. Both tests are case tables run in a loop,
 * each case traced so a failure names its input.
 */
#include "vesk/vesk_report_ring_position.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using vesk::RingNewestRecord;
using vesk::ringRecordStamp;

// The whole string is passed as the slot, so its size is as far as the parser may read.
std::optional<std::int64_t> stampOf(const std::string& slot)
{
    return ringRecordStamp(slot.data(), slot.size());
}

TEST(RingRecordStamp, ReadsTheUtcMillisecondsThatOpenARecordAndNothingElse)
{
    struct Case {
        std::string slot;
        std::optional<std::int64_t> stamp;
    };
    // The padding makes the first case a full slot with a record body after the stamp.
    const std::string fill(120, '.');
    const Case cases[] = {
        {"[01.02.2024 10:11:12:1706782272000]\tSTART\t3\t100.000000\ttok\tcard\t2\t" + fill + "\n", 1706782272000},
        {"[01.02.2024 10:11:12:0]\tSYSTEM_UP\t", 0},
        {"[:5]\t", 5},
        {"[01.01.1970 00:59:59:-1000]\tSTOP\t", -1000},
        {"[x:9223372036854775807]\t", std::numeric_limits<std::int64_t>::max()},
        {"[x:-9223372036854775808]\t", std::numeric_limits<std::int64_t>::min()},
        // No record: a blank slot, a stamp that is cut, bent or out of range.
        {std::string(199, '.') + "\n", std::nullopt},
        {std::string(200, '\0'), std::nullopt},
        {"", std::nullopt},
        {"[", std::nullopt},
        {"[x:12]", std::nullopt},
        {"[x:12] START", std::nullopt},
        {"[12]\tSTART", std::nullopt},
        {"[x:]\t", std::nullopt},
        {"[x:-]\t", std::nullopt},
        {"[x:+5]\t", std::nullopt},
        {"[x:1 2]\t", std::nullopt},
        {"[x:12a]\t", std::nullopt},
        {" [x:12]\t", std::nullopt},
        {"[x:9223372036854775808]\t", std::nullopt},
        {"[x:-9223372036854775809]\t", std::nullopt},
        {"[x:99999999999999999999999]\t", std::nullopt},
        {"[x:12\n]\t", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // A stamp is the signed decimal between the last colon and the closing bracket, and it
        // counts only when a tab follows at once; a plus sign, a space, a letter, a line break or
        // a value outside int64 gives no stamp.
        EXPECT_EQ(stampOf(c.slot), c.stamp);
    }
    // The stamp must end inside the slot's size.
    const std::string record = "[x:12]\tSTART";
    // A size of 7 just takes in the tab, so the record counts; at 6 the tab lies outside the slot,
    // and at 4 the bracket does too.
    EXPECT_EQ(ringRecordStamp(record.data(), 7), 12);
    EXPECT_EQ(ringRecordStamp(record.data(), 6), std::nullopt);
    EXPECT_EQ(ringRecordStamp(record.data(), 4), std::nullopt);
}

TEST(RingNewestRecord, TheNextSlotFollowsTheNewestRecord)
{
    const std::optional<std::int64_t> none;
    struct Case {
        const char* what;
        // Fewer than six entries stand for a ring whose later slots were not read.
        std::vector<std::optional<std::int64_t>> slots; // of a ring of six
        bool found;
        std::uint64_t next;
    };
    const Case cases[] = {
        {"no record", {none, none, none, none, none, none}, false, 0},
        {"no slot read", {}, false, 0},
        {"filling up", {10, 11, 12, none, none, none}, true, 3},
        {"gone round", {20, 21, 15, 16, 17, 18}, true, 2},
        {"newest in the last slot", {10, 11, 12, 13, 14, 15}, true, 0},
        {"newest in the first slot", {20, 15, 16, 17, 18, 19}, true, 1},
        {"one millisecond, two records", {10, 11, 11, none, none, none}, true, 3},
        {"one millisecond over the end", {30, 30, 25, 26, 27, 30}, true, 2},
        {"one millisecond in every slot", {7, 7, 7, 7, 7, 7}, true, 0},
        {"the clock went back", {50, 51, 52, 40, 41, none}, true, 3},
        {"the latest twice apart", {9, 12, 3, 12, 4, none}, true, 4},
        {"blanked slots between", {10, none, 12, none, 11, none}, true, 3},
        {"stamps before 1970", {-5, -3, -4, none, none, none}, true, 2},
        {"a short ring", {10, 11}, true, 2},
        {"a short ring ending in its newest slot", {12, 10, 11, 13, 13}, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RingNewestRecord newest(6);
        for (const auto& stamp : c.slots) {
            newest.add(stamp);
        }
        EXPECT_EQ(newest.found(), c.found);
        // The next slot is one past the newest stamp, modulo six, and ties go to the later copy.
        // In {30,30,25,26,27,30} the equal stamps in slots 5, 0 and 1 form one run across the end,
        // so the newest is slot 1 and the next slot is 2. With all six slots equal the next slot
        // is 0, and with no record found it is also 0.
        EXPECT_EQ(newest.nextSlot(), c.next);
    }
}

} // namespace
