#ifndef VESK_TEST_RIGS_FAKE_HTTP_SERVER_H
#define VESK_TEST_RIGS_FAKE_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace rigs {

struct HttpRequest {
    std::size_t order = 0; // 0 for the first request the rig received
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
};

// What the rig answers a request with.
struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    // Above 0: the body in chunks, followed by blanks until that many bytes
    // have gone, for as long as the client reads them.
    std::uint64_t streamSize = 0;
    // Above 0: the body one byte at a time, each after a pause of that long.
    std::chrono::milliseconds drip{0};
};

// A peer that speaks HTTP for tests: a server on a loopback address that
// records every request (any method, any path) and answers as the test
// plans. The answer of each request is fixed by the plan in force when it
// arrives.
class FakeHttpServer {
public:
    // Listening before it returns; port 0 takes an ephemeral port (see
    // port()). Throws std::runtime_error when the address cannot be bound.
    FakeHttpServer(const std::string& host, int port);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    const std::string& host() const { return m_host; }
    int port() const { return m_port; }

    // Every later request is answered with `status` and an empty body (200
    // until told otherwise).
    void answerWith(int status);
    // Every later request gets this answer.
    void answerWith(HttpAnswer answer);
    // The next `count` requests are answered with `firstStatus`, the ones
    // after with `thenStatus`: answerFirst(2, 503, 200) fails until the third try.
    void answerFirst(std::size_t count, int firstStatus, int thenStatus);

    // Later requests are recorded but get no answer until release() or stop().
    void hold();
    // Held requests, and later ones, get their planned answer.
    void release();
    std::size_t heldCount() const;

    // Body bytes of streamed and dripped answers handed to the connections.
    std::uint64_t streamedBytes() const;
    bool waitForStreamed(std::uint64_t count, std::chrono::milliseconds timeout) const;

    std::vector<HttpRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    // A request is recorded before it is held or answered.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops listening and waits for every connection to end. Held requests
    // never get an answer: their connections are cut. Safe to call twice.
    void stop();

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    void give(httplib::Response& res, const HttpAnswer& answer);
    // Counts body bytes handed over; false once the rig stops.
    bool streamed(std::uint64_t count);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_listener;
    std::atomic<bool> m_listenerEnded{false};
    std::string m_host;
    int m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<HttpRequest> m_requests;
    HttpAnswer m_answer;
    std::size_t m_firstCount = 0;
    int m_firstStatus = 200;
    bool m_holding = false;
    std::uint64_t m_releases = 0;
    std::size_t m_held = 0;
    std::uint64_t m_streamed = 0;
    bool m_stopping = false;
    bool m_stopped = false;
};

} // namespace rigs

#endif
