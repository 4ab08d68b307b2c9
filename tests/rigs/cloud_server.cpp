/*
 * A test server that plays the cloud side of the station's TLS link, with frames made of a header
 * (big-endian size and code, a kind byte, seven reserved bytes, then a CRC-32C of the first 16
 * header bytes) followed by the body. A thread started by the constructor polls the TLS server for
 * received bytes and cuts them into frames with readFrames. Each frame is recorded, then answered
 * from a per-command queue of scripted replies, followed by any queued follow-up commands. The
 * waiting members block on one condition variable, notified once when a frame is recorded and
 * again when it has been handled.
 */
#include "rigs/cloud_server.h"

#include "rigs/net_test.h"

#include <algorithm>

namespace rigs {

namespace cloud_wire {

// CRC-32C in its reflected form: start all ones, shift right, and invert at the end; the standard
// check input "123456789" gives 0xE3069283.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
    }
    return ~crc;
}

namespace {

// Writes the high byte first, e.g. 0x01020304 becomes bytes 01 02 03 04.
void putBig(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t getBig(const std::uint8_t* at)
{
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

} // namespace

// With no `crc` given, the CRC is computed over bytes 0..15 (size, code, kind and reserved), so a
// frame built here always passes; passing one lets a test send a wrong CRC.
std::array<std::uint8_t, HEADER_SIZE> header(std::uint32_t size, std::uint32_t code, std::uint8_t kind,
                                             const std::array<std::uint8_t, 7>& reserved,
                                             std::optional<std::uint32_t> crc)
{
    std::array<std::uint8_t, HEADER_SIZE> h{};
    putBig(h.data(), size);
    putBig(h.data() + 4, code);
    h[8] = kind;
    for (std::size_t i = 0; i < reserved.size(); ++i) {
        h[9 + i] = reserved[i];
    }
    putBig(h.data() + 16, crc ? *crc : crc32c(h.data(), 16));
    return h;
}

// The size field is the body's length in bytes, e.g. 2 for the body "{}".
std::vector<std::uint8_t> frame(const std::string& body, std::uint32_t code, std::uint8_t kind)
{
    const auto h = header(static_cast<std::uint32_t>(body.size()), code, kind);
    std::vector<std::uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> jsonFrame(const nlohmann::json& body, std::uint32_t code)
{
    return frame(body.dump(), code, KIND_JSON);
}

// `offset` moves only past complete frames. A frame whose body has not fully arrived stops the
// loop with `offset` still at its header, so a later call with more bytes resumes there. A CRC
// mismatch does not stop parsing; it only clears crcOk.
std::vector<CloudFrame> readFrames(const std::vector<std::uint8_t>& bytes, std::size_t& offset, int connection)
{
    std::vector<CloudFrame> frames;
    while (bytes.size() >= offset + HEADER_SIZE) {
        const std::uint8_t* at = bytes.data() + offset;
        CloudFrame f;
        f.connection = connection;
        std::copy(at, at + HEADER_SIZE, f.header.begin());
        f.size = getBig(at);
        f.code = getBig(at + 4);
        f.kind = at[8];
        f.crcOk = getBig(at + 16) == crc32c(at, 16);
        // Written as a subtraction, which the loop condition keeps non-negative, so a huge size
        // field cannot overflow; such a frame simply waits for more bytes.
        if (bytes.size() - offset - HEADER_SIZE < f.size) {
            break;
        }
        f.body.assign(reinterpret_cast<const char*>(at) + HEADER_SIZE, f.size);
        offset += HEADER_SIZE + f.size;
        if (f.kind == KIND_JSON) {
            // Parsed without exceptions: a malformed body leaves a discarded value, which is not
            // an object, so cmd() returns empty.
            f.json = nlohmann::json::parse(f.body, nullptr, false);
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

} // namespace cloud_wire

// Only the three station commands count; every other frame, replies included, yields an empty
// string, which is how waitForReply tells replies apart.
std::string CloudFrame::cmd() const
{
    if (!json.is_object()) {
        return {};
    }
    const auto found = json.find("cmd");
    if (found == json.end() || !found->is_string()) {
        return {};
    }
    const std::string text = found->get<std::string>();
    return text == "identify" || text == "keep_alive" || text == "update" ? text : std::string();
}

CloudServer::Reply CloudServer::Reply::json(nlohmann::json body, std::uint32_t code)
{
    Reply r;
    r.body = std::move(body);
    r.code = code;
    return r;
}

CloudServer::Reply CloudServer::Reply::bytes(std::vector<std::uint8_t> raw)
{
    Reply r;
    r.kind = Kind::Raw;
    r.raw = std::move(raw);
    return r;
}

CloudServer::Reply CloudServer::Reply::silent()
{
    Reply r;
    r.kind = Kind::Silent;
    return r;
}

CloudServer::Reply CloudServer::Reply::close()
{
    Reply r;
    r.kind = Kind::Close;
    return r;
}

namespace {

// The station must present a client certificate, and echo is switched off.
TlsServer::Options cloudOptions()
{
    TlsServer::Options options;
    options.requireClientCert = true;
    options.echo = false;
    return options;
}

} // namespace

CloudServer::CloudServer(const TestPki& pki)
    : m_tls(pki, cloudOptions())
{
    m_thread = std::thread([this] { run(); });
}

// The stop flag is set under the lock and seen by run within one 20 ms poll. The TLS server is
// stopped only after the thread is joined, so run never calls into a stopped server.
CloudServer::~CloudServer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_thread.join();
    m_tls.stop();
}

void CloudServer::script(const std::string& cmd, Reply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script[cmd].push_back(std::move(reply));
}

void CloudServer::commandAfterNextAnswer(const nlohmann::json& command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_afterAnswer.push_back(command);
}

void CloudServer::send(const nlohmann::json& body, std::uint32_t code)
{
    m_tls.send(cloud_wire::jsonFrame(body, code));
}

void CloudServer::sendRaw(const std::vector<std::uint8_t>& bytes)
{
    m_tls.send(bytes);
}

void CloudServer::run()
{
    int connection = 0;
    std::size_t offset = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return;
            }
        }
        // Waits for at least one byte beyond what has already been cut into frames, or 20 ms.
        const TlsServer::Received got = m_tls.waitForReceived(offset + 1, std::chrono::milliseconds(20));
        // Bytes are counted per connection, so a new connection starts reading from its first
        // byte.
        if (got.connection != connection) {
            connection = got.connection;
            offset = 0;
        }
        for (const CloudFrame& f : cloud_wire::readFrames(got.bytes, offset, connection)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back(f);
            }
            m_changed.notify_all();
            handle(f);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_handled;
            }
            m_changed.notify_all();
        }
    }
}

