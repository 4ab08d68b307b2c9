#include "vesk/vesk_charging_report.h"

#include "log/log.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/time.h"

#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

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

// Inserts a session's row, started now; `row`, when given, names it.
ErrorE start(const char* card, const char* token, float energy, stl::UInt32T point, AuthE authorizedBy,
             vesk::ChargingReportRow* row = nullptr)
{
    vesk::ChargingReportRow inserted;
    const ErrorE result = call([&] {
                              return ChargingReportManager::writeChargingStart(
                                  card, token, energy, point, authorizedBy, stl::time::getUTCTimestamp(), inserted);
                          }).result;
    if (row != nullptr) {
        *row = inserted;
    }
    return result;
}

ErrorE update(const vesk::ChargingReportRow& row, float energy)
{
    return call([&] { return ChargingReportManager::updateCharging(row, energy); }).result;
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

const std::string kHeldBack = "[Warning] Charging report commit waits for a reader of the database file";
const std::string kLanded = "[Info] Charging report committed after the reader let go";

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
    const auto insert = [] { return ChargingReportManager::writeChargingStart("", "t", 1.0f, 1, AuthE::Remote); };
    const Called first = call(insert);
    ASSERT_EQ(first.result, ErrorE::Ok);
    expectManagerLine(first.log, "[Info] Preparing charging report database .. ");
    expectManagerLine(first.log, "[Info] Charging report database prepared");
    EXPECT_EQ(first.log.size(), 2u);
    const Called second = call(insert);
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

// A row that is not the session's own is never written: not when the
// session has none, nor when its id names no row or another session's row.
TEST_F(ReportDatabase, AnUpdateOfARowThatIsNotThereChangesNothing)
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
        {"no row", vesk::ChargingReportRow()},
        {"an id no row has", with(own.id + 7, own.startTimestamp, own.evseId)},
        {"the id of another point's row", with(own.id, own.startTimestamp, 2)},
        {"the id of a later session's row", with(own.id, own.startTimestamp - 1, own.evseId)},
    };
    const Rows before = table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Called called = call([&] { return ChargingReportManager::updateCharging(c.row, 99.0f); });
        EXPECT_EQ(called.result, ErrorE::NoData);
        expectManagerLine(called.log, "[Warning] Charging report row " + std::to_string(c.row.id) + " of EVSE " +
                                          std::to_string(c.row.evseId) + " is not in the database");
        EXPECT_EQ(table(), before);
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

TEST_F(ReportDatabase, ADatabaseThatCannotBeOpenedIsTriedAgainNextTime)
{
    std::filesystem::create_directory(kDatabase);
    const Called insert =
        call([] { return ChargingReportManager::writeChargingStart("", "t", 1.0f, 1, AuthE::Remote); });
    EXPECT_EQ(insert.result, ErrorE::FileNotOpen);
    EXPECT_EQ(insert.err, "SQLITE DATABASE OPEN FAILURE\n");
    expectManagerLine(insert.log, "[Error] Could not open charging report database file [1]");
    EXPECT_EQ(insert.log.size(), 1u);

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
    EXPECT_EQ(start("", "t", 1.0f, 1, AuthE::Remote), ErrorE::Ok);
    EXPECT_EQ(table().size(), 1u);
}

TEST_F(ReportDatabase, AFileThatIsNoDatabaseFailsUntilItIsGone)
{
    dir.write(kDatabase, std::string(4096, 'x'));
    vesk::ChargingReportRow row;
    row.id = 1;
    row.evseId = 1;
    const Called failed = call([&] { return ChargingReportManager::updateCharging(row, 1.0f); });
    EXPECT_EQ(failed.result, ErrorE::ExecutionError);
    EXPECT_EQ(failed.err, "file is not a database\n");
    expectManagerLine(failed.log, "[Error] Could not execute charging report database query [1]");

    std::filesystem::remove(kDatabase);
    EXPECT_EQ(start("", "t", 1.0f, 1, AuthE::Remote), ErrorE::Ok);
    EXPECT_EQ(table().size(), 1u);
}

TEST_F(ReportDatabase, FailingStatementsAndCommitsAreReportedAndLoseNothingCommitted)
{
    createTable();
    ASSERT_EQ(start("", "kept", 1.0f, 1, AuthE::Remote), ErrorE::Ok);

    // Another program reading the file holds the commit back, which is no
    // failure: the row waits in the open transaction, the session's next
    // update finds it and its commit takes it along once the reader let go.
    vesk::ChargingReportRow pending;
    {
        Reader reader;
        const Called held = call([&] {
            return ChargingReportManager::writeChargingStart("", "pending", 2.0f, 1, AuthE::Remote,
                                                             stl::time::getUTCTimestamp(), pending);
        });
        EXPECT_EQ(held.result, ErrorE::Ok);
        EXPECT_EQ(held.err, "");
        expectOnlyManagerLine(held.log, kHeldBack);
    }
    EXPECT_TRUE(pending.inserted());
    const Called landed = call([&] { return ChargingReportManager::updateCharging(pending, 3.0f); });
    ASSERT_EQ(landed.result, ErrorE::Ok);
    expectManagerLine(landed.log, kLanded);
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][Token], "pending");
    EXPECT_EQ(rows[1][StopEnergy], "3.0");

    // A table of another shape makes every statement fail.
    direct("DROP TABLE charging_report;");
    direct("CREATE TABLE charging_report (id INTEGER PRIMARY KEY, token TEXT);");
    const Called insert =
        call([] { return ChargingReportManager::writeChargingStart("", "t", 1.0f, 1, AuthE::Remote); });
    EXPECT_EQ(insert.result, ErrorE::ExecutionError);
    EXPECT_EQ(insert.err, "table charging_report has no column named start_timestamp\n");
    expectManagerLine(insert.log, "[Error] Could not execute charging report database query [1]");

    nlohmann::json json = "not replaced";
    const Called read = call([&] { return ChargingReportManager::getOldestUnsent(json); });
    EXPECT_EQ(read.result, ErrorE::ExecutionError);
    EXPECT_EQ(json, nlohmann::json::array());
    EXPECT_EQ(read.err, "no such column: sent\n");
    expectManagerLine(read.log, "[Error] Could not execute charging report database query [1]");
}

