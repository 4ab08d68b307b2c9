#include "vesk/vesk_report_database_writer.h"

#include "log/log.h"
#include "stl/time.h"

#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The writer's own life, against a store and a thread starter of the test:
// what it does when a stop meets a hand-over, a store that takes nothing,
// more periods than it keeps, and a system that will not give it a thread.
namespace {

using vesk::ReportDatabaseWriter;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;
using PeriodId = ReportDatabaseWriter::PeriodId;
using namespace std::chrono_literals;

class DatabaseWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = logging::log.maxLevel();
        logging::log.setMaxLevel(logging::LvlE::Debug);
    }
    void TearDown() override
    {
        logging::log.setMaxLevel(m_level);
        if (HasFailure()) {
            std::fprintf(stderr, "What the test wrote:\n%s\n", output.text().c_str());
        }
    }

    PeriodId begin(ReportDatabaseWriter& writer, stl::UInt32T evseId, float energy)
    {
        return writer.begin("", "t", energy, evseId, AuthE::Remote, stl::time::getUTCTimestamp());
    }

    // Moves the clock on in steps, each time until a thread of the writer
    // has looked at it again, until `done` holds.
    bool stepUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 1000; ++i) {
            if (done()) {
                return true;
            }
            const std::uint64_t seen = clock.reads();
            clock.advance(100ms);
            if (!rigs::waitUntil([&] { return done() || clock.reads() > seen + 1; }, 30s)) {
                return false;
            }
        }
        return done();
    }

    // Lines logged from here on only count.
    void forgetLogged()
    {
        (void)output.take();
        m_lines.clear();
    }

    std::size_t logged(const std::string& text)
    {
        m_lines += output.take();
        std::size_t count = 0;
        for (const std::string& line : rigs::plainLogLines(m_lines)) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    rigs::ManualClock clock;
    rigs::StdoutCapture output;
    rigs::FakeReportStore store;
    rigs::FakeThreadStarter threads;

private:
    logging::LvlE m_level = logging::LvlE::Info;
    std::string m_lines;
};

// A reader holding the commit keeps the worker's write in flight while the
// stop begins; a period handed over meanwhile goes into the row it has.
TEST_F(DatabaseWriter, AStopRacingAHandOverRecordsThePeriodOnce)
{
    ReportDatabaseWriter writer(store, threads);
    writer.start();
    const PeriodId period = begin(writer, 1, 100.0f);
    ASSERT_TRUE(rigs::waitUntil([&] { return writer.unwritten() == 0; }, 30s));

    store.holdNextWrite();
    writer.update(period, 105.0f);
    ASSERT_TRUE(rigs::waitUntil([&] { return store.holding(); }, 30s));
    std::atomic<bool> stopped{false};
    bool written = false;
    std::thread stopping([&] {
        written = writer.stop(ReportDatabaseWriter::STOP_WAIT_MS);
        stopped = true;
    });
    ASSERT_TRUE(rigs::waitUntil([&] { return !writer.started(); }, 30s));
    writer.update(period, 107.0f);
    store.letGo();
    stopping.join();

    EXPECT_TRUE(written);
    EXPECT_EQ(threads.attempts(), 1u);
    const std::vector<rigs::FakeReportStore::Row> rows = store.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].stopped);
    EXPECT_EQ(rows[0].stopEnergy, 107.0f);
}

