/*
 * Tests the station's cloud frame layer, CloudStreamCommon, and the header codec it uses. The
 * codec tests need no socket: they compare encoded headers with the cloud server rig's own builder
 * and checksum. The CloudFrames fixture connects over TLS to a rig server. It checks each frame
 * the station sends as the server collects it, and it feeds raw bytes back for the receive tests.
 * The table cases share one connection, so each case relies on the one before leaving the stream
 * aligned on a frame boundary. The timing tests drive a manual clock from the test thread while a
 * worker thread blocks in the operation under test.
 */
#include "vesk/vesk_cloud_stream_common.h"

#include "crypto/crc32c.h"
#include "rigs/cloud_server.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/net_test.h"
#include "rigs/stdout_capture.h"
#include "rigs/test_pki.h"
#include "rigs/thread_state.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <time.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rigs::CloudServer;
using stl::ErrorE;
using vesk::CloudStreamCommon;
using Bytes = std::vector<std::uint8_t>;
namespace wire = rigs::cloud_wire;

// Used both as the station's certificate name and as the common name the server must see after the
// handshake.
constexpr const char* kSerial = "VESK0001";

// Substring test for captured logs, which may hold other lines around the one expected.
bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

TEST(CloudFrameCodec, BothChecksumsGiveTheCheckValue)
{
    const std::string check = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(check.data());
    // The rig's checksum and the library's crc32c seeded with 0 must give the same value over the
    // nine ASCII digits. Otherwise frames checked by one side would fail on the other.
    EXPECT_EQ(wire::crc32c(bytes, check.size()), 0xE3069283u);
    EXPECT_EQ(crc32c(0, bytes, check.size()), 0xE3069283u);
}

TEST(CloudFrameCodec, HeadersMatchTheServersReading)
{
    struct Case {
        // Size and code are full 32-bit fields; the last rows use extreme values to catch
        // truncation or sign handling.
        std::uint32_t size;
        std::uint32_t code;
        vesk::DataTypeE type;
    };
    const Case cases[] = {
        {4, 1, vesk::DataTypeE_JSON},
        {0, 50, vesk::DataTypeE_JSON},
        {2500, 1, vesk::DataTypeE_Binary},
        {0x01020304, 0xA0B0C0D0, vesk::DataTypeE_None},
        {0xFFFFFFFF, 0xFFFFFFFF, vesk::DataTypeE_Binary},
    };
    for (const Case& c : cases) {
        // Traced by size, which differs in every row, so a failure names its row.
        SCOPED_TRACE(c.size);
        vesk::VESKMetaData meta;
        meta.dataSize = c.size;
        meta.code = c.code;
        meta.dataType = c.type;
        // Whatever the record holds there, the wire carries zeros.
        meta.reserved[0] = 0xAA;
        meta.reserved[6] = 0x55;
        vesk::cloud_frame::HeaderBytesT bytes;
        // encode fills the 20 header bytes and returns the checksum it computed, which is compared
        // below with the rig's checksum over the first 16 bytes.
        const std::uint32_t crc = vesk::cloud_frame::encode(meta, bytes);

        const auto expected = wire::header(c.size, c.code, static_cast<std::uint8_t>(c.type));
        // The whole 20-byte header must equal the rig's, so the checksum position and the zeroed
        // reserved bytes are checked as well.
        EXPECT_EQ(Bytes(bytes, bytes + 20), Bytes(expected.begin(), expected.end()));
        EXPECT_EQ(crc, wire::crc32c(expected.data(), 16));
        // Big-endian on the wire, whatever the host.
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(c.size >> 24));
        // Example: for code 0xA0B0C0D0, byte 7 must be 0xD0, the low byte, so the code fills bytes
        // 4 to 7 most significant first; likewise size 0x01020304 puts 0x01 in byte 0.
        EXPECT_EQ(bytes[7], static_cast<std::uint8_t>(c.code));

        std::uint32_t computed = 0;
        // decode returns the record and, through computed, the checksum it works out; for an
        // unaltered header the record's crc must equal it.
        const vesk::VESKMetaData back = vesk::cloud_frame::decode(bytes, computed);
        EXPECT_EQ(back.dataSize, c.size);
        EXPECT_EQ(back.code, c.code);
        EXPECT_EQ(back.dataType, c.type);
        EXPECT_EQ(back.crc, computed);
    }
}

