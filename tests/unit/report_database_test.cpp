#include "vesk/vesk_charging_report.h"

#include "log/log.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/time.h"

#include "rigs/files_cannot_grow.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::ChargingReportManager;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;
using Rows = SQLITE3::Rows;
using Row = SQLITE3::Row;
using stl::ErrorE;

const char* const kDatabase = "charging_report";

// Column positions of a row as SELECT * gives it.
enum : size_t { Id, Start, Stop, Card, Token, StartEnergy, StopEnergy, EvseId, AuthBy, Sent };

// Runs statements on a second connection to the report database and commits.
Rows direct(const std::string& sql, const std::vector<std::string>& values = {})
{
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY query(sql);
    for (const std::string& value : values) {
        query.add_binding(value);
    }
    EXPECT_EQ(db.execute(query), 0) << sql;
    db.perror();
    EXPECT_EQ(db.commit(), 0) << sql;
    return *db.copy_result();
}

Rows table()
{
    return direct("SELECT * FROM charging_report ORDER BY id;");
}

// A row as a station might have left it; "NULL" leaves a column empty.
void seed(const std::vector<std::string>& values)
{
    direct("INSERT INTO charging_report (start_timestamp, stop_timestamp, rfid_uid, token, start_energy, "
           "stop_energy, evse_id, auth_by, sent) VALUES (?, NULLIF(?, 'NULL'), ?, ?, ?, NULLIF(?, 'NULL'), ?, ?, ?);",
           values);
}

STimeT nowMs()
{
    return stl::time::getUTCTimestamp().value();
}

// An operation's result with what it printed: log lines and standard error.
struct Called {
    ErrorE result = ErrorE::UnknownError;
    std::vector<std::string> log;
    std::string err;
};

Called call(const std::function<ErrorE()>& operation)
{
    Called called;
    const rigs::CapturedOutput output = rigs::captureOutput([&] { called.result = operation(); });
    called.log = rigs::plainLogLines(output.out);
    called.err = output.err;
    return called;
}

vesk::ChargingReportPeriod period(const char* card, const char* token, float energy, stl::UInt32T point,
                                  AuthE authorizedBy)
{
    vesk::ChargingReportPeriod started;
    started.rfidUID = card;
    started.token = token;
    started.startEnergy = energy;
    started.evseId = point;
    started.authorizedBy = authorizedBy;
    started.startTimestamp = stl::time::getUTCTimestamp().value();
    return started;
}

// Writes the periods as the report writer does; `failure` gets SQLite's
// message.
Called write(std::vector<vesk::ChargingReportPeriod>& periods, std::string* failure = nullptr)
{
    std::string message;
    Called called = call(
        [&] { return ChargingReportManager::writePeriods(periods, message, ChargingReportManager::COMMIT_WAIT_MS); });
    if (failure != nullptr) {
        *failure = message;
    }
    return called;
}

// Inserts a period's row, started now; `row`, when given, names it.
ErrorE start(const char* card, const char* token, float energy, stl::UInt32T point, AuthE authorizedBy,
             vesk::ChargingReportRow* row = nullptr)
{
    std::vector<vesk::ChargingReportPeriod> periods{period(card, token, energy, point, authorizedBy)};
    const ErrorE result = write(periods).result;
    if (row != nullptr) {
        *row = periods[0].row;
    }
    return result;
}

// The period of `row` stopped now at `energy`.
vesk::ChargingReportPeriod stopped(const vesk::ChargingReportRow& row, float energy)
{
    vesk::ChargingReportPeriod period;
    period.row = row;
    period.evseId = row.evseId;
    period.startTimestamp = row.startTimestamp;
    period.stopped = true;
    period.stopTimestamp = stl::time::getUTCTimestamp().value();
    period.stopEnergy = energy;
    return period;
}

ErrorE update(const vesk::ChargingReportRow& row, float energy)
{
    std::vector<vesk::ChargingReportPeriod> periods{stopped(row, energy)};
    return write(periods).result;
}

