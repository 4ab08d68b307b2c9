#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"

#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Rows = SQLITE3::Rows;

// Runs one query with its values; the wrapper's result code.
template <class... Values>
int run(SQLITE3& db, const std::string& sql, const Values&... values)
{
    SQLITE3_QUERY query(sql);
    if constexpr (sizeof...(values) > 0) {
        query.add_binding(values...);
    }
    return db.execute(query);
}

Rows select(SQLITE3& db, const std::string& sql)
{
    EXPECT_EQ(run(db, sql), 0) << sql;
    return *db.copy_result();
}

// What perror writes to standard error.
std::string perrorText(SQLITE3& db)
{
    rigs::StdoutCapture capture(STDERR_FILENO);
    db.perror();
    return capture.text();
}

class SqliteConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(db.open(dir.file("test.db")), 0);
        ASSERT_NE(db.get_db(), nullptr);
        ASSERT_EQ(run(db, "CREATE TABLE t (a TEXT, b TEXT, n INTEGER);"), 0);
    }

    rigs::TempDir dir;
    SQLITE3 db{""};
};

TEST_F(SqliteConnection, ValuesAreStoredExactlyAsGivenWhateverTheyHold)
{
    const std::vector<std::string> values = {
        "x",
        "O'Brien",
        "x'); DROP TABLE t;--",
        "'",
        "a?b",
        "",
        "NULL",
        "line\nbreak\ttab",
        "\xC5\xA1\xC4\x8D", // UTF-8 text passes byte for byte
    };
    for (const std::string& value : values) {
        // The mark after a value that holds a question mark still takes the
        // next value.
        ASSERT_EQ(run(db, "INSERT INTO t (a, b) VALUES (?, ?);", value, "second"), 0) << value;
    }
    const Rows rows = select(db, "SELECT a, b FROM t ORDER BY rowid;");
    ASSERT_EQ(rows.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(rows[i], (SQLITE3::Row{values[i], "second"})) << i;
    }
    EXPECT_EQ(select(db, "SELECT name FROM sqlite_master WHERE type = 'table';"), (Rows{{"t"}}));
}

TEST_F(SqliteConnection, NumbersGivenAsTextAreStoredAndComparedAsNumbers)
{
    ASSERT_EQ(run(db, "INSERT INTO t (n) VALUES (?);", "9"), 0);
    ASSERT_EQ(run(db, "INSERT INTO t (n) VALUES (?);", "1700000000000"), 0);
    EXPECT_EQ(select(db, "SELECT typeof(n) FROM t;"), (Rows{{"integer"}, {"integer"}}));
    // As texts '9' would sort after '10'.
    ASSERT_EQ(run(db, "SELECT n FROM t WHERE n < ?;", "10"), 0);
    EXPECT_EQ(*db.copy_result(), (Rows{{"9"}}));
    ASSERT_EQ(run(db, "SELECT n FROM t ORDER BY n LIMIT ?;", "1"), 0);
    EXPECT_EQ(*db.copy_result(), (Rows{{"9"}}));
}

TEST_F(SqliteConnection, TooFewValuesRunNothingAndReportTheBinding)
{
    EXPECT_EQ(run(db, "INSERT INTO t (a, b) VALUES (?, ?);", "only one"), 1);
    EXPECT_EQ(db.get_error_no(), SQLITE3::BindingFailed);
    // Across statements too: the first one has its value but must not run.
    SQLITE3_QUERY two("INSERT INTO t (a) VALUES (?); INSERT INTO t (a) VALUES (?);");
    two.add_binding("first");
    EXPECT_EQ(db.execute(two), 1);
    EXPECT_TRUE(select(db, "SELECT * FROM t;").empty());

    ASSERT_EQ(run(db, "INSERT INTO t (a, b) VALUES (?, ?);", "only one"), 1);
    EXPECT_EQ(perrorText(db), "Query Binding Failed\n");
    EXPECT_EQ(db.get_error_no(), SQLITE3::NoError);
    EXPECT_EQ(perrorText(db), "");

    SQLITE3_QUERY direct("SELECT ?, ?;");
    direct.add_binding("one");
    try {
        direct.bind();
        ADD_FAILURE() << "bind accepted a missing value";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "query_template have more argument than binding provided");
    }
}

