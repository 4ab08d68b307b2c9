/*
 * Frames messages on a client socket as a fixed-size header followed by a body, and carries JSON
 * documents and files over that framing. Each header holds a body size, a result code and a data
 * type, written big-endian and guarded by a CRC32C that decode recomputes, so recvMeta can reject
 * a damaged header. Every send goes through sendExact, and every receive goes through recvExact or
 * recvData. On would-block these poll in short slices, checking a cancel flag and a countdown that
 * is reset at the start of each transfer. A receiver that refuses a body still drains it with
 * recvFlush so the next header starts in step; passing wait as false lets a caller get Repeat
 * instead of blocking when nothing has arrived.
 */
#include "vesk/vesk_cloud_stream_common.h"

#include "vesk/vesk_cloud_file.h"

#include "crypto/crc32c.h"
#include "http/vesk_http_mask.h"
#include "parsers/json.h"
#include "stl/endian.h"
#include "stl/network.h"
#include "stl/printable.h"

#include <nlohmann/json.hpp>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vesk {

namespace {

// How long one poll() may block before the countdown and the cancel flag are
// looked at again: short enough that a stop is seen within a fraction of a
// second.
constexpr int WAIT_SLICE_MS = 50;
// Bytes per row in the debug hex dump of a received header.
constexpr stl::SizeT DUMP_BYTES_PER_ROW = 20;

// Stores value at `at` in big-endian order whatever the host order; memcpy allows `at` to have any
// alignment.
void putBig32(stl::UInt8T* at, stl::UInt32T value)
{
    const stl::UInt32T wire = stl::Endian::hostSync(stl::EndianE::EndianE_Big, value);
    std::memcpy(at, &wire, sizeof wire);
}

// Inverse of putBig32: reads four big-endian bytes from any alignment into a host-order value.
stl::UInt32T getBig32(const stl::UInt8T* at)
{
    stl::UInt32T wire = 0;
    std::memcpy(&wire, at, sizeof wire);
    return stl::Endian::hostSync(stl::EndianE::EndianE_Big, wire);
}

bool isOk(stl::ErrorE result)
{
    return result == stl::ErrorE::Ok;
}

} // namespace

namespace cloud_frame {

// Zero-filling first makes the reserved bytes and the CRC slot zero, so the checksum is
// deterministic. Encode and decode only agree if CRC_COVERED ends at or before OFFSET_CRC: decode
// recomputes over the stored CRC bytes, while encode saw zeros there. The CRC is returned for
// callers that want it; sendMeta ignores it.
stl::UInt32T encode(const VESKMetaData& meta, HeaderBytesT& wire)
{
    std::memset(wire, 0, HEADER_SIZE);
    putBig32(wire + OFFSET_DATA_SIZE, meta.dataSize);
    putBig32(wire + OFFSET_CODE, meta.code);
    wire[OFFSET_DATA_TYPE] = static_cast<stl::UInt8T>(meta.dataType);
    const stl::UInt32T crc = crc32c(0, wire, CRC_COVERED);
    putBig32(wire + OFFSET_CRC, crc);
    return crc;
}

// Validates nothing. It returns the stored CRC in meta.crc and the recomputed one in computedCrc,
// and the caller compares them. dataType is cast from a raw byte, so it may hold any byte value;
// recvOrdinaryMeta checks it against the expected type.
VESKMetaData decode(const HeaderBytesT& wire, stl::UInt32T& computedCrc)
{
    VESKMetaData meta;
    meta.dataSize = getBig32(wire + OFFSET_DATA_SIZE);
    meta.code = getBig32(wire + OFFSET_CODE);
    meta.dataType = static_cast<DataTypeE>(wire[OFFSET_DATA_TYPE]);
    std::memcpy(meta.reserved, wire + OFFSET_RESERVED, VESKMetaData::RESERVED_SIZE);
    meta.crc = getBig32(wire + OFFSET_CRC);
    computedCrc = crc32c(0, wire, CRC_COVERED);
    return meta;
}

} // namespace cloud_frame

