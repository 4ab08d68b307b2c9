/*
 * Tests how ChargingSessionReport hands each charging period's row to the report writer and how
 * that row ends up in the charging_report SQLite table. Each test begins and updates periods;
 * written() then steps a manual clock until the writer holds nothing unwritten and reads the table
 * back in id order. Helper connections read the table, write to it directly, or hold a write so
 * that the report's own writes must wait and be retried.
 */
#include "vesk/vesk_charging_session_report.h"

#include "vesk/vesk_charging_report.h"

#include "log/log.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/time.h"

#include "rigs/manual_clock.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using vesk::ChargingReportManager;
using vesk::ChargingSessionReport;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;
using Rows = SQLITE3::Rows;

const char* const kDatabase = "charging_report";

// Column positions of a row as SELECT * gives it.
enum : size_t { Id, Start, Stop, Card, Token, StartEnergy, StopEnergy, EvseId, AuthBy, Sent };

Rows table()
{
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY query("SELECT * FROM charging_report ORDER BY id;");
    EXPECT_EQ(db.execute(query), 0);
    // The rows are copied out before the connection closes at the end of this function.
    return *db.copy_result();
}

// The change is committed at once, so the report's next write already sees it.
void direct(const std::string& sql)
{
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY query(sql);
    EXPECT_EQ(db.execute(query), 0) << sql;
    EXPECT_EQ(db.commit(), 0) << sql;
}

// Another connection that writes and holds on to the database until it is
// destroyed: the station's writes cannot land meanwhile.
std::unique_ptr<SQLITE3> writerHoldingTheDatabase()
{
    auto db = std::make_unique<SQLITE3>(kDatabase);
    // This statement deletes no row; it only makes this connection a writer.
    SQLITE3_QUERY query("DELETE FROM charging_report WHERE 0;");
    EXPECT_EQ(db->execute(query), 0);
    return db;
}

STimeT nowMs()
{
    return stl::time::getUTCTimestamp().value();
}

class SessionReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = logging::log.maxLevel();
        // The shared writer is reset in both SetUp and TearDown, so each test starts from it
        // alone.
        rigs::resetReport();
        report.setRecorder(&rigs::reportWriter());
    }
    void TearDown() override
    {
        rigs::resetReport();
        logging::log.setMaxLevel(m_level);
    }

    // Everything handed over is in the file, the writer's retries let run.
    Rows written()
    {
        // The retries run under output capture, and the clock may advance at most 100 ms to let
        // the writer drain.
        rigs::captureOutput([&] {
            EXPECT_TRUE(rigs::advanceUntil(clock, [] { return rigs::reportWriter().unwritten() == 0; },
                                           std::chrono::milliseconds(100)));
        });
        return table();
    }

    rigs::TempDir dir{true};
    rigs::ManualClock clock;
    ChargingSessionReport report;

private:
    logging::LvlE m_level = logging::LvlE::Info;
};

TEST_F(SessionReport, APeriodBegunWhileTheFileTakesNoWritesGetsItsOwnRowOnceItDoes)
{
    report.begin("", "first", 1000.0f, 1, AuthE::Remote);
    report.update(1400.0f);
    const Rows firstDone = written();
    ASSERT_EQ(firstDone.size(), 1u);

    STimeT beforeStart = 0;
    STimeT afterStart = 0;
    {
        const auto holder = writerHoldingTheDatabase();
        beforeStart = nowMs();
        report.begin("", "second", 1500.0f, 1, AuthE::Remote);
        afterStart = nowMs();
        report.update(1600.0f);
        // While the holder lives, the second period's row has not reached the table.
        EXPECT_EQ(table(), firstDone);
    }
    // Once the holder is gone, these updates let the delayed row be inserted with the latest stop
    // energy.
    report.update(1700.0f);
    report.update(1800.0f);

    const Rows rows = written();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], firstDone[0]) << "the first period's row is left as it was";
    EXPECT_EQ((std::vector<std::string>{rows[1][Token], rows[1][StartEnergy], rows[1][StopEnergy], rows[1][EvseId],
                                        rows[1][Sent]}),
              (std::vector<std::string>{"second", "1500.0", "1800.0", "1", "0"}));
    // Inserted late, started when the period did.
    EXPECT_GE(std::stoll(rows[1][Start]), beforeStart);
    EXPECT_LE(std::stoll(rows[1][Start]), afterStart);
}

// A row gone from the table is inserted again at the period's next write.
TEST_F(SessionReport, ARowThatIsGoneIsInsertedAgain)
{
    report.begin("", "only", 10.0f, 1, AuthE::Remote);
    // The start is kept so the reinserted row can be checked against the period's first start.
    const STimeT start = std::stoll(written().at(0)[Start]);
    direct("DELETE FROM charging_report;");
    report.update(20.0f);
    const Rows rows = written();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][Token], "only");
    EXPECT_EQ(std::stoll(rows[0][Start]), start);
    EXPECT_EQ(rows[0][StopEnergy], "20.0");
}

TEST_F(SessionReport, NothingIsWrittenBeforeAPeriodBegins)
{
    report.begin("", "other", 1.0f, 1, AuthE::Remote);
    ChargingSessionReport idle;
    idle.setRecorder(&rigs::reportWriter());
    idle.update(5.0f);
    const Rows rows = written();
    ASSERT_EQ(rows.size(), 1u);
    // Only the begun period's row exists, and its stop energy stays NULL because the idle report
    // had no period to write.
    EXPECT_EQ(rows[0][StopEnergy], "NULL");
}

TEST_F(SessionReport, ATakenOverPeriodGoesOnInItsOwnRow)
{
    report.begin("", "moved", 1.0f, 1, AuthE::Remote);
    ChargingSessionReport moved;
    // After takeOver the new report owns the period, so its update sets the stop energy and the
    // old report's update writes nothing.
    moved.takeOver(report);
    moved.update(2.0f);
    report.update(3.0f); // the old one has no period left
    const Rows rows = written();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][StopEnergy], "2.0");
}

} // namespace