TEST_F(SqliteConnection, NumberedAndNamedParametersAreRefusedBeforeAnythingRuns)
{
    const char* const texts[] = {
        "INSERT INTO t (a) VALUES (?); INSERT INTO t (a) VALUES (?2);",
        "INSERT INTO t (a) VALUES (?); INSERT INTO t (a) VALUES (:a);",
        "INSERT INTO t (a) VALUES (?); INSERT INTO t (a) VALUES (@a);",
        "INSERT INTO t (a) VALUES (?); INSERT INTO t (a) VALUES ($a);",
        "INSERT INTO t (a) VALUES (?1);",
    };
    for (const char* sql : texts) {
        SCOPED_TRACE(sql);
        SQLITE3_QUERY query(sql);
        query.add_binding("first", "second", "third");
        EXPECT_EQ(db.execute(query), 1);
        EXPECT_EQ(db.get_error_no(), SQLITE3::BindingFailed);
        EXPECT_EQ(perrorText(db), "Query Binding Failed\n");
        EXPECT_TRUE(select(db, "SELECT * FROM t;").empty());
        try {
            query.bind();
            ADD_FAILURE() << "bind accepted another parameter form";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "query_template uses a parameter form other than ?");
        }
    }
}

TEST_F(SqliteConnection, ValuesTakeTheMarksInOrderAcrossStatements)
{
    SQLITE3_QUERY query("INSERT INTO t (a) VALUES (?); INSERT INTO t (a, b) VALUES (?, ?);");
    query.add_binding("first", "second", "third", "surplus");
    ASSERT_EQ(db.execute(query), 0);
    EXPECT_EQ(select(db, "SELECT a, b FROM t ORDER BY rowid;"), (Rows{{"first", "NULL"}, {"second", "third"}}));
    // Surplus values with no mark at all: the text runs as it is.
    ASSERT_EQ(run(db, "DELETE FROM t;", "ignored", "too"), 0);
    EXPECT_TRUE(select(db, "SELECT * FROM t;").empty());
}

TEST(SqliteMarks, OnlyMarksOutsideQuotesAndCommentsCount)
{
    struct Case {
        std::string sql;
        size_t marks;
        bool other;
    };
    const Case cases[] = {
        {"SELECT 1;", 0, false},
        {"INSERT INTO t VALUES (?, ?);", 2, false},
        {"SELECT 'why?', ?;", 1, false},
        {"SELECT 'it''s?', ?;", 1, false},
        {"SELECT \"odd?name\" FROM t WHERE a = ?;", 1, false},
        {"SELECT [x?] FROM `y?` WHERE a = ?;", 1, false},
        {"SELECT ? -- later?\n, ?;", 2, false},
        {"SELECT /* a? b? */ ?;", 1, false},
        {"SELECT ?; /* never closed ?", 1, false},
        {"SELECT 'never closed ?", 0, false},
        // SQLite reads no further than a NUL byte.
        {std::string("SELECT ?;\0SELECT ?, :a;", 24), 1, false},
        // Numbered and named parameters, and texts that only look like them.
        {"SELECT ?1;", 0, true},
        {"SELECT ?, ?12;", 1, true},
        {"SELECT :a, ?;", 1, true},
        {"SELECT @a;", 0, true},
        {"SELECT $a;", 0, true},
        {"SELECT #a;", 0, true},
        {"SELECT a$b, ':a', \"@b\", [$c] -- :d\n;", 0, false},
        {"SELECT x'3F', ? /* ?1 */;", 1, false},
    };
    for (const Case& c : cases) {
        const SQLITE3_QUERY::Marks marks = SQLITE3_QUERY::scan_marks(c.sql);
        EXPECT_EQ(marks.plain, c.marks) << c.sql;
        EXPECT_EQ(marks.other, c.other) << c.sql;
        EXPECT_EQ(SQLITE3_QUERY::count_marks(c.sql), c.marks) << c.sql;
    }

    // What the count promises holds for SQLite: a question mark in a quoted
    // text is the text's own, not a mark that takes a value.
    rigs::TempDir dir;
    SQLITE3 db(dir.file("marks.db"));
    ASSERT_EQ(run(db, "SELECT 'why?', ?;", "because"), 0);
    EXPECT_EQ(*db.copy_result(), (Rows{{"why?", "because"}}));
}

