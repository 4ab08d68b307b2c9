#include "vesk/vesk_charging_report.h"

#include "log/log.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/convert.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vesk {

namespace {

const char* const kDatabasePath = "charging_report";

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS charging_report (id INTEGER PRIMARY KEY AUTOINCREMENT,start_timestamp "
    "INTEGER,stop_timestamp INTEGER,rfid_uid TEXT,token TEXT,start_energy REAL,stop_energy REAL,evse_id "
    "INTEGER,auth_by INTEGER,sent INTEGER);";

const char* const kInsert = "INSERT INTO charging_report (start_timestamp, rfid_uid, token, start_energy, evse_id, "
                            "auth_by, sent) VALUES (?, ?, ?, ?, ?, ?, ?);";

const char* const kFindTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'charging_report';";

// The session's own row by its id; the point and start rule out a row that
// got the id after the session's insert was rolled back.
const char* const kUpdateRow = "UPDATE charging_report SET stop_timestamp = ?, stop_energy = ?, sent = ? WHERE id = ? "
                               "AND evse_id = ? AND start_timestamp = ?;";

// Starts within one second are common (the wall clock has whole seconds):
// the insertion order decides between them.
const char* const kSelectUnsent =
    "SELECT * FROM charging_report WHERE sent = 0 ORDER BY start_timestamp ASC, id ASC LIMIT 20;";

const char* const kDeleteOld = "DELETE FROM charging_report WHERE start_timestamp < ? AND sent = 1;";

// Compared as SQLite's own text of each value, the very text the read
// returned, so that a NULL and a number compare alike.
const char* const kMarkHead = "UPDATE charging_report SET sent = 1 WHERE sent = 0 AND (";
const char* const kMarkRow = "(id = ? AND IFNULL(CAST(stop_timestamp AS TEXT), 'NULL') = ? AND "
                             "IFNULL(CAST(stop_energy AS TEXT), 'NULL') = ?)";

enum Column : size_t {
    Id = 0,
    StartTimestamp = 1,
    StopTimestamp = 2,
    RfidUid = 3,
    Token = 4,
    StartEnergy = 5,
    StopEnergy = 6,
    EvseId = 7,
    AuthBy = 8,
    Sent = 9,
    ColumnCount = 10
};

// A row as the last history read saw it.
struct ReadRow {
    std::string id;
    std::string stopTimestamp;
    std::string stopEnergy;
};

std::string text(const stl::String& value)
{
    return std::string(value.data(), static_cast<size_t>(value.size()));
}

template <class T>
std::string numberText(const T& value)
{
    return text(stl::string::toString(value));
}

template <class T>
T readNumber(const std::string& value)
{
    bool parsed = false;
    stl::SizeT used = 0;
    return stl::string::stringTo<T>(value.c_str(), value.size(), parsed, used);
}

} // namespace

static stl::UniquePtr<SQLITE3> g_database;
static stl::Mutex g_lock;
// The rows of the last history read, in the order returned; under g_lock.
static std::vector<ReadRow> g_lastRead;

static int sqlite3DbOpenWorkaround(stl::UniquePtr<SQLITE3>& db, const char* path)
{
    return db->open(std::string(path));
}

namespace {

// What a change that could not land tells its caller.
struct Failed {
    stl::ErrorE result = stl::ErrorE::Ok;
    std::string message;
};

Failed failedStatement()
{
    return {stl::ErrorE::ExecutionError, g_database->error_message()};
}

// Leaves the connection with nothing uncommitted: a read then sees only what
// is in the file, and no lock of a change that failed is kept. A connection
// that cannot even roll back is let go; the next operation opens it again.
void dropChanges()
{
    if (g_database && g_database->rollback() != 0) {
        g_database->perror();
        g_database.reset();
    }
}

// SQLite says so itself only for a write that reached the file; a file
// that fails before that (no database any more) is asked.
bool moved()
{
    return g_database && (g_database->get_result_code() == SQLITE_READONLY_DBMOVED || g_database->has_moved());
}

// The file is a database without the table (it was emptied). False when it
// cannot even be read as a database: such a file is never written over.
bool tableMissing()
{
    SQLITE3_QUERY query(kFindTable);
    if (g_database->execute(query) != 0) {
        return false;
    }
    const std::shared_ptr<SQLITE3::Rows> rows = g_database->copy_result();
    return rows->size() == 1 && !rows->front().empty() && rows->front().front() == "0";
}

} // namespace

stl::ErrorE ChargingReportManager::open(std::string* failure, int waitMs)
{
    if (!g_database) {
        g_database = stl::makeUnique<SQLITE3>(std::string());
    }
    if (g_database->get_db() != nullptr) {
        return stl::ErrorE::Ok;
    }
    const int result = sqlite3DbOpenWorkaround(g_database, kDatabasePath);
    if (result != 0) {
        if (failure != nullptr) {
            *failure = "unable to open database file";
        } else {
            g_database->perror();
            LOG_AT(Error) << "Could not open charging report database file [" << result << "]" << stl::endl;
        }
        return stl::ErrorE::FileNotOpen;
    }
    if (g_database->read_only()) {
        // SQLite fell back to reading (no write permission, a read-only
        // file system) and would stay so: the file is opened again at the
        // next operation, writable once it may be.
        g_database.reset();
        const char* const why = "attempt to write a readonly database";
        if (failure != nullptr) {
            *failure = why;
        } else {
            LOG_AT(Error) << "Could not open charging report database file [" << why << "]" << stl::endl;
        }
        return stl::ErrorE::FileNotOpen;
    }
    const stl::ErrorE prepared = prepare(failure, waitMs);
    if (prepared != stl::ErrorE::Ok) {
        // Without its table the connection is of no use; the next operation
        // opens and prepares it again instead of failing from now on.
        g_database.reset();
    }
    return prepared;
}

stl::ErrorE ChargingReportManager::prepare(std::string* failure, int waitMs)
{
    // The report writer tries again every half second while the file cannot
    // be prepared: it says so once, and these lines only when it worked.
    if (failure == nullptr) {
        LOG_AT(Info) << "Preparing charging report database .. " << stl::endl;
    }
    SQLITE3_QUERY query(kCreateTable);
    const int created = g_database->execute(query);
    const int committed = created != 0 ? 0 : g_database->commit_within(waitMs);
    if (created == 0 && committed == 0) {
        if (failure != nullptr) {
            LOG_AT(Info) << "Preparing charging report database .. " << stl::endl;
        }
        LOG_AT(Info) << "Charging report database prepared" << stl::endl;
        return stl::ErrorE::Ok;
    }
    if (failure != nullptr) {
        *failure = committed == SQLITE3::CommitPending ? std::string("database is locked")
                                                       : g_database->error_message();
    } else {
        g_database->perror();
        if (created != 0) {
            LOG_AT(Error) << "Could not execute charging report database query [" << created << "]" << stl::endl;
        } else {
            LOG_AT(Error) << "Could not commit charging report [" << committed << "]" << stl::endl;
        }
    }
    return stl::ErrorE::ExecutionError;
}

namespace {

// One change in a transaction of its own: `statements` run, then the commit
// waits for readers, all its waits together no longer than `waitMs`. A file
// found moved is opened again once and the change made there; a file found
// without its table (emptied) gets it again once in the same transaction.
// Only these two are logged: the caller decides the rest.
template <class Statements>
Failed change(stl::ErrorE (*open)(std::string*, int), int waitMs, Statements&& statements)
{
    const STimeT until = stl::time::getUpTime().value() + waitMs;
    const auto left = [until] {
        return static_cast<int>(std::max<STimeT>(until - stl::time::getUpTime().value(), 0));
    };
    bool reopened = false;
    bool remade = false;
    for (;;) {
        std::string message;
        const stl::ErrorE opened = open(&message, left());
        if (opened != stl::ErrorE::Ok) {
            return {opened, message};
        }
        Failed failed = statements();
        if (failed.result == stl::ErrorE::Ok) {
            const int committed = g_database->commit_within(left());
            if (committed == 0) {
                if (remade) {
                    LOG_AT(Warning) << "Charging report table was missing, made it again" << stl::endl;
                }
                return failed;
            }
            failed = committed == SQLITE3::CommitPending
                         ? Failed{stl::ErrorE::ExecutionError, "database is locked"}
                         : failedStatement();
        }
        if (!reopened && moved()) {
            // The connection still uses a file that is gone from the
            // directory: nobody would ever read what it writes, and a file
            // it cannot use is never replaced by it.
            reopened = true;
            g_database->close();
            LOG_AT(Warning) << "Charging report file was moved or removed, opened it again" << stl::endl;
            g_database.reset();
            continue;
        }
        dropChanges();
        if (!remade && g_database && tableMissing()) {
            remade = true;
            SQLITE3_QUERY create(kCreateTable);
            if (g_database->execute(create) == 0) {
                continue;
            }
        }
        // Nothing of the look for the table is kept either.
        dropChanges();
        return failed;
    }
}

Failed execute(SQLITE3_QUERY& query)
{
    return g_database->execute(query) == 0 ? Failed{} : failedStatement();
}

// The cloud link's changes are logged as they fail: it tries again at its
// own pace.
stl::ErrorE logged(const Failed& failed)
{
    if (failed.result == stl::ErrorE::ExecutionError) {
        std::fwrite(failed.message.data(), 1, failed.message.size(), stderr);
        std::fputc('\n', stderr);
        LOG_AT(Error) << "Could not write charging report [" << failed.message << "]" << stl::endl;
    } else if (failed.result != stl::ErrorE::Ok) {
        LOG_AT(Error) << "Could not open charging report database file [" << failed.message << "]" << stl::endl;
    }
    return failed.result;
}

} // namespace

stl::ErrorE ChargingReportManager::writePeriods(std::vector<ChargingReportPeriod>& periods, std::string& failure,
                                                int waitMs)
{
    stl::LockGuard<> guard(g_lock);
    failure.clear();
    const std::vector<ChargingReportPeriod> given = periods;
    std::vector<std::string> gone;
    const Failed failed = change(&ChargingReportManager::open, waitMs, [&]() -> Failed {
        periods = given;
        gone.clear();
        for (ChargingReportPeriod& period : periods) {
            if (period.row.inserted()) {
                if (!period.stopped) {
                    continue; // its row holds all it has
                }
                SQLITE3_QUERY update(kUpdateRow);
                update.add_binding(numberText(period.stopTimestamp), numberText(period.stopEnergy), "0",
                                   numberText(period.row.id), numberText(period.row.evseId),
                                   numberText(period.row.startTimestamp));
                if (g_database->execute(update) != 0) {
                    return failedStatement();
                }
                if (sqlite3_changes(g_database->get_db()) != 0) {
                    continue;
                }
                gone.push_back("Charging report row " + numberText(period.row.id) + " of EVSE " +
                               numberText(period.row.evseId) + " is not in the database, inserted again");
            }
            SQLITE3_QUERY insert(kInsert);
            insert.add_binding(numberText(period.startTimestamp), text(period.rfidUID), text(period.token),
                               numberText(period.startEnergy), numberText(period.evseId),
                               numberText(static_cast<stl::UInt32T>(period.authorizedBy)), "0");
            if (g_database->execute(insert) != 0) {
                return failedStatement();
            }
            period.row.id = static_cast<stl::Int64T>(sqlite3_last_insert_rowid(g_database->get_db()));
            period.row.startTimestamp = period.startTimestamp;
            period.row.evseId = period.evseId;
            if (period.stopped) {
                SQLITE3_QUERY update(kUpdateRow);
                update.add_binding(numberText(period.stopTimestamp), numberText(period.stopEnergy), "0",
                                   numberText(period.row.id), numberText(period.row.evseId),
                                   numberText(period.row.startTimestamp));
                if (g_database->execute(update) != 0) {
                    return failedStatement();
                }
            }
        }
        return {};
    });
    if (failed.result != stl::ErrorE::Ok) {
        periods = given;
        failure = failed.message;
        return failed.result;
    }
    for (const std::string& line : gone) {
        LOG_AT(Warning) << line << stl::endl;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE ChargingReportManager::getOldestUnsent(nlohmann::json& json)
{
    stl::LockGuard<> guard(g_lock);
    json = nlohmann::json::array();
    g_lastRead.clear();
    const stl::ErrorE opened = open(nullptr);
    if (opened != stl::ErrorE::Ok) {
        return opened;
    }
    SQLITE3_QUERY query(kSelectUnsent);
    const int executed = g_database->execute(query);
    std::shared_ptr<SQLITE3::Rows> rows;
    if (executed != 0) {
        g_database->perror();
    } else {
        rows = g_database->copy_result();
    }
    // Ends the read transaction: held, it would keep the writer from
    // committing. The connection may be let go here, so it is not used
    // after.
    dropChanges();
    if (executed != 0) {
        LOG_AT(Error) << "Could not execute charging report database query [" << executed << "]" << stl::endl;
        return stl::ErrorE::ExecutionError;
    }
    if (rows->empty()) {
        LOG_AT(Error) << "No data [" << executed << "]" << stl::endl;
        return stl::ErrorE::NoData;
    }
    for (const SQLITE3::Row& row : *rows) {
        if (row.size() < ColumnCount) {
            continue; // a table of another shape; nothing to read from it
        }
        const stl::UInt32T authBy = readNumber<stl::UInt32T>(row[AuthBy]);
        nlohmann::json record;
        // The texts are stored as they came; one that is not UTF-8 would
        // make this row, and every later one, impossible to send.
        if (authBy == static_cast<stl::UInt32T>(hardware::evse::EVSEAuthorizedByE::RFID)) {
            record["rfid_uid"] = stl::string::replaceInvalidUtf8(row[RfidUid]);
        } else {
            record["token"] = stl::string::replaceInvalidUtf8(row[Token]);
        }
        record["start_timestamp"] = readNumber<stl::Int64T>(row[StartTimestamp]);
        record["stop_timestamp"] = readNumber<stl::Int64T>(row[StopTimestamp]);
        record["start_energy"] = readNumber<float>(row[StartEnergy]);
        record["stop_energy"] = readNumber<float>(row[StopEnergy]);
        record["evse_id"] = readNumber<stl::UInt32T>(row[EvseId]);
        record["auth_by"] = authBy;
        json.push_back(std::move(record));
        g_lastRead.push_back({row[Id], row[StopTimestamp], row[StopEnergy]});
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE ChargingReportManager::markOldestAsSent(stl::UInt64T count)
{
    stl::LockGuard<> guard(g_lock);
    std::vector<ReadRow> read = std::move(g_lastRead);
    g_lastRead.clear();
    if (count < read.size()) {
        read.resize(static_cast<size_t>(count));
    }
    const stl::ErrorE opened = open(nullptr);
    if (opened != stl::ErrorE::Ok) {
        return opened;
    }
    if (read.empty()) {
        return stl::ErrorE::Ok;
    }
    std::string sql = kMarkHead;
    for (size_t i = 0; i < read.size(); ++i) {
        sql += i == 0 ? "" : " OR ";
        sql += kMarkRow;
    }
    sql += ");";
    SQLITE3_QUERY query(sql);
    for (const ReadRow& row : read) {
        query.add_binding(row.id, row.stopTimestamp, row.stopEnergy);
    }
    return logged(change(&ChargingReportManager::open, COMMIT_WAIT_MS, [&] { return execute(query); }));
}

stl::ErrorE ChargingReportManager::cleanup()
{
    return cleanup(stl::time::getUTCTimestamp());
}

stl::ErrorE ChargingReportManager::cleanup(const stl::time::Millis& now)
{
    stl::LockGuard<> guard(g_lock);
    const stl::ErrorE opened = open(nullptr);
    if (opened != stl::ErrorE::Ok) {
        return opened;
    }
    const STimeT limit = now.value() - RETENTION_MS;
    logging::log << "Trying to delete records older than " << limit << stl::endl;
    SQLITE3_QUERY query(kDeleteOld);
    query.add_binding(numberText(limit));
    return logged(change(&ChargingReportManager::open, COMMIT_WAIT_MS, [&] { return execute(query); }));
}

stl::ErrorE ChargingReportManager::writeChargingStart(ChargingPeriodRecorder& recorder,
                                                      ChargingPeriodRecorder::PeriodId& period,
                                                      const stl::String& rfidUID, const stl::String& token,
                                                      float startEnergy, stl::UInt32T evseId,
                                                      hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    const stl::time::Millis start = stl::time::getUTCTimestamp();
    if (period != 0) {
        recorder.finish(period);
    }
    period = recorder.begin(rfidUID, token, startEnergy, evseId, authorizedBy, start);
    return stl::ErrorE::Ok;
}

stl::ErrorE ChargingReportManager::updateLastCharging(ChargingPeriodRecorder& recorder,
                                                      ChargingPeriodRecorder::PeriodId period, float stopEnergy)
{
    recorder.update(period, stopEnergy);
    return stl::ErrorE::Ok;
}

stl::ErrorE ChargingReportManager::close()
{
    stl::LockGuard<> guard(g_lock);
    g_lastRead.clear();
    if (g_database) {
        (void)g_database->close();
        g_database.reset();
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE ChargingReportManager::destroy()
{
    stl::LockGuard<> guard(g_lock);
    g_database.reset();
    g_lastRead.clear();
    std::error_code error;
    if (std::filesystem::is_regular_file(kDatabasePath, error)) {
        std::filesystem::remove(kDatabasePath, error);
    }
    return stl::ErrorE::Ok;
}

} // namespace vesk
