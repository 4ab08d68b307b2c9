#include "vesk/vesk_report_database_writer.h"

#include "log/log.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/time.h"
#include "vesk/vesk_charging_report.h"

#include "rigs/files_cannot_grow.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::ChargingReportManager;
using vesk::ReportDatabaseWriter;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;
using Rows = SQLITE3::Rows;
using stl::ErrorE;
using namespace std::chrono_literals;

const char* const kDatabase = "charging_report";

// The token, stop energy and sent mark of every row, by id.
Rows table()
{
    Rows rows;
    if (!std::filesystem::exists(kDatabase)) {
        return rows;
    }
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY query("SELECT token, stop_energy, sent FROM charging_report ORDER BY id;");
    EXPECT_EQ(db.execute(query), 0);
    db.perror();
    return *db.copy_result();
}

// Another program's connection to the report file, holding what its
// statements took (a read or write transaction) until it is let go.
class Holder {
public:
    explicit Holder(const std::string& sql)
    {
        EXPECT_EQ(sqlite3_open(kDatabase, &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
    }
    ~Holder()
    {
        (void)sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    sqlite3* m_db = nullptr;
};

const char* const kReading = "BEGIN; SELECT COUNT(*) FROM charging_report;";

// Something that keeps the writes out of the file while it lasts.
struct Obstacle {
    const char* what;
    std::function<std::shared_ptr<void>()> make;
    std::string message; // SQLite's, in the Warning
    bool bigRow;         // the held-back period needs room the file has not got
    bool readable;       // another program may read the file meanwhile
};

std::shared_ptr<void> holding(const char* sql)
{
    return std::make_shared<Holder>(sql);
}

const Obstacle kObstacles[] = {
    {"a program in a write transaction", [] { return holding("BEGIN IMMEDIATE;"); }, "database is locked", false,
     true},
    {"a program holding the file exclusively", [] { return holding("BEGIN EXCLUSIVE;"); }, "database is locked",
     false, false},
    // Readers are kept out while the commit waits.
    {"a reader outlasting the commit's wait", [] { return holding(kReading); }, "database is locked", false, false},
    {"no journal can be made beside the file",
     [] {
         std::filesystem::create_directory("charging_report-journal");
         return std::shared_ptr<void>(nullptr, [](void*) { std::filesystem::remove("charging_report-journal"); });
     },
     "disk I/O error", false, false},
    {"a file that may not grow", [] { return std::make_shared<rigs::FilesCannotGrow>(kDatabase); },
     "disk I/O error", true, true},
};

class ReportWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = logging::log.maxLevel();
        logging::log.setMaxLevel(logging::LvlE::Debug);
        rigs::resetReport();
    }
    void TearDown() override
    {
        rigs::resetReport();
        logging::log.setMaxLevel(m_level);
        if (HasFailure()) {
            std::fprintf(stderr, "What the test wrote:\n%s\n", output.text().c_str());
        }
    }

    // Waits until everything handed over is in the file, moving the clock
    // on for the writer's retries.
    void written()
    {
        ASSERT_TRUE(rigs::advanceUntil(clock, [] { return rigs::reportWriter().unwritten() == 0; }, 100ms));
    }

    // The writer's log lines since the last look.
    std::vector<std::string> logged() { return rigs::plainLogLines(output.take()); }

    // Waits until the writer has logged a line ending in `text`; the lines
    // seen meanwhile are added to `seen`.
    bool waitForLine(const std::string& text, std::vector<std::string>& seen)
    {
        return rigs::waitUntil(
            [&] {
                for (const std::string& line : logged()) {
                    seen.push_back(line);
                }
                for (const std::string& line : seen) {
                    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
                        return true;
                    }
                }
                return false;
            },
            30s);
    }

    // Lets the writer's clock run on by several retry periods, each time
    // until the writer has looked at it again.
    void retriesPass()
    {
        for (int i = 0; i < 2; ++i) {
            const std::uint64_t seen = clock.reads();
            clock.advance(std::chrono::milliseconds(ReportDatabaseWriter::RETRY_MS + 100));
            EXPECT_TRUE(rigs::waitUntil([&] { return clock.reads() > seen + 1; }, 30s));
        }
    }

