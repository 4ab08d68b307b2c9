#ifndef VESK_VESK_RFID_OBSERVER_H
#define VESK_VESK_RFID_OBSERVER_H

#include "stl/string.h"
#include "vesk/vesk_rfid_structs.h"

namespace vesk {

class RFIDManager;

// Receives the card and reader events of the RFID manager it is registered
// with, in registration order, on the thread that raised the event and while
// the manager holds its card lock (Enabled and Disabled: its reader lock and
// then its card lock). A handler therefore calls no operation of the RFID
// manager.
class RFIDObserver {
public:
    explicit RFIDObserver(stl::String tag);
    // Releases the tag only: the owner unregisters the observer first.
    virtual ~RFIDObserver();

    RFIDObserver(const RFIDObserver&) = delete;
    RFIDObserver& operator=(const RFIDObserver&) = delete;
    // The source is left without a manager.
    RFIDObserver(RFIDObserver&& other);
    RFIDObserver& operator=(RFIDObserver&& other);

    // `reader` is the reporting reader's snapshot for StatusUpdate and the
    // default reader snapshot for every other event. `card` is the stored
    // record for Added, Accepted and Deleted (Deleted: the record is still
    // in the store and is erased after the call), null for the others; it
    // is valid only during the call, so an observer keeps the card's
    // internalId or a copy, never the address.
    virtual void handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet reader, const RFIDCardData* card) = 0;

    const stl::String& tag() const { return m_tag; }
    // The manager the observer is registered with; null before registration.
    RFIDManager* parent() const { return m_managerPtr; }

protected:
    // Registration records the manager here.
    friend class RFIDManager;

    stl::String m_tag;
    RFIDManager* m_managerPtr = nullptr;
};

} // namespace vesk

#endif
