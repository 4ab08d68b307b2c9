// A network meter's reply, byte by byte as it arrives, against its bounds:
// whatever the bytes and however they are split, the reader comes to the
// same end, never keeps more than its limit, and once it has ended takes
// nothing more. A reply built here from its parts (a status, header lines,
// a body sent with a length, in chunks or up to the close) reads back as
// that status and body when it fits the limit, and is too large when it
// does not.
#include "drivers/energymeter/network/http_reply.h"

#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using stl::driver::energymeter::HttpReplyReader;
using State = stl::driver::energymeter::HttpReplyStateE;

struct Outcome {
    State state = State::Incomplete;
    std::uint32_t status = 0;
    std::string body;

    bool operator==(const Outcome& other) const
    {
        return state == other.state && status == other.status && body == other.body;
    }
};

Outcome read(const std::string& bytes, const std::vector<std::size_t>& cuts, std::uint64_t limit, bool close)
{
    HttpReplyReader reader(limit);
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        const std::size_t end = cut < at ? at : (cut > bytes.size() ? bytes.size() : cut);
        const State before = reader.state();
        const State after = reader.add(bytes.data() + at, end - at);
        FUZZ_CHECK(before == State::Incomplete || after == before);
        at = end;
    }
    reader.add(bytes.data() + at, bytes.size() - at);
    if (close) {
        reader.close();
    }
    Outcome outcome{reader.state(), 0, ""};
    if (reader.state() == State::Complete) {
        outcome.status = reader.reply().status;
        outcome.body = reader.reply().body;
        FUZZ_CHECK(outcome.status >= 200 && outcome.status <= 599);
        FUZZ_CHECK(outcome.body.size() <= limit);
        FUZZ_CHECK(bytes.compare(0, 7, "HTTP/1.") == 0);
    } else {
        FUZZ_CHECK(reader.reply().body.empty() || reader.state() == State::Incomplete);
    }
    return outcome;
}

// A reply put together from its parts, as a meter might frame it.
struct Built {
    std::string bytes;
    std::uint32_t status = 200;
    std::string body;
    bool close = false; // the body runs up to the close
};

Built build(FuzzedDataProvider& input)
{
    Built built;
    built.status = input.ConsumeIntegralInRange<std::uint32_t>(200, 599);
    // A body of the statuses that have one.
    const bool bodyless = built.status == 204 || built.status == 304;
    built.body = bodyless ? std::string() : input.ConsumeRandomLengthString(600);
    const int framing = input.ConsumeIntegralInRange<int>(0, 2);
    const bool lf = input.ConsumeBool();
    const std::string end = lf ? "\n" : "\r\n";
    built.bytes = "HTTP/1." + std::to_string(input.ConsumeIntegralInRange<int>(0, 1)) + " " +
                  std::to_string(built.status) + " Reason" + end;
    const int extra = input.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < extra; ++i) {
        const std::uint16_t value = input.ConsumeIntegral<std::uint16_t>();
        built.bytes += "X-Extra-" + std::to_string(i) + ": " + std::to_string(value) + end;
    }
    if (bodyless) {
        built.bytes += end;
    } else if (framing == 0) {
        built.bytes += "Content-Length: " + std::to_string(built.body.size()) + end + end + built.body;
    } else if (framing == 1) {
        built.bytes += "Transfer-Encoding: chunked" + end + end;
        std::size_t at = 0;
        while (at < built.body.size()) {
            const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(1, built.body.size() - at);
            char hex[32];
            std::snprintf(hex, sizeof hex, "%zx", size);
            built.bytes += hex + end + built.body.substr(at, size) + end;
            at += size;
        }
        built.bytes += "0" + end + end;
    } else {
        built.bytes += end + built.body;
        built.close = true;
    }
    return built;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::uint64_t limit = input.ConsumeIntegralInRange<std::uint64_t>(0, 2048);
    const bool built = input.ConsumeBool();
    std::vector<std::size_t> cuts(input.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (std::size_t& cut : cuts) {
        cut = input.ConsumeIntegralInRange<std::size_t>(0, 2048);
    }
    if (built) {
        const Built reply = build(input);
        const Outcome whole = read(reply.bytes, {}, limit, reply.close);
        FUZZ_CHECK(read(reply.bytes, cuts, limit, reply.close) == whole);
        if (reply.bytes.size() <= limit) {
            FUZZ_CHECK(whole.state == State::Complete && whole.status == reply.status && whole.body == reply.body);
        } else {
            FUZZ_CHECK(whole.state == State::TooLarge);
        }
        return 0;
    }
    const bool close = input.ConsumeBool();
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const Outcome whole = read(bytes, {}, limit, close);
    FUZZ_CHECK(read(bytes, cuts, limit, close) == whole);
    return 0;
}
