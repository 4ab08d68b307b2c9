#ifndef VESK_TEST_RIGS_REPORT_WRITER_SEAMS_H
#define VESK_TEST_RIGS_REPORT_WRITER_SEAMS_H

#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_report_database_writer.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rigs {

// The report database's writer the charging points of a test record with:
// one for the test program, started, writing into "charging_report" of the
// working directory.
vesk::ReportDatabaseWriter& reportWriter();
// Drops what that writer holds and deletes the report database.
void resetReport();

// A report store in memory: rows by id as the database would keep them,
// every write counted with when it began and how long it was told it may
// wait. It can be told to fail every write, to hold a write until it is let
// go (as a reader outlasting the commit does), or to run something of the
// test's in each write (moving a hand-moved clock on by what the write
// waits, a point handing over meanwhile).
class FakeReportStore : public vesk::ReportDatabaseWriter::Store {
public:
    struct Row {
        std::int64_t id = 0;
        std::uint32_t evseId = 0;
        bool stopped = false;
        float stopEnergy = 0.0f;
    };
    struct Try {
        STimeT at = 0; // stl::time::getUpTime() as it began
        int waitMs = 0;
    };

    stl::ErrorE write(std::vector<vesk::ChargingReportPeriod>& periods, std::string& failure, int waitMs) override;

    void failWrites(bool fail);
    // The next write waits inside, before it lands, until letGo().
    void holdNextWrite();
    // True once a held write is waiting.
    bool holding() const;
    void letGo();
    // Runs in every write from now on, after a held write is let go and
    // before the write fails or lands, without the store's lock; given the
    // wait the write was told.
    void duringEachWrite(std::function<void(int waitMs)> action);

    std::uint64_t tries() const;
    std::vector<Try> triesMade() const;
    std::vector<Row> rows() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_fail = false;
    bool m_holdNext = false;
    bool m_holding = false;
    std::uint64_t m_tries = 0;
    std::vector<Try> m_triesMade;
    std::function<void(int)> m_during;
    std::vector<Row> m_rows;
};

// Builds threads as the system does, except for the starts it is told to
// refuse, which throw std::system_error as a system out of threads does.
class FakeThreadStarter : public vesk::ReportDatabaseWriter::ThreadStarter {
public:
    std::thread start(std::function<void()> body) override;

    void refuse(unsigned count);
    unsigned attempts() const;

private:
    mutable std::mutex m_lock;
    unsigned m_refuse = 0;
    unsigned m_attempts = 0;
};

} // namespace rigs

#endif
