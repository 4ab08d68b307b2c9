#ifndef VESK_VESK_EVSE_MANAGER_INTERNAL_H
#define VESK_VESK_EVSE_MANAGER_INTERNAL_H

// What the EVSE manager's sources share, for them only.

#include "stl/types.h"

namespace vesk {
namespace evsemanager {

template <class E>
stl::UInt32T number(E value)
{
    return static_cast<stl::UInt32T>(value);
}

} // namespace evsemanager
} // namespace vesk

#endif