// Names a row of the table as the session that inserted it would.
vesk::ChargingReportRow rowOf(const Row& row)
{
    vesk::ChargingReportRow named;
    named.id = std::stoll(row[Id]);
    named.startTimestamp = std::stoll(row[Start]);
    named.evseId = static_cast<stl::UInt32T>(std::stoul(row[EvseId]));
    return named;
}

ErrorE mark(stl::UInt64T count)
{
    return call([&] { return ChargingReportManager::markOldestAsSent(count); }).result;
}

// Another program holding a read transaction on the report database from
// its construction until it lets go or is destroyed.
class Reader {
public:
    Reader() : m_db(kDatabase)
    {
        SQLITE3_QUERY read("SELECT COUNT(*) FROM charging_report;");
        EXPECT_EQ(m_db.execute(read), 0);
    }
    void letGo() { EXPECT_EQ(m_db.commit(), 0); }

private:
    SQLITE3 m_db;
};

// Whether a program that starts reading now, without waiting for locks,
// can read the table.
bool freshReaderServed()
{
    SQLITE3 db(kDatabase);
    SQLITE3_QUERY read("SELECT COUNT(*) FROM charging_report;");
    const bool served = db.execute(read) == 0;
    db.perror();
    return served;
}

class ReportDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = logging::log.maxLevel();
        logging::log.setMaxLevel(logging::LvlE::Debug);
        ChargingReportManager::destroy();
    }
    void TearDown() override
    {
        ChargingReportManager::destroy();
        logging::log.setMaxLevel(m_level);
    }

    // Lets the manager create its table and commit, so that a second
    // connection may write beside it.
    void createTable()
    {
        ASSERT_EQ(call([] { return ChargingReportManager::cleanup(stl::time::Millis(0)); }).result, ErrorE::Ok);
    }

    nlohmann::json history(ErrorE expected = ErrorE::Ok)
    {
        nlohmann::json json = "not replaced";
        EXPECT_EQ(call([&] { return ChargingReportManager::getOldestUnsent(json); }).result, expected);
        return json;
    }

    std::vector<std::string> tokensOf(const nlohmann::json& json)
    {
        std::vector<std::string> tokens;
        for (const nlohmann::json& record : json) {
            tokens.push_back(record.value("token", record.value("rfid_uid", "?")));
        }
        return tokens;
    }

    rigs::TempDir dir{true};

private:
    logging::LvlE m_level = logging::LvlE::Info;
};

// The one line that is the manager's file-and-line prefix followed by
// "[<level>] <text>".
void expectManagerLine(const std::vector<std::string>& lines, const std::string& levelAndText)
{
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, levelAndText), "vesk_charging_report_manager.cpp"), levelAndText);
}

void expectOnlyManagerLine(const std::vector<std::string>& lines, const std::string& levelAndText)
{
    EXPECT_EQ(lines.size(), 1u);
    expectManagerLine(lines, levelAndText);
}

TEST_F(ReportDatabase, FirstUseCreatesTheDatabaseWithItsTableOnce)
{
    const auto insert = [] {
        std::vector<vesk::ChargingReportPeriod> periods{period("", "t", 1.0f, 1, AuthE::Remote)};
        return write(periods);
    };
    const Called first = insert();
    ASSERT_EQ(first.result, ErrorE::Ok);
    expectManagerLine(first.log, "[Info] Preparing charging report database .. ");
    expectManagerLine(first.log, "[Info] Charging report database prepared");
    EXPECT_EQ(first.log.size(), 2u);
    const Called second = insert();
    ASSERT_EQ(second.result, ErrorE::Ok);
    EXPECT_TRUE(second.log.empty());
    EXPECT_TRUE(dir.exists(kDatabase));

    const Rows columns = direct("SELECT name, type FROM pragma_table_info('charging_report') ORDER BY cid;");
    EXPECT_EQ(columns, (Rows{{"id", "INTEGER"},
                             {"start_timestamp", "INTEGER"},
                             {"stop_timestamp", "INTEGER"},
                             {"rfid_uid", "TEXT"},
                             {"token", "TEXT"},
                             {"start_energy", "REAL"},
                             {"stop_energy", "REAL"},
                             {"evse_id", "INTEGER"},
                             {"auth_by", "INTEGER"},
                             {"sent", "INTEGER"}}));

    // Destroying starts over with an empty database.
    ASSERT_EQ(ChargingReportManager::destroy(), ErrorE::Ok);
    EXPECT_FALSE(dir.exists(kDatabase));
    history(ErrorE::NoData);
    EXPECT_TRUE(table().empty());
}

