// The query binder against SQLite's own reading of arbitrary SQL texts:
// every statement SQLite prepares has exactly the plain marks the binder
// counts in it, and numbered or named parameters exactly where the binder
// sees one. Then the text runs through the connection with a number of
// values: a text the binder refuses (another parameter form, too few values)
// runs no statement at all.
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"

#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// On while the fuzzed text runs: it may read and change the table t, call
// functions, nothing else (no files, no transactions, no schema).
bool g_fuzzing = false;
int g_started = 0;

int authorize(void*, int action, const char*, const char*, const char*, const char*)
{
    if (!g_fuzzing) {
        return SQLITE_OK;
    }
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

int traceStatement(unsigned, void*, void*, void*)
{
    if (g_fuzzing) {
        ++g_started;
    }
    return 0;
}

// Stops runaway statements (a recursive query without end).
int progress(void*)
{
    return g_fuzzing ? 1 : 0;
}

void setUp(sqlite3* db)
{
    sqlite3_set_authorizer(db, authorize, nullptr);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
    sqlite3_progress_handler(db, 100000, progress, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 16);
    sqlite3_exec(db, "CREATE TABLE t (a, b);", nullptr, nullptr, nullptr);
}

// SQLite's statements of the text, each against the binder's reading of it.
// True when SQLite read the text to its end.
bool compareStatements(sqlite3* db, const std::string& sql)
{
    const char* tail = sql.c_str();
    const char* const end = sql.c_str() + sql.size();
    while (tail < end) {
        sqlite3_stmt* statement = nullptr;
        const char* rest = nullptr;
        if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &statement, &rest) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return false;
        }
        const SQLITE3_QUERY::Marks marks = SQLITE3_QUERY::scan_marks(std::string(tail, rest));
        if (statement != nullptr) {
            const int count = sqlite3_bind_parameter_count(statement);
            bool named = false;
            for (int index = 1; index <= count; ++index) {
                named = named || sqlite3_bind_parameter_name(statement, index) != nullptr;
            }
            FUZZ_CHECK(named == marks.other);
            FUZZ_CHECK(named || static_cast<std::size_t>(count) == marks.plain);
        } else {
            FUZZ_CHECK(marks.plain == 0 && !marks.other);
        }
        sqlite3_finalize(statement);
        if (rest == tail) {
            break;
        }
        tail = rest;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static SQLITE3 connection(":memory:");
    static const bool ready = (setUp(connection.get_db()), true);
    (void)ready;

    FuzzedDataProvider input(data, size);
    const std::size_t valueCount = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    const std::string sql = input.ConsumeRemainingBytesAsString();
    const SQLITE3_QUERY::Marks marks = SQLITE3_QUERY::scan_marks(sql);

    g_fuzzing = true;
    compareStatements(connection.get_db(), sql);

    SQLITE3_QUERY query(sql);
    for (std::size_t i = 0; i < valueCount; ++i) {
        query.add_binding(std::to_string(i));
    }
    g_started = 0;
    const int result = connection.execute(query);
    const int started = g_started;
    g_fuzzing = false;
    if (marks.other || marks.plain > valueCount) {
        FUZZ_CHECK(result == 1 && connection.get_error_no() == SQLITE3::BindingFailed && started == 0);
    } else if (result != 0) {
        FUZZ_CHECK(connection.get_error_no() != SQLITE3::BindingFailed);
    }
    // Each input starts from the same table.
    sqlite3_exec(connection.get_db(), "ROLLBACK;", nullptr, nullptr, nullptr);
    connection.start_transaction();
    return 0;
}
