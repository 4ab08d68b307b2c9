#ifndef VESK_TEST_UNIT_LOCKED_HTTP_SERVER_RIG_H
#define VESK_TEST_UNIT_LOCKED_HTTP_SERVER_RIG_H

#include "rigs/temp_dir.h"
#include "rigs/test_capture.h"
#include "stl/types.h"
#include "vesk/vesk_device_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

// What the tests of the local API's server share: clients of its port,
// 127.0.0.1:25430, a look at this process's sockets on that port, and the
// server started for a station of its own.
namespace rigs {

// Keeps its connection, so that the client and not the server closes it
// first: the lingering end of a connection then holds a port of the client's
// and never the service's port, which a later test binds for itself.
httplib::Client loopbackClient();

// A connection to the service that sends and reads bytes as they are.
class RawClient {
public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const;

    bool send(const std::string& bytes);

    void endSending();

    // The HTTP status of the next reply, with its body; 0 when the
    // connection ends first.
    int reply(std::string* body = nullptr);

    // A header's value in the last reply read; empty when it had none.
    std::string header(const std::string& name) const;

    // True once something has come from the service, or the end, looked
    // for during at most `bound` of real time; nothing is read.
    bool answeredWithin(std::chrono::milliseconds bound);

    // Whether the service has acknowledged all that was sent.
    bool acknowledged() const;

    // The port of this end.
    int port() const;

    // True once the service has closed the connection, looked for during
    // at most `bound` of real time.
    bool closedWithin(std::chrono::milliseconds bound);

private:
    bool readSome(char* into, stl::SizeT size);

    int m_fd = -1;
    bool m_connected = false;
    std::string m_lastHead;
};

std::string requestHead(const std::string& path, const std::string& framing);

std::string request(const std::string& path, const std::string& body = "");

// This process's sockets bound to the service's port.
std::vector<int> socketsOnServicePort();

// Whether the service has had all that `client` sent (its socket holds none
// it has not acknowledged) and left no more than `unreadAtMost` of it unread.
bool serviceHas(const RawClient& client, stl::SizeT unreadAtMost);

// TCP_NODELAY of the service's ends of connections.
std::vector<int> serviceSideNoDelay();

// The service on its real port, 127.0.0.1:25430, with a station that has
// loaded its files in a working directory of its own (never started: that
// would open the serial port).
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override;

    void TearDown() override;

    void startListening();

    static httplib::Result post(const std::string& path, const std::string& body,
                                const httplib::Headers& headers = {});

    rigs::TestCapture m_log;
    rigs::TempDir m_dir{true};
    vesk::DeviceManager m_device{stl::Version(1, 0, 0)};
};

} // namespace rigs

#endif