// Both countdowns start at TIMEOUT_MS; each transfer call resets its own before use.
CloudStreamCommon::CloudStreamCommon()
    : m_rTimeout(stl::time::Millis(TIMEOUT_MS))
    , m_wTimeout(stl::time::Millis(TIMEOUT_MS))
{
}

CloudStreamCommon::~CloudStreamCommon() = default;

// The cancel pointer is optional: when it is null, waits are never canceled.
bool CloudStreamCommon::canceled() const
{
    return m_cancelPtr != nullptr && m_cancelPtr->load();
}

// Polls the socket in WAIT_SLICE_MS slices until it is ready, canceled or the countdown expires.
// Cancel is checked first, so a stop wins over a timeout. A zero return from poll or an EINTR
// simply loops. The countdown is not reset here, so one TIMEOUT_MS budget covers every wait of a
// transfer: a send that blocks ten times shares one budget. The socket pointer is dereferenced
// unchecked; each caller tests it first.
stl::ErrorE CloudStreamCommon::awaitSocket(bool forWrite, stl::timer::Countdown& bound)
{
    for (;;) {
        if (canceled()) {
            return stl::ErrorE::OperationCanceled;
        }
        if (bound.expired()) {
            LOG_AT(Error) << (forWrite ? "Send" : "Receive") << " timed out after " << TIMEOUT_MS << " ms"
                          << stl::endl;
            return stl::ErrorE::ConnectionError;
        }
        pollfd p{m_clientSocketPtr->fd(), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&p, 1, WAIT_SLICE_MS);
        if (ready > 0) {
            // Readable includes a closed or failed socket: the next transfer
            // reports it.
            return stl::ErrorE::Ok;
        }
        if (ready < 0 && errno != EINTR) {
            LOG_AT(Error) << "Failed to wait for the socket: " << std::strerror(errno) << stl::endl;
            return stl::ErrorE::ConnectionError;
        }
    }
}

// Loops until all size bytes are accepted, advancing past partial sends. A size of 0 returns Ok
// without calling send. Only would-block leads to waiting; any other status ends the transfer with
// ConnectionError.
stl::ErrorE CloudStreamCommon::sendExact(const stl::UInt8T* data, stl::SizeT size)
{
    if (m_clientSocketPtr == nullptr) {
        LOG_AT(Error) << "Invalid socket ptr" << stl::endl;
        return stl::ErrorE::InvalidState;
    }
    m_wTimeout.reset();
    stl::SizeT done = 0;
    while (done < size) {
        stl::SizeT sent = 0;
        const network::IOStatusE status = m_clientSocketPtr->send(data + done, size - done, sent);
        if (status == network::IOStatusE_OK) {
            done += sent;
            continue;
        }
        if (status != network::IOStatusE_OpWouldBlock) {
            LOG_AT(Error) << "Failed to send data: " << status << stl::endl;
            return stl::ErrorE::ConnectionError;
        }
        const stl::ErrorE waited = awaitSocket(true, m_wTimeout);
        if (!isOk(waited)) {
            return waited;
        }
    }
    return stl::ErrorE::Ok;
}

// The do-while attempts one receive even for size 0. Passing wait as false only allows Repeat
// while nothing has been read. Once a byte has arrived, the rest is awaited, so a header is never
// left half consumed.
stl::ErrorE CloudStreamCommon::recvExact(stl::UInt8T* buffer, stl::SizeT size, bool wait)
{
    if (m_clientSocketPtr == nullptr) {
        LOG_AT(Error) << "Invalid socket ptr" << stl::endl;
        return stl::ErrorE::InvalidState;
    }
    m_rTimeout.reset();
    stl::SizeT done = 0;
    do {
        stl::SizeT got = 0;
        const network::IOStatusE status = m_clientSocketPtr->receive(buffer + done, size - done, got);
        if (status == network::IOStatusE_OK) {
            done += got;
            continue;
        }
        if (status != network::IOStatusE_OpWouldBlock) {
            LOG_AT(Error) << "Failed to receive data: " << status << stl::endl;
            return stl::ErrorE::ConnectionError;
        }
        // Nothing read yet and the caller declined to block: it may retry later with the stream
        // still at a frame boundary.
        if (done == 0 && !wait) {
            return stl::ErrorE::Repeat;
        }
        const stl::ErrorE waited = awaitSocket(false, m_rTimeout);
        if (!isOk(waited)) {
            return waited;
        }
    } while (done < size);
    return stl::ErrorE::Ok;
}