TEST_F(ReportDatabase, ASessionUpdatesOnlyTheRowItInserted)
{
    const STimeT before = nowMs();
    vesk::ChargingReportRow first;
    vesk::ChargingReportRow second;
    ASSERT_EQ(start("04AABB", "", 1000.0f, 1, AuthE::RFID, &first), ErrorE::Ok);
    ASSERT_EQ(start("", "tok-2", 2000.0f, 2, AuthE::Remote, &second), ErrorE::Ok);
    EXPECT_TRUE(first.inserted());
    EXPECT_EQ(second.id, first.id + 1);
    EXPECT_EQ(second.evseId, 2u);
    // Point 1 updates after point 2 inserted the newest row of the table.
    ASSERT_EQ(update(first, 1500.0f), ErrorE::Ok);
    const STimeT after = nowMs();

    Rows rows = table();
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& row : rows) {
        EXPECT_GE(std::stoll(row[Start]), before);
        EXPECT_LE(std::stoll(row[Start]), after);
    }
    EXPECT_EQ(std::stoll(rows[0][Start]), first.startTimestamp);
    EXPECT_EQ((Row{rows[0][Card], rows[0][Token], rows[0][StartEnergy], rows[0][StopEnergy], rows[0][EvseId],
                   rows[0][AuthBy], rows[0][Sent]}),
              (Row{"04AABB", "", "1000.0", "1500.0", "1", "2", "0"}));
    EXPECT_GE(std::stoll(rows[0][Stop]), before);
    EXPECT_LE(std::stoll(rows[0][Stop]), after);
    EXPECT_EQ((Row{rows[1][Card], rows[1][Token], rows[1][Stop], rows[1][StopEnergy], rows[1][EvseId],
                   rows[1][AuthBy], rows[1][Sent]}),
              (Row{"", "tok-2", "NULL", "NULL", "2", "4", "0"}));

    // A new session of point 1 takes its own updates; the rows before keep theirs.
    vesk::ChargingReportRow third;
    ASSERT_EQ(start("04AABB", "", 3000.0f, 1, AuthE::RFID, &third), ErrorE::Ok);
    ASSERT_EQ(update(third, 3100.0f), ErrorE::Ok);
    ASSERT_EQ(update(second, 2500.0f), ErrorE::Ok);
    rows = table();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][StopEnergy], "1500.0");
    EXPECT_EQ(rows[1][StopEnergy], "2500.0");
    EXPECT_EQ(rows[2][StopEnergy], "3100.0");
}

