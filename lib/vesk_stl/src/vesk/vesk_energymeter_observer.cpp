/*
 * Move construction and move assignment for an observer holding a tag and a manager pointer.
 * Moving hands both to the target and leaves the source with a null manager pointer, so the
 * pointer ends up in only one of the two.
 */
#include "vesk/vesk_energymeter_observer.h"

#include "stl/utility.h"

namespace vesk {

EnergymeterObserver::EnergymeterObserver(stl::String tag) : m_tag(stl::move(tag))
{
}

EnergymeterObserver::~EnergymeterObserver() = default;

EnergymeterObserver::EnergymeterObserver(EnergymeterObserver&& other)
    : m_tag(stl::move(other.m_tag)), m_managerPtr(other.m_managerPtr)
{
    other.m_managerPtr = nullptr;
}

EnergymeterObserver& EnergymeterObserver::operator=(EnergymeterObserver&& other)
{
    // Self-assignment is skipped, because otherwise the final line would null the pointer that was
    // just copied.
    if (this != &other) {
        m_tag = stl::move(other.m_tag);
        m_managerPtr = other.m_managerPtr;
        other.m_managerPtr = nullptr;
    }
    return *this;
}

} // namespace vesk
