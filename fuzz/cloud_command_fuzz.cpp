// Arbitrary command bodies from the cloud server, each in a good frame,
// through the command dispatcher with real managers behind it: nothing ends
// the process, a body that the frame layer accepts gets exactly one reply
// (a good frame whose body is JSON, under Ok, a failure, a missing
// parameter, an unknown command or a file error; or a file as a binary
// frame), and one it refuses gets none. The restart command finds no
// restart program here, so it only ever answers its failure.
#include "fuzz_support.h"

#include "parsers/json.h"
#include "rigs/cloud_server.h"
#include "rigs/cloud_station.h"
#include "rigs/memory_socket.h"
#include "stl/error.h"
#include "vesk/vesk_cloud_stream_client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        fuzz::quietStdout();
        stl::system::setRebootHooks({"/nonexistent/reboot", [](int) { return -1; }});
        return true;
    }();
    (void)quiet;
    fuzz::WorkDirectory work(64ull << 20);
    // The managers keep their state from input to input, as on a station.
    static auto station = std::make_unique<rigs::FakeCloudStation>("FUZZ0001");
    static auto client = [] {
        auto c = std::make_unique<vesk::CloudStreamClient>("cloud_stream_config.json");
        c->attach(*station);
        return c;
    }();

    const std::string body = fuzz::text(data, size);
    rigs::MemorySocket socket(rigs::cloud_wire::frame(body));
    client->setSocket(&socket);
    // Not started: the dispatcher runs on this thread, as on the worker.
    struct Detach {
        vesk::CloudStreamClient& c;
        ~Detach() { c.setSocket(nullptr); }
    } detach{*client};

    (void)client->recvCommand();
    std::size_t offset = 0;
    const auto replies = rigs::cloud_wire::readFrames(socket.sent(), offset);
    FUZZ_CHECK(offset == socket.sent().size());

    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    const bool accepted = !parsed.is_discarded() &&
                          !stl::parser::JSON_nestsDeeperThan(body.data(), body.size(),
                                                             vesk::CloudStreamCommon::JSON_DEPTH_MAX);
    FUZZ_CHECK(replies.size() == (accepted ? 1u : 0u));
    if (accepted) {
        const rigs::CloudFrame& reply = replies.front();
        FUZZ_CHECK(reply.crcOk);
        if (reply.kind == rigs::cloud_wire::KIND_BINARY) {
            // A file of the working directory (no log directory exists).
            FUZZ_CHECK(reply.code == 1 && parsed.at("cmd") == "dev.fwfile.get");
            return 0;
        }
        FUZZ_CHECK(reply.kind == rigs::cloud_wire::KIND_JSON && !reply.json.is_discarded());
        FUZZ_CHECK(reply.code == 1 || reply.code == 45 || reply.code == 48 || reply.code == 50 ||
                   reply.code == 2 || reply.code == 47);
        if (reply.code == 45) {
            FUZZ_CHECK(reply.json.is_object() && reply.json.size() == 2 && reply.json.at("error").is_string() &&
                       reply.json.at("error_code").is_number_unsigned());
        }
        if (reply.code == 48 || reply.code == 50 || reply.code == 2 || reply.code == 47) {
            FUZZ_CHECK(reply.json.is_object() && reply.json.size() == 1 && reply.json.at("error").is_string());
        }
    }
    return 0;
}