// A row that is not the period's own is never written: when its id names no
// row, or the row of another point or of a later period, the period gets a
// row of its own again, with its own start and latest values.
TEST_F(ReportDatabase, APeriodWhoseRowIsNotThereGetsItsOwnAgainAndNoOtherRowIsWritten)
{
    vesk::ChargingReportRow own;
    ASSERT_EQ(start("", "own", 10.0f, 1, AuthE::Remote, &own), ErrorE::Ok);
    ASSERT_EQ(update(own, 11.0f), ErrorE::Ok);
    const auto with = [&](std::int64_t id, STimeT start, stl::UInt32T point) {
        vesk::ChargingReportRow row;
        row.id = id;
        row.startTimestamp = start;
        row.evseId = point;
        return row;
    };
    struct Case {
        const char* what;
        vesk::ChargingReportRow row;
    };
    const Case cases[] = {
        {"an id no row has", with(own.id + 7, own.startTimestamp, own.evseId)},
        {"the id of another point's row", with(own.id, own.startTimestamp, 2)},
        {"the id of a later period's row", with(own.id, own.startTimestamp - 1, own.evseId)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rows before = table();
        std::vector<vesk::ChargingReportPeriod> periods{stopped(c.row, 99.0f)};
        periods[0].token = "again";
        const Called called = write(periods);
        EXPECT_EQ(called.result, ErrorE::Ok);
        expectOnlyManagerLine(called.log, "[Warning] Charging report row " + std::to_string(c.row.id) + " of EVSE " +
                                              std::to_string(c.row.evseId) + " is not in the database, inserted again");
        const Rows after = table();
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(Rows(after.begin(), after.end() - 1), before);
        const Row& added = after.back();
        EXPECT_EQ((Row{added[Token], added[Start], added[StopEnergy], added[EvseId], added[Sent]}),
                  (Row{"again", std::to_string(c.row.startTimestamp), "99.0", std::to_string(c.row.evseId), "0"}));
        EXPECT_EQ(periods[0].row.id, std::stoll(added[Id]));
        EXPECT_EQ(periods[0].row.startTimestamp, c.row.startTimestamp);
    }
}

TEST_F(ReportDatabase, HistoryRecordsCarryTheCardOrTheTokenAndWholeEnergies)
{
    const std::string hostile = "x'); DROP TABLE charging_report;--";
    vesk::ChargingReportRow carded;
    ASSERT_EQ(start("O'Brien?", "unused", 12345.0f, 4, AuthE::RFID, &carded), ErrorE::Ok);
    ASSERT_EQ(update(carded, 12400.75f), ErrorE::Ok);
    ASSERT_EQ(start("card", hostile.c_str(), 7.5f, 5, AuthE::Remote), ErrorE::Ok);

    const nlohmann::json json = history();
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 2u);
    const nlohmann::json expected = nlohmann::json::array({
        {{"auth_by", 2},
         {"evse_id", 4},
         {"rfid_uid", "O'Brien?"},
         {"start_energy", 12345.0},
         {"start_timestamp", std::stoll(rows[0][Start])},
         {"stop_energy", 12400.0},
         {"stop_timestamp", std::stoll(rows[0][Stop])}},
        // Not updated yet: stop values read as 0.
        {{"auth_by", 4},
         {"evse_id", 5},
         {"start_energy", 7.0},
         {"start_timestamp", std::stoll(rows[1][Start])},
         {"stop_energy", 0.0},
         {"stop_timestamp", 0},
         {"token", hostile}},
    });
    EXPECT_EQ(json, expected);
    EXPECT_EQ(rows[1][Token], hostile);
    EXPECT_TRUE(json[0]["start_energy"].is_number_float());
    EXPECT_TRUE(json[0]["auth_by"].is_number_unsigned());
}

TEST_F(ReportDatabase, ATextThatIsNotUtf8NeitherStopsTheHistoryNorChangesTheRow)
{
    const std::string badToken = "tok\xff\xfe-1";
    const std::string cutCard = "04\xc3";
    ASSERT_EQ(start("", badToken.c_str(), 1.0f, 1, AuthE::Remote), ErrorE::Ok);
    ASSERT_EQ(start(cutCard.c_str(), "", 2.0f, 2, AuthE::RFID), ErrorE::Ok);
    ASSERT_EQ(start("", "after", 3.0f, 3, AuthE::Remote), ErrorE::Ok);

    const nlohmann::json json = history();
    std::string text;
    ASSERT_NO_THROW(text = json.dump());
    EXPECT_EQ(tokensOf(json), (std::vector<std::string>{"tok\uFFFD\uFFFD-1", "04\uFFFD", "after"}));
    ASSERT_EQ(mark(3), ErrorE::Ok);
    history(ErrorE::NoData);

    // The row keeps what it was given; only the document is mended.
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][Token], badToken);
    EXPECT_EQ(rows[1][Card], cutCard);
}

