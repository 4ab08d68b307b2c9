/*
 * Simulates the serial card reader on a bus. The frame builders produce address, whole-frame
 * length, command, data and a big-endian CRC-16. ReaderSim is driven by the bus: match() finds
 * where a frame ends, answer() decides what to send back, and replied() records what went out.
 * Test settings (card, fault, silence, raw replies) and the request and reply records share one
 * mutex, and each new record notifies the condition variable the wait methods block on.
 */
#include "rigs/d4r_sim.h"

#include <algorithm>
#include <stdexcept>

namespace rigs {
namespace d4r {

// Polynomial 0x1021, initial value zero, processed most significant bit first, with no final xor:
// each data bit is compared with the register's top bit before the shift.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1) != 0;
            const bool top = (crc & 0x8000u) != 0;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (in != top) {
                crc ^= 0x1021u;
            }
        }
    }
    return crc;
}

namespace {

void appendCrc(std::vector<std::uint8_t>& bytes)
{
    const std::uint16_t crc = crc16(bytes.data(), bytes.size());
    // The CRC goes out high byte first, matching how answer() reassembles it.
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
}

// Request lengths the reader knows, by command.
std::optional<std::size_t> requestLength(std::uint8_t command)
{
    switch (command) {
    // Lengths count the whole frame: address, length, command, data and two CRC bytes, so a read
    // with no data is 5.
    case kReadCard: return 5;
    case kHardwareConfig: return 11;
    case kTransponderType: return 7;
    case kBuzzer: return 6;
    default: return std::nullopt;
    }
}

RequestKind kindOf(std::uint8_t command)
{
    switch (command) {
    case kReadCard: return RequestKind::ReadCard;
    case kHardwareConfig: return RequestKind::HardwareConfig;
    case kTransponderType: return RequestKind::TransponderType;
    case kBuzzer: return RequestKind::Buzzer;
    default: return RequestKind::Unknown;
    }
}

// Must list the same values as requestLength; any other length byte makes match() reject the frame
// instead of waiting for bytes that may never come.
bool knownLength(std::uint8_t length)
{
    return length == 5 || length == 6 || length == 7 || length == 11;
}

} // namespace

std::vector<std::uint8_t> frame(std::uint8_t address, std::uint8_t command, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(data.size() + 5);
    bytes.push_back(address);
    // The length byte counts the whole frame, data plus 5; the cast wraps for data over 250 bytes.
    bytes.push_back(static_cast<std::uint8_t>(data.size() + 5));
    bytes.push_back(command);
    for (const std::uint8_t byte : data) {
        bytes.push_back(byte);
    }
    appendCrc(bytes);
    return bytes;
}

std::vector<std::uint8_t> readCardRequest(std::uint8_t address)
{
    return frame(address, kReadCard, {});
}

std::vector<std::uint8_t> hardwareConfigRequest(std::uint8_t address)
{
    return frame(address, kHardwareConfig, {0x02, 0x14, 0x00, 0x20, 0x02, 0xFF});
}

std::vector<std::uint8_t> transponderTypeRequest(std::uint8_t address)
{
    return frame(address, kTransponderType, {0x01, 0x02});
}

std::vector<std::uint8_t> buzzerRequest(std::uint8_t address)
{
    return frame(address, kBuzzer, {0x00});
}

CardBytes cardBytes(const std::string& hexDigits)
{
    if (hexDigits.size() > 10) {
        throw std::invalid_argument("a card identifier has at most ten digits");
    }
    // Padded on the left to ten digits, then read in pairs from the right end, so card[0] is the
    // least significant byte. Example: "1A2B" becomes "0000001A2B", giving card[0]=0x2B,
    // card[1]=0x1A and zeros after.
    const std::string padded = std::string(10 - hexDigits.size(), '0') + hexDigits;
    CardBytes card{};
    for (std::size_t i = 0; i < card.size(); ++i) {
        const std::string pair = padded.substr(2 * (card.size() - 1 - i), 2);
        card[i] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
    }
    return card;
}

std::vector<std::uint8_t> noCardReply(std::uint8_t address)
{
    // Status data 00 01 tells the client that no card is present.
    return frame(address, kCardReply, {0x00, 0x01});
}