// A stop tries at once, then at every retry until its wait ends, whether
// or not a worker thread ran before it.
TEST_F(DatabaseWriter, AStopThatCannotWriteTriesAtTheRetryPace)
{
    struct Case {
        const char* what;
        unsigned refusedStarts;
    };
    const Case cases[] = {{"with a worker", 0}, {"with no thread to be had", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::FakeReportStore failing;
        failing.failWrites(true);
        threads.refuse(c.refusedStarts);
        ReportDatabaseWriter writer(failing, threads);
        writer.start();
        (void)begin(writer, 1, 10.0f);
        if (c.refusedStarts == 0) {
            ASSERT_TRUE(rigs::waitUntil([&] { return failing.tries() == 1; }, 30s));
        }
        const std::uint64_t before = failing.tries();
        std::atomic<bool> stopped{false};
        bool written = true;
        std::thread stopping([&] {
            written = writer.stop(ReportDatabaseWriter::STOP_WAIT_MS);
            stopped = true;
        });
        ASSERT_TRUE(stepUntil([&] { return stopped.load(); }));
        stopping.join();
        EXPECT_FALSE(written);
        // At 0, 500, 1000, 1500 and 2000 ms.
        EXPECT_EQ(failing.tries() - before, 5u);
        failing.failWrites(false);
    }
}

const char* const kLost = "[Error] Could not write charging report before closing it, periods not written: ";

// Against a reader that outlasts every wait (each write waits all it is
// told, then fails), a stop's wait counts from its call, a write the worker
// has begun included: its next try comes a retry after a failed one ended,
// and no try waits beyond the stop's end.
TEST_F(DatabaseWriter, AStopsTriesAgainstAReaderEndWithinItsWait)
{
    struct Case {
        const char* what;
        bool workerWriting;         // the worker's write is under way as the stop begins
        std::vector<int> stopWaits; // what each of the stop's tries was told
    };
    const Case cases[] = {
        {"the worker asleep until its retry", false, {1500, 0}},
        {"the worker's write under way", true, {500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetLogged();
        rigs::FakeReportStore reader;
        reader.failWrites(true);
        reader.duringEachWrite([this](int waitMs) { clock.advance(std::chrono::milliseconds(waitMs)); });
        ReportDatabaseWriter writer(reader, threads);
        writer.start();
        if (c.workerWriting) {
            reader.holdNextWrite();
        }
        (void)begin(writer, 1, 10.0f);
        if (c.workerWriting) {
            ASSERT_TRUE(rigs::waitUntil([&] { return reader.holding(); }, 30s));
        } else {
            ASSERT_TRUE(rigs::waitUntil([&] { return logged("[Warning] Charging report writes held back") > 0; },
                                        30s));
        }
        const std::size_t before = reader.triesMade().size();
        const STimeT start = static_cast<STimeT>(clock.now().count());
        const STimeT end = start + ReportDatabaseWriter::STOP_WAIT_MS;
        std::atomic<bool> stopped{false};
        bool written = true;
        std::thread stopping([&] {
            written = writer.stop(ReportDatabaseWriter::STOP_WAIT_MS);
            stopped = true;
        });
        if (c.workerWriting) {
            ASSERT_TRUE(rigs::waitUntil([&] { return !writer.started(); }, 30s));
            reader.letGo();
        } else {
            // Its first try moves the clock itself; the retry needs the test.
            ASSERT_TRUE(rigs::waitUntil([&] { return reader.triesMade().size() > before; }, 30s));
            ASSERT_TRUE(stepUntil([&] { return stopped.load(); }));
        }
        stopping.join();

        EXPECT_FALSE(written);
        const std::vector<rigs::FakeReportStore::Try> made = reader.triesMade();
        std::vector<rigs::FakeReportStore::Try> tries(made.begin() + static_cast<std::ptrdiff_t>(before), made.end());
        std::vector<int> waits;
        for (std::size_t i = 0; i < tries.size(); ++i) {
            waits.push_back(tries[i].waitMs);
            EXPECT_LE(tries[i].waitMs, std::max<STimeT>(end - tries[i].at, 0)) << "try " << i;
            if (i > 0) {
                const STimeT ended = tries[i - 1].at + tries[i - 1].waitMs;
                EXPECT_GE(tries[i].at, std::min(ended + ReportDatabaseWriter::RETRY_MS, end)) << "try " << i;
            }
        }
        EXPECT_EQ(waits, c.stopWaits);
        EXPECT_EQ(logged(std::string(kLost) + "1"), 1u);
        reader.duringEachWrite(nullptr);
    }
}

// Points still handing over while a stop writes: every write lands and one
// more value comes with each. The stop ends at its wait all the same, and
// what came last waits for the next start.
TEST_F(DatabaseWriter, AStopKeptBusyByHandOversEndsAtItsWait)
{
    const STimeT waits[] = {ReportDatabaseWriter::STOP_WAIT_MS, 200};
    // Each write takes this much of the clock; a stop that never looks at
    // the clock still ends after this many hand-overs.
    const std::chrono::milliseconds writeTakes(50);
    const int handOvers = 1000;
    for (const STimeT waitMs : waits) {
        SCOPED_TRACE(waitMs);
        forgetLogged();
        rigs::FakeReportStore landing;
        ReportDatabaseWriter writer(landing, threads);
        writer.start();
        const PeriodId period = begin(writer, 1, 0.0f);
        ASSERT_TRUE(rigs::waitUntil([&] { return writer.unwritten() == 0; }, 30s));
        int handed = 0;
        landing.duringEachWrite([&](int) {
            clock.advance(writeTakes);
            if (handed < handOvers) {
                writer.update(period, static_cast<float>(++handed));
            }
        });
        // The worker's write is under way as the stop begins.
        landing.holdNextWrite();
        writer.update(period, 0.5f);
        ASSERT_TRUE(rigs::waitUntil([&] { return landing.holding(); }, 30s));
        const STimeT start = static_cast<STimeT>(clock.now().count());
        bool written = true;
        std::thread stopping([&] { written = writer.stop(waitMs); });
        ASSERT_TRUE(rigs::waitUntil([&] { return !writer.started(); }, 30s));
        landing.letGo();
        stopping.join();

        EXPECT_FALSE(written);
        EXPECT_LE(static_cast<STimeT>(clock.now().count()) - start, waitMs);
        EXPECT_EQ(writer.unwritten(), 1u);
        EXPECT_EQ(logged(std::string(kLost) + "1"), 1u);
        landing.duringEachWrite(nullptr);
        const float last = static_cast<float>(handed);
        writer.start();
        ASSERT_TRUE(rigs::waitUntil([&] { return writer.unwritten() == 0; }, 30s));
        ASSERT_EQ(landing.rows().size(), 1u);
        EXPECT_EQ(landing.rows()[0].stopEnergy, last);
    }
}

TEST_F(DatabaseWriter, APeriodStillChargingIsNeverGivenUp)
{
    ReportDatabaseWriter writer(store, threads);
    writer.start();
    store.failWrites(true);
    const PeriodId live = begin(writer, 7, 100.0f);
    writer.update(live, 101.0f);
    // Held back from here on: the clock stands still until the test moves it.
    ASSERT_TRUE(rigs::waitUntil([&] { return store.tries() >= 1; }, 30s));
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < ReportDatabaseWriter::MAX_FINISHED + extra; ++i) {
        writer.finish(begin(writer, 2, static_cast<float>(i)));
        writer.update(live, 102.0f + static_cast<float>(i));
    }
    const float last = 102.0f + static_cast<float>(ReportDatabaseWriter::MAX_FINISHED + extra - 1);
    EXPECT_EQ(writer.unwritten(), ReportDatabaseWriter::MAX_FINISHED + 1);
    EXPECT_EQ(logged("given up: too many held back"), extra);
    EXPECT_EQ(logged("[Error] Charging report period of EVSE 2 (started "), extra);
    EXPECT_EQ(logged(", last energy 0.0 Wh) given up: too many held back"), 1u);
    EXPECT_EQ(logged("Charging report period of EVSE 7"), 0u);

    store.failWrites(false);
    ASSERT_TRUE(stepUntil([&] { return writer.unwritten() == 0; }));
    std::size_t finished = 0;
    std::size_t charging = 0;
    for (const rigs::FakeReportStore::Row& row : store.rows()) {
        if (row.evseId == 7) {
            ++charging;
            EXPECT_EQ(row.stopEnergy, last);
        } else {
            ++finished;
        }
    }
    EXPECT_EQ(charging, 1u);
    EXPECT_EQ(finished, ReportDatabaseWriter::MAX_FINISHED);
    // Its values keep coming after the others are written.
    writer.update(live, last + 1.0f);
    ASSERT_TRUE(rigs::waitUntil([&] { return writer.unwritten() == 0; }, 30s));
    EXPECT_EQ(store.rows()[0].stopEnergy, last + 1.0f);
}

const char* const kStartFailed =
    "[Error] Charging report writer thread could not be started, kept what it is to write: ";
const char* const kStarted = "[Info] Charging report writer thread started";

TEST_F(DatabaseWriter, AThreadThatCannotBeStartedIsLoggedOnceAndTriedAgain)
{
    ReportDatabaseWriter writer(store, threads);
    threads.refuse(2);
    writer.start();
    EXPECT_EQ(threads.attempts(), 1u);
    PeriodId period = 0;
    EXPECT_NO_THROW(period = begin(writer, 1, 10.0f));
    EXPECT_EQ(threads.attempts(), 1u); // not before the retry is due
    clock.advance(std::chrono::milliseconds(ReportDatabaseWriter::RETRY_MS));
    EXPECT_NO_THROW(writer.update(period, 11.0f));
    EXPECT_EQ(threads.attempts(), 2u);
    EXPECT_EQ(logged(kStartFailed), 1u);
    EXPECT_EQ(logged(kStarted), 0u);
    EXPECT_EQ(writer.unwritten(), 1u);
    EXPECT_EQ(store.tries(), 0u);

    clock.advance(std::chrono::milliseconds(ReportDatabaseWriter::RETRY_MS));
    EXPECT_NO_THROW(writer.update(period, 12.0f));
    EXPECT_EQ(threads.attempts(), 3u);
    ASSERT_TRUE(rigs::waitUntil([&] { return writer.unwritten() == 0; }, 30s));
    ASSERT_EQ(store.rows().size(), 1u);
    EXPECT_EQ(store.rows()[0].stopEnergy, 12.0f);
    EXPECT_EQ(logged(kStartFailed), 1u);
    EXPECT_EQ(logged(kStarted), 1u);

    // The next start tries at once.
    EXPECT_TRUE(writer.stop(ReportDatabaseWriter::STOP_WAIT_MS));
    threads.refuse(1);
    writer.start();
    writer.start();
    EXPECT_EQ(threads.attempts(), 5u);
    EXPECT_EQ(logged(kStartFailed), 2u);
}

TEST_F(DatabaseWriter, HandOversAfterAStopWaitForTheNextStart)
{
    ReportDatabaseWriter writer(store, threads);
    writer.start();
    EXPECT_TRUE(writer.stop(ReportDatabaseWriter::STOP_WAIT_MS));
    const PeriodId period = begin(writer, 1, 10.0f);
    writer.update(period, 11.0f);
    writer.finish(period);
    EXPECT_EQ(threads.attempts(), 1u);
    EXPECT_EQ(store.tries(), 0u);
    EXPECT_EQ(writer.unwritten(), 1u);
    writer.start();
    ASSERT_TRUE(rigs::waitUntil([&] { return writer.unwritten() == 0; }, 30s));
    ASSERT_EQ(store.rows().size(), 1u);
    EXPECT_EQ(store.rows()[0].stopEnergy, 11.0f);
}

// A writer that goes with periods unwritten (the service ending on an
// error) tries once more and says what it could not write. After a stop that
// gave up (and said so), neither another stop nor the end tries again, even
// where the store would now take them, or says it again.
TEST_F(DatabaseWriter, AWriterGoingWithPeriodsHeldSaysOnceWhatIsLost)
{
    struct Case {
        const char* what;
        int stops; // that gave up before the writer goes
        bool storeRecovers;
        std::size_t rows;
        std::size_t lostLines;
    };
    const Case cases[] = {
        {"the store takes them at the end", 0, true, 2, 0},
        {"the store takes nothing", 0, false, 0, 1},
        {"a stop gave up", 1, true, 0, 1},
        {"two stops gave up", 2, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetLogged();
        rigs::FakeReportStore held;
        held.failWrites(true);
        std::uint64_t before = 0;
        {
            ReportDatabaseWriter writer(held, threads);
            writer.start();
            writer.finish(begin(writer, 1, 10.0f));
            (void)begin(writer, 2, 20.0f);
            ASSERT_TRUE(rigs::waitUntil([&] { return held.tries() >= 1; }, 30s));
            before = held.tries();
            for (int i = 0; i < c.stops; ++i) {
                EXPECT_FALSE(writer.stop(0));
            }
            held.failWrites(!c.storeRecovers);
        }
        EXPECT_EQ(held.tries() - before, 1u);
        EXPECT_EQ(held.rows().size(), c.rows);
        EXPECT_EQ(logged(std::string(kLost) + "2"), c.lostLines);
        EXPECT_EQ(logged("[Error]"), c.lostLines);
    }
}

} // namespace
