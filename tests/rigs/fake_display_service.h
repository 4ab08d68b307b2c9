#ifndef VESK_TEST_RIGS_FAKE_DISPLAY_SERVICE_H
#define VESK_TEST_RIGS_FAKE_DISPLAY_SERVICE_H

#include "rigs/fake_http_server.h"

namespace rigs {

using DisplayRequest = HttpRequest;

// Stands in for the local display service: the HTTP peer on 127.0.0.1 that
// records every request and answers as the test plans.
class FakeDisplayService : public FakeHttpServer {
public:
    static constexpr int kDefaultPort = 5006;

    // Port 0 takes an ephemeral port (see port()). Throws
    // std::runtime_error when the port cannot be bound.
    explicit FakeDisplayService(int port = kDefaultPort) : FakeHttpServer("127.0.0.1", port) {}
};

} // namespace rigs

#endif
