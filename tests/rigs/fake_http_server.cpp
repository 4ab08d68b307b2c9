#include "rigs/fake_http_server.h"

#include "rigs/loopback_socket.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace rigs {

namespace {

// The server library hands a handler no socket, yet a held request must end
// without an answer: find the connection by its two ports and shut it, so
// that what the library writes after the handler goes nowhere (creating the
// server made the process ignore SIGPIPE, so that write only fails).
void cutConnection(int localPort, int remotePort)
{
    const int sock = connectedSocket(static_cast<std::uint16_t>(localPort), static_cast<std::uint16_t>(remotePort));
    if (sock >= 0) {
        ::shutdown(sock, SHUT_RDWR);
    }
}

// The most a streamed answer hands over in one go.
constexpr std::size_t kStreamPart = 64 * 1024;

} // namespace

void FakeHttpServer::give(httplib::Response& res, const HttpAnswer& answer)
{
    res.status = answer.status;
    if (answer.streamSize > 0) {
        // The body, then blanks: a valid JSON body stays one.
        const std::string body = answer.body;
        const std::uint64_t size = answer.streamSize;
        const auto provide = [this, body, size](size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
                sink.done();
                return true;
            }
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPart, size - offset));
            std::string text(part, ' ');
            if (offset < body.size()) {
                const std::size_t head = std::min(part, body.size() - offset);
                text.replace(0, head, body, offset, head);
            }
            return streamed(part) && sink.write(text.data(), text.size());
        };
        res.set_chunked_content_provider(answer.contentType, provide);
    } else if (answer.drip.count() > 0) {
        const std::string body = answer.body;
        const std::chrono::milliseconds drip = answer.drip;
        res.set_content_provider(body.size(), answer.contentType,
                                 [this, body, drip](size_t offset, size_t, httplib::DataSink& sink) {
                                     {
                                         std::unique_lock<std::mutex> lock(m_mutex);
                                         if (m_changed.wait_for(lock, drip, [&] { return m_stopping; })) {
                                             return false;
                                         }
                                     }
                                     // Counted once written: a test that saw the count
                                     // finds the byte in the client's queue or taken.
                                     return sink.write(body.data() + offset, 1) && streamed(1);
                                 });
    } else if (!answer.body.empty()) {
        res.set_content(answer.body, answer.contentType.c_str());
    }
}

bool FakeHttpServer::streamed(std::uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamed += count;
    m_changed.notify_all();
    return !m_stopping;
}

std::uint64_t FakeHttpServer::streamedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamed;
}

bool FakeHttpServer::waitForStreamed(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_streamed >= count; });
}

FakeHttpServer::FakeHttpServer(const std::string& host, int port)
    : m_server(std::make_unique<httplib::Server>()), m_host(host)
{
    const std::string any = R"(.*)";
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    m_server->Get(any, handler);
    m_server->Post(any, handler);
    m_server->Put(any, handler);
    m_server->Patch(any, handler);
    m_server->Delete(any, handler);
    m_server->Options(any, handler);
    // The library's default would also share the port (SO_REUSEPORT) with
    // any other listener, so a second service, or a stale one, would
    // silently take part of the requests. Quick re-binding is all we want.
    m_server->set_socket_options([](socket_t sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    // Connections left open by a client must not hold up stop() for long.
    m_server->set_keep_alive_timeout(1);

    if (port == 0) {
        m_port = m_server->bind_to_any_port(m_host);
    } else if (m_server->bind_to_port(m_host, port)) {
        m_port = port;
    }
    if (m_port <= 0) {
        throw std::runtime_error("fake HTTP server cannot listen on " + m_host + " port " + std::to_string(port));
    }
    // Bound and listening already: connections queue until the accept loop runs.
    m_listener = std::thread([this] {
        m_server->listen_after_bind();
        m_listenerEnded = true;
    });
    // The server ignores stop() until its accept loop has begun.
    while (!m_server->is_running() && !m_listenerEnded) {
        std::this_thread::yield();
    }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::answerWith(int status)
{
    answerWith(HttpAnswer{status, std::string(), "text/plain"});
}

void FakeHttpServer::answerWith(HttpAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = std::move(answer);
    m_firstCount = 0;
}

void FakeHttpServer::answerFirst(std::size_t count, int firstStatus, int thenStatus)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstCount = count;
    m_firstStatus = firstStatus;
    m_answer = HttpAnswer{thenStatus, std::string(), "text/plain"};
}

void FakeHttpServer::hold()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = true;
}

void FakeHttpServer::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = false;
    ++m_releases;
    m_changed.notify_all();
}

std::size_t FakeHttpServer::heldCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

std::vector<HttpRequest> FakeHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t FakeHttpServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

bool FakeHttpServer::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_held >= count; });
}

void FakeHttpServer::handle(const httplib::Request& req, httplib::Response& res)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    HttpRequest record;
    record.order = m_requests.size();
    record.method = req.method;
    record.path = req.path;
    record.contentType = req.get_header_value("Content-Type");
    record.body = req.body;
    m_requests.push_back(std::move(record));

    HttpAnswer answer = m_answer;
    if (m_firstCount > 0) {
        answer = HttpAnswer{m_firstStatus, std::string(), "text/plain"};
        --m_firstCount;
    }
    const bool held = m_holding && !m_stopping;
    if (held) {
        ++m_held;
    }
    m_changed.notify_all();
    if (!held) {
        give(res, answer);
        return;
    }

    const std::uint64_t releasesAtArrival = m_releases;
    m_changed.wait(lock, [&] { return m_stopping || m_releases != releasesAtArrival; });
    --m_held;
    m_changed.notify_all();
    if (m_releases != releasesAtArrival) {
        give(res, answer);
        return;
    }
    lock.unlock();
    cutConnection(req.local_port, req.remote_port);
}

void FakeHttpServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_stopped = true;
        m_stopping = true;
        m_changed.notify_all();
    }
    m_server->stop();
    if (m_listener.joinable()) {
        m_listener.join();
    }
}

} // namespace rigs
