#include "sqliteplus/SQLITE3.h"

#include "stl/thread.h"
#include "stl/time.h"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

const char* const kNull = "NULL";

// A finishing commit looks again this often: new readers are kept out
// meanwhile, so it lands within this of the last reader letting go.
const STimeT kFinishStepMs = 10;

} // namespace

Callback_Data::Callback_Data(std::shared_ptr<std::vector<std::string>> col,
                             std::shared_ptr<std::vector<std::vector<std::string>>> rows)
    : col(std::move(col)), rows(std::move(rows))
{
}

SQLITE3::SQLITE3(const std::string& db_name)
    : db(std::make_shared<sqlite3*>(nullptr)),
      err_msg(std::make_shared<char*>(nullptr)),
      column_name(std::make_shared<std::vector<std::string>>()),
      result(std::make_shared<Rows>()),
      exec_lock(std::make_shared<stl::Mutex>())
{
    if (!db_name.empty() && open(db_name) != 0) {
        throw std::runtime_error("Unable to open database");
    }
}

SQLITE3::~SQLITE3()
{
    (void)close();
}

int SQLITE3::close()
{
    int result = 0;
    if (*db != nullptr) {
        // The commit was asked for: closing would roll it back.
        result = finish_commit(CLOSE_WAIT_MS);
        pending = false;
        sqlite3_close(*db);
        *db = nullptr;
    }
    if (*err_msg != nullptr) {
        sqlite3_free(*err_msg);
        *err_msg = nullptr;
    }
    return result;
}

int SQLITE3::open(const std::string& db_name)
{
    (void)close();
    sqlite3* handle = nullptr;
    if (sqlite3_open(db_name.c_str(), &handle) != SQLITE_OK) {
        // SQLite hands back a handle even when opening fails; it must be closed.
        if (handle != nullptr) {
            sqlite3_close(handle);
        }
        error_no = OpenFailed;
        return 1;
    }
    *db = handle;
    // A write into a file that was removed or replaced then answers
    // SQLITE_READONLY_DBMOVED instead of a bare SQLITE_READONLY.
    (void)sqlite3_extended_result_codes(handle, 1);
    result_code = 0;
    start_transaction();
    return 0;
}

void SQLITE3::take_error_message()
{
    if (*err_msg != nullptr) {
        err_msg_str = *err_msg;
        sqlite3_free(*err_msg);
        *err_msg = nullptr;
    } else {
        err_msg_str = sqlite3_errmsg(*db);
    }
}

int SQLITE3::run_fixed(const char* sql)
{
    if (*db == nullptr) {
        error_no = NotConnected;
        return 1;
    }
    const int result = sqlite3_exec(*db, sql, nullptr, nullptr, err_msg.get());
    if (result != SQLITE_OK) {
        take_error_message();
        record_failure(result);
        return 1;
    }
    return 0;
}

void SQLITE3::record_failure(int code)
{
    error_no = SqliteError;
    result_code = code;
}

int SQLITE3::rollback()
{
    if (*db == nullptr) {
        error_no = NotConnected;
        return 1;
    }
    pending = false;
    // SQLite may have ended the transaction itself (a full disk, an I/O
    // error); rolling back then would only fail.
    if (sqlite3_get_autocommit(*db) == 0 && run_fixed("ROLLBACK;") != 0) {
        return 1;
    }
    return start_transaction();
}

int SQLITE3::commit_within(int wait_ms)
{
    return try_commit(wait_ms);
}

int SQLITE3::start_transaction()
{
    return run_fixed("BEGIN;");
}

int SQLITE3::try_commit(int wait_ms)
{
    if (*db == nullptr) {
        error_no = NotConnected;
        return 1;
    }
    const std::string wait = "PRAGMA busy_timeout = " + std::to_string(wait_ms) + ";";
    if (run_fixed(wait.c_str()) != 0) {
        return 1;
    }
    const int result = sqlite3_exec(*db, "COMMIT;", nullptr, nullptr, err_msg.get());
    // Statements fail at once as before: only a commit waits for readers.
    (void)sqlite3_exec(*db, "PRAGMA busy_timeout = 0;", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) {
        pending = false;
        start_transaction();
        return 0;
    }
    // SQLite keeps the transaction, and the lock that keeps new readers
    // out, when a reader made the commit give up.
    if ((result & 0xff) == SQLITE_BUSY && sqlite3_get_autocommit(*db) == 0) {
        if (*err_msg != nullptr) {
            sqlite3_free(*err_msg);
            *err_msg = nullptr;
        }
        pending = true;
        result_code = result;
        return CommitPending;
    }
    take_error_message();
    record_failure(result);
    pending = false;
    return 1;
}

int SQLITE3::commit()
{
    // While a commit is pending the file is still held: waiting again would
    // only hold up the caller.
    return try_commit(commit_pending() ? 0 : COMMIT_WAIT_MS);
}

bool SQLITE3::commit_pending() const
{
    return pending && *db != nullptr && sqlite3_get_autocommit(*db) == 0;
}

int SQLITE3::finish_commit(STimeT wait_ms)
{
    const STimeT start = stl::time::getUpTime().value();
    int result = 0;
    while (commit_pending()) {
        result = try_commit(0);
        if (result != CommitPending || stl::time::getUpTime().value() - start >= wait_ms) {
            break;
        }
        stl::thread::sleepFor(kFinishStepMs);
    }
    return result;
}

