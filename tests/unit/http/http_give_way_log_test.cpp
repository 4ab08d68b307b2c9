/*
 * Tests GiveWayLog under a manual clock. gaveWay records each closed connection by kind, and flush
 * writes whatever is due. The first close gives an immediate Warning that names its kind. Later
 * closes are counted into at most one Warning a minute. An Info with the totals per kind comes a
 * minute after the last close. dueMs tells when the next flush has something to write, and is the
 * largest STimeT when nothing is pending.
 */
#include "http/vesk_http_give_way_log.h"

#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

// What the local API tells of the connections it closes at its bound.
namespace {

using vesk::http::GiveWayE;
using vesk::http::GiveWayLog;
using std::chrono::milliseconds;

// The lines a flush writes, without their prefixes.
std::vector<std::string> flushed(GiveWayLog& log)
{
    std::vector<std::string> lines;
    // Stdout is captured only around flush, so each line comes from this log; empty lines are
    // dropped.
    for (const std::string& line : rigs::plainLogLines(rigs::captureStdout([&] { log.flush(); }))) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool has(const std::string& line, const std::string& part)
{
    return line.find(part) != std::string::npos;
}

TEST(HttpGiveWayLog, AWarningWhenGivingWayBeginsCountsAtMostOnceAMinuteAndTheTotalsAMinuteAfterTheLast)
{
    rigs::ManualClock clock;
    GiveWayLog log;
    // All expected due times are built from this start, since the manual clock moves only when
    // advanced.
    const STimeT start = static_cast<STimeT>(clock.now().count());
    EXPECT_EQ(log.dueMs(), std::numeric_limits<STimeT>::max());
    EXPECT_TRUE(flushed(log).empty());

    log.gaveWay(GiveWayE::Idle);
    std::vector<std::string> lines = flushed(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "[Warning]")) << lines[0];
    EXPECT_TRUE(has(lines[0], "closed a connection (idle)")) << lines[0];

    // More within the minute are counted, not written one by one.
    clock.advance(milliseconds(1000));
    for (int i = 0; i < 3; ++i) {
        log.gaveWay(GiveWayE::Silent);
    }
    log.gaveWay(GiveWayE::StalledHead);
    EXPECT_TRUE(flushed(log).empty());
    // The count is due a minute after the first Warning, at start + MINUTE_MS, even though these
    // closes came at start + 1000.
    EXPECT_EQ(log.dueMs(), start + GiveWayLog::MINUTE_MS);
    // This brings the clock to start + MINUTE_MS - 1, one millisecond short of the due time.
    clock.advance(milliseconds(GiveWayLog::MINUTE_MS - 1001));
    EXPECT_TRUE(flushed(log).empty());
    clock.advance(milliseconds(1));
    lines = flushed(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "[Warning]")) << lines[0];
    EXPECT_TRUE(has(lines[0], "closed 4 more unanswered to let new ones in (3 silent, 1 stalled head)")) << lines[0];

    // One more half a second after that count, within a minute of the last
    // before it: counted a minute after the count, not sooner.
    clock.advance(milliseconds(500));
    log.gaveWay(GiveWayE::StalledBody);
    // The new close at start + MINUTE_MS + 500 is counted no sooner than a minute after the last
    // count, at start + 2 * MINUTE_MS.
    EXPECT_EQ(log.dueMs(), start + 2 * GiveWayLog::MINUTE_MS);
    clock.advance(milliseconds(GiveWayLog::MINUTE_MS - 501));
    EXPECT_TRUE(flushed(log).empty());
    clock.advance(milliseconds(1));
    lines = flushed(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "closed 1 more unanswered to let new ones in (1 stalled body)")) << lines[0];

    // A minute after the last: the totals, as an Info, once.
    EXPECT_EQ(log.dueMs(), start + 2 * GiveWayLog::MINUTE_MS + 500);
    clock.advance(milliseconds(499));
    EXPECT_TRUE(flushed(log).empty());
    clock.advance(milliseconds(1));
    lines = flushed(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "[Info]")) << lines[0];
    // The totals include the first idle close: 1 + 3 + 1 + 1 = 6.
    EXPECT_TRUE(has(lines[0], "no longer at its bound of connections: closed 6 unanswered to let new ones in "
                              "(1 idle, 3 silent, 1 stalled head, 1 stalled body)"))
        << lines[0];
    // Once the totals are written, nothing is pending until the next close.
    EXPECT_EQ(log.dueMs(), std::numeric_limits<STimeT>::max());
    clock.advance(milliseconds(10 * GiveWayLog::MINUTE_MS));
    EXPECT_TRUE(flushed(log).empty());

    // Giving way that begins again is told again.
    log.gaveWay(GiveWayE::Refused);
    lines = flushed(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "[Warning]")) << lines[0];
    EXPECT_TRUE(has(lines[0], "closed a connection (refused)")) << lines[0];
}

TEST(HttpGiveWayLog, ClosesOnlyAtTheStartAreToldByTheirTotalsAlone)
{
    rigs::ManualClock clock;
    GiveWayLog log;
    log.gaveWay(GiveWayE::Silent);
    log.gaveWay(GiveWayE::Silent);
    // Only the first close is written at once; the second waits to be counted.
    EXPECT_EQ(flushed(log).size(), 1u);
    // The count the minute would bring is left to the totals, due with it.
    clock.advance(milliseconds(GiveWayLog::MINUTE_MS));
    const std::vector<std::string> lines = flushed(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "[Info]")) << lines[0];
    EXPECT_TRUE(has(lines[0], "closed 2 unanswered to let new ones in (2 silent)")) << lines[0];
}

TEST(HttpGiveWayLog, TheFirstWarningNamesTheKindThatGaveWay)
{
    rigs::ManualClock clock;
    const struct {
        GiveWayE kind;
        const char* named;
    } cases[] = {
        {GiveWayE::Refused, "closed a connection (refused)"},
        {GiveWayE::Idle, "closed a connection (idle)"},
        {GiveWayE::Silent, "closed a connection (silent)"},
        {GiveWayE::StalledHead, "closed a connection (stalled head)"},
        {GiveWayE::StalledBody, "closed a connection (stalled body)"},
    };
    for (const auto& c : cases) {
        // A fresh log for each kind, so every close here is the first one.
        GiveWayLog log;
        log.gaveWay(c.kind);
        const std::vector<std::string> lines = flushed(log);
        ASSERT_EQ(lines.size(), 1u) << c.named;
        EXPECT_TRUE(has(lines[0], "Local API at its bound of connections: ")) << lines[0];
        EXPECT_TRUE(has(lines[0], c.named)) << lines[0];
    }
}

} // namespace
