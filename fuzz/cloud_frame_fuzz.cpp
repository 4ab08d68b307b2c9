// Arbitrary byte streams from the cloud server, read frame by frame as the
// station polls for commands, against the server rig's own reading of the
// wire format: every call ends (the stream is finite and never waits), an
// accepted frame is exactly an ordinary JSON frame with a good checksum
// whose body the JSON library parses to the value handed out, and anything
// else is one of the documented failures.
#include "fuzz_support.h"

#include "rigs/cloud_server.h"
#include "rigs/memory_socket.h"
#include "vesk/vesk_cloud_stream_common.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        fuzz::quietStdout();
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the bytes trickle in.
    const std::vector<std::uint8_t> stream(data + 1, data + size);
    rigs::MemorySocket socket(stream, data[0] % 64 + 1);
    vesk::CloudStreamCommon frames;
    frames.setSocket(&socket);

    for (;;) {
        const std::size_t before = socket.consumed();
        nlohmann::json value = "untouched";
        const stl::ErrorE result = frames.recvJSON(value, false);
        if (result == stl::ErrorE::ConnectionError) {
            break;
        }
        FUZZ_CHECK(socket.consumed() > before);
        std::size_t offset = before;
        const auto read = rigs::cloud_wire::readFrames(stream, offset);
        // Exactly the first frame was taken.
        const auto tookFirstFrame = [&] {
            return !read.empty() && socket.consumed() == before + rigs::cloud_wire::HEADER_SIZE + read.front().size;
        };
        switch (result) {
        case stl::ErrorE::Ok: {
            FUZZ_CHECK(tookFirstFrame());
            const rigs::CloudFrame& frame = read.front();
            FUZZ_CHECK(frame.crcOk && frame.code == 1 && frame.kind == rigs::cloud_wire::KIND_JSON);
            FUZZ_CHECK(!frame.json.is_discarded() && frame.json == value);
            break;
        }
        case stl::ErrorE::InvalidChecksum:
            // Only the header is gone.
            FUZZ_CHECK(socket.consumed() == before + rigs::cloud_wire::HEADER_SIZE);
            FUZZ_CHECK(value == "untouched");
            break;
        case stl::ErrorE::UnexpectedResponse:
        case stl::ErrorE::InvalidDataType:
        case stl::ErrorE::FormatError:
            FUZZ_CHECK(tookFirstFrame() && read.front().crcOk);
            FUZZ_CHECK(value == "untouched");
            break;
        default:
            FUZZ_CHECK(!"a result the frame layer does not give");
        }
    }
    return 0;
}