    rigs::TempDir dir{true};
    rigs::ManualClock clock;
    rigs::StdoutCapture output;

private:
    logging::LvlE m_level = logging::LvlE::Info;
};

const std::string kHeldBack = "[Warning] Charging report writes held back: ";
const std::string kCaughtUp = "[Info] Charging report writes caught up";
const std::string kReopened = "[Warning] Charging report file was moved or removed, opened it again";

size_t countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    size_t count = 0;
    for (const std::string& line : lines) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST_F(ReportWriter, WritesThatCannotLandAreHeldBackAndWrittenOnceTheObstacleGoes)
{
    for (const Obstacle& obstacle : kObstacles) {
        SCOPED_TRACE(obstacle.what);
        rigs::resetReport();
        const ReportDatabaseWriter::PeriodId first =
            rigs::reportWriter().begin("", "first", 1000.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
        rigs::reportWriter().update(first, 1006.0f);
        written();
        ASSERT_EQ(table(), (Rows{{"first", "1006.0", "0"}}));
        (void)logged();

        std::shared_ptr<void> held = obstacle.make();
        // The next period starts and charges, and the first one ends, all while the file takes nothing.
        // The new row comes first, so that no write lands without it.
        const std::string token = obstacle.bigRow ? std::string(3 * 4096, 's') : std::string("second");
        const ReportDatabaseWriter::PeriodId second = rigs::reportWriter().begin(
            "", token.c_str(), 1015.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
        rigs::reportWriter().update(first, 1015.0f);
        rigs::reportWriter().finish(first);
        rigs::reportWriter().update(second, 1020.0f);
        std::vector<std::string> lines;
        ASSERT_TRUE(waitForLine(kHeldBack + obstacle.message, lines));
        retriesPass();
        rigs::reportWriter().update(second, 1022.0f);
        retriesPass();
        EXPECT_EQ(rigs::reportWriter().unwritten(), 2u);
        if (obstacle.readable) {
            EXPECT_EQ(table(), (Rows{{"first", "1006.0", "0"}})) << "nothing landed while held back";
        }
        held.reset();

        written();
        EXPECT_EQ(table(), (Rows{{"first", "1015.0", "0"}, {token, "1022.0", "0"}}));
        ASSERT_TRUE(waitForLine(kCaughtUp, lines));
        EXPECT_EQ(countContaining(lines, "Charging report writes held back"), 1u) << "once per episode";
        EXPECT_EQ(countContaining(lines, kCaughtUp), 1u);
        EXPECT_EQ(lines.size(), 2u) << lines.front();
        rigs::reportWriter().finish(second);
    }
}

// The owner removes the file to start afresh, or puts a copy in its place:
// the writer goes on in the file of that name, without what the old one held.
TEST_F(ReportWriter, AFileRemovedOrReplacedIsOpenedAgainAtTheNextWrite)
{
    struct Case {
        const char* what;
        std::function<void()> change;
        Rows after;
    };
    const Case cases[] = {
        {"removed", [] { std::filesystem::remove(kDatabase); },
         {{"current", "30.0", "0"}, {"next", "41.0", "0"}}},
        {"replaced by a copy",
         [] {
             std::filesystem::copy_file(kDatabase, "copy");
             std::filesystem::rename("copy", kDatabase);
         },
         {{"done", "11.0", "0"}, {"current", "30.0", "0"}, {"next", "41.0", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::resetReport();
        const ReportDatabaseWriter::PeriodId done =
            rigs::reportWriter().begin("", "done", 10.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
        rigs::reportWriter().update(done, 11.0f);
        rigs::reportWriter().finish(done);
        const ReportDatabaseWriter::PeriodId current =
            rigs::reportWriter().begin("", "current", 20.0f, 2, AuthE::Remote, stl::time::getUTCTimestamp());
        rigs::reportWriter().update(current, 21.0f);
        written();
        (void)logged();

        c.change();
        rigs::reportWriter().update(current, 30.0f);
        written();
        const ReportDatabaseWriter::PeriodId next =
            rigs::reportWriter().begin("", "next", 40.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
        rigs::reportWriter().update(next, 41.0f);
        written();
        EXPECT_EQ(table(), c.after);
        const std::vector<std::string> lines = logged();
        EXPECT_EQ(countContaining(lines, kReopened), 1u);
        EXPECT_EQ(countContaining(lines, "held back"), 0u);
        rigs::reportWriter().finish(current);
        rigs::reportWriter().finish(next);
    }
}

// What the cloud link reads is in the file: a write that could not land is
// not read, and a row is marked sent in the file alone.
TEST_F(ReportWriter, TheCloudLinkReadsOnlyWhatIsInTheFile)
{
    const ReportDatabaseWriter::PeriodId first =
        rigs::reportWriter().begin("", "first", 1000.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
    rigs::reportWriter().update(first, 1004.0f);
    written();
    {
        Holder reader(kReading);
        rigs::reportWriter().update(first, 1009.0f);
        rigs::reportWriter().finish(first);
        const ReportDatabaseWriter::PeriodId second =
            rigs::reportWriter().begin("", "second", 1009.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
        rigs::reportWriter().update(second, 1012.0f);
        rigs::reportWriter().finish(second);
        std::vector<std::string> lines;
        ASSERT_TRUE(waitForLine(kHeldBack + "database is locked", lines));

        nlohmann::json json;
        (void)ChargingReportManager::getOldestUnsent(json);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_EQ(json[0]["token"], "first");
        EXPECT_EQ(json[0]["stop_energy"], 1004.0) << "the version in the file, not the one held back";
    }
    // The writer tries again only once its clock has moved on.
    ASSERT_EQ(ChargingReportManager::markOldestAsSent(1), ErrorE::Ok);
    EXPECT_EQ(table(), (Rows{{"first", "1004.0", "1"}}));

    written();
    nlohmann::json json;
    ASSERT_EQ(ChargingReportManager::getOldestUnsent(json), ErrorE::Ok);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["stop_energy"], 1009.0) << "the newer version, sent again";
    EXPECT_EQ(json[1]["token"], "second");
    ASSERT_EQ(ChargingReportManager::markOldestAsSent(2), ErrorE::Ok);
    EXPECT_EQ(table(), (Rows{{"first", "1009.0", "1"}, {"second", "1012.0", "1"}}));
}

TEST_F(ReportWriter, AStopWritesWhatIsHeldBackWithinItsBound)
{
    struct Case {
        const char* what;
        bool letGoWhileStopping;
        bool written;
        Rows rows;
        size_t lostLines; // the stop's, saying what it could not write
    };
    const Case cases[] = {
        {"the obstacle goes", true, true, {{"held", "2.0", "0"}}, 0},
        {"the obstacle stays", false, false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::resetReport();
        ASSERT_EQ(ChargingReportManager::cleanup(stl::time::Millis(0)), ErrorE::Ok); // the table, empty
        (void)logged();
        auto held = std::make_unique<Holder>("BEGIN EXCLUSIVE;");
        const ReportDatabaseWriter::PeriodId period =
            rigs::reportWriter().begin("", "held", 1.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
        rigs::reportWriter().update(period, 2.0f);
        std::vector<std::string> lines;
        ASSERT_TRUE(waitForLine(kHeldBack + "database is locked", lines));

        std::atomic<bool> closed{false};
        bool written = !c.written;
        ErrorE result = ErrorE::UnknownError;
        std::thread stopping([&] {
            written = rigs::reportWriter().stop(ReportDatabaseWriter::STOP_WAIT_MS);
            result = ChargingReportManager::close();
            closed = true;
        });
        if (c.letGoWhileStopping) {
            // Once the stop has begun its countdown.
            const std::uint64_t seen = clock.reads();
            EXPECT_TRUE(rigs::waitUntil([&] { return clock.reads() > seen + 2; }, 30s));
            held.reset();
            // Its next try, at the retry pace.
            EXPECT_TRUE(rigs::advanceUntil(clock, [&] { return closed.load(); }, 100ms));
        } else {
            EXPECT_TRUE(rigs::advanceUntil(clock, [&] { return closed.load(); }, 100ms));
        }
        stopping.join();
        held.reset();
        EXPECT_EQ(written, c.written);
        // Closing only closes, whatever the writer gave up.
        EXPECT_EQ(result, ErrorE::Ok);
        const std::vector<std::string> after = logged();
        EXPECT_EQ(countContaining(after, "[Error]"), c.lostLines);
        EXPECT_EQ(countContaining(after,
                                  "[Error] Could not write charging report before closing it, periods not written: 1"),
                  c.lostLines);
        EXPECT_EQ(table(), c.rows);
        rigs::reportWriter().finish(period);
        rigs::reportWriter().start();
    }
    // Started again, it writes what is handed over.
    const ReportDatabaseWriter::PeriodId after =
        rigs::reportWriter().begin("", "after", 1.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
    rigs::reportWriter().finish(after);
    written();
    EXPECT_EQ(table().back(), (SQLITE3::Row{"after", "NULL", "0"}));
}

// However long the file takes nothing, what is held stays bounded: a period
// keeps only its latest values, and beyond the bound the oldest is given up.
TEST_F(ReportWriter, WhatIsHeldBackStaysBounded)
{
    ASSERT_EQ(ChargingReportManager::cleanup(stl::time::Millis(0)), ErrorE::Ok);
    {
        Holder held("BEGIN EXCLUSIVE;");
        const ReportDatabaseWriter::PeriodId updated =
            rigs::reportWriter().begin("", "updated", 0.0f, 1, AuthE::Remote, stl::time::getUTCTimestamp());
        for (int i = 1; i <= 1000; ++i) {
            rigs::reportWriter().update(updated, static_cast<float>(i));
        }
        rigs::reportWriter().finish(updated);
        EXPECT_EQ(rigs::reportWriter().unwritten(), 1u);
        // The writer has tried and waits for its clock: nothing is on its
        // way to the file while the periods pile up.
        std::vector<std::string> lines;
        ASSERT_TRUE(waitForLine(kHeldBack + "database is locked", lines));
        for (size_t i = 0; i < ReportDatabaseWriter::MAX_FINISHED; ++i) {
            rigs::reportWriter().finish(rigs::reportWriter().begin(
                "", ("p" + std::to_string(i)).c_str(), 0.0f, 2, AuthE::Remote, stl::time::getUTCTimestamp()));
        }
        EXPECT_EQ(rigs::reportWriter().unwritten(), ReportDatabaseWriter::MAX_FINISHED);
        EXPECT_TRUE(waitForLine("last energy 1000.0 Wh) given up: too many held back", lines));
    }
    written();
    const Rows rows = table();
    ASSERT_EQ(rows.size(), ReportDatabaseWriter::MAX_FINISHED);
    EXPECT_EQ(rows.front()[0], "p0");
}

TEST_F(ReportWriter, PointsAndTheCloudLinkWorkAtOnce)
{
    constexpr int kPoints = 8;
    constexpr int kUpdates = 40;
    std::vector<std::thread> threads;
    for (stl::UInt32T point = 1; point <= kPoints; ++point) {
        threads.emplace_back([point] {
            const ReportDatabaseWriter::PeriodId period =
                rigs::reportWriter().begin("", "t", 0.0f, point, AuthE::Auto, stl::time::getUTCTimestamp());
            for (int i = 1; i <= kUpdates; ++i) {
                rigs::reportWriter().update(period, static_cast<float>(point * 1000 + i));
            }
            rigs::reportWriter().finish(period);
        });
    }
    std::thread cloud([&] {
        for (int i = 0; i < 20; ++i) {
            nlohmann::json json;
            (void)ChargingReportManager::getOldestUnsent(json);
            (void)ChargingReportManager::markOldestAsSent(json.size());
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    cloud.join();
    written();
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY query("SELECT evse_id, stop_energy FROM charging_report ORDER BY evse_id;");
    ASSERT_EQ(db.execute(query), 0);
    Rows expected;
    for (int point = 1; point <= kPoints; ++point) {
        expected.push_back({std::to_string(point), std::to_string(point * 1000 + kUpdates) + ".0"});
    }
    EXPECT_EQ(*db.copy_result(), expected);
}

} // namespace
