#include "vesk/vesk_report_database_writer.h"

#include "log/log.h"
#include "vesk/vesk_charging_report.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {

namespace {

using PeriodId = ReportDatabaseWriter::PeriodId;

// While something is held back the worker looks at the monotonic clock this
// often (real time), so that a clock a test moves on is followed as well.
const std::chrono::milliseconds kClockLook(20);

struct Held {
    ChargingReportPeriod values;
    stl::UInt64T version = 1; // raised by every hand-over
    stl::UInt64T written = 0; // the version that is in the file
    bool finished = false;

    bool unwritten() const { return written != version; }
};

struct Writer {
    std::mutex lock;
    std::condition_variable wake;
    std::map<PeriodId, Held> periods; // in the order they began
    PeriodId next = 1;
    std::thread worker;
    // The worker runs while its generation is the current one: a stop
    // raises it, so that a worker started after the stop never shares the
    // flag with the one stopping.
    stl::UInt64T generation = 0;
    bool running = false;
    bool stopping = false; // tries at once rather than at the retry pace
    bool holdingBack = false;
    STimeT retryAt = 0;

    ~Writer();
};

STimeT upTime()
{
    return stl::time::getUpTime().value();
}

bool anyUnwritten(const Writer& w)
{
    for (const auto& entry : w.periods) {
        if (entry.second.unwritten()) {
            return true;
        }
    }
    return false;
}

void work(Writer& w, stl::UInt64T generation)
{
    std::unique_lock<std::mutex> guard(w.lock);
    for (;;) {
        for (;;) {
            if (w.generation != generation) {
                return;
            }
            const bool unwritten = anyUnwritten(w);
            if (unwritten && (!w.holdingBack || w.stopping || upTime() >= w.retryAt)) {
                break;
            }
            if (unwritten) {
                w.wake.wait_for(guard, kClockLook);
            } else {
                w.wake.wait(guard);
            }
        }
        std::vector<ChargingReportPeriod> batch;
        std::vector<std::pair<PeriodId, stl::UInt64T>> versions;
        for (const auto& entry : w.periods) {
            if (entry.second.unwritten()) {
                batch.push_back(entry.second.values);
                versions.emplace_back(entry.first, entry.second.version);
            }
        }
        guard.unlock();
        std::string failure;
        const stl::ErrorE result = ChargingReportManager::writePeriods(batch, failure);
        guard.lock();

        bool heldBack = false;
        bool caughtUp = false;
        if (result == stl::ErrorE::Ok) {
            for (std::size_t i = 0; i < versions.size(); ++i) {
                const auto found = w.periods.find(versions[i].first);
                if (found == w.periods.end()) {
                    continue; // given up meanwhile
                }
                Held& held = found->second;
                held.values.row = batch[i].row;
                held.written = versions[i].second;
                if (held.finished && !held.unwritten()) {
                    w.periods.erase(found);
                }
            }
            caughtUp = w.holdingBack;
            w.holdingBack = false;
        } else {
            heldBack = !w.holdingBack;
            w.holdingBack = true;
            w.retryAt = upTime() + ReportDatabaseWriter::RETRY_MS;
        }
        w.wake.notify_all();
        if (heldBack || caughtUp) {
            // Not under the lock: a point handing over never waits for the log.
            guard.unlock();
            if (heldBack) {
                LOG_AT(Warning) << "Charging report writes held back: " << failure << stl::endl;
            } else {
                LOG_AT(Info) << "Charging report writes caught up" << stl::endl;
            }
            guard.lock();
        }
    }
}

// With `w.lock` held.
void ensureWorker(Writer& w)
{
    if (w.running) {
        return;
    }
    w.running = true;
    w.stopping = false;
    w.holdingBack = false;
    const stl::UInt64T generation = ++w.generation;
    w.worker = std::thread([&w, generation] { work(w, generation); });
}

// Ends the running worker and waits for it: a write it has begun finishes.
void endWorker(Writer& w, std::unique_lock<std::mutex>& guard)
{
    if (!w.running) {
        return;
    }
    ++w.generation;
    w.running = false;
    w.stopping = false;
    std::thread worker = std::move(w.worker);
    w.wake.notify_all();
    guard.unlock();
    worker.join();
    guard.lock();
}

Writer::~Writer()
{
    std::unique_lock<std::mutex> guard(lock);
    endWorker(*this, guard);
}

Writer& writer()
{
    static Writer w;
    return w;
}

} // namespace

PeriodId ReportDatabaseWriter::begin(const stl::String& rfidUID, const stl::String& token, float startEnergy,
                                     stl::UInt32T evseId, hardware::evse::EVSEAuthorizedByE authorizedBy,
                                     const stl::time::Millis& start)
{
    Held held;
    held.values.rfidUID = rfidUID;
    held.values.token = token;
    held.values.startEnergy = startEnergy;
    held.values.evseId = evseId;
    held.values.authorizedBy = authorizedBy;
    held.values.startTimestamp = start.value();
    Writer& w = writer();
    stl::UInt32T givenUp = 0;
    PeriodId id = 0;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (w.periods.size() >= MAX_PERIODS) {
            givenUp = w.periods.begin()->second.values.evseId;
            w.periods.erase(w.periods.begin());
        }
        id = w.next++;
        w.periods.emplace(id, std::move(held));
        ensureWorker(w);
        w.wake.notify_all();
    }
    if (givenUp != 0) {
        LOG_AT(Error) << "Charging report period of EVSE " << givenUp << " given up: too many held back"
                      << stl::endl;
    }
    return id;
}

void ReportDatabaseWriter::update(PeriodId period, float stopEnergy)
{
    const STimeT now = stl::time::getUTCTimestamp().value();
    Writer& w = writer();
    std::lock_guard<std::mutex> guard(w.lock);
    const auto found = w.periods.find(period);
    if (found == w.periods.end()) {
        return;
    }
    Held& held = found->second;
    held.values.stopped = true;
    held.values.stopTimestamp = now;
    held.values.stopEnergy = stopEnergy;
    ++held.version;
    ensureWorker(w);
    w.wake.notify_all();
}

void ReportDatabaseWriter::finish(PeriodId period)
{
    Writer& w = writer();
    std::lock_guard<std::mutex> guard(w.lock);
    const auto found = w.periods.find(period);
    if (found == w.periods.end()) {
        return;
    }
    found->second.finished = true;
    if (!found->second.unwritten()) {
        w.periods.erase(found);
    }
}

std::size_t ReportDatabaseWriter::unwritten()
{
    Writer& w = writer();
    std::lock_guard<std::mutex> guard(w.lock);
    std::size_t count = 0;
    for (const auto& entry : w.periods) {
        count += entry.second.unwritten() ? 1 : 0;
    }
    return count;
}

bool ReportDatabaseWriter::stop(STimeT waitMs)
{
    Writer& w = writer();
    std::unique_lock<std::mutex> guard(w.lock);
    if (w.running) {
        w.stopping = true;
        w.wake.notify_all();
        const STimeT start = upTime();
        while (anyUnwritten(w) && upTime() - start < waitMs) {
            w.wake.wait_for(guard, kClockLook);
        }
    }
    endWorker(w, guard);
    return !anyUnwritten(w);
}

void ReportDatabaseWriter::discard()
{
    Writer& w = writer();
    std::unique_lock<std::mutex> guard(w.lock);
    endWorker(w, guard);
    w.periods.clear();
    w.holdingBack = false;
}

} // namespace vesk