// First all recorded frames must be handled, then the rest of the timeout is spent waiting for the
// peer to read what was sent. E.g. with a 500 ms timeout and 120 ms of handling, about 380 ms
// remain; the wait is clamped at zero once the deadline has passed.
bool CloudServer::waitUntilTakenIn(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [&] { return m_handled == m_frames.size(); })) {
            return false;
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return m_tls.waitForPeerRead(std::max(left, std::chrono::milliseconds(0)));
}

void CloudServer::handle(const CloudFrame& frame)
{
    const std::string cmd = frame.cmd();
    // Frames that are not a known command get no answer and do not release queued commands.
    if (cmd.empty()) {
        return;
    }
    Reply reply;
    std::deque<nlohmann::json> commands;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto scripted = m_script.find(cmd);
        if (scripted != m_script.end() && !scripted->second.empty()) {
            reply = std::move(scripted->second.front());
            scripted->second.pop_front();
        }
        // Queued commands go out only after a Json or Raw answer; a Silent or Close reply leaves
        // them queued for a later answer.
        if (reply.kind == Reply::Kind::Json || reply.kind == Reply::Kind::Raw) {
            commands.swap(m_afterAnswer);
        }
    }
    // Sending happens outside the lock, so waiting tests are not held up by the TLS write.
    switch (reply.kind) {
    case Reply::Kind::Json:
        send(reply.body, reply.code);
        break;
    case Reply::Kind::Raw:
        sendRaw(reply.raw);
        break;
    case Reply::Kind::Silent:
        break;
    case Reply::Kind::Close:
        close();
        break;
    }
    for (const nlohmann::json& command : commands) {
        send(command);
    }
}

std::vector<CloudFrame> CloudServer::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

// The predicate runs under the lock, on entry and after each notification.
bool CloudServer::waitUntil(const std::function<bool(const std::vector<CloudFrame>&)>& pred,
                            std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_frames); });
}

// `n` counts from 1, so n = 2 with "keep_alive" returns the second keep-alive recorded; n of 0 or
// less never matches and yields nothing after the timeout.
std::optional<CloudFrame> CloudServer::waitForMessage(const std::string& cmd, int n,
                                                      std::chrono::milliseconds timeout) const
{
    std::optional<CloudFrame> found;
    waitUntil(
        [&](const std::vector<CloudFrame>& frames) {
            int seen = 0;
            for (const CloudFrame& f : frames) {
                if (f.cmd() == cmd && ++seen == n) {
                    found = f;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

// Returns the first frame at index `skip` or later with no known command, which also catches
// non-JSON frames and unknown commands.
std::optional<CloudFrame> CloudServer::waitForReply(std::size_t skip, std::chrono::milliseconds timeout) const
{
    std::optional<CloudFrame> found;
    waitUntil(
        [&](const std::vector<CloudFrame>& frames) {
            for (std::size_t i = skip; i < frames.size(); ++i) {
                if (frames[i].cmd().empty()) {
                    found = frames[i];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::size_t CloudServer::frameCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
}

int CloudServer::count(const std::string& cmd) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const CloudFrame& f : m_frames) {
        n += f.cmd() == cmd ? 1 : 0;
    }
    return n;
}

// Opens an IPv4 TCP stream, makes it non-blocking and connects to the loopback address. Each step
// runs only if the one before returned OK, so the first failing status is returned, and
// postConnectAction runs only after a successful connect.
network::IOStatusE connectStation(network::SSLClientSocket& socket, const std::string& serial, std::uint16_t port)
{
    socket.setInfo(serial);
    network::IOStatusE status =
        socket.open(network::IPVerE::IPv4, network::ComTypeE::Stream, network::IPProtoE::TCP);
    if (status == network::IOStatusE_OK) {
        status = socket.blocking(false);
    }
    if (status == network::IOStatusE_OK) {
        status = socket.connect(loopbackIPv4(), port);
    }
    return status == network::IOStatusE_OK ? socket.postConnectAction() : status;
}

} // namespace rigs
