// A bare cpp-httplib server answering one POST route with a small JSON
// reply, for comparing the station's local API with the library alone:
//   vesk_bare_http <port>
// Listens on 127.0.0.1 until SIGINT or SIGTERM.
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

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
    if (argc != 2) {
        std::cerr << "usage: vesk_bare_http <port>" << std::endl;
        return 2;
    }
    httplib::Server server;
    g_server = &server;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    server.Post("/device/status/get", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\n    \"data\": {\n        \"runtime\": 1,\n        \"status\": 2\n    },\n"
                             "    \"status\": 1\n}",
                             "application/json");
    });
    return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
