#ifndef SQLITEPLUS_SQLITE3_H
#define SQLITEPLUS_SQLITE3_H

#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/mutex.h"
#include "stl/types.h"

#include <memory>
#include <string>
#include <vector>

struct sqlite3;

// Where the rows of one execute go: the connection's own lists, so that the
// row callback fills them in place.
struct Callback_Data {
    Callback_Data(std::shared_ptr<std::vector<std::string>> col,
                  std::shared_ptr<std::vector<std::vector<std::string>>> rows);

    std::shared_ptr<std::vector<std::string>> col;
    std::shared_ptr<std::vector<std::vector<std::string>>> rows;
};

// One SQLite connection that always has exactly one transaction open: a
// change reaches the file only with commit(), which then begins the next
// transaction. Results come back as text, an SQL NULL as "NULL".
//
// Other programs may read the file (rollback journal, so the file alone is
// the whole database). A commit waits up to COMMIT_WAIT_MS for their read
// transactions to end; one still held then leaves the commit pending: the
// transaction stays open with its changes, statements run meanwhile join it,
// and the next commit() tries again at once, without waiting. New readers
// are kept out until it lands, so a retry needs no wait. Statements never
// wait: only a commit has to.
//
// Failures are the result 1 with a code that perror() prints to standard
// error (not through the log) and clears. execute() and copy_result() are
// serialised by the connection's own lock; everything else relies on the one
// user calling it under a lock of its own.
class SQLITE3 {
public:
    using Row = std::vector<std::string>;
    using Rows = std::vector<Row>;

    // Codes of the last failure.
    static constexpr char NoError = 0;
    static constexpr char OpenFailed = 1;
    static constexpr char BindingFailed = 3;
    static constexpr char NotConnected = 4;
    static constexpr char SqliteError = 5;

    // commit(): the changes wait in the open transaction for a reader of the
    // file to let go. Not a failure: no code is recorded.
    static constexpr int CommitPending = 2;
    // SQLite's busy handler looks again after 1, 3, 8 ... 78, 103, 128, 178
    // and 200 ms: a read transaction of 100 ms is waited out with room to
    // spare, and a caller on a control cadence (the bus worker commits a
    // charging point's row after each control reply) is held up a fifth of
    // a second at most.
    static constexpr int COMMIT_WAIT_MS = 200;
    // How long closing the connection tries to finish a pending commit.
    static constexpr STimeT CLOSE_WAIT_MS = 2000;

    // An empty name holds no connection. Any other name is opened as open()
    // does; a failure throws std::runtime_error("Unable to open database").
    explicit SQLITE3(const std::string& db_name);
    // Closes the connection as close() does.
    ~SQLITE3();
    SQLITE3(const SQLITE3&) = delete;
    SQLITE3& operator=(const SQLITE3&) = delete;

    // Closes a connection held, then opens the file (created when missing)
    // and begins a transaction. 0, or 1 with no connection held afterwards.
    int open(const std::string& db_name);
    // Runs every statement of the query in turn with its values bound. The
    // rows of the last run replace those of the one before. 0, or 1.
    int execute(SQLITE3_QUERY& query);
    int start_transaction();
    // 0: committed, and the next transaction begun at once. CommitPending:
    // a reader still holds the file (see above). 1: any other failure.
    int commit();
    // COMMIT with SQLite waiting up to `wait_ms` for readers, whether or not
    // one is pending; results as commit().
    int commit_within(int wait_ms);
    // Ends the open transaction, dropping what it holds (and the locks it
    // took), and begins the next. 0, or 1.
    int rollback();
    // A commit was refused for a reader and its transaction is still open.
    bool commit_pending() const;
    // Tries a pending commit again until it lands or `wait_ms` have passed
    // on the monotonic clock (stl::time::getUpTime). 0 when nothing is
    // pending afterwards, else what the last try gave.
    int finish_commit(STimeT wait_ms);
    // Closes the connection without committing, after finish_commit(
    // CLOSE_WAIT_MS) when a commit is pending: SQLite rolls back what the
    // open transaction still holds. What finish_commit gave: 0 when nothing
    // was lost.
    int close();

    std::shared_ptr<Rows> copy_result() const;
    std::shared_ptr<std::vector<std::string>> copy_column_names() const;
    sqlite3* get_db() const;
    // SQLite opened the file for reading only (no write permission, a
    // read-only file system): every write through it would fail.
    bool read_only() const;
    // The file this connection uses is no longer the one of its name (it was
    // removed, or another file was moved over it). SQLite only reports that
    // itself for a write that reached the file.
    bool has_moved() const;
    int get_error_no() const { return error_no; }
    // SQLite's extended result code of the last call that failed (extended
    // codes are on, so a moved file is told apart from a read-only one);
    // 0 before any failure.
    int get_result_code() const { return result_code; }
    // SQLite's message of the last failure, which perror() prints.
    const std::string& error_message() const { return err_msg_str; }
    void perror();

    // Stores the column names with the first row of a result, then appends
    // the row. `ptr` is the Callback_Data of the running execute.
    static int exec_callback(void* ptr, int argc, char** argv, char** col_name);

private:
    int run_fixed(const char* sql);
    // COMMIT with SQLite waiting up to `wait_ms` for readers.
    int try_commit(int wait_ms);
    void take_error_message();

    void record_failure(int code);

    char error_no = NoError;
    int result_code = 0;
    bool pending = false;
    std::shared_ptr<sqlite3*> db;
    std::shared_ptr<char*> err_msg;
    std::string err_msg_str;
    std::shared_ptr<std::vector<std::string>> column_name;
    std::shared_ptr<Rows> result;
    std::shared_ptr<stl::Mutex> exec_lock;
};

#endif
