// The load client of the local API's benchmarks: one thread per keep-alive
// connection, each POSTing one path with a JSON body, back to back or at a
// fixed rate, so that the client is never what a figure measures.
//
//   vesk_http_load <port> <path> [--body TEXT] [--connections N]
//                  [--rate PER_CONNECTION_PER_S] [--seconds S]
//
// Prints one line: requests, seconds, rate, p50_ms, p90_ms, p99_ms, max_ms,
// errors (name=value). At a fixed rate each latency runs from the moment its
// request was due, so a server that falls behind shows its queue; back to
// back it runs from the request's send. A connection the server closes is
// opened again. Talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Filled by parse; rate is requests per second per connection, and 0 means back to back.
struct Options {
    int port = 0;
    std::string path;
    std::string body = "{}";
    std::uint32_t connections = 8;
    double rate = 0.0;
    double seconds = 10.0;
};

// One per connection thread and written only by that thread; main merges them after the joins, so
// no lock is needed.
struct Outcome {
    std::vector<double> latenciesMs;
    std::uint64_t errors = 0;
};

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Without TCP_NODELAY a small request could wait for Nagle's delay; a failing setsockopt is
    // ignored.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a send on a connection the server has closed fail with an error
        // instead of raising SIGPIPE, so it is counted and the connection is reopened.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte send is treated as failure so that the loop cannot spin.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The value of a head field, case aside; empty when absent.
std::string field(const std::string& head, const char* name)
{
    const std::size_t length = std::strlen(name);
    // Starting after the first CRLF skips the status line, which is not a field.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::size_t stop = end == std::string::npos ? head.size() : end;
        // Matches only where the name is followed directly by a colon; leading spaces of the value
        // are skipped. For example, "content-length: 12" gives "12".
        if (stop - start > length && head[start + length] == ':' &&
            ::strncasecmp(head.c_str() + start, name, length) == 0) {
            std::size_t value = start + length + 1;
            while (value < stop && head[value] == ' ') {
                ++value;
            }
            return head.substr(value, stop - value);
        }
        // When no CRLF is left, end is npos and the loop stops.
        at = end;
    }
    return {};
}

// Reads one whole reply (a Content-Length body) from `fd`, keeping what
// follows it in `in`. False on a broken connection or reply.
bool readReply(int fd, std::string& in, bool& serverCloses)
{
    char piece[16384];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A head that grows past 64 KiB without a blank line counts as a broken reply.
        if (n <= 0 || in.size() > 65536) {
            return false;
        }
        in.append(piece, static_cast<std::size_t>(n));
    }
    // The head keeps the CRLF that ends its last field line, so field() finds that line
    // terminated.
    const std::string head = in.substr(0, headEnd + 2);
    const std::string length = field(head, "Content-Length");
    if (length.empty()) {
        return false;
    }
    // The head, the blank line and the body. For example, headEnd 100 with a length of 12 gives
    // 116 bytes.
    const std::size_t whole = headEnd + 4 + std::strtoul(length.c_str(), nullptr, 10);
    while (in.size() < whole) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        in.append(piece, static_cast<std::size_t>(n));
    }
    // The caller closes a connection the server said it would close and opens a new one for the
    // next request.
    serverCloses = ::strcasecmp(field(head, "Connection").c_str(), "close") == 0;
    // Bytes past this reply stay in `in` as the start of the next one.
    in.erase(0, whole);
    return true;
}