TEST_F(ReportDatabase, HistoryGivesTheOldestStartsFirstTwentyAtATime)
{
    createTable();
    const STimeT base = nowMs();
    // Inserted newest start first, so that id order and start order differ.
    for (int i = 0; i < 25; ++i) {
        seed({std::to_string(base - i * 1000), "NULL", "", "s" + std::to_string(i), "1", "NULL", "1", "4", "0"});
    }
    // An equal start falls back to the insertion order.
    seed({std::to_string(base - 24 * 1000), "NULL", "", "tie", "1", "NULL", "1", "4", "0"});

    std::vector<std::string> oldest = {"s24", "tie"};
    for (int i = 23; i >= 6; --i) {
        oldest.push_back("s" + std::to_string(i));
    }
    EXPECT_EQ(tokensOf(history()), oldest);
    ASSERT_EQ(mark(20), ErrorE::Ok);
    EXPECT_EQ(tokensOf(history()), (std::vector<std::string>{"s5", "s4", "s3", "s2", "s1", "s0"}));

    // More asked than read: all that was read, and nothing else.
    ASSERT_EQ(mark(100), ErrorE::Ok);
    nlohmann::json json;
    const Called empty = call([&] { return ChargingReportManager::getOldestUnsent(json); });
    EXPECT_EQ(empty.result, ErrorE::NoData);
    EXPECT_EQ(json, nlohmann::json::array());
    expectManagerLine(empty.log, "[Error] No data [0]");
    EXPECT_EQ(table().size(), 26u);
}

TEST_F(ReportDatabase, MarkingTouchesOnlyTheRowsThatWereReadAsTheyWereRead)
{
    createTable();
    const STimeT base = nowMs();
    // Starts ahead of the clock, so that a row the manager inserts later
    // starts before them.
    seed({std::to_string(base + 10000), "NULL", "", "a", "1", "NULL", "1", "4", "0"});
    seed({std::to_string(base + 20000), "NULL", "", "b", "1", "NULL", "2", "4", "0"});
    ASSERT_EQ(tokensOf(history()), (std::vector<std::string>{"a", "b"}));
    const vesk::ChargingReportRow b = rowOf(table().at(1));

    // Before the server accepts the history: a row with an older start
    // arrives, and point 2 updates its row.
    ASSERT_EQ(start("", "older", 1.0f, 3, AuthE::Remote), ErrorE::Ok);
    ASSERT_EQ(update(b, 55.0f), ErrorE::Ok);
    ASSERT_EQ(mark(2), ErrorE::Ok);

    // The read is used up: marking again marks nothing; a count of 0 neither.
    ASSERT_EQ(mark(2), ErrorE::Ok);
    history();
    ASSERT_EQ(mark(0), ErrorE::Ok);

    // Sent: a only. "older" was never read, b's new stop values never sent.
    const nlohmann::json next = history();
    EXPECT_EQ(tokensOf(next), (std::vector<std::string>{"older", "b"}));
    EXPECT_EQ(next[1]["stop_energy"], 55.0);

    // Fewer than read: the oldest ones.
    ASSERT_EQ(mark(1), ErrorE::Ok);
    EXPECT_EQ(tokensOf(history()), (std::vector<std::string>{"b"}));
    ASSERT_EQ(mark(1), ErrorE::Ok);
    history(ErrorE::NoData);

    // A sent row that is updated again is sent again.
    ASSERT_EQ(update(b, 60.0f), ErrorE::Ok);
    const nlohmann::json again = history();
    EXPECT_EQ(tokensOf(again), (std::vector<std::string>{"b"}));
    EXPECT_EQ(again[0]["stop_energy"], 60.0);
}