// Returns after the first successful receive, so received may be anywhere up to maxSize. It is
// zeroed first, so every failure leaves it at 0.
stl::ErrorE CloudStreamCommon::recvData(stl::UInt8T* buffer, stl::SizeT maxSize, stl::SizeT& received, bool wait)
{
    received = 0;
    if (m_clientSocketPtr == nullptr) {
        LOG_AT(Error) << "Invalid socket ptr" << stl::endl;
        return stl::ErrorE::InvalidState;
    }
    m_rTimeout.reset();
    for (;;) {
        const network::IOStatusE status = m_clientSocketPtr->receive(buffer, maxSize, received);
        if (status == network::IOStatusE_OK) {
            return stl::ErrorE::Ok;
        }
        if (status != network::IOStatusE_OpWouldBlock) {
            LOG_AT(Error) << "Failed to receive data: " << status << stl::endl;
            return stl::ErrorE::ConnectionError;
        }
        if (!wait) {
            return stl::ErrorE::Repeat;
        }
        const stl::ErrorE waited = awaitSocket(false, m_rTimeout);
        if (!isOk(waited)) {
            return waited;
        }
    }
}

stl::ErrorE CloudStreamCommon::sendData(const stl::UInt8T* data, stl::SizeT size)
{
    return sendExact(data, size);
}

stl::ErrorE CloudStreamCommon::sendMeta(const VESKMetaData& meta)
{
    cloud_frame::HeaderBytesT wire;
    cloud_frame::encode(meta, wire);
    return sendExact(wire, cloud_frame::HEADER_SIZE);
}

// Repeat is passed back unlogged because it is a normal result of a non-blocking check. The
// checksum is verified before the size, so a size from a damaged header is never trusted. meta is
// written only on success.
stl::ErrorE CloudStreamCommon::recvMeta(VESKMetaData& meta, bool wait)
{
    cloud_frame::HeaderBytesT wire;
    const stl::ErrorE result = recvExact(wire, cloud_frame::HEADER_SIZE, wait);
    if (result == stl::ErrorE::Repeat) {
        return result;
    }
    if (!isOk(result)) {
        LOG_AT(Error) << "Failed to receive meta: " << result << stl::endl;
        return result;
    }
    LOG_AT(Debug) << "Received meta: ";
    logging::log.dump(wire, cloud_frame::HEADER_SIZE, DUMP_BYTES_PER_ROW, true);

    stl::UInt32T computed = 0;
    const VESKMetaData received = cloud_frame::decode(wire, computed);
    if (received.crc != computed) {
        LOG_AT(Error) << "Invalid checksum: " << received.crc << " Expected: " << computed << stl::endl;
        return stl::ErrorE::InvalidChecksum;
    }
    // A size above BODY_SIZE_MAX ends the connection instead of being flushed like other refused
    // bodies.
    if (received.dataSize > BODY_SIZE_MAX) {
        // Neither read nor skipped: the link is not worth the wait.
        LOG_AT(Error) << "Invalid data size: " << received.dataSize << stl::endl;
        return stl::ErrorE::ConnectionError;
    }
    meta = received;
    return stl::ErrorE::Ok;
}