void drive(const Options& options, const std::string& request, std::uint32_t index, Clock::time_point start,
           Clock::time_point end, Outcome& outcome)
{
    // For example, rate 50 over 10 seconds reserves 516 entries.
    outcome.latenciesMs.reserve(options.rate > 0 ? static_cast<std::size_t>(options.rate * options.seconds) + 16
                                                 : 65536);
    // At a fixed rate the connections' requests are spread over one period.
    const auto period = options.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(1.0 / options.rate))
                                         : Clock::duration::zero();
    // Staggers the first due times. For example, with 8 connections at 10 per second the period is
    // 100 ms, so connection 3 is first due 37.5 ms after start.
    auto due = start + period * index / std::max<std::uint32_t>(1, options.connections);
    int fd = connectLoopback(options.port);
    std::string in;
    // Every thread waits for the shared start, so no request is sent while other connections are
    // still being made.
    std::this_thread::sleep_until(start);
    while (true) {
        if (options.rate > 0) {
            if (due >= end) {
                break;
            }
            // When the previous reply came late, due is already past, so sleep_until returns at
            // once and the request goes out immediately.
            std::this_thread::sleep_until(due);
        }
        const auto began = options.rate > 0 ? due : Clock::now();
        if (began >= end) {
            break;
        }
        if (fd < 0) {
            fd = connectLoopback(options.port);
            // Bytes left over from the old connection would otherwise be taken as the start of the
            // new reply.
            in.clear();
        }
        bool serverCloses = false;
        if (fd < 0 || !sendAll(fd, request) || !readReply(fd, in, serverCloses)) {
            ++outcome.errors;
            // A broken connection is closed and reopened on the next round. When connecting itself
            // failed, a 10 ms pause keeps a server that is down from being hammered.
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else {
            outcome.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            if (serverCloses) {
                ::close(fd);
                fd = -1;
            }
        }
        // Due moves on by one period even when the request ran late, so a slow server gets
        // requests back to back until it catches up. Back to back the period is zero, and due is
        // not used.
        due += period;
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

double at(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty()) {
        return 0.0;
    }
    // Nearest rank with rounding. For example, four values at 0.5 give index 1.5 + 0.5 = 2.
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

bool parse(int argc, char** argv, Options& options)
{
    if (argc < 3) {
        return false;
    }
    options.port = std::atoi(argv[1]);
    options.path = argv[2];
    // Options come as name and value pairs; a trailing name without a value is left out of the
    // loop and rejected by the parity check below.
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--body") {
            options.body = value;
        } else if (name == "--connections") {
            options.connections = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (name == "--rate") {
            options.rate = std::strtod(value, nullptr);
        } else if (name == "--seconds") {
            options.seconds = std::strtod(value, nullptr);
        } else {
            return false;
        }
    }
    // Besides the ranges, an odd count of option words fails here.
    return (argc - 3) % 2 == 0 && options.port > 0 && options.port < 65536 && options.connections > 0 &&
           options.connections <= 4096 && options.seconds > 0 && options.rate >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s <port> <path> [--body TEXT] [--connections N] [--rate PER_CONNECTION_PER_S] "
                     "[--seconds S]\n",
                     argv[0]);
        return 2;
    }
    // Content-Length counts the bytes of the body, which is sent with every request on each
    // connection.
    const std::string request = "POST " + options.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(options.body.size()) + "\r\n\r\n" + options.body;
    std::vector<Outcome> outcomes(options.connections);
    std::vector<std::thread> threads;
    // Every connection is made before the first request.
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    for (std::uint32_t i = 0; i < options.connections; ++i) {
        // Options and request are passed by reference; both live in main until every thread is
        // joined.
        threads.emplace_back(drive, std::cref(options), std::cref(request), i, start, end, std::ref(outcomes[i]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Elapsed runs from the shared start to the last join, so it includes replies that finish
    // after end.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    std::uint64_t errors = 0;
    for (const Outcome& outcome : outcomes) {
        all.insert(all.end(), outcome.latenciesMs.begin(), outcome.latenciesMs.end());
        errors += outcome.errors;
    }
    std::sort(all.begin(), all.end());
    // The sorted latencies' last element is the maximum, or 0 when no request succeeded.
    std::printf("requests=%zu seconds=%.3f rate=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%llu\n",
                all.size(), elapsed, static_cast<double>(all.size()) / elapsed, at(all, 0.5), at(all, 0.9),
                at(all, 0.99), all.empty() ? 0.0 : all.back(), static_cast<unsigned long long>(errors));
    // The exit status is 0 even when errors occurred; they show only in the printed line.
    return 0;
}
