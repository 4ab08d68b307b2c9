/*
 * Holds an observer's tag and a manager pointer. Moving an observer hands the pointer to the
 * target and clears it in the source, so only one of the two keeps it.
 */
#include "vesk/vesk_rfid_observer.h"

#include "stl/utility.h"

namespace vesk {

RFIDObserver::RFIDObserver(stl::String tag) : m_tag(stl::move(tag))
{
}

RFIDObserver::~RFIDObserver() = default;

RFIDObserver::RFIDObserver(RFIDObserver&& other) : m_tag(stl::move(other.m_tag)), m_managerPtr(other.m_managerPtr)
{
    other.m_managerPtr = nullptr;
}

RFIDObserver& RFIDObserver::operator=(RFIDObserver&& other)
{
    if (this != &other) {
        m_tag = stl::move(other.m_tag);
        m_managerPtr = other.m_managerPtr;
        other.m_managerPtr = nullptr;
    }
    return *this;
}

} // namespace vesk