int SQLITE3::execute(SQLITE3_QUERY& query)
{
    stl::LockGuard<> guard(*exec_lock);
    if (*db == nullptr) {
        error_no = NotConnected;
        return 1;
    }
    try {
        query.bind();
    } catch (const std::logic_error&) {
        error_no = BindingFailed;
        return 1;
    }
    // A failure that SQLite answers by rolling back the whole transaction, or
    // a query that ends it itself, must not leave the connection committing
    // each statement on its own from then on.
    if (sqlite3_get_autocommit(*db) != 0) {
        pending = false;
        start_transaction();
    }
    result->clear();
    column_name->clear();
    Callback_Data data(column_name, result);

    const std::string& sql = query.get_template();
    const std::vector<std::string>& values = query.get_binding();
    std::size_t nextValue = 0;
    const char* tail = sql.c_str();
    const char* const end = sql.c_str() + sql.size();
    std::vector<char*> texts;
    std::vector<char*> names;
    while (tail < end) {
        sqlite3_stmt* prepared = nullptr;
        const char* rest = nullptr;
        const int prepareResult =
            sqlite3_prepare_v2(*db, tail, static_cast<int>(end - tail), &prepared, &rest);
        Statement statement(prepared);
        if (prepareResult != SQLITE_OK) {
            err_msg_str = sqlite3_errmsg(*db);
            record_failure(prepareResult);
            return 1;
        }
        if (rest == tail) {
            break;
        }
        tail = rest;
        if (!statement) {
            continue; // only white space or a comment
        }
        const int marks = sqlite3_bind_parameter_count(statement.get());
        // The marks were checked before anything ran; this holds unless the
        // check and SQLite read the text apart.
        if (static_cast<std::size_t>(marks) > values.size() - nextValue) {
            error_no = BindingFailed;
            return 1;
        }
        for (int index = 1; index <= marks; ++index) {
            if (sqlite3_bind_parameter_name(statement.get(), index) != nullptr) {
                error_no = BindingFailed;
                return 1;
            }
        }
        for (int index = 1; index <= marks; ++index) {
            const std::string& value = values[nextValue++];
            const int bound = sqlite3_bind_text(statement.get(), index, value.data(),
                                                static_cast<int>(value.size()), SQLITE_TRANSIENT);
            if (bound != SQLITE_OK) {
                err_msg_str = sqlite3_errmsg(*db);
                record_failure(bound);
                return 1;
            }
        }
        for (;;) {
            const int stepResult = sqlite3_step(statement.get());
            if (stepResult == SQLITE_DONE) {
                break;
            }
            if (stepResult != SQLITE_ROW) {
                err_msg_str = sqlite3_errmsg(*db);
                record_failure(stepResult);
                return 1;
            }
            const int columns = sqlite3_column_count(statement.get());
            texts.assign(static_cast<std::size_t>(columns), nullptr);
            names.assign(static_cast<std::size_t>(columns), nullptr);
            for (int column = 0; column < columns; ++column) {
                const std::size_t at = static_cast<std::size_t>(column);
                texts[at] = reinterpret_cast<char*>(const_cast<unsigned char*>(
                    sqlite3_column_text(statement.get(), column)));
                names[at] = const_cast<char*>(sqlite3_column_name(statement.get(), column));
            }
            exec_callback(&data, columns, texts.data(), names.data());
        }
    }
    return 0;
}

int SQLITE3::exec_callback(void* ptr, int argc, char** argv, char** col_name)
{
    Callback_Data* data = static_cast<Callback_Data*>(ptr);
    if (data->col->empty()) {
        for (int i = 0; i < argc; ++i) {
            data->col->emplace_back(col_name[i] != nullptr ? col_name[i] : kNull);
        }
    }
    Row row;
    row.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        row.emplace_back(argv[i] != nullptr ? argv[i] : kNull);
    }
    data->rows->push_back(std::move(row));
    return 0;
}

std::shared_ptr<SQLITE3::Rows> SQLITE3::copy_result() const
{
    stl::LockGuard<> guard(*exec_lock);
    return std::make_shared<Rows>(*result);
}

std::shared_ptr<std::vector<std::string>> SQLITE3::copy_column_names() const
{
    stl::LockGuard<> guard(*exec_lock);
    return std::make_shared<std::vector<std::string>>(*column_name);
}

sqlite3* SQLITE3::get_db() const
{
    return *db;
}

bool SQLITE3::read_only() const
{
    return *db != nullptr && sqlite3_db_readonly(*db, "main") == 1;
}

bool SQLITE3::has_moved() const
{
    int moved = 0;
    return *db != nullptr && sqlite3_file_control(*db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

void SQLITE3::perror()
{
    switch (error_no) {
    case OpenFailed:
        std::fputs("SQLITE DATABASE OPEN FAILURE\n", stderr);
        break;
    case BindingFailed:
        std::fputs("Query Binding Failed\n", stderr);
        break;
    case NotConnected:
        std::fputs("No database connected\n", stderr);
        break;
    case SqliteError:
        std::fwrite(err_msg_str.data(), 1, err_msg_str.size(), stderr);
        std::fputc('\n', stderr);
        break;
    default:
        break;
    }
    error_no = NoError;
}
