#ifndef SQLITEPLUS_SQLITE3_H
#define SQLITEPLUS_SQLITE3_H

#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/mutex.h"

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

    // An empty name holds no connection. Any other name is opened as open()
    // does; a failure throws std::runtime_error("Unable to open database").
    explicit SQLITE3(const std::string& db_name);
    // Closes the connection without committing: SQLite rolls back what the
    // open transaction holds.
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
    // On success the next transaction begins at once.
    int commit();

    std::shared_ptr<Rows> copy_result() const;
    std::shared_ptr<std::vector<std::string>> copy_column_names() const;
    sqlite3* get_db() const;
    int get_error_no() const { return error_no; }
    void perror();

    // Stores the column names with the first row of a result, then appends
    // the row. `ptr` is the Callback_Data of the running execute.
    static int exec_callback(void* ptr, int argc, char** argv, char** col_name);

private:
    int run_fixed(const char* sql);
    void close();
    void take_error_message();

    char error_no = NoError;
    std::shared_ptr<sqlite3*> db;
    std::shared_ptr<char*> err_msg;
    std::string err_msg_str;
    std::shared_ptr<std::vector<std::string>> column_name;
    std::shared_ptr<Rows> result;
    std::shared_ptr<stl::Mutex> exec_lock;
};

#endif
