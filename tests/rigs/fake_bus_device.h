#ifndef VESK_TEST_RIGS_FAKE_BUS_DEVICE_H
#define VESK_TEST_RIGS_FAKE_BUS_DEVICE_H

#include "drivers/board/rs485.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace rigs {

// Records which devices the bus worker visited, in order, across devices.
class BusJournal {
public:
    void record(const void* device);
    std::vector<const void*> entries() const;

private:
    mutable std::mutex m_mutex;
    std::vector<const void*> m_entries;
};

// A device on the RS485 bus for tests. By default its bring-up and poll
// succeed at once; failBringUps and the actions change that. It counts the
// worker's calls, keeps the time of each visit on the steady clock and on the
// station's own clock and, given a journal, records itself there at each
// visit.
//
// A polling countdown runs in whole milliseconds of the station's clock, so it
// may begin up to a millisecond before a steady-clock reading taken just
// ahead of the attach: a test that measures a period from its own reference
// reads upTime() before the attach and compares it with visitUpTimes().
//
// A device with a polling period of 0 is visited at every pass of the worker
// and so serves as its pacemaker: waitPasses tells when the worker has made
// whole passes since a given moment, so that a test that has advanced the
// clock knows the worker has seen the new time.
class FakeBusDevice : public stl::driver::board::RS485SlaveBase {
public:
    // What a bring-up or poll does instead of the default; it may use the
    // device's stream operations and may throw.
    using Action = std::function<stl::ErrorE(FakeBusDevice&)>;

    FakeBusDevice(stl::driver::board::RS485& bus, std::chrono::milliseconds pollingPeriod,
                  BusJournal* journal = nullptr);
    ~FakeBusDevice() override;

    stl::ErrorE configureHardware() override;
    void deinitHardware() override;
    stl::ErrorE poll() override;

    // The next `count` bring-ups report BusError.
    void failBringUps(int count);
    void setBringUpAction(Action action);
    void setPollAction(Action action);

    int bringUps() const;
    int polls() const;
    int deinits() const;
    int visits() const { return bringUps() + polls(); }
    std::vector<std::chrono::steady_clock::time_point> visitTimes() const;
    std::vector<std::chrono::milliseconds> visitUpTimes() const;
    // The station's clock, the one every polling countdown reads.
    static std::chrono::milliseconds upTime();

    // Waits until the worker has begun and ended `count` whole passes after
    // the call; for a device with polling period 0 only.
    bool waitPasses(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The owner's protocol: detach(), then wait (bounded) until detachedSet().
    bool detachAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void visited(int& counter);

    mutable std::mutex m_mutex;
    BusJournal* m_journal;
    int m_failBringUps = 0;
    int m_bringUps = 0;
    int m_polls = 0;
    int m_deinits = 0;
    Action m_bringUpAction;
    Action m_pollAction;
    std::vector<std::chrono::steady_clock::time_point> m_visitTimes;
    std::vector<std::chrono::milliseconds> m_visitUpTimes;
};

} // namespace rigs

#endif
