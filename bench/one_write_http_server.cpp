// The limit of loopback for the local API's benchmarks: one thread on epoll
// answering every request with the same reply bytes, head and body, in one
// write, and keeping every connection. Nothing is parsed beyond the end of a
// request's head and its Content-Length.
//
//   vesk_one_write_http <port> <reply file>
//
// The reply file holds a whole reply as the station sends it. Listens on
// 127.0.0.1 until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

// Bytes of a connection not yet answered.
struct Pending {
    std::string in;
};

// Answers every whole request in `in`; false when the connection must go.
bool answer(int fd, std::string& in, const std::string& reply)
{
    for (;;) {
        const std::string::size_type end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
            return true;
        }
        std::size_t body = 0;
        const std::string::size_type length = in.find("Content-Length:");
        if (length != std::string::npos && length < end) {
            body = std::strtoul(in.c_str() + length + 15, nullptr, 10);
        }
        if (in.size() < end + 4 + body) {
            return true;
        }
        in.erase(0, end + 4 + body);
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
            return false;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <reply file>\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string reply = content.str();
    if (!file || reply.empty()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
        std::perror("bind");
        return 1;
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

    std::map<int, Pending> open;
    epoll_event ready[64];
    char buffer[16384];
    while (!g_stop) {
        const int count = ::epoll_wait(epoll, ready, 64, 200);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.fd = client;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &added);
                    open[client];
                }
                continue;
            }
            std::string& in = open[fd].in;
            bool keep = true;
            for (;;) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    in.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                keep = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                break;
            }
            if (!keep || !answer(fd, in, reply)) {
                ::close(fd);
                open.erase(fd);
            }
        }
    }
    for (const auto& entry : open) {
        ::close(entry.first);
    }
    ::close(listener);
    return 0;
}