TEST_F(SqliteConnection, ResultsHoldTheLastQueryOnlyWithNullAsText)
{
    ASSERT_EQ(run(db, "INSERT INTO t (a) VALUES (?);", "one"), 0);
    ASSERT_EQ(run(db, "INSERT INTO t (a, n) VALUES (?, ?);", "two", "2"), 0);

    ASSERT_EQ(run(db, "SELECT a, b, n FROM t ORDER BY rowid;"), 0);
    EXPECT_EQ(*db.copy_result(), (Rows{{"one", "NULL", "NULL"}, {"two", "NULL", "2"}}));
    EXPECT_EQ(*db.copy_column_names(), (std::vector<std::string>{"a", "b", "n"}));

    ASSERT_EQ(run(db, "SELECT n AS number FROM t WHERE a = ?;", "two"), 0);
    EXPECT_EQ(*db.copy_result(), (Rows{{"2"}}));
    EXPECT_EQ(*db.copy_column_names(), (std::vector<std::string>{"number"}));

    ASSERT_EQ(run(db, "SELECT a FROM t WHERE a = ?;", "none"), 0);
    EXPECT_TRUE(db.copy_result()->empty());
    EXPECT_TRUE(db.copy_column_names()->empty());

    // A copy is the caller's own: later queries do not change it.
    ASSERT_EQ(run(db, "SELECT a FROM t ORDER BY rowid;"), 0);
    const std::shared_ptr<Rows> copy = db.copy_result();
    ASSERT_EQ(run(db, "DELETE FROM t;"), 0);
    EXPECT_EQ(*copy, (Rows{{"one"}, {"two"}}));
}

TEST_F(SqliteConnection, SqliteFailuresKeepTheirMessageForPerror)
{
    EXPECT_EQ(run(db, "SELECT * FROM nope;"), 1);
    EXPECT_EQ(db.get_error_no(), SQLITE3::SqliteError);
    EXPECT_EQ(perrorText(db), "no such table: nope\n");

    ASSERT_EQ(run(db, "CREATE TABLE u (k INTEGER PRIMARY KEY);"), 0);
    ASSERT_EQ(run(db, "INSERT INTO u (k) VALUES (?);", "1"), 0);
    EXPECT_EQ(run(db, "INSERT INTO u (k) VALUES (?);", "1"), 1);
    EXPECT_EQ(perrorText(db), "UNIQUE constraint failed: u.k\n");
    // The failed statement undid only itself.
    EXPECT_EQ(select(db, "SELECT k FROM u;"), (Rows{{"1"}}));
}

TEST_F(SqliteConnection, OnlyCommittedChangesOutliveTheConnection)
{
    ASSERT_EQ(run(db, "INSERT INTO t (a) VALUES (?);", "kept"), 0);
    ASSERT_EQ(db.commit(), 0);
    // The next transaction began with the commit: this one is rolled back
    // when the connection closes.
    ASSERT_EQ(run(db, "INSERT INTO t (a) VALUES (?);", "lost"), 0);
    ASSERT_EQ(db.open(dir.file("test.db")), 0);
    EXPECT_EQ(select(db, "SELECT a FROM t;"), (Rows{{"kept"}}));

    // A query that ends the transaction itself does not leave the connection
    // committing every later statement on its own.
    ASSERT_EQ(run(db, "COMMIT;"), 0);
    ASSERT_EQ(run(db, "INSERT INTO t (a) VALUES (?);", "also lost"), 0);
    {
        SQLITE3 other(dir.file("test.db"));
        EXPECT_EQ(select(other, "SELECT a FROM t;"), (Rows{{"kept"}}));
    }
    ASSERT_EQ(db.commit(), 0);
    ASSERT_EQ(db.open(dir.file("test.db")), 0);
    EXPECT_EQ(select(db, "SELECT a FROM t ORDER BY rowid;"), (Rows{{"kept"}, {"also lost"}}));
}