TEST_F(ReportDatabase, ALongReaderDelaysTheChangesOnlyUntilItLetsGo)
{
    createTable();
    auto reader = std::make_unique<Reader>();
    vesk::ChargingReportRow row;
    const Called started = call([&] {
        return ChargingReportManager::writeChargingStart("", "held", 1.0f, 1, AuthE::Remote,
                                                         stl::time::getUTCTimestamp(), row);
    });
    ASSERT_EQ(started.result, ErrorE::Ok);
    expectOnlyManagerLine(started.log, kHeldBack);

    // Once told, nothing more is logged while the reader holds on; the
    // session's updates and the retries neither fail nor wait.
    for (const float energy : {2.0f, 3.0f}) {
        const Called updated = call([&] { return ChargingReportManager::updateCharging(row, energy); });
        EXPECT_EQ(updated.result, ErrorE::Ok);
        EXPECT_TRUE(updated.log.empty()) << updated.log.front();
        const Called retried = call([] { return ChargingReportManager::retryPendingCommit(); });
        EXPECT_EQ(retried.result, ErrorE::OperationInProgress);
        EXPECT_TRUE(retried.log.empty()) << retried.log.front();
        EXPECT_EQ(retried.err, "");
    }
    EXPECT_FALSE(freshReaderServed()) << "the commit waiting keeps new readers out";

    reader.reset();
    const Called retried = call([] { return ChargingReportManager::retryPendingCommit(); });
    EXPECT_EQ(retried.result, ErrorE::Ok);
    expectOnlyManagerLine(retried.log, kLanded);
    EXPECT_TRUE(freshReaderServed());
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][StopEnergy], "3.0");
    // Nothing pending: a retry does nothing.
    const Called idle = call([] { return ChargingReportManager::retryPendingCommit(); });
    EXPECT_EQ(idle.result, ErrorE::Ok);
    EXPECT_TRUE(idle.log.empty());
}

TEST_F(ReportDatabase, ClosingCommitsWhatAReaderHeldBackWithinItsBound)
{
    struct Case {
        const char* what;
        bool letGoWhileClosing;
        ErrorE result;
        std::string line;
        size_t rows;
    };
    const Case cases[] = {
        {"the reader lets go", true, ErrorE::Ok, kLanded, 1},
        {"the reader holds on", false, ErrorE::ExecutionError,
         "[Error] Could not commit charging report before closing it [2]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChargingReportManager::destroy();
        createTable();
        Reader reader;
        ASSERT_EQ(start("", "held", 1.0f, 1, AuthE::Remote), ErrorE::Ok);
        rigs::ManualClock clock;
        std::atomic<bool> closed{false};
        std::thread other([&] {
            if (c.letGoWhileClosing) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                reader.letGo();
            } else {
                EXPECT_TRUE(rigs::advanceUntil(clock, [&] { return closed.load(); }));
            }
        });
        const Called close = call([] { return ChargingReportManager::close(); });
        closed = true;
        other.join();
        if (!c.letGoWhileClosing) {
            reader.letGo();
        }
        EXPECT_EQ(close.result, c.result);
        expectOnlyManagerLine(close.log, c.line);
        EXPECT_EQ(close.err, "");
        EXPECT_EQ(table().size(), c.rows);
    }
    // The next operation opens the database again.
    EXPECT_EQ(start("", "after", 1.0f, 1, AuthE::Remote), ErrorE::Ok);
}

TEST_F(ReportDatabase, PointsAndTheCloudLinkWorkAtOnce)
{
    constexpr int kUpdates = 30;
    rigs::captureStdout([] {
        std::vector<std::thread> threads;
        for (stl::UInt32T point = 1; point <= 2; ++point) {
            threads.emplace_back([point] {
                vesk::ChargingReportRow row;
                ChargingReportManager::writeChargingStart("", "t", 0.0f, point, AuthE::Auto,
                                                          stl::time::getUTCTimestamp(), row);
                for (int i = 1; i <= kUpdates; ++i) {
                    ChargingReportManager::updateCharging(row, static_cast<float>(point * 1000 + i));
                }
            });
        }
        threads.emplace_back([] {
            for (int i = 0; i < 10; ++i) {
                nlohmann::json json;
                ChargingReportManager::getOldestUnsent(json);
                ChargingReportManager::markOldestAsSent(json.size());
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    const Rows rows = table();
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& row : rows) {
        EXPECT_EQ(row[StopEnergy], std::to_string(std::stoi(row[EvseId]) * 1000 + kUpdates) + ".0");
    }
}

} // namespace
