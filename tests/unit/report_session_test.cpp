#include "vesk/vesk_charging_session_report.h"

#include "log/log.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/time.h"

#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vesk::ChargingReportManager;
using vesk::ChargingSessionReport;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;
using stl::ErrorE;
using Rows = SQLITE3::Rows;

const char* const kDatabase = "charging_report";

// Column positions of a row as SELECT * gives it.
enum : size_t { Id, Start, Stop, Card, Token, StartEnergy, StopEnergy, EvseId, AuthBy, Sent };

Rows table()
{
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY query("SELECT * FROM charging_report ORDER BY id;");
    EXPECT_EQ(db.execute(query), 0);
    return *db.copy_result();
}

void direct(const std::string& sql)
{
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY query(sql);
    EXPECT_EQ(db.execute(query), 0) << sql;
    EXPECT_EQ(db.commit(), 0) << sql;
}

// Another connection that writes and holds on to the database until it is
// destroyed: the station's statements that write fail meanwhile.
std::unique_ptr<SQLITE3> writerHoldingTheDatabase()
{
    auto db = std::make_unique<SQLITE3>(kDatabase);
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
        ChargingReportManager::destroy();
    }
    void TearDown() override
    {
        ChargingReportManager::destroy();
        logging::log.setMaxLevel(m_level);
    }

    ErrorE begin(const char* token, float energy)
    {
        ErrorE result = ErrorE::UnknownError;
        rigs::captureOutput([&] { result = report.begin("", token, energy, 1, AuthE::Remote); });
        return result;
    }
    ErrorE update(float energy)
    {
        ErrorE result = ErrorE::UnknownError;
        rigs::captureOutput([&] { result = report.update(energy); });
        return result;
    }

    rigs::TempDir dir{true};
    ChargingSessionReport report;

private:
    logging::LvlE m_level = logging::LvlE::Info;
};

TEST_F(SessionReport, ASessionWhoseInsertFailedInsertsItsOwnRowAtItsNextWrite)
{
    ASSERT_EQ(begin("first", 1000.0f), ErrorE::Ok);
    ASSERT_EQ(update(1400.0f), ErrorE::Ok);
    const Rows firstDone = table();
    ASSERT_EQ(firstDone.size(), 1u);

    STimeT beforeStart = 0;
    STimeT afterStart = 0;
    {
        const auto holder = writerHoldingTheDatabase();
        beforeStart = nowMs();
        EXPECT_EQ(begin("second", 1500.0f), ErrorE::ExecutionError);
        afterStart = nowMs();
        EXPECT_EQ(update(1600.0f), ErrorE::ExecutionError);
        EXPECT_EQ(table(), firstDone);
    }
    ASSERT_EQ(update(1700.0f), ErrorE::Ok);
    ASSERT_EQ(update(1800.0f), ErrorE::Ok);

    const Rows rows = table();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], firstDone[0]) << "the first session's row is left as it was";
    EXPECT_EQ((std::vector<std::string>{rows[1][Token], rows[1][StartEnergy], rows[1][StopEnergy], rows[1][EvseId],
                                        rows[1][Sent]}),
              (std::vector<std::string>{"second", "1500.0", "1800.0", "1", "0"}));
    // Inserted late, started when the session did.
    EXPECT_GE(std::stoll(rows[1][Start]), beforeStart);
    EXPECT_LE(std::stoll(rows[1][Start]), afterStart);
}

// A row gone from the table (its insert dropped with the transaction, or
// deleted) is inserted again at the session's next write.
TEST_F(SessionReport, ARowThatIsGoneIsInsertedAgain)
{
    ASSERT_EQ(begin("only", 10.0f), ErrorE::Ok);
    const STimeT start = std::stoll(table().at(0)[Start]);
    direct("DELETE FROM charging_report;");
    ASSERT_EQ(update(20.0f), ErrorE::Ok);
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][Token], "only");
    EXPECT_EQ(std::stoll(rows[0][Start]), start);
    EXPECT_EQ(rows[0][StopEnergy], "20.0");
}

TEST_F(SessionReport, NothingIsWrittenBeforeASessionBegins)
{
    ASSERT_EQ(begin("other", 1.0f), ErrorE::Ok);
    ChargingSessionReport idle;
    EXPECT_EQ(idle.update(5.0f), ErrorE::Ok);
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][StopEnergy], "NULL");
}

TEST_F(SessionReport, ATakenOverSessionGoesOnInItsOwnRow)
{
    ASSERT_EQ(begin("moved", 1.0f), ErrorE::Ok);
    ChargingSessionReport moved;
    moved.takeOver(report);
    ErrorE result = ErrorE::UnknownError;
    rigs::captureOutput([&] { result = moved.update(2.0f); });
    EXPECT_EQ(result, ErrorE::Ok);
    EXPECT_EQ(update(3.0f), ErrorE::Ok) << "the old one has no session left";
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][StopEnergy], "2.0");
}

} // namespace