// The depth scan runs on the raw text before any parsing, so deep nesting never reaches the
// parser. std::length_error must be caught before std::exception because it derives from it;
// otherwise too many values would be reported as FormatError instead of InvalidDataSize.
stl::ErrorE CloudStreamCommon::parseBody(const std::string& text, nlohmann::json& value)
{
    if (stl::parser::JSON_nestsDeeperThan(text.data(), text.size(), JSON_DEPTH_MAX)) {
        LOG_AT(Error) << "Failed to parse JSON: nested deeper than " << JSON_DEPTH_MAX << " levels" << stl::endl;
        return stl::ErrorE::FormatError;
    }
    try {
        // Counted while the document is built: it stops before it grows beyond.
        value = stl::parser::JSON_parseBounded(text, JSON_VALUE_COUNT_MAX);
        return stl::ErrorE::Ok;
    } catch (const std::length_error& e) {
        LOG_AT(Error) << "Failed to parse JSON: more than " << JSON_VALUE_COUNT_MAX << " values" << stl::endl;
        return stl::ErrorE::InvalidDataSize;
    } catch (const std::exception& e) {
        LOG_AT(Error) << "Failed to parse JSON: " << e.what() << stl::endl;
    } catch (...) {
        LOG_AT(Error) << "Failed to parse JSON: Unknown error" << stl::endl;
    }
    return stl::ErrorE::FormatError;
}

// The body length must fit the 32-bit size field. The header goes out before the body, so if the
// body send fails after a successful header, the peer is left expecting bytes that never come.
stl::ErrorE CloudStreamCommon::sendJSON(const nlohmann::json& value, stl::ErrorE code)
{
    const std::string text = stl::parser::JSON_dump(value, 0);
    if (text.size() > std::numeric_limits<stl::UInt32T>::max()) {
        LOG_AT(Error) << "Invalid data size: " << static_cast<stl::UInt64T>(text.size()) << stl::endl;
        return stl::ErrorE::InvalidDataSize;
    }
    VESKMetaData meta;
    meta.dataSize = static_cast<stl::UInt32T>(text.size());
    meta.code = static_cast<stl::UInt32T>(code);
    meta.dataType = DataTypeE_JSON;
    stl::ErrorE result = sendMeta(meta);
    if (!isOk(result)) {
        LOG_AT(Error) << "Failed to send meta: " << result << stl::endl;
        return result;
    }
    result = sendExact(reinterpret_cast<const stl::UInt8T*>(text.data()), text.size());
    if (!isOk(result)) {
        LOG_AT(Error) << "Failed to send data: " << result << stl::endl;
        return result;
    }
    return stl::ErrorE::Ok;
}

// wait applies only to the header. A nonzero code means the body is an error document; it is read
// with waiting and UnexpectedResponse is returned. A wrong type has its body drained with waiting
// so the next header lines up, and then InvalidDataType is returned unless the drain itself
// failed.
stl::ErrorE CloudStreamCommon::recvOrdinaryMeta(VESKMetaData& meta, DataTypeE type, bool wait)
{
    stl::ErrorE result = recvMeta(meta, wait);
    if (result == stl::ErrorE::Repeat) {
        return result;
    }
    if (!isOk(result)) {
        LOG_AT(Error) << "Failed to receive meta: " << result << stl::endl;
        return result;
    }
    if (meta.code != static_cast<stl::UInt32T>(stl::ErrorE::Ok)) {
        LOG_AT(Error) << "Received error code: " << meta.code << stl::endl;
        return recvErrorJSON(meta, stl::ErrorE::UnexpectedResponse, true);
    }
    if (meta.dataType != type) {
        LOG_AT(Error) << "Invalid data type: " << meta.dataType << stl::endl;
        result = recvFlush(meta.dataSize, true);
        return isOk(result) ? stl::ErrorE::InvalidDataType : result;
    }
    return stl::ErrorE::Ok;
}

// A body over JSON_BODY_SIZE_MAX is drained without being allocated. Once the header is taken, the
// body is always awaited.
stl::ErrorE CloudStreamCommon::recvJSON(nlohmann::json& value, bool wait)
{
    VESKMetaData meta;
    stl::ErrorE result = recvOrdinaryMeta(meta, DataTypeE_JSON, wait);
    if (!isOk(result)) {
        return result;
    }
    if (meta.dataSize > JSON_BODY_SIZE_MAX) {
        LOG_AT(Error) << "JSON body of " << meta.dataSize << " bytes refused" << stl::endl;
        result = recvFlush(meta.dataSize, true);
        return isOk(result) ? stl::ErrorE::InvalidDataSize : result;
    }
    std::string text(meta.dataSize, '\0');
    result = recvExact(reinterpret_cast<stl::UInt8T*>(text.data()), text.size(), true);
    if (!isOk(result)) {
        LOG_AT(Error) << "Failed to receive data: " << result << stl::endl;
        return result;
    }
    return parseBody(text, value);
}

