// A yardstick of the local API's benchmarks: a bare HTTP server of the same
// library answering every POST to one path with a fixed body, with nothing
// of the station behind it, and sending without Nagle's delay as the station
// does.
//
//   vesk_bare_http <port> [<path> <body file>]
//
// Without a path and body it answers "/device/status/get" with a status
// reply of the station's shape. Listens on 127.0.0.1 until SIGINT or SIGTERM.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

httplib::Server* g_server = nullptr;

void onSignal(int)
{
    if (g_server != nullptr) {
        g_server->stop();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <port> [<path> <body file>]\n", argv[0]);
        return 2;
    }
    std::string path = "/device/status/get";
    std::string body = "{\n    \"data\": {\n        \"runtime\": 1,\n        \"status\": 2\n    },\n"
                       "    \"status\": 1\n}";
    if (argc == 4) {
        std::ifstream file(argv[3], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[3]);
            return 2;
        }
        std::stringstream content;
        content << file.rdbuf();
        path = argv[2];
        body = content.str();
    }
    httplib::Server server;
    server.set_tcp_nodelay(true);
    g_server = &server;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    server.Post(path, [&body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    });
    return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