TEST_F(ReportDatabase, CleanupDeletesOnlySentRowsOlderThanTheRetention)
{
    createTable();
    const STimeT now = nowMs();
    const STimeT limit = now - 63072000000;
    struct Case {
        const char* token;
        STimeT start;
        bool sent;
        bool kept;
    };
    const Case cases[] = {
        {"old-sent", limit - 1, true, false},
        {"ancient-sent", limit - 86400000, true, false},
        {"old-unsent", limit - 1, false, true},
        {"at-limit-sent", limit, true, true},
        {"new-sent", now - 1000, true, true},
        {"new-unsent", now - 1000, false, true},
    };
    for (const Case& c : cases) {
        seed({std::to_string(c.start), "NULL", "", c.token, "1", "NULL", "1", "4", c.sent ? "1" : "0"});
    }

    const Called cleaned = call([&] { return ChargingReportManager::cleanup(stl::time::Millis(now)); });
    ASSERT_EQ(cleaned.result, ErrorE::Ok);
    EXPECT_EQ(cleaned.log, (std::vector<std::string>{"Trying to delete records older than " + std::to_string(limit)}));

    const auto remaining = [] {
        std::vector<std::string> tokens;
        for (const Row& row : table()) {
            tokens.push_back(row[Token]);
        }
        return tokens;
    };
    std::vector<std::string> kept;
    for (const Case& c : cases) {
        if (c.kept) {
            kept.push_back(c.token);
        }
    }
    EXPECT_EQ(remaining(), kept);

    // By the wall clock, which may have reached the next second meanwhile
    // and so have put the limit row out of time as well.
    ASSERT_EQ(call([] { return ChargingReportManager::cleanup(); }).result, ErrorE::Ok);
    const std::vector<std::string> afterWallClock = remaining();
    const std::vector<std::string> limitRowGone = {"old-unsent", "new-sent", "new-unsent"};
    EXPECT_TRUE(afterWallClock == kept || afterWallClock == limitRowGone);
}

// The report writer's writes say what failed and log nothing (the writer
// logs once per episode); the cloud link's operations log their failures.
TEST_F(ReportDatabase, ADatabaseThatCannotBeOpenedIsTriedAgainNextTime)
{
    std::filesystem::create_directory(kDatabase);
    std::vector<vesk::ChargingReportPeriod> periods{period("", "t", 1.0f, 1, AuthE::Remote)};
    std::string failure;
    const Called insert = write(periods, &failure);
    EXPECT_EQ(insert.result, ErrorE::FileNotOpen);
    EXPECT_EQ(failure, "unable to open database file");
    EXPECT_FALSE(periods[0].row.inserted());
    EXPECT_EQ(insert.err, "");
    EXPECT_TRUE(insert.log.empty()) << insert.log.front();

    nlohmann::json json = "not replaced";
    const Called read = call([&] { return ChargingReportManager::getOldestUnsent(json); });
    EXPECT_EQ(read.result, ErrorE::FileNotOpen);
    EXPECT_EQ(json, nlohmann::json::array());
    EXPECT_EQ(read.err, "SQLITE DATABASE OPEN FAILURE\n");

    // Even with nothing read to mark, the marking reports the database it
    // cannot reach.
    const Called marked = call([] { return ChargingReportManager::markOldestAsSent(1); });
    EXPECT_EQ(marked.result, ErrorE::FileNotOpen);
    EXPECT_EQ(marked.err, "SQLITE DATABASE OPEN FAILURE\n");
    expectManagerLine(marked.log, "[Error] Could not open charging report database file [1]");

    std::filesystem::remove(kDatabase);
    EXPECT_EQ(write(periods).result, ErrorE::Ok);
    EXPECT_TRUE(periods[0].row.inserted());
    EXPECT_EQ(table().size(), 1u);
}