// After a successful read the caller's error is returned, so it is what surfaces. Failures to read
// or parse the body replace it. An oversized body is drained unread but still yields error.
stl::ErrorE CloudStreamCommon::recvErrorJSON(const VESKMetaData& meta, stl::ErrorE error, bool wait)
{
    if (meta.dataSize > JSON_BODY_SIZE_MAX) {
        LOG_AT(Error) << "Received error of " << meta.dataSize << " bytes, not read" << stl::endl;
        const stl::ErrorE result = recvFlush(meta.dataSize, wait);
        return isOk(result) ? error : result;
    }
    std::string text(meta.dataSize, '\0');
    stl::ErrorE result = recvExact(reinterpret_cast<stl::UInt8T*>(text.data()), text.size(), wait);
    // Passed through unlogged, as in recvMeta.
    if (result == stl::ErrorE::Repeat) {
        return result;
    }
    if (!isOk(result)) {
        LOG_AT(Error) << "Failed to receive data: " << result << stl::endl;
        return result;
    }
    nlohmann::json body;
    result = parseBody(text, body);
    if (!isOk(result)) {
        return result;
    }
    // The server's texts reach the log with nothing a terminal acts on.
    LOG_AT(Error) << "Received error: "
                  << stl::string::printableLines(http::maskPairingCode(stl::parser::JSON_dump(body))) << stl::endl;
    // When the body is an object with a string "error" field, that text is logged on its own line
    // as well, after being made printable.
    if (body.is_object()) {
        const auto found = body.find("error");
        if (found != body.end() && found->is_string()) {
            LOG_AT(Error) << "Received error: " << stl::string::printable(found->get_ref<const std::string&>())
                          << stl::endl;
        }
    }
    return error;
}

// Discards exactly size bytes in PIECE_SIZE chunks, never asking for more than remains so the next
// header is not consumed. For example, size = 2.5 × PIECE_SIZE asks for a full piece twice and
// then a half piece. recvData may return fewer bytes than asked; done counts what actually
// arrived.
stl::ErrorE CloudStreamCommon::recvFlush(stl::SizeT size, bool wait)
{
    stl::UInt8T piece[PIECE_SIZE];
    stl::SizeT done = 0;
    while (done < size) {
        stl::SizeT got = 0;
        const stl::ErrorE result = recvData(piece, std::min<stl::SizeT>(PIECE_SIZE, size - done), got, wait);
        if (!isOk(result)) {
            LOG_AT(Error) << "Failed to recv data: " << result << stl::endl;
            return result;
        }
        done += got;
    }
    return stl::ErrorE::Ok;
}

// Sends the object {"error": message}, with code carried in the header.
stl::ErrorE CloudStreamCommon::sendError(const std::string& message, stl::ErrorE code)
{
    nlohmann::json body = nlohmann::json::object();
    body["error"] = message;
    return sendJSON(body, code);
}

// A default-constructed json is null, so this sends a null document with code Ok.
stl::ErrorE CloudStreamCommon::sendOk()
{
    return sendJSON(nlohmann::json(), stl::ErrorE::Ok);
}

