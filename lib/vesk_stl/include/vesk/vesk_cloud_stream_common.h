#ifndef VESK_VESK_CLOUD_STREAM_COMMON_H
#define VESK_VESK_CLOUD_STREAM_COMMON_H

#include "log/log.h"
#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/fstream.h"
#include "stl/stream.h"
#include "stl/timer.h"
#include "stl/types.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace network {
class ClientSocketBase;
}

namespace vesk {

// The kind of a cloud frame's body; one byte on the wire.
enum class DataTypeE : stl::UInt8T { DataTypeE_None = 0, DataTypeE_JSON = 1, DataTypeE_Binary = 2, _Count = 3 };

inline constexpr DataTypeE DataTypeE_None = DataTypeE::DataTypeE_None;
inline constexpr DataTypeE DataTypeE_JSON = DataTypeE::DataTypeE_JSON;
inline constexpr DataTypeE DataTypeE_Binary = DataTypeE::DataTypeE_Binary;

// The header of every cloud frame, in host order. On the wire it is 20 bytes:
// body size and code as big-endian 32-bit numbers, the body kind, seven
// reserved bytes and the CRC-32C of the first 16 bytes, big-endian.
struct VESKMetaData {
    static constexpr stl::SizeT RESERVED_SIZE = 7;

    stl::UInt32T dataSize = 0;
    // An stl::ErrorE number: Ok on every ordinary frame.
    stl::UInt32T code = static_cast<stl::UInt32T>(stl::ErrorE::Ok);
    DataTypeE dataType = DataTypeE_None;
    stl::UInt8T reserved[RESERVED_SIZE] = {};
    stl::UInt32T crc = 0;
};

static_assert(sizeof(VESKMetaData) == 20, "the header record has the wire's size");

// The wire layout of the header, kept in one place.
namespace cloud_frame {

inline constexpr stl::SizeT HEADER_SIZE = 20;
inline constexpr stl::SizeT OFFSET_DATA_SIZE = 0;
inline constexpr stl::SizeT OFFSET_CODE = 4;
inline constexpr stl::SizeT OFFSET_DATA_TYPE = 8;
inline constexpr stl::SizeT OFFSET_RESERVED = 9;
inline constexpr stl::SizeT OFFSET_CRC = 16;
// The checksum covers the header up to the checksum itself.
inline constexpr stl::SizeT CRC_COVERED = OFFSET_CRC;

using HeaderBytesT = stl::UInt8T[HEADER_SIZE];

// The header as sent: reserved bytes zero whatever the record holds, the
// checksum computed here. Returns that checksum.
stl::UInt32T encode(const VESKMetaData& meta, HeaderBytesT& wire);

// The header as received, every byte taken as it stands (reserved bytes
// included). `computedCrc` is the checksum of the received bytes, to be
// compared with the record's `crc`.
VESKMetaData decode(const HeaderBytesT& wire, stl::UInt32T& computedCrc);

} // namespace cloud_frame

// The frame layer of the cloud link: sends and receives frames over a
// connected socket that it does not own. Every operation logs its own
// failures. Used by one thread at a time.
//
// No wait is unbounded: a send or receive that cannot go on waits for the
// socket with poll() up to the write or read countdown (10 s), then gives
// up with ConnectionError, since the stream then stands in the middle of a
// frame. Waits also look at the cancel flag and give OperationCanceled once
// it is raised.
class CloudStreamCommon {
public:
    static constexpr STimeT TIMEOUT_MS = 10000;
    // Files and discarded bodies move in pieces of this size.
    static constexpr stl::SizeT PIECE_SIZE = 1024;
    // A received body is read into one buffer; a header announcing more is
    // refused before any of the body is read.
    static constexpr stl::UInt32T BODY_SIZE_MAX = 8u * 1024u * 1024u;
    // Received JSON nested deeper than this is a format error: every later
    // walk over it (the log's serialisation included) recurses per level.
    static constexpr stl::SizeT JSON_DEPTH_MAX = 64;
    // A JSON body is held whole and parsed into one document: a larger body,
    // or one of more values, is read past and refused (InvalidDataSize). The
    // largest the server legitimately sends is "dev.cfg.set" with the full
    // data document at every bound (8 charging points, 32 timers of 7 days,
    // 4 readers, 100 cards with 64-byte identifiers and 255-byte names, 16
    // meters with 253-byte addresses, every number at its widest): 88 KB
    // compact, 247 KB indented by 8 with every non-ASCII character as a \u
    // escape (a name of 255 control characters, escaped the same way, is
    // 324 KB), of 2605 values. Both bounds leave more than twice that; the
    // parsed document of a hostile body within them stays a few MiB.
    static constexpr stl::UInt32T JSON_BODY_SIZE_MAX = 512u * 1024u;
    static constexpr stl::SizeT JSON_VALUE_COUNT_MAX = 16384;

