#ifndef VESK_TEST_RIGS_LOOPBACK_SOCKET_H
#define VESK_TEST_RIGS_LOOPBACK_SOCKET_H

#include <cstddef>
#include <cstdint>

namespace rigs {

// The socket of this process whose own port is `localPort` and whose peer's
// is `peerPort` (either end of a loopback connection); -1 when there is none.
int connectedSocket(std::uint16_t localPort, std::uint16_t peerPort);

// Bytes a server on `serverPort` sent that the client ends in this process
// have not read yet: on loopback what a server's send returned for is
// already in its peer's queue, so 0 after a send means the client took it.
std::size_t unreadFromServer(std::uint16_t serverPort);

} // namespace rigs

#endif