TEST_F(ReportDatabase, AFileThatIsNoDatabaseFailsUntilItIsGone)
{
    dir.write(kDatabase, std::string(4096, 'x'));
    vesk::ChargingReportRow row;
    row.id = 1;
    row.evseId = 1;
    std::vector<vesk::ChargingReportPeriod> periods{stopped(row, 1.0f)};
    std::string failure;
    const Called failed = write(periods, &failure);
    EXPECT_EQ(failed.result, ErrorE::ExecutionError);
    EXPECT_EQ(failure, "file is not a database");
    EXPECT_TRUE(failed.log.empty()) << failed.log.front();

    nlohmann::json json;
    const Called read = call([&] { return ChargingReportManager::getOldestUnsent(json); });
    EXPECT_EQ(read.result, ErrorE::ExecutionError);
    EXPECT_EQ(read.err, "file is not a database\n");

    std::filesystem::remove(kDatabase);
    EXPECT_EQ(start("", "t", 1.0f, 1, AuthE::Remote), ErrorE::Ok);
    EXPECT_EQ(table().size(), 1u);
}

// What an owner does to the file under the open connection: an emptied file
// gets its table again; one written over is left as it is until it is
// removed or replaced, and then the file of that name takes the change.
TEST_F(ReportDatabase, AFileEmptiedOrWrittenOverUnderTheOpenConnection)
{
    const std::string damage(4096, 'x');
    const std::string copy = std::string(kDatabase) + ".copy";
    struct Case {
        const char* what;
        bool writtenOver;
        std::function<void()> clear; // after the first failed write
        const char* warning;
    };
    const Case cases[] = {
        {"truncated", false, [] {}, "[Warning] Charging report table was missing, made it again"},
        {"written over, then removed", true, [] { std::filesystem::remove(kDatabase); },
         "[Warning] Charging report file was moved or removed, opened it again"},
        {"written over, then replaced by a copy", true, [&] { std::filesystem::rename(copy, kDatabase); },
         "[Warning] Charging report file was moved or removed, opened it again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChargingReportManager::destroy();
        std::filesystem::remove(copy);
        vesk::ChargingReportRow row;
        ASSERT_EQ(start("", "running", 1.0f, 1, AuthE::Remote, &row), ErrorE::Ok);
        // Everything is committed: a plain copy is the whole database.
        std::filesystem::copy_file(kDatabase, copy);
        // As the report writer holds it: with its own values, to insert its
        // row again where it is gone.
        vesk::ChargingReportPeriod running = stopped(row, 2.0f);
        running.token = "running";
        if (c.writtenOver) {
            dir.write(kDatabase, damage);
            std::vector<vesk::ChargingReportPeriod> periods{running};
            std::string failure;
            const Called failed = write(periods, &failure);
            EXPECT_EQ(failed.result, ErrorE::ExecutionError);
            EXPECT_EQ(failure, "file is not a database");
            EXPECT_TRUE(failed.log.empty()) << failed.log.front();
            EXPECT_EQ(periods[0].row.id, row.id);
            EXPECT_EQ(dir.read(kDatabase), damage);
        } else {
            std::filesystem::resize_file(kDatabase, 0);
        }
        c.clear();
        std::vector<vesk::ChargingReportPeriod> periods{running};
        const Called written = write(periods);
        EXPECT_EQ(written.result, ErrorE::Ok);
        EXPECT_EQ(std::count(written.log.begin(), written.log.end(),
                             rigs::lineEndingWith(written.log, c.warning)), 1);
        Rows found;
        for (const Row& each : table()) {
            found.push_back({each[Token], each[StopEnergy]});
        }
        EXPECT_EQ(found, (Rows{{"running", "2.0"}}));
        // Once mended, nothing more is said.
        periods[0].stopEnergy = 3.0f;
        const Called next = write(periods);
        EXPECT_EQ(next.result, ErrorE::Ok);
        EXPECT_TRUE(next.log.empty()) << next.log.front();
    }
    std::filesystem::remove(copy);
}

TEST_F(ReportDatabase, FailingStatementsAndCommitsAreReportedAndLoseNothingCommitted)
{
    // Sent rows that give the file room enough for the journal of a small
    // change.
    createTable();
    for (int i = 0; i < 20; ++i) {
        seed({"1", "NULL", "", std::string(1000, 'f'), "1", "NULL", "9", "4", "1"});
    }
    vesk::ChargingReportRow kept;
    ASSERT_EQ(start("", "kept", 1.0f, 1, AuthE::Remote, &kept), ErrorE::Ok);
    ASSERT_EQ(update(kept, 2.0f), ErrorE::Ok);
    const Rows before = table();

    // The statements fit in what the file holds; the commit must make it
    // grow (a new row of three pages), and the file system refuses. Nothing
    // of the transaction lands, the rows are named as they were given, and
    // the connection keeps no lock and nothing uncommitted: the history is
    // what the file holds.
    std::vector<vesk::ChargingReportPeriod> periods{stopped(kept, 3.0f),
                                                    period("", std::string(3 * 4096, 'b').c_str(), 4.0f, 2,
                                                           AuthE::Remote)};
    std::string failure;
    Called failed;
    {
        rigs::FilesCannotGrow full(kDatabase);
        failed = write(periods, &failure);
    }
    EXPECT_EQ(failed.result, ErrorE::ExecutionError);
    EXPECT_FALSE(failure.empty());
    EXPECT_TRUE(failed.log.empty()) << failed.log.front();
    EXPECT_EQ(periods[0].row.id, kept.id);
    EXPECT_FALSE(periods[1].row.inserted());
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(freshReaderServed());
    const nlohmann::json json = history();
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["stop_energy"], 2.0);

    // The same periods, written again once there is room.
    ASSERT_EQ(write(periods).result, ErrorE::Ok);
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 22u);
    EXPECT_EQ(rows[20][StopEnergy], "3.0");
    EXPECT_EQ(rows[21][StartEnergy], "4.0");

    // A table of another shape makes every statement fail.
    direct("DROP TABLE charging_report;");
    direct("CREATE TABLE charging_report (id INTEGER PRIMARY KEY, token TEXT);");
    std::vector<vesk::ChargingReportPeriod> other{period("", "t", 1.0f, 1, AuthE::Remote)};
    const Called insert = write(other, &failure);
    EXPECT_EQ(insert.result, ErrorE::ExecutionError);
    EXPECT_EQ(failure, "table charging_report has no column named start_timestamp");

    nlohmann::json read = "not replaced";
    const Called readCall = call([&] { return ChargingReportManager::getOldestUnsent(read); });
    EXPECT_EQ(readCall.result, ErrorE::ExecutionError);
    EXPECT_EQ(read, nlohmann::json::array());
    EXPECT_EQ(readCall.err, "no such column: sent\n");
    expectManagerLine(readCall.log, "[Error] Could not execute charging report database query [1]");
}

