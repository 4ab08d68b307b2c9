#ifndef VESK_VESK_REPORT_RING_POSITION_H
#define VESK_VESK_REPORT_RING_POSITION_H

#include "stl/types.h"

#include <optional>

namespace vesk {

// The ring file's own answer to where its next record goes, for when the
// slot counter cannot be trusted: the slot after the newest record.

// The UTC milliseconds of the stamp that opens a record,
// "[<local date and time>:<UTC ms>]\t"; nullopt for a slot that holds no
// record (blank, cut short or anything else).
std::optional<stl::Int64T> ringRecordStamp(const char* slot, stl::SizeT size);

// Finds the newest record among the slots of a ring, given one after the
// other from slot 0, so that the ring is read once in small parts.
//
// The newest record is the one with the latest stamp. Records stamped in the
// same millisecond were written one after the other: the newest is the last
// of their run, which may go on over the ring's end at its start.
class RingNewestRecord {
public:
    explicit RingNewestRecord(stl::UInt64T slotCount);

    // The stamp of the next slot; nullopt for a slot without a record.
    void add(std::optional<stl::Int64T> stamp);
    bool found() const { return m_found; }
    // The slot after the newest record (the ring goes on at 0); 0 when no
    // slot holds a record.
    stl::UInt64T nextSlot() const;

private:
    stl::UInt64T m_slotCount;
    stl::UInt64T m_seen = 0;
    bool m_found = false;
    stl::Int64T m_latest = 0;
    // The first and the last slot with the latest stamp, and the end of the
    // run of such slots that begins at the first.
    stl::UInt64T m_first = 0;
    stl::UInt64T m_last = 0;
    stl::UInt64T m_firstRunEnd = 0;
};

} // namespace vesk

#endif
