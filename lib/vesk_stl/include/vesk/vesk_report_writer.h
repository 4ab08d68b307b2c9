#ifndef VESK_VESK_REPORT_WRITER_H
#define VESK_VESK_REPORT_WRITER_H

#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_evse_types.h"

namespace stl {
namespace stream {
class FStream;
} // namespace stream
} // namespace stl

namespace vesk {

// The plain-text trail of charging events: a ring of fixed-size slots in
// "./charging_report.db", one record per slot, each slot one line of the file,
// with the number of the next slot kept in "./charging_report_config.json".
//
// A record never runs past its slot: a longer one is cut so that the slot
// keeps its line feed. Tabs and line breaks inside a token or card text would
// split fields or lines of the trail and are written as '?'.
//
// A writer returns Ok only for a record that is in its slot with the counter
// past it. Otherwise (a ring that cannot be made whole, a slot or record that
// cannot be written, a counter that cannot be saved, as on a full disk) it
// returns the error, the counter stays and the slot holds no record, so the
// next record takes that slot and never one of a record reported written.
//
// Every writer holds m_lock for its whole run and calls nothing of the
// charging report database, so the two locks are never held together.
class ReportWriter {
public:
    ReportWriter() = delete;

    static constexpr stl::UInt64T SLOT_SIZE = 200;
    static constexpr stl::UInt64T SLOT_COUNT = 100000;
    static constexpr stl::UInt64T FILE_SIZE = SLOT_SIZE * SLOT_COUNT;

    static const char* const RING_FILE_PATH;
    static const char* const COUNTER_FILE_PATH;

    // START and STOP records. `kWh` is whatever energy the caller counts
    // (the charging point passes its counter in Wh).
    static stl::ErrorE writeChargingStart(stl::UInt32T evseId, float kWh, const stl::String& token,
                                          const stl::String& rfidUID,
                                          hardware::evse::EVSEAuthorizedByE authorizedBy);
    static stl::ErrorE writeChargingEnd(stl::UInt32T evseId, float kWh, const stl::String& token,
                                        const stl::String& rfidUID,
                                        hardware::evse::EVSEAuthorizedByE authorizedBy);
    // The SYSTEM_UP record of a service start.
    static stl::ErrorE writeDeviceStart();

    // The helpers below take no lock: they run inside a writer's.

    // Creates a missing ring file as blank slots, pads a short one with '.'
    // to the full size; a longer one stays as it is. FileNotOpen, or
    // WriteError when the disk takes no more.
    static stl::ErrorE prepare();
    // The slot of the next record: the counter file's counter. When the file
    // is missing (it is then created), does not load (its backup, a save
    // behind, would name the newest record's slot) or holds no counter from 0
    // to SLOT_COUNT - 1, the slot after the newest record in the ring, 0 for
    // a ring without records.
    static stl::UInt64T getCounter();
    // Where the next record goes: the byte offset of getCounter's slot.
    static stl::UInt64T getOffset();
    // Saves the counter past the slot at `offset`, the one getOffset gave the
    // record, not past a second reading: a counter taken from the ring would
    // count the new record twice. Ok, or WriteError when the counter file
    // could not be saved (it then holds the old counter).
    [[nodiscard]] static stl::ErrorE incrementCounter(stl::UInt64T offset);
    // Blanks the slot at the stream's position and returns to it.
    static void clear(stl::stream::FStream& stream);

    static stl::Mutex m_lock;
    static const char m_empty;
    static const char m_nl;
};

} // namespace vesk

#endif
