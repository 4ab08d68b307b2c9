// The yardstick of the local API's benchmark: a bare HTTP server of the same
// library answering every POST to one path with a fixed body, with nothing
// of the station behind it.
//
//   vesk_bare_http <port> <path> <body file>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <port> <path> <body file>\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[3], std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string body = content.str();
    httplib::Server server;
    server.Post(argv[2], [&body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    });
    return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
