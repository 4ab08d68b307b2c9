/*
 * Changes the list of authorization timers and tells the points when timers come into or go out of
 * force. Every change follows the same steps: take m_setLock and copy the live list under m_lock,
 * then change the copy. Next, write the whole file with the copy. Only after a successful write is
 * the same change made to m_authTimerList under m_lock, followed by the notifications. A failed
 * write therefore leaves the live list as it was.
 */
#include "vesk/vesk_evse_manager.h"

#include "stl/utility.h"

#include <algorithm>

// The weekly authorization timers: the list the worker switches
// authorization by, changed one timer at a time and saved before it is kept.

namespace vesk {

using stl::ErrorE;
using namespace hardware::evse;

namespace {

// Calls updated() on each of the three members, as timerGetUpdate does on the live list after
// copying it.
void clearTimerFlags(AuthTimer& timer)
{
    timer.id.updated();
    timer.interval.updated();
    timer.enable.updated();
}

} // namespace

// Only enable gets updated() here; id and interval keep what their own constructors give them.
AuthTimer::AuthTimer()
{
    enable.updated();
}

// An empty list gives false. The caller holds m_lock.
bool EVSEManager::authTimerEnabledInternal() const
{
    return std::any_of(m_authTimerList.begin(), m_authTimerList.end(),
                       [](const AuthTimer& timer) { return timer.enable.get(); });
}

// Tells every point that has a device first, then observers. The event carries default-constructed
// records, since it concerns no single point.
void EVSEManager::notifyTimerState(bool enabled)
{
    for (const EVSEHandleT& handle : m_container) {
        if (handle->hasDevice()) {
            handle->timerEnabled(enabled);
        }
    }
    notifyObservers(enabled ? EVSEEventE::TimerEnabled : EVSEEventE::TimerDisabled, EVSEInfo(), EVSEInternalInfo(),
                    EVSEInternalConfig(), EVSEStatus(), EVSEMeasurement());
}

// The points are copied under m_lock, but the file is written with it released. The caller's
// m_setLock keeps other edits out meanwhile.
ErrorE EVSEManager::saveTimers(const AuthTimerListT& timers)
{
    std::vector<EVSEInternalConfig> points;
    {
        stl::LockGuard lock(m_lock);
        points = pointConfigs();
    }
    return configWrite(points, timers);
}

ErrorE EVSEManager::addTimer(const stl::time::Mins& start, const stl::time::Mins& stop, DayOfWeekListT dayOfWeek,
                             stl::UInt32T& internalId)
{
    stl::LockGuard setLock(m_setLock);
    // The largest 32-bit value stays in internalId on every failure path.
    internalId = 4294967295u;
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        timers = m_authTimerList;
    }
    if (timers.size() >= TIMER_MAX_COUNT) {
        return ErrorE::MaximumItemCountReached;
    }
    // Finds the smallest id not in use by rescanning from the start after each clash. With ids 0,
    // 1 and 3 taken, the candidate settles at 2.
    stl::UInt32T candidate = 0;
    for (bool taken = true; taken;) {
        taken = std::any_of(timers.begin(), timers.end(),
                            [candidate](const AuthTimer& timer) { return timer.id.get() == candidate; });
        if (taken) {
            ++candidate;
        }
    }
    AuthTimer timer;
    timer.enable = true;
    timer.id = candidate;
    timer.interval = stl::timer::TimeInterval(start, stop, stl::move(dayOfWeek));
    timers.push_back(timer);
    const ErrorE saved = saveTimers(timers);
    if (saved != ErrorE::Ok) {
        return saved;
    }
    stl::LockGuard lock(m_lock);
    m_authTimerList.push_back(stl::move(timer));
    internalId = candidate;
    notifyTimerState(true);
    return ErrorE::Ok;
}

// Only enable and the interval change; the id and the list order stay. The notification reports
// whether any timer is enabled after the edit.
ErrorE EVSEManager::editTimer(stl::UInt32T internalId, const stl::time::Mins& start, const stl::time::Mins& stop,
                              DayOfWeekListT dayOfWeek, bool enable)
{
    stl::LockGuard setLock(m_setLock);
    const auto same = [internalId](const AuthTimer& timer) { return timer.id.get() == internalId; };
    const stl::timer::TimeInterval window(start, stop, stl::move(dayOfWeek));
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        timers = m_authTimerList;
    }
    const auto edited = std::find_if(timers.begin(), timers.end(), same);
    if (edited == timers.end()) {
        return ErrorE::NotFound;
    }
    edited->enable = enable;
    edited->interval = window;
    const ErrorE saved = saveTimers(timers);
    if (saved != ErrorE::Ok) {
        return saved;
    }
    // The live record changes in place: its flags stay those it had.
    stl::LockGuard lock(m_lock);
    const auto it = std::find_if(m_authTimerList.begin(), m_authTimerList.end(), same);
    it->enable = enable;
    it->interval = window;
    notifyTimerState(authTimerEnabledInternal());
    return ErrorE::Ok;
}

// A notification goes out only when the list becomes empty. Removing the last enabled timer while
// disabled ones remain sends none.
ErrorE EVSEManager::removeTimer(stl::UInt32T internalId)
{
    stl::LockGuard setLock(m_setLock);
    const auto same = [internalId](const AuthTimer& timer) { return timer.id.get() == internalId; };
    AuthTimerListT timers;
    {
        stl::LockGuard lock(m_lock);
        timers = m_authTimerList;
    }
    const auto removed = std::find_if(timers.begin(), timers.end(), same);
    if (removed == timers.end()) {
        return ErrorE::NotFound;
    }
    timers.erase(removed);
    const ErrorE saved = saveTimers(timers);
    if (saved != ErrorE::Ok) {
        return saved;
    }
    stl::LockGuard lock(m_lock);
    m_authTimerList.erase(std::find_if(m_authTimerList.begin(), m_authTimerList.end(), same));
    if (m_authTimerList.empty()) {
        notifyTimerState(false);
    }
    return ErrorE::Ok;
}

// Copies the first timer with the id; when none matches, it returns false and leaves output
// untouched.
bool EVSEManager::getTimer(stl::UInt32T internalId, AuthTimer& output) const
{
    stl::LockGuard lock(m_lock);
    for (const AuthTimer& timer : m_authTimerList) {
        if (timer.id.get() == internalId) {
            output = timer;
            return true;
        }
    }
    return false;
}

EVSEManager::AuthTimerListT EVSEManager::timerGet() const
{
    stl::LockGuard lock(m_lock);
    return m_authTimerList;
}

// The copy is taken before the flags are cleared, under the same lock, so the caller sees the
// flags as they were.
EVSEManager::AuthTimerListT EVSEManager::timerGetUpdate() const
{
    stl::LockGuard lock(m_lock);
    AuthTimerListT copy = m_authTimerList;
    for (AuthTimer& timer : m_authTimerList) {
        clearTimerFlags(timer);
    }
    return copy;
}

} // namespace vesk