// A commit waits for the readers of the file, keeping new ones out
// meanwhile: one that ends while it waits is waited out; one that outlasts
// the wait leaves nothing of the change in the file and no lock behind.
TEST_F(ReportDatabase, ACommitWaitsForReadersAndGivesUpWithoutALockLeft)
{
    createTable();
    {
        auto reader = std::make_unique<Reader>();
        std::thread letGo([&] {
            // Once the commit waits: its pending lock keeps a fresh reader out.
            EXPECT_TRUE(rigs::waitUntil([] { return !freshReaderServed(); }, std::chrono::seconds(30)));
            reader.reset();
        });
        const Called waited = call([] {
            std::vector<vesk::ChargingReportPeriod> periods{period("", "waited", 1.0f, 1, AuthE::Remote)};
            return write(periods).result;
        });
        letGo.join();
        EXPECT_EQ(waited.result, ErrorE::Ok);
        ASSERT_EQ(table().size(), 1u);
    }
    {
        Reader reader;
        std::vector<vesk::ChargingReportPeriod> periods{period("", "outlasted", 1.0f, 1, AuthE::Remote)};
        std::string failure;
        EXPECT_EQ(write(periods, &failure).result, ErrorE::ExecutionError);
        EXPECT_EQ(failure, "database is locked");
        EXPECT_FALSE(periods[0].row.inserted());
        EXPECT_TRUE(freshReaderServed()) << "no lock kept after giving up";
        reader.letGo();
    }
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][Token], "waited");
}

} // namespace