TEST(CloudFrameCodec, NoSocketIsAnInvalidState)
{
    // A stream that was never given a socket: sending, raw receiving and JSON receiving must each
    // return InvalidState and log it.
    CloudStreamCommon stream;
    std::uint8_t byte = 0;
    nlohmann::json value;
    const std::string out = rigs::captureStdout([&] {
        EXPECT_EQ(stream.sendExact(&byte, 1), ErrorE::InvalidState);
        EXPECT_EQ(stream.recvExact(&byte, 1, true), ErrorE::InvalidState);
        EXPECT_EQ(stream.recvJSON(value, false), ErrorE::InvalidState);
    });
    EXPECT_TRUE(contains(out, "Invalid socket ptr"));
}

// A frame layer connected to the cloud server rig over TLS with the
// station's client certificate.
class CloudFrames : public rigs::SharedPkiTest {
protected:
    void SetUp() override
    {
        // The layout is built before the connection that uses it, and the server must be listening
        // before connectStation.
        m_layout = std::make_unique<rigs::PkiLayout>(*s_pki, kSerial, true);
        m_server = std::make_unique<CloudServer>(*s_pki);
        network::IOStatusE status = network::IOStatusE_Error;
        rigs::captureStdout([&] { status = rigs::connectStation(m_socket, kSerial, m_server->port()); });
        ASSERT_EQ(status, network::IOStatusE_OK);
        // The server checked the station's certificate.
        ASSERT_TRUE(m_server->tls().waitForHandshakes(1, 5s));
        ASSERT_EQ(m_server->tls().clientCommonName(), kSerial);
        // The stream gets the socket only after the handshake and certificate name are confirmed.
        m_stream.setSocket(&m_socket);
    }

    void TearDown() override
    {
        // The station side closes first, with its log captured, before the server is destroyed.
        rigs::captureStdout([&] { m_socket.close(); });
        m_server.reset();
    }

    // The next frame the server reads from the station.
    rigs::CloudFrame serverReads(std::size_t index = 0)
    {
        // Waits up to 5 s for frame number index. On timeout the expectation fails and an empty
        // frame is returned, so callers compare against defaults instead of indexing past the end.
        EXPECT_TRUE(m_server->waitUntil([&](const auto& frames) { return frames.size() > index; }, 5s));
        const auto frames = m_server->frames();
        return frames.size() > index ? frames[index] : rigs::CloudFrame{};
    }

    // Receives one JSON frame, waiting, with the log captured.
    ErrorE receive(nlohmann::json& value, std::string& log, bool wait = true)
    {
        // Starts as UnknownError so a call that never ran cannot look like success.
        ErrorE result = ErrorE::UnknownError;
        log = rigs::captureStdout([&] { result = m_stream.recvJSON(value, wait); });
        return result;
    }

    std::unique_ptr<rigs::PkiLayout> m_layout;
    std::unique_ptr<CloudServer> m_server;
    // The stream is given this socket's address in SetUp, so the socket must outlive every call on
    // m_stream.
    network::SSLClientSocket m_socket;
    CloudStreamCommon m_stream;
};

