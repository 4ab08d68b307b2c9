#ifndef VESK_VESK_EVSE_OBSERVER_H
#define VESK_VESK_EVSE_OBSERVER_H

#include "stl/string.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_records.h"

namespace vesk {

class EVSEManager;

// Receives the events of every charging point, each with the observer's own
// copies of the point's records, from the manager it is registered with.
class EVSEObserver {
public:
    explicit EVSEObserver(stl::String tag);
    // Releases the tag only: the owner unregisters the observer first.
    virtual ~EVSEObserver();

    EVSEObserver(const EVSEObserver&) = delete;
    EVSEObserver& operator=(const EVSEObserver&) = delete;
    // The source is left without a manager.
    EVSEObserver(EVSEObserver&& other);
    EVSEObserver& operator=(EVSEObserver&& other);

    virtual void handleEVSEEvent(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                                 EVSEInternalConfig configInternal, EVSEStatus status,
                                 EVSEMeasurement measurement) = 0;

    const stl::String& tag() const { return m_tag; }
    // The manager the observer is registered with; null before registration.
    EVSEManager* parent() const { return m_managerPtr; }

protected:
    // Registration records the manager here.
    friend class EVSEManager;

    stl::String m_tag;
    EVSEManager* m_managerPtr = nullptr;
};

} // namespace vesk

#endif
