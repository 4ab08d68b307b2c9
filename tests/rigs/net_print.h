#ifndef VESK_TEST_RIGS_NET_PRINT_H
#define VESK_TEST_RIGS_NET_PRINT_H

#include "stl/network.h"

#include <ostream>

namespace network {

// Test failures show a socket status by its name instead of its bytes.
inline void PrintTo(IOStatusE status, std::ostream* out)
{
    *out << SocketBase::ioStatusString(status) << " (" << static_cast<stl::UInt32T>(status) << ")";
}

} // namespace network

#endif