    CloudStreamCommon();
    virtual ~CloudStreamCommon();
    CloudStreamCommon(const CloudStreamCommon&) = delete;
    CloudStreamCommon& operator=(const CloudStreamCommon&) = delete;

    void setSocket(network::ClientSocketBase* socket) { m_clientSocketPtr = socket; }
    network::ClientSocketBase* socket() const { return m_clientSocketPtr; }
    // The owner's stop flag: waits end early once it is raised.
    void setCancelFlag(const stl::Atomic<bool>* flag) { m_cancelPtr = flag; }

    stl::ErrorE sendMeta(const VESKMetaData& meta);
    stl::ErrorE sendData(const stl::UInt8T* data, stl::SizeT size);
    // InvalidChecksum when the checksum does not match (the body stays
    // unread); ConnectionError for a body above BODY_SIZE_MAX.
    stl::ErrorE recvMeta(VESKMetaData& meta, bool wait);
    // One read of at most maxSize bytes.
    stl::ErrorE recvData(stl::UInt8T* buffer, stl::SizeT maxSize, stl::SizeT& received, bool wait);

    // The value serialised with indent 0 and sorted keys, as one JSON frame.
    stl::ErrorE sendJSON(const nlohmann::json& value, stl::ErrorE code);
    // One ordinary JSON frame into `value` (left unchanged on failure).
    // Repeat when `wait` is false and nothing has arrived; once a frame has
    // begun, the rest is always waited for. An error frame gives
    // UnexpectedResponse, a binary one InvalidDataType (its body discarded),
    // one beyond JSON_BODY_SIZE_MAX or JSON_VALUE_COUNT_MAX InvalidDataSize
    // (its body read past), a body that is not JSON FormatError.
    stl::ErrorE recvJSON(nlohmann::json& value, bool wait);
    // Reads and logs the body of an error frame whose header arrived;
    // returns `error` unless reading or parsing fails.
    stl::ErrorE recvErrorJSON(const VESKMetaData& meta, stl::ErrorE error, bool wait);
    stl::ErrorE recvFlush(stl::SizeT size, bool wait);

    // {"error": message} under the given header code.
    stl::ErrorE sendError(const std::string& message, stl::ErrorE code);
    // The JSON null value under Ok.
    stl::ErrorE sendOk();
    // The file's content as one binary frame; a file that cannot be opened
    // is answered with the error frame "File not open".
    stl::ErrorE sendFile(const std::filesystem::path& path);
    stl::ErrorE recvFile(const std::filesystem::path& path, bool wait);

    stl::ErrorE sendExact(const stl::UInt8T* data, stl::SizeT size);
    stl::ErrorE recvExact(stl::UInt8T* buffer, stl::SizeT size, bool wait);
    static stl::ErrorE writeExact(stl::stream::FStream& file, const stl::UInt8T* data, stl::SizeT size);

protected:
    stl::timer::Countdown m_rTimeout;
    stl::timer::Countdown m_wTimeout;
    network::ClientSocketBase* m_clientSocketPtr = nullptr;

private:
    // Waits until the socket may go on in the given direction: Ok, or
    // ConnectionError when `bound` has run out, OperationCanceled when the
    // cancel flag is up.
    stl::ErrorE awaitSocket(bool forWrite, stl::timer::Countdown& bound);
    bool canceled() const;
    // A header of an ordinary frame of the given kind; an error frame is read
    // and logged (UnexpectedResponse), a frame of another kind discarded
    // (InvalidDataType).
    stl::ErrorE recvOrdinaryMeta(VESKMetaData& meta, DataTypeE type, bool wait);
    // Parses a received body; FormatError (logged) when it is not JSON,
    // InvalidDataSize when it holds more than JSON_VALUE_COUNT_MAX values.
    static stl::ErrorE parseBody(const std::string& text, nlohmann::json& value);

    const stl::Atomic<bool>* m_cancelPtr = nullptr;
};

// "{ dataSize: n dataType: n code: n crc: n }" and a body kind as its number.
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const VESKMetaData& meta);
stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const DataTypeE& type);
logging::Logger& operator<<(logging::Logger& logger, const VESKMetaData& meta);
logging::Logger& operator<<(logging::Logger& logger, const DataTypeE& type);

} // namespace vesk

#endif
