#ifndef VESK_TEST_RIGS_LOOPBACK_SOCKET_H
#define VESK_TEST_RIGS_LOOPBACK_SOCKET_H

#include <cstddef>
#include <cstdint>

namespace rigs {

// The socket of this process that is the client end of the loopback
// connection from `clientPort` to `serverPort`; -1 when there is none.
int clientEnd(std::uint16_t clientPort, std::uint16_t serverPort);

// Bytes a server on `serverPort` sent that the client ends in this process
// have not read yet: on loopback what a server's send returned for is
// already in its peer's queue, so 0 after a send means the client took it.
std::size_t unreadFromServer(std::uint16_t serverPort);

} // namespace rigs

#endif
