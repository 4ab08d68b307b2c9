#ifndef VESK_TEST_RIGS_STALLED_PORT_H
#define VESK_TEST_RIGS_STALLED_PORT_H

#include <cstdint>
#include <vector>

namespace rigs {

// A loopback port where a connection attempt neither completes nor fails:
// the port listens with a full queue of connections nobody accepts, so the
// kernel drops every further handshake and a client waits in its connect
// until its own time-out (or until it gives up).
class StalledPort {
public:
    StalledPort();
    ~StalledPort();
    StalledPort(const StalledPort&) = delete;
    StalledPort& operator=(const StalledPort&) = delete;

    std::uint16_t port() const { return m_port; }
    // Some socket of this process waits in a connect to the port.
    bool connectPending() const;

private:
    int m_listener = -1;
    std::vector<int> m_queued;
    std::uint16_t m_port = 0;
};

} // namespace rigs

#endif
