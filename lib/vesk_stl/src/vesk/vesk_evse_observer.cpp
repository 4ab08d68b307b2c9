/*
 * Lets an observer be moved but hands over its manager pointer rather than sharing it. A move
 * leaves the source with nullptr, so only one object holds the pointer.
 */
#include "vesk/vesk_evse_observer.h"

#include "stl/utility.h"

namespace vesk {

EVSEObserver::EVSEObserver(stl::String tag) : m_tag(stl::move(tag))
{
}

EVSEObserver::~EVSEObserver() = default;

EVSEObserver::EVSEObserver(EVSEObserver&& other) : m_tag(stl::move(other.m_tag)), m_managerPtr(other.m_managerPtr)
{
    other.m_managerPtr = nullptr;
}

EVSEObserver& EVSEObserver::operator=(EVSEObserver&& other)
{
    if (this != &other) {
        m_tag = stl::move(other.m_tag);
        m_managerPtr = other.m_managerPtr;
        other.m_managerPtr = nullptr;
    }
    return *this;
}

} // namespace vesk
