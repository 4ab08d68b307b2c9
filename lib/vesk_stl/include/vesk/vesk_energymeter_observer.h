#ifndef VESK_VESK_ENERGYMETER_OBSERVER_H
#define VESK_VESK_ENERGYMETER_OBSERVER_H

#include "stl/string.h"
#include "vesk/vesk_energymeter_structs.h"

namespace vesk {

class EnergymeterManager;

// Receives the energy meter manager's events, synchronously, on the thread
// that raised them: a meter's status after each of its polls (on that
// meter's worker) and, after every change of the meter configuration,
// whether an enabled grid-monitoring meter is configured. A handler must not
// wait for anything that a thread reconfiguring the meters may hold.
class EnergymeterObserver {
public:
    explicit EnergymeterObserver(stl::String tag);
    // Releases the tag only: the owner unregisters the observer first.
    virtual ~EnergymeterObserver();

    EnergymeterObserver(const EnergymeterObserver&) = delete;
    EnergymeterObserver& operator=(const EnergymeterObserver&) = delete;
    // The source is left without a manager.
    EnergymeterObserver(EnergymeterObserver&& other);
    EnergymeterObserver& operator=(EnergymeterObserver&& other);

    // A copy of the meter's snapshot with its flags as the meter holds them;
    // every report comes, changed or not.
    virtual void handleEnergymeterStatusUpdateEvent(const EnergymeterGet& meter) = 0;
    virtual void handleEnergymeterENetMonitorEvent(bool present) = 0;

    const stl::String& tag() const { return m_tag; }
    // The manager it was registered with; null before registration, kept
    // after unregistration.
    EnergymeterManager* energymeterManager() const { return m_managerPtr; }

protected:
    // Registration records the manager here.
    friend class EnergymeterManager;

    stl::String m_tag;
    EnergymeterManager* m_managerPtr = nullptr;
};

} // namespace vesk

#endif
