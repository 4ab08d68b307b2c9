#include "vesk/vesk_charging_report.h"

#include "log/log.h"
#include "sqliteplus/SQLITE3.h"
#include "sqliteplus/SQLITE3_QUERY.h"
#include "stl/convert.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/string.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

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

stl::ErrorE run(SQLITE3_QUERY& query)
{
    const int result = g_database->execute(query);
    if (result != 0) {
        g_database->perror();
        LOG_AT(Error) << "Could not execute charging report database query [" << result << "]" << stl::endl;
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

// A commit a reader of the file holds back is no failure: the changes stay
// in the open transaction and land with a later commit or retry.
stl::ErrorE commit()
{
    const bool wasPending = g_database->commit_pending();
    const int result = g_database->commit();
    if (result == SQLITE3::CommitPending) {
        if (!wasPending) {
            LOG_AT(Warning) << "Charging report commit waits for a reader of the database file" << stl::endl;
        }
        return stl::ErrorE::Ok;
    }
    if (result != 0) {
        g_database->perror();
        LOG_AT(Error) << "Could not commit charging report [" << result << "]" << stl::endl;
        return stl::ErrorE::ExecutionError;
    }
    if (wasPending) {
        LOG_AT(Info) << "Charging report committed after the reader let go" << stl::endl;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE runAndCommit(SQLITE3_QUERY& query)
{
    const stl::ErrorE result = run(query);
    return result != stl::ErrorE::Ok ? result : commit();
}

std::string nowText()
{
    return numberText(stl::time::getUTCTimestamp().value());
}

} // namespace

stl::ErrorE ChargingReportManager::open()
{
    if (!g_database) {
        g_database = stl::makeUnique<SQLITE3>(std::string());
    }
    if (g_database->get_db() != nullptr) {
        return stl::ErrorE::Ok;
    }
    const int result = sqlite3DbOpenWorkaround(g_database, kDatabasePath);
    if (result != 0) {
        g_database->perror();
        LOG_AT(Error) << "Could not open charging report database file [" << result << "]" << stl::endl;
        return stl::ErrorE::FileNotOpen;
    }
    const stl::ErrorE prepared = prepare();
    if (prepared != stl::ErrorE::Ok) {
        // Without its table the connection is of no use; the next operation
        // opens and prepares it again instead of failing from now on.
        g_database.reset();
    }
    return prepared;
}

stl::ErrorE ChargingReportManager::prepare()
{
    LOG_AT(Info) << "Preparing charging report database .. " << stl::endl;
    SQLITE3_QUERY query(kCreateTable);
    const stl::ErrorE result = runAndCommit(query);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    LOG_AT(Info) << "Charging report database prepared" << stl::endl;
    return stl::ErrorE::Ok;
}

stl::ErrorE ChargingReportManager::writeChargingStart(const stl::String& rfidUID, const stl::String& token,
                                                      float startEnergy, stl::UInt32T evseId,
                                                      hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    ChargingReportRow row;
    return writeChargingStart(rfidUID, token, startEnergy, evseId, authorizedBy, stl::time::getUTCTimestamp(), row);
}

stl::ErrorE ChargingReportManager::writeChargingStart(const stl::String& rfidUID, const stl::String& token,
                                                      float startEnergy, stl::UInt32T evseId,
                                                      hardware::evse::EVSEAuthorizedByE authorizedBy,
                                                      const stl::time::Millis& start, ChargingReportRow& row)
{
    stl::LockGuard<> guard(g_lock);
    row = ChargingReportRow();
    const stl::ErrorE opened = open();
    if (opened != stl::ErrorE::Ok) {
        return opened;
    }
    SQLITE3_QUERY query(kInsert);
    query.add_binding(numberText(start.value()), text(rfidUID), text(token), numberText(startEnergy),
                      numberText(evseId), numberText(static_cast<stl::UInt32T>(authorizedBy)), "0");
    const stl::ErrorE inserted = run(query);
    if (inserted != stl::ErrorE::Ok) {
        return inserted;
    }
    row.id = static_cast<stl::Int64T>(sqlite3_last_insert_rowid(g_database->get_db()));
    row.startTimestamp = start.value();
    row.evseId = evseId;
    return commit();
}

stl::ErrorE ChargingReportManager::updateCharging(const ChargingReportRow& row, float endEnergy)
{
    stl::LockGuard<> guard(g_lock);
    const stl::ErrorE opened = open();
    if (opened != stl::ErrorE::Ok) {
        return opened;
    }
    SQLITE3_QUERY query(kUpdateRow);
    query.add_binding(nowText(), numberText(endEnergy), "0", numberText(row.id), numberText(row.evseId),
                      numberText(row.startTimestamp));
    const stl::ErrorE updated = run(query);
    if (updated != stl::ErrorE::Ok) {
        return updated;
    }
    if (sqlite3_changes(g_database->get_db()) == 0) {
        LOG_AT(Warning) << "Charging report row " << row.id << " of EVSE " << row.evseId << " is not in the database"
                        << stl::endl;
        return stl::ErrorE::NoData;
    }
    return commit();
}

stl::ErrorE ChargingReportManager::getOldestUnsent(nlohmann::json& json)
{
    stl::LockGuard<> guard(g_lock);
    json = nlohmann::json::array();
    g_lastRead.clear();
    const stl::ErrorE opened = open();
    if (opened != stl::ErrorE::Ok) {
        return opened;
    }
    SQLITE3_QUERY query(kSelectUnsent);
    const int executed = g_database->execute(query);
    if (executed != 0) {
        g_database->perror();
        LOG_AT(Error) << "Could not execute charging report database query [" << executed << "]" << stl::endl;
        return stl::ErrorE::ExecutionError;
    }
    const std::shared_ptr<SQLITE3::Rows> rows = g_database->copy_result();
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
    const stl::ErrorE opened = open();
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
    return runAndCommit(query);
}

stl::ErrorE ChargingReportManager::cleanup()
{
    return cleanup(stl::time::getUTCTimestamp());
}

stl::ErrorE ChargingReportManager::cleanup(const stl::time::Millis& now)
{
    stl::LockGuard<> guard(g_lock);
    const stl::ErrorE opened = open();
    if (opened != stl::ErrorE::Ok) {
        return opened;
    }
    const STimeT limit = now.value() - RETENTION_MS;
    logging::log << "Trying to delete records older than " << limit << stl::endl;
    SQLITE3_QUERY query(kDeleteOld);
    query.add_binding(numberText(limit));
    return runAndCommit(query);
}

stl::ErrorE ChargingReportManager::retryPendingCommit()
{
    stl::LockGuard<> guard(g_lock);
    if (!g_database || !g_database->commit_pending()) {
        return stl::ErrorE::Ok;
    }
    const stl::ErrorE result = commit();
    if (result == stl::ErrorE::Ok && g_database->commit_pending()) {
        return stl::ErrorE::OperationInProgress;
    }
    return result;
}

stl::ErrorE ChargingReportManager::close()
{
    stl::LockGuard<> guard(g_lock);
    g_lastRead.clear();
    if (!g_database) {
        return stl::ErrorE::Ok;
    }
    const bool wasPending = g_database->commit_pending();
    const int closed = g_database->close();
    if (closed == 1) {
        g_database->perror();
    }
    g_database.reset();
    if (closed != 0) {
        LOG_AT(Error) << "Could not commit charging report before closing it [" << closed << "]" << stl::endl;
        return stl::ErrorE::ExecutionError;
    }
    if (wasPending) {
        LOG_AT(Info) << "Charging report committed after the reader let go" << stl::endl;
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