// Open failures are reported to the peer as error frames, so it is not left waiting for a header
// that never comes. The file is streamed in PIECE_SIZE reads until remaining() reaches zero, which
// must total exactly the announced size.
stl::ErrorE CloudStreamCommon::sendFile(const std::filesystem::path& path)
{
    cloudfile::FileSource file;
    const stl::ErrorE opened = file.open(path);
    if (opened == stl::ErrorE::InvalidDataSize) {
        // The header's size field cannot announce it.
        LOG_AT(Error) << "File too large to send: " << path.c_str() << stl::endl;
        return sendError("File too large", stl::ErrorE::InvalidDataSize);
    }
    if (!isOk(opened)) {
        return sendError("File not open", stl::ErrorE::FileNotOpen);
    }
    LOG_AT(Info) << "Sending file meta: " << path.c_str() << stl::endl;
    const stl::UInt32T size = file.size();
    VESKMetaData meta;
    meta.dataSize = size;
    meta.dataType = DataTypeE_Binary;
    stl::ErrorE result = sendMeta(meta);
    if (!isOk(result)) {
        LOG_AT(Error) << "Could not send file meta" << stl::endl;
        return result;
    }
    LOG_AT(Info) << "Sending file data: " << path.c_str() << " Size: " << size << stl::endl;
    stl::UInt8T piece[PIECE_SIZE];
    while (file.remaining() > 0) {
        const stl::SizeT got = file.read(piece, PIECE_SIZE);
        if (got == 0) {
            // The file shrank (or cannot be read): the announced size can no
            // longer be filled, and the stream cannot be brought back in step.
            LOG_AT(Error) << "Failed to read file data: " << path.c_str() << stl::endl;
            return stl::ErrorE::ConnectionError;
        }
        result = sendData(piece, got);
        if (!isOk(result)) {
            LOG_AT(Error) << "Failed to send file data: " << result << stl::endl;
            return result;
        }
    }
    LOG_AT(Success) << "File sent: " << path.c_str() << stl::endl;
    return stl::ErrorE::Ok;
}

// The file is opened only after an acceptable Binary header, so a refused or error frame creates
// no file. Each read asks for at most what remains of the body. On failure it returns at once with
// the body partly read.
stl::ErrorE CloudStreamCommon::recvFile(const std::filesystem::path& path, bool wait)
{
    VESKMetaData meta;
    stl::ErrorE result = recvOrdinaryMeta(meta, DataTypeE_Binary, wait);
    if (!isOk(result)) {
        return result;
    }
    stl::stream::FStream file;
    if (!file.openRegular(path, stl::stream::FF_W | stl::stream::FF_Create)) {
        LOG_AT(Error) << "Failed to open file: " << path.c_str() << stl::endl;
        return stl::ErrorE::FileNotOpen;
    }
    LOG_AT(Info) << "Receiving file: " << path.c_str() << " Size: " << meta.dataSize << stl::endl;
    stl::UInt8T piece[PIECE_SIZE];
    stl::SizeT done = 0;
    while (done < meta.dataSize) {
        stl::SizeT got = 0;
        result = recvData(piece, std::min<stl::SizeT>(PIECE_SIZE, meta.dataSize - done), got, true);
        if (!isOk(result)) {
            return result;
        }
        result = writeExact(file, piece, got);
        if (!isOk(result)) {
            return result;
        }
        done += got;
    }
    return stl::ErrorE::Ok;
}

// A zero-byte write counts as failure; without this, a stuck write would loop forever.
stl::ErrorE CloudStreamCommon::writeExact(stl::stream::FStream& file, const stl::UInt8T* data, stl::SizeT size)
{
    stl::SizeT done = 0;
    while (done < size) {
        const stl::SizeT written = file.write(data + done, size - done);
        if (written == 0) {
            return stl::ErrorE::WriteError;
        }
        done += written;
    }
    return stl::ErrorE::Ok;
}

// The type is printed as its number; this overload and the logger overload below share one format.
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const DataTypeE& type)
{
    return stream << static_cast<stl::UInt32T>(type);
}

// Reserved bytes are not printed; the logger overload below uses the same layout.
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const VESKMetaData& meta)
{
    return stream << "{ dataSize: " << meta.dataSize << " dataType: " << meta.dataType << " code: " << meta.code
                  << " crc: " << meta.crc << " }";
}

logging::Logger& operator<<(logging::Logger& logger, const DataTypeE& type)
{
    return logger << static_cast<stl::UInt32T>(type);
}

logging::Logger& operator<<(logging::Logger& logger, const VESKMetaData& meta)
{
    return logger << "{ dataSize: " << meta.dataSize << " dataType: " << meta.dataType << " code: " << meta.code
                  << " crc: " << meta.crc << " }";
}

} // namespace vesk