TEST(SqliteOpen, WithoutAConnectionEverythingFailsCleanly)
{
    rigs::TempDir dir;
    SQLITE3 db("");
    EXPECT_EQ(db.get_db(), nullptr);
    EXPECT_EQ(run(db, "SELECT 1;"), 1);
    EXPECT_EQ(db.get_error_no(), SQLITE3::NotConnected);
    EXPECT_EQ(perrorText(db), "No database connected\n");
    EXPECT_EQ(db.commit(), 1);
    EXPECT_EQ(perrorText(db), "No database connected\n");

    const std::string missing = dir.file("no/such/dir/x.db");
    EXPECT_EQ(db.open(missing), 1);
    EXPECT_EQ(db.get_db(), nullptr);
    EXPECT_EQ(db.get_error_no(), SQLITE3::OpenFailed);
    EXPECT_EQ(perrorText(db), "SQLITE DATABASE OPEN FAILURE\n");
    EXPECT_EQ(run(db, "SELECT 1;"), 1);
    EXPECT_EQ(db.get_error_no(), SQLITE3::NotConnected);

    // A failed open drops the connection held before it.
    ASSERT_EQ(db.open(dir.file("ok.db")), 0);
    EXPECT_EQ(db.open(missing), 1);
    EXPECT_EQ(db.get_db(), nullptr);

    try {
        SQLITE3 throwing(missing);
        ADD_FAILURE() << "opening a missing directory succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to open database");
    }
}

// Another program reading the file: its read transaction lasts from its
// first read until it lets go. Its reads never wait for a lock, as those of
// a reader without a busy timeout.
class Reader {
public:
    explicit Reader(const std::string& path) : m_db(path) {}

    // The rows of t as this reader sees them, or its SQLite message.
    std::string read()
    {
        SQLITE3_QUERY query("SELECT COUNT(*) FROM t;");
        if (m_db.execute(query) != 0) {
            return perrorText(m_db);
        }
        return m_db.copy_result()->at(0).at(0) + " rows";
    }
    void letGo() { EXPECT_EQ(m_db.commit(), 0); }
    // Lets go `after` from now, on a thread of its own.
    std::thread letGoAfter(std::chrono::milliseconds after)
    {
        return std::thread([this, after] {
            std::this_thread::sleep_for(after);
            letGo();
        });
    }

private:
    SQLITE3 m_db;
};

// What a reader that starts now sees.
std::string freshRead(const std::string& path)
{
    return Reader(path).read();
}

class SqliteReaders : public SqliteConnection {
protected:
    void SetUp() override
    {
        SqliteConnection::SetUp();
        ASSERT_EQ(db.commit(), 0);
        path = dir.file("test.db");
    }

    void insert(const char* value) { ASSERT_EQ(run(db, "INSERT INTO t (a) VALUES (?);", value), 0); }

    std::string path;
};

TEST_F(SqliteReaders, ACommitWaitsOutAReadTransactionOfUpTo100Ms)
{
    int committed = 0;
    for (const int holdMs : {5, 40, 100}) {
        SCOPED_TRACE(holdMs);
        insert("row");
        Reader reader(path);
        ASSERT_EQ(reader.read(), std::to_string(committed) + " rows");
        std::thread lettingGo = reader.letGoAfter(std::chrono::milliseconds(holdMs));
        EXPECT_EQ(db.commit(), 0);
        lettingGo.join();
        EXPECT_FALSE(db.commit_pending());
        EXPECT_EQ(freshRead(path), std::to_string(++committed) + " rows");
    }
}

TEST_F(SqliteReaders, ACommitALongReadTransactionHoldsBackLandsOnceItEnds)
{
    insert("first");
    Reader reader(path);
    ASSERT_EQ(reader.read(), "0 rows");
    EXPECT_EQ(db.commit(), SQLITE3::CommitPending);
    EXPECT_TRUE(db.commit_pending());
    EXPECT_EQ(db.get_error_no(), SQLITE3::NoError) << "held back is no failure";
    // The station's lock keeps new readers out until the commit lands.
    EXPECT_EQ(freshRead(path), "database is locked\n");

    // Statements meanwhile join the held transaction; committing again does
    // not wait for the reader a second time.
    insert("second");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(db.commit(), SQLITE3::CommitPending);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(SQLITE3::COMMIT_WAIT_MS / 2));
    EXPECT_EQ(reader.read(), "0 rows");

    reader.letGo();
    EXPECT_EQ(db.commit(), 0);
    EXPECT_FALSE(db.commit_pending());
    EXPECT_EQ(freshRead(path), "2 rows");
    // And the next transaction began.
    insert("third");
    EXPECT_EQ(db.commit(), 0);
    EXPECT_EQ(freshRead(path), "3 rows");
}

