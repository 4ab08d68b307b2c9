#ifndef VESK_TEST_RIGS_CLOUD_SERVER_H
#define VESK_TEST_RIGS_CLOUD_SERVER_H

#include "rigs/tls_server.h"

#include "stl/network_openssl.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rigs {

// The cloud server's side of the frame format, written from the wire
// description and not from the station's codec, so that each checks the
// other: 20-byte header (body size and code big-endian, body kind, seven
// reserved bytes, CRC-32C of the first 16 bytes big-endian), then the body.
namespace cloud_wire {

constexpr std::size_t HEADER_SIZE = 20;
constexpr std::uint8_t KIND_JSON = 1;
constexpr std::uint8_t KIND_BINARY = 2;

// Bit by bit, reflected polynomial 0x82F63B78, all ones in and out.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t size);

// A header; the checksum is computed unless `crc` is given.
std::array<std::uint8_t, HEADER_SIZE> header(std::uint32_t size, std::uint32_t code, std::uint8_t kind,
                                             const std::array<std::uint8_t, 7>& reserved = {},
                                             std::optional<std::uint32_t> crc = std::nullopt);
// A whole frame.
std::vector<std::uint8_t> frame(const std::string& body, std::uint32_t code = 1, std::uint8_t kind = KIND_JSON);
// A JSON frame with the body in compact form.
std::vector<std::uint8_t> jsonFrame(const nlohmann::json& body, std::uint32_t code = 1);

} // namespace cloud_wire

// A frame that the station sent, as the server read it.
struct CloudFrame {
    int connection = 0;
    std::array<std::uint8_t, cloud_wire::HEADER_SIZE> header{};
    std::uint32_t size = 0;
    std::uint32_t code = 0;
    std::uint8_t kind = 0;
    bool crcOk = false;
    std::string body;
    // The parsed body, when it is JSON; discarded() otherwise.
    nlohmann::json json = nlohmann::json::value_t::discarded;

    // "identify", "keep_alive", "update" for the station's own messages;
    // empty for a reply to a command.
    std::string cmd() const;
};

namespace cloud_wire {

// Every complete frame at the start of `bytes` (from `offset` on), read with
// this codec; `offset` moves past them. An incomplete frame stays.
std::vector<CloudFrame> readFrames(const std::vector<std::uint8_t>& bytes, std::size_t& offset, int connection = 0);

} // namespace cloud_wire

// A scripted cloud server over TlsServer: it requires and verifies the
// station's client certificate, reads the station's frames with its own
// codec, answers each of the station's messages (identify, keep_alive,
// update) with the empty success unless the test scripted another answer,
// and sends what the test asks for. Commands go out through send() while
// the station is idle; one sent while the station waits for an answer would
// be taken as that answer.
class CloudServer {
public:
    struct Reply {
        enum class Kind {
            Json,   // `body` under header code `code`
            Raw,    // `raw` bytes as they are
            Silent, // no answer at all
            Close,  // end the connection instead of answering
        };
        Kind kind = Kind::Json;
        nlohmann::json body = nullptr;
        std::uint32_t code = 1;
        std::vector<std::uint8_t> raw;

        static Reply json(nlohmann::json body, std::uint32_t code = 1);
        static Reply bytes(std::vector<std::uint8_t> raw);
        static Reply silent();
        static Reply close();
    };

    explicit CloudServer(const TestPki& pki);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    std::uint16_t port() const { return m_tls.port(); }
    TlsServer& tls() { return m_tls; }

    // The next station message with this "cmd" gets `reply` instead of the
    // empty success; several are used in order.
    void script(const std::string& cmd, Reply reply);
    // A command for the station after the server's next answer to one of its
    // messages: the quiet window in which the station polls for commands.
    void commandAfterNextAnswer(const nlohmann::json& command);

    // Bytes on the current connection: a command frame, or anything else.
    void send(const nlohmann::json& body, std::uint32_t code = 1);
    void sendRaw(const std::vector<std::uint8_t>& bytes);
    void close(bool notify = true) { m_tls.closeConnection(notify); }

    // Every frame read so far, over all connections, in order.
    std::vector<CloudFrame> frames() const;
    // Waits until the frames satisfy `pred`; false when the time ran out.
    bool waitUntil(const std::function<bool(const std::vector<CloudFrame>&)>& pred,
                   std::chrono::milliseconds timeout) const;
    // The n-th (from 1) station message with this "cmd", waited for.
    std::optional<CloudFrame> waitForMessage(const std::string& cmd, int n, std::chrono::milliseconds timeout) const;
    // The first reply to a command (a frame without "cmd") after the first
    // `skip` frames, waited for.
    std::optional<CloudFrame> waitForReply(std::size_t skip, std::chrono::milliseconds timeout) const;
    std::size_t frameCount() const;
    // Waits until every station message read so far has been answered and
    // the station has read what the server sent: a reader of frames()
    // learns of a message before its answer goes out.
    bool waitUntilTakenIn(std::chrono::milliseconds timeout) const;
    int count(const std::string& cmd) const;

private:
    void run();
    void handle(const CloudFrame& frame);

    TlsServer m_tls;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<CloudFrame> m_frames;
    // How many of m_frames have been answered as scripted.
    std::size_t m_handled = 0;
    std::map<std::string, std::deque<Reply>> m_script;
    std::deque<nlohmann::json> m_afterAnswer;
    bool m_stop = false;
    std::thread m_thread;
};

// The station's connection sequence (open, non-blocking, connect to
// 127.0.0.1, handshake) on a socket whose certificate files the working
// directory's layout provides (PkiLayout).
network::IOStatusE connectStation(network::SSLClientSocket& socket, const std::string& serial, std::uint16_t port);

} // namespace rigs

#endif