TEST_F(CloudFrames, StationFramesAsTheServerReadsThem)
{
    struct Case {
        const char* name;
        // Sends one frame through the stream; every case must return Ok.
        std::function<ErrorE(CloudStreamCommon&)> send;
        std::uint32_t code;
        std::string body;
    };
    // Each row gives the code and exact body text the server must read. sendOk sends null with
    // code 1, sendError with NotSupported sends code 50, and RequestDenied gives 45. JSON bodies
    // put each key and element on its own line.
    const Case cases[] = {
        {"ok", [](CloudStreamCommon& s) { return s.sendOk(); }, 1, "null"},
        {"error", [](CloudStreamCommon& s) { return s.sendError("Unknown command", ErrorE::NotSupported); }, 50,
         "{\n\"error\": \"Unknown command\"\n}"},
        {"keep alive", [](CloudStreamCommon& s) { return s.sendJSON({{"cmd", "keep_alive"}}, ErrorE::Ok); }, 1,
         "{\n\"cmd\": \"keep_alive\"\n}"},
        // Sorted keys, nested objects without indentation, texts as UTF-8.
        {"nested",
         [](CloudStreamCommon& s) {
             return s.sendJSON({{"z", {1, 2}}, {"a", {{"k", "\xC3\xA9"}}}, {"e", nlohmann::json::object()}},
                               ErrorE::RequestDenied);
         },
         45, "{\n\"a\": {\n\"k\": \"\xC3\xA9\"\n},\n\"e\": {},\n\"z\": [\n1,\n2\n]\n}"},
    };
    // Frames pile up on the server, so the case index is the frame position to wait for.
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorE result = ErrorE::UnknownError;
        rigs::captureStdout([&] { result = c.send(m_stream); });
        EXPECT_EQ(result, ErrorE::Ok);
        const rigs::CloudFrame frame = serverReads(index++);
        EXPECT_TRUE(frame.crcOk);
        // The expected header is rebuilt from the body length, so a size that is off by one fails
        // here even if the body matches.
        const auto header = wire::header(static_cast<std::uint32_t>(c.body.size()), c.code, wire::KIND_JSON);
        EXPECT_EQ(Bytes(frame.header.begin(), frame.header.end()), Bytes(header.begin(), header.end()));
        EXPECT_EQ(frame.body, c.body);
    }
}

