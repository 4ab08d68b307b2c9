/*
 * Reads the UTC stamp a slot's record holds between its last colon and the closing bracket, and
 * finds the slot after the newest record from stamps fed in slot order. RingNewestRecord keeps the
 * highest stamp, its first and last slots and where the run from the first ends, so nextSlot can
 * follow a run that wraps.
 */
#include "vesk/vesk_report_ring_position.h"

#include <cstring>
#include <limits>

namespace vesk {

std::optional<stl::Int64T> ringRecordStamp(const char* slot, stl::SizeT size)
{
    if (slot == nullptr || size < 2 || slot[0] != '[') {
        return std::nullopt;
    }
    const char* const close = static_cast<const char*>(std::memchr(slot, ']', static_cast<size_t>(size)));
    // The bracket must not be the slot's last byte, so close[1] can be read; a slot such as
    // "[x:42]\t" passes and gives 42.
    if (close == nullptr || static_cast<stl::SizeT>(close - slot) + 1 >= size || close[1] != '\t') {
        return std::nullopt;
    }
    // The date and time before it hold colons of their own.
    const char* colon = close;
    while (colon > slot && *colon != ':') {
        --colon;
    }
    if (colon == slot) {
        return std::nullopt;
    }
    const char* digit = colon + 1;
    const bool negative = digit < close && *digit == '-';
    digit += negative ? 1 : 0;
    if (digit == close) {
        return std::nullopt;
    }
    // Gathered as a negative number, which reaches the type's whole range.
    constexpr stl::Int64T lowest = std::numeric_limits<stl::Int64T>::min();
    stl::Int64T value = 0;
    for (; digit < close; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return std::nullopt;
        }
        const stl::Int64T next = *digit - '0';
        // Stops before value * 10 - next would pass the type's minimum.
        if (value < (lowest + next) / 10) {
            return std::nullopt;
        }
        value = value * 10 - next;
    }
    if (!negative) {
        // The minimum has no positive counterpart to negate to.
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

RingNewestRecord::RingNewestRecord(stl::UInt64T slotCount) : m_slotCount(slotCount)
{
}

void RingNewestRecord::add(std::optional<stl::Int64T> stamp)
{
    // Slots are numbered by call order, counting the ones without a stamp.
    const stl::UInt64T slot = m_seen++;
    if (!stamp) {
        return;
    }
    if (!m_found || *stamp > m_latest) {
        m_found = true;
        m_latest = *stamp;
        m_first = slot;
        m_last = slot;
        m_firstRunEnd = slot;
    } else if (*stamp == m_latest) {
        m_last = slot;
        if (m_firstRunEnd + 1 == slot) {
            m_firstRunEnd = slot;
        }
    }
}

stl::UInt64T RingNewestRecord::nextSlot() const
{
    if (!m_found || m_slotCount == 0) {
        return 0;
    }
    // A run in the ring's last slot that goes on at slot 0 ends where the
    // run from slot 0 ends.
    const bool wraps = m_first == 0 && m_last + 1 == m_slotCount;
    // With stamps 9,9,3,5,9 in five slots the newest run is 4,0,1: first 0, last 4, run end 1, so
    // the next slot is 2.
    const stl::UInt64T newest = wraps ? m_firstRunEnd : m_last;
    return (newest + 1) % m_slotCount;
}

} // namespace vesk