// Only a reader holds a commit back; a commit SQLite refuses for anything
// else fails as before, its transaction left as SQLite left it.
TEST_F(SqliteReaders, OtherCommitFailuresStayFailures)
{
    // Only outside a transaction does the pragma take effect.
    ASSERT_EQ(run(db, "COMMIT; PRAGMA foreign_keys = ON;"), 0);
    ASSERT_EQ(run(db, "CREATE TABLE p (id INTEGER PRIMARY KEY);"), 0);
    ASSERT_EQ(run(db, "CREATE TABLE c (p REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"), 0);
    ASSERT_EQ(db.commit(), 0);
    ASSERT_EQ(run(db, "INSERT INTO c (p) VALUES (?);", "7"), 0);
    EXPECT_EQ(db.commit(), 1);
    EXPECT_FALSE(db.commit_pending());
    EXPECT_EQ(perrorText(db), "FOREIGN KEY constraint failed\n");
    ASSERT_EQ(run(db, "INSERT INTO p (id) VALUES (?);", "7"), 0);
    EXPECT_EQ(db.commit(), 0);
}

TEST_F(SqliteReaders, ClosingFinishesAPendingCommitWithinItsBound)
{
    struct Case {
        const char* what;
        // Runs the close or finish under test while the reader holds the
        // file; its result.
        std::function<int(SQLITE3&, Reader&, rigs::ManualClock&)> close;
        int result;
        const char* rows;
    };
    const auto whileTimePasses = [](rigs::ManualClock& clock, const std::function<int()>& call) {
        std::atomic<bool> done{false};
        std::thread clockHand([&] { EXPECT_TRUE(rigs::advanceUntil(clock, [&] { return done.load(); })); });
        const int result = call();
        done = true;
        clockHand.join();
        return result;
    };
    const Case cases[] = {
        {"the reader lets go while the close waits",
         [](SQLITE3& connection, Reader& reader, rigs::ManualClock&) {
             std::thread lettingGo = reader.letGoAfter(std::chrono::milliseconds(30));
             const int result = connection.close();
             lettingGo.join();
             return result;
         },
         0, "1 rows"},
        {"the reader holds on past the close's bound",
         [&](SQLITE3& connection, Reader& reader, rigs::ManualClock& clock) {
             const int result = whileTimePasses(clock, [&] { return connection.close(); });
             reader.letGo();
             return result;
         },
         SQLITE3::CommitPending, "0 rows"},
        {"finishing alone gives up at its bound and leaves the commit pending",
         [&](SQLITE3& connection, Reader& reader, rigs::ManualClock& clock) {
             const int result = whileTimePasses(clock, [&] { return connection.finish_commit(500); });
             EXPECT_TRUE(connection.commit_pending());
             reader.letGo();
             EXPECT_EQ(connection.finish_commit(500), 0);
             return result;
         },
         SQLITE3::CommitPending, "1 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir caseDir;
        const std::string file = caseDir.file("case.db");
        SQLITE3 connection(file);
        ASSERT_EQ(run(connection, "CREATE TABLE t (a TEXT);"), 0);
        ASSERT_EQ(connection.commit(), 0);
        ASSERT_EQ(run(connection, "INSERT INTO t (a) VALUES (?);", "held back"), 0);
        Reader reader(file);
        ASSERT_EQ(reader.read(), "0 rows");
        ASSERT_EQ(connection.commit(), SQLITE3::CommitPending);
        rigs::ManualClock clock;
        EXPECT_EQ(c.close(connection, reader, clock), c.result);
        EXPECT_EQ(freshRead(file), c.rows);
    }
}

} // namespace