TEST_F(CloudFrames, ReceivedFramesTable)
{
    // Arbitrary bytes for the reserved field, which a receiver must ignore.
    const std::array<std::uint8_t, 7> noise = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3};
    const std::string errorBody = R"({"error": "x", "error_code": 7})";
    struct Case {
        const char* name;
        Bytes bytes;
        ErrorE result;
        nlohmann::json value; // the value after the call (it starts as "before")
        std::vector<std::string> logged;
    };
    // Builds a frame from a hand-made header, so a case can carry checksums or sizes the rig's
    // frame builders would not produce.
    const auto withHeader = [](std::array<std::uint8_t, 20> h, const std::string& body) {
        Bytes b(h.begin(), h.end());
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // An error frame logs its code, the body re-serialised compactly, and the error text. In that
    // text, control characters are written as \x escapes. An error that is not a text logs only
    // the body. Every failing row must leave the value at "before".
    const Case cases[] = {
        {"ordinary", wire::jsonFrame({{"cmd", "x"}}), ErrorE::Ok, {{"cmd", "x"}}, {}},
        {"null body", wire::frame("null"), ErrorE::Ok, nullptr, {}},
        {"reserved bytes set", withHeader(wire::header(2, 1, 1, noise), "{}"), ErrorE::Ok,
         nlohmann::json::object(), {}},
        {"error frame", wire::frame(errorBody, 45), ErrorE::UnexpectedResponse, "before",
         {"Received error code: 45", R"(Received error: {"error":"x","error_code":7})", "Received error: x"}},
        {"error frame, texts a terminal acts on",
         wire::frame(R"({"error": "\u001b[2J\r\n[Error] forged\u0085\u202e", "x": "\u009b\u007f"})", 45),
         ErrorE::UnexpectedResponse, "before",
         {R"(Received error: {"error":"\u001b[2J\r\n[Error] forged\xC2\x85\xE2\x80\xAE","x":"\xC2\x9B\x7F"})",
          R"(Received error: \x1B[2J\x0D\x0A[Error] forged\xC2\x85\xE2\x80\xAE)" "\r\n"}},
        {"error frame, error not a text", wire::frame(R"({"error": 5})", 9), ErrorE::UnexpectedResponse, "before",
         {R"(Received error: {"error":5})"}},
        {"not JSON", wire::frame("{oops"), ErrorE::FormatError, "before", {"Failed to parse JSON: "}},
        {"empty body", wire::frame(""), ErrorE::FormatError, "before", {"Failed to parse JSON: "}},
        {"too deep", wire::frame(std::string(65, '[') + std::string(65, ']')), ErrorE::FormatError, "before",
         {"Failed to parse JSON: nested deeper than 64 levels"}},
        {"deep enough", wire::frame(std::string(64, '[') + std::string(64, ']')), ErrorE::Ok,
         nlohmann::json::parse(std::string(64, '[') + std::string(64, ']')), {}},
        {"binary", wire::frame("abc", 1, wire::KIND_BINARY), ErrorE::InvalidDataType, "before",
         {"Invalid data type: 2"}},
        {"bad checksum", withHeader(wire::header(2, 1, 1, {}, 0x12345678u), "{}"), ErrorE::InvalidChecksum,
         "before", {"Invalid checksum: 305419896 Expected: "}},
        // Last: refused before its body is read, the stream is beyond saving.
        {"huge announced", withHeader(wire::header(0xFFFFFFF0u, 1, 1), ""), ErrorE::ConnectionError, "before",
         {"Invalid data size: 4294967280"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent before the receive, so the waiting call finds the bytes there.
        m_server->sendRaw(c.bytes);
        nlohmann::json value = "before";
        std::string log;
        EXPECT_EQ(receive(value, log), c.result);
        EXPECT_EQ(value, c.value);
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
        }
        // A bad checksum is reported after the header alone. The test reads the two body bytes
        // itself to show that they were left unread and to realign the stream for the next frame.
        if (c.result == ErrorE::InvalidChecksum) {
            // The body was not read: it is the next thing in the stream.
            std::uint8_t body[2] = {};
            rigs::captureStdout([&] { EXPECT_EQ(m_stream.recvExact(body, 2, true), ErrorE::Ok); });
            EXPECT_EQ(std::string(body, body + 2), "{}");
        }
        // An announced length of 0xFFFFFFF0, logged as 4294967280, leaves that body unread, so no
        // later frame can be found in the stream; this row must stay last.
        if (c.result == ErrorE::ConnectionError) {
            break;
        }
        // Whatever happened, the next frame is read intact.
        m_server->sendRaw(wire::jsonFrame({{"next", true}}));
        // Cleared so the Ok check shows that the new frame was parsed.
        value = nullptr;
        EXPECT_EQ(receive(value, log), ErrorE::Ok) << log;
        EXPECT_EQ(value, nlohmann::json({{"next", true}}));
    }
}

TEST_F(CloudFrames, EveryFlippedHeaderBitIsAChecksumError)
{
    // An empty-object frame, correct until one bit is flipped.
    const Bytes good = wire::jsonFrame(nlohmann::json::object());
    // Every third bit of the 16 checksummed bytes, 43 positions in all.
    for (std::size_t bit = 0; bit < 16 * 8; bit += 3) {
        SCOPED_TRACE(bit);
        Bytes bad = good;
        // Example: bit 9 applies mask 0x02 to byte 1, inside the size field.
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // Only the header goes out: a flipped size must not leave the test
        // waiting for a body.
        m_server->sendRaw(Bytes(bad.begin(), bad.begin() + 20));
        vesk::VESKMetaData meta;
        ErrorE result = ErrorE::UnknownError;
        // recvMeta reads and checks only the header, so no body is awaited.
        rigs::captureStdout([&] { result = m_stream.recvMeta(meta, true); });
        EXPECT_EQ(result, ErrorE::InvalidChecksum);
    }
}

TEST_F(CloudFrames, PollingReceiveWithNothingThereIsSilent)
{
    nlohmann::json value = "before";
    std::string log;
    // A non-waiting receive with no bytes returns Repeat, leaves the value untouched and logs
    // nothing, so a polling loop can call it often without filling the log.
    EXPECT_EQ(receive(value, log, false), ErrorE::Repeat);
    EXPECT_EQ(value, "before");
    EXPECT_EQ(log, "");
}

// Process CPU time: a wait that spins shows up here.
double cpuSeconds()
{
    timespec ts{};
    // CLOCK_PROCESS_CPUTIME_ID counts CPU time across all threads, so a worker that spins shows up
    // even while the test thread sleeps.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What an operation bounded by a 10-s countdown did: it runs on a thread of
// its own; once it has begun, the clock moves to 1 ms short of the bound
// and then onto it.
struct BoundOutcome {
    // Whether the operation finished within 100 ms once the clock stood 1 ms short of the bound.
    bool endedEarly = true;
    // Whether it finished within 5 s once the clock reached the bound.
    bool endedAtBound = false;
    ErrorE result = ErrorE::UnknownError;
    std::string log;
};

// `ready`, when given, is what else must hold once the operation sleeps before
// its countdown is the one that runs.
BoundOutcome runToCountdown(rigs::ManualClock& clock, const std::function<ErrorE()>& operation,
                            const std::function<bool()>& ready = nullptr)
{
    BoundOutcome outcome;
    // Zero until the worker records its id; the wait below needs the id to find that thread asleep
    // in poll.
    std::atomic<long> thread{0};
    rigs::StdoutCapture capture;
    // launch::async forces a separate thread, so the operation can block while this thread moves
    // the clock.
    std::future<ErrorE> future = std::async(std::launch::async, [&] {
        thread = rigs::threadId();
        return operation();
    });
    // Asleep in its poll for the peer, the operation has started its
    // countdown: the clock moves on only from then.
    EXPECT_TRUE(rigs::waitUntil(
        [&] { return thread.load() != 0 && rigs::asleepInPoll(thread.load()) && (!ready || ready()); }));
    // Moving the clock before the operation sleeps would let its countdown start from the advanced
    // time, so the wait above must come first.
    clock.advance(10s - 1ms);
    // 100 ms of real time gives an operation that wrongly ends early the chance to show it.
    outcome.endedEarly = future.wait_for(100ms) == std::future_status::ready;
    clock.advance(1ms);
    outcome.endedAtBound = future.wait_for(5s) == std::future_status::ready;
    // The result is read only when releaseByClock reports success; otherwise it stays
    // UnknownError.
    if (rigs::releaseByClock(clock, future)) {
        outcome.result = future.get();
    }
    outcome.log = capture.text();
    return outcome;
}

TEST_F(CloudFrames, HeaderSplitOverTwoSecondsArrivesAndTheWaitDoesNotSpin)
{
    rigs::ManualClock clock;
    const Bytes frame = wire::jsonFrame({{"cmd", "late"}});
    // Only 10 of the 20 header bytes are sent, so a frame has begun but cannot be finished.
    m_server->sendRaw(Bytes(frame.begin(), frame.begin() + 10));

    nlohmann::json value;
    rigs::StdoutCapture capture;
    // Polling, as in Idle: once the frame has begun, the rest is waited for.
    std::future<ErrorE> result = std::async(std::launch::async, [&] {
        ErrorE r = ErrorE::Repeat;
        // The loop stops at the first result other than Repeat.
        while ((r = m_stream.recvJSON(value, false)) == ErrorE::Repeat) {
            std::this_thread::sleep_for(1ms);
        }
        return r;
    });
    const double cpuBefore = cpuSeconds();
    // After 300 ms the receive is still waiting. Less than 0.15 s of process CPU time shows that
    // it waited in poll instead of retrying.
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    const double cpuUsed = cpuSeconds() - cpuBefore;
    EXPECT_LT(cpuUsed, 0.15) << "the wait must sleep in poll(), not spin";

    // Two seconds is under the read countdown, so the late bytes still complete the frame.
    clock.advance(2s);
    m_server->sendRaw(Bytes(frame.begin() + 10, frame.end()));
    ASSERT_TRUE(rigs::releaseByClock(clock, result));
    EXPECT_EQ(result.get(), ErrorE::Ok);
    EXPECT_EQ(value, nlohmann::json({{"cmd", "late"}}));
}

TEST_F(CloudFrames, HeaderCutOffGivesUpAtTheReadCountdown)
{
    rigs::ManualClock clock;
    const Bytes frame = wire::jsonFrame({{"cmd", "cut"}});
    m_server->sendRaw(Bytes(frame.begin(), frame.begin() + 10));
    // It has read the piece sent and waits for the rest.
    const BoundOutcome probe = runToCountdown(
        clock,
        [&] {
            nlohmann::json value;
            return m_stream.recvJSON(value, true);
        },
        [&] { return m_server->tls().waitForPeerRead(0ms); });
    // The receive must outlast 9.999 s and end at 10 s, with ConnectionError and the timeout in
    // the log.
    EXPECT_FALSE(probe.endedEarly);
    EXPECT_TRUE(probe.endedAtBound);
    EXPECT_EQ(probe.result, ErrorE::ConnectionError);
    EXPECT_TRUE(contains(probe.log, "Receive timed out after 10000 ms")) << probe.log;
}

TEST_F(CloudFrames, ServerThatStopsReadingGivesUpAtTheWriteCountdown)
{
    rigs::ManualClock clock;
    // With the server not reading, the station's writes fill both ends' socket buffers and the
    // send blocks.
    m_server->tls().setReading(false);
    // Far more than the socket buffers on both ends take.
    const Bytes big(32 * 1024 * 1024, 'x');
    const BoundOutcome probe = runToCountdown(clock, [&] { return m_stream.sendExact(big.data(), big.size()); });
    EXPECT_FALSE(probe.endedEarly);
    EXPECT_TRUE(probe.endedAtBound);
    EXPECT_EQ(probe.result, ErrorE::ConnectionError);
    EXPECT_TRUE(contains(probe.log, "Send timed out after 10000 ms")) << probe.log;
    // Reading is restored before TearDown closes the connection.
    m_server->tls().setReading(true);
}

TEST_F(CloudFrames, RaisedCancelFlagEndsAWait)
{
    rigs::ManualClock clock; // the read countdown alone would never end the wait
    stl::Atomic<bool> cancel;
    cancel.store(false);
    // The stream is given the flag's address, so cancel must outlive the wait.
    m_stream.setCancelFlag(&cancel);
    rigs::StdoutCapture capture;
    std::future<ErrorE> result = std::async(std::launch::async, [&] {
        std::uint8_t buffer[4];
        return m_stream.recvExact(buffer, sizeof buffer, true);
    });
    // With nothing sent, the 4-byte receive is still blocked after 200 ms.
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    cancel.store(true);
    // Raising the flag must end the wait within 2 s, with OperationCanceled rather than a timeout.
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(result.get(), ErrorE::OperationCanceled);
}

TEST_F(CloudFrames, FilesGoOutAsOneBinaryFrame)
{
    std::string content(2500, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Example: byte 37 is 259 truncated to 3, so the content varies and any shifted offset
        // changes the body.
        content[i] = static_cast<char>(i * 7);
    }
    std::ofstream("big.bin", std::ios::binary) << content;
    // Created in the working directory with no content.
    std::ofstream("empty.bin").close();

    ErrorE sent = ErrorE::UnknownError;
    std::string log = rigs::captureStdout([&] { sent = m_stream.sendFile("big.bin"); });
    EXPECT_EQ(sent, ErrorE::Ok);
    EXPECT_TRUE(contains(log, "Sending file data: big.bin Size: 2500")) << log;
    EXPECT_TRUE(contains(log, "File sent: big.bin")) << log;
    rigs::CloudFrame frame = serverReads(0);
    EXPECT_TRUE(frame.crcOk);
    EXPECT_EQ(frame.kind, wire::KIND_BINARY);
    // A file goes out as one binary frame, with code 1 and its bytes unchanged.
    EXPECT_EQ(frame.code, 1u);
    EXPECT_EQ(frame.body, content);

    rigs::captureStdout([&] { sent = m_stream.sendFile("empty.bin"); });
    EXPECT_EQ(sent, ErrorE::Ok);
    frame = serverReads(1);
    // An empty file still produces a frame, with size 0.
    EXPECT_EQ(frame.size, 0u);
    EXPECT_EQ(frame.kind, wire::KIND_BINARY);

    // A missing file is answered, and the answer's send is the result.
    rigs::captureStdout([&] { sent = m_stream.sendFile("missing.bin"); });
    EXPECT_EQ(sent, ErrorE::Ok);
    frame = serverReads(2);
    // The failure reaches the server as a JSON frame with code 2 and an error text.
    EXPECT_EQ(frame.code, 2u);
    EXPECT_EQ(frame.json, nlohmann::json({{"error", "File not open"}}));
}

TEST_F(CloudFrames, ReceivedFileLandsOnDisk)
{
    const std::string content(3000, 'q');
    // A 3000-byte binary frame with code 1, already waiting when recvFile starts.
    m_server->sendRaw(wire::frame(content, 1, wire::KIND_BINARY));
    ErrorE result = ErrorE::UnknownError;
    rigs::captureStdout([&] { result = m_stream.recvFile("got.bin", true); });
    EXPECT_EQ(result, ErrorE::Ok);
    std::ifstream in("got.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

} // namespace