std::vector<std::uint8_t> cardReply(std::uint8_t address, const CardBytes& card, Fault fault)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(13);
    // Each fault changes one field of the 13-byte reply: 3 header bytes, 2 zero bytes, 5 card
    // bytes, 1 status byte and 2 CRC bytes.
    bytes.push_back(fault == Fault::WrongAddress ? static_cast<std::uint8_t>(address + 1) : address);
    bytes.push_back(fault == Fault::WrongLength ? std::uint8_t{14} : std::uint8_t{13});
    bytes.push_back(fault == Fault::WrongCommand ? std::uint8_t{0x14} : kCardReply);
    bytes.push_back(0x00);
    bytes.push_back(0x00);
    for (const std::uint8_t byte : card) {
        bytes.push_back(byte);
    }
    bytes.push_back(fault == Fault::FailedStatus ? 0x00 : 0xFF);
    appendCrc(bytes);
    // The CRC is computed first and then its low byte at index 12 is flipped, so only the checksum
    // is wrong.
    if (fault == Fault::BadCrc) {
        bytes[12] ^= 0x5A;
    }
    return bytes;
}

std::vector<std::uint8_t> acknowledgement(std::uint8_t address, std::uint8_t command)
{
    return frame(address, command, {0x00});
}

// ---- The reader ----------------------------------------------------------------

ReaderSim::ReaderSim(std::uint8_t address) : m_address(address)
{
}

void ReaderSim::presentCard(const CardBytes& card, Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_card = card;
    m_fault = fault;
}

void ReaderSim::presentCard(const std::string& hexDigits, Fault fault)
{
    presentCard(cardBytes(hexDigits), fault);
}

void ReaderSim::removeCard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_card.reset();
    m_fault = Fault::None;
}

void ReaderSim::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void ReaderSim::replyRaw(std::vector<std::uint8_t> bytes, unsigned times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raw = std::move(bytes);
    m_rawTimes = times;
}

std::vector<Request> ReaderSim::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t ReaderSim::countLocked(RequestKind kind) const
{
    return static_cast<std::size_t>(
        std::count_if(m_requests.begin(), m_requests.end(), [kind](const Request& r) { return r.kind == kind; }));
}

std::size_t ReaderSim::count(RequestKind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return countLocked(kind);
}

std::vector<std::vector<std::uint8_t>> ReaderSim::replies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
}

bool ReaderSim::waitFor(RequestKind kind, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for with a predicate returns the predicate's value, false when the timeout passes
    // first.
    return m_changed.wait_for(lock, timeout, [&] { return countLocked(kind) >= count; });
}

bool ReaderSim::waitForReplies(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_replies.size() >= count; });
}

void ReaderSim::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_replies.clear();
}

board::BusDevice::Match ReaderSim::match(const std::uint8_t* bytes, std::size_t size, std::size_t& length) const
{
    // The frame must start with this reader's address; with one byte the length is still unknown,
    // so it is Partial.
    if (size == 0 || bytes[0] != m_address) {
        return Match::No;
    }
    if (size < 2) {
        return Match::Partial;
    }
    if (!knownLength(bytes[1])) {
        return Match::No;
    }
    length = bytes[1];
    // length is set before Partial too, telling the bus how many bytes to wait for.
    return size < length ? Match::Partial : Match::Complete;
}

std::optional<board::BusDevice::Reply> ReaderSim::answer(const std::vector<std::uint8_t>& raw)
{
    Request request;
    request.raw = raw;
    // The CRC is compared only for frames of at least five bytes, the shortest known request.
    const std::size_t covered = raw.size() - 2;
    request.crcOk = raw.size() >= 5
        && crc16(raw.data(), covered) == static_cast<std::uint16_t>((raw[covered] << 8) | raw[covered + 1]);
    const std::uint8_t command = raw.size() > 2 ? raw[2] : 0;
    const auto expectedLength = requestLength(command);
    // A known command with the wrong length is recorded as Unknown.
    request.kind = expectedLength && *expectedLength == raw.size() ? kindOf(command) : RequestKind::Unknown;

    std::lock_guard<std::mutex> lock(m_mutex);
    // Every request is recorded and waiters are woken before the silence check, so unanswered
    // requests still count.
    m_requests.push_back(request);
    m_changed.notify_all();
    // Silence, a bad CRC or an unknown request gets no reply at all.
    if (m_silent || !request.crcOk || request.kind == RequestKind::Unknown) {
        return std::nullopt;
    }
    Reply reply;
    // Other commands are always acknowledged; scripted raw bytes are used only for card reads and
    // are counted down by times before any card reply.
    if (request.kind != RequestKind::ReadCard) {
        reply.bytes = acknowledgement(m_address, command);
    } else if (m_rawTimes > 0) {
        --m_rawTimes;
        reply.bytes = m_raw;
    } else if (m_card) {
        reply.bytes = cardReply(m_address, *m_card, m_fault);
    } else {
        reply.bytes = noCardReply(m_address);
    }
    return reply;
}

void ReaderSim::replied(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Records what the bus actually delivered, which waitForReplies counts.
    m_replies.push_back(bytes);
    m_changed.notify_all();
}

} // namespace d4r

} // namespace rigs
