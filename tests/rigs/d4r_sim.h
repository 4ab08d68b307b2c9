#ifndef VESK_TEST_RIGS_D4R_SIM_H
#define VESK_TEST_RIGS_D4R_SIM_H

#include "rigs/board_sim.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A Netronix D4R card reader on the simulated RS485 line (join it to a
// BoardSimulator with addDevice). Written from the reader's side of the wire
// only: the product's frames are checked against an independent reading.
namespace rigs {
namespace d4r {

// ---- Wire format -------------------------------------------------------------

// CRC-16/XMODEM: polynomial 0x1021, start 0, no reflection, no final XOR.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);

// address, total length, command, data, CRC (most significant byte first).
std::vector<std::uint8_t> frame(std::uint8_t address, std::uint8_t command, const std::vector<std::uint8_t>& data);

constexpr std::uint8_t kReadCard = 0x12;
constexpr std::uint8_t kHardwareConfig = 0x58;
constexpr std::uint8_t kTransponderType = 0x02;
constexpr std::uint8_t kBuzzer = 0xD8;
constexpr std::uint8_t kCardReply = 0x13;

// The requests the reader understands, as the station should send them.
std::vector<std::uint8_t> readCardRequest(std::uint8_t address);
std::vector<std::uint8_t> hardwareConfigRequest(std::uint8_t address);
std::vector<std::uint8_t> transponderTypeRequest(std::uint8_t address);
std::vector<std::uint8_t> buzzerRequest(std::uint8_t address);

// A card's five identifier bytes as they travel, least significant first.
using CardBytes = std::array<std::uint8_t, 5>;
// From the identifier's hexadecimal digits, most significant first, at most
// ten ("ADBEEF" travels as EF BE AD 00 00).
CardBytes cardBytes(const std::string& hexDigits);

// What can be wrong with a card reply; the CRC covers the change unless the
// CRC itself is the fault.
enum class Fault {
    None,
    BadCrc,
    WrongAddress, // another reader's address
    WrongLength,  // the length byte says 14 while 13 bytes come
    WrongCommand, // 0x14 instead of 0x13
    FailedStatus, // status byte 0 instead of 0xFF
};

// 7 bytes: no card in the field.
std::vector<std::uint8_t> noCardReply(std::uint8_t address);
// 13 bytes: a card.
std::vector<std::uint8_t> cardReply(std::uint8_t address, const CardBytes& card, Fault fault = Fault::None);
// Any other request: acknowledged with its command and one status byte.
std::vector<std::uint8_t> acknowledgement(std::uint8_t address, std::uint8_t command);

enum class RequestKind { ReadCard, HardwareConfig, TransponderType, Buzzer, Unknown };

struct Request {
    RequestKind kind = RequestKind::Unknown;
    std::vector<std::uint8_t> raw;
    bool crcOk = false;
};

// ---- The reader ----------------------------------------------------------------

// Answers every request addressed to it whose CRC is right (a wrong CRC goes
// unanswered, as a corrupted frame would): configuration frames with an
// acknowledgement, read-card with the no-card reply until a card is
// presented. Every member may be called from any thread.
class ReaderSim : public board::BusDevice {
public:
    explicit ReaderSim(std::uint8_t address);

    // Read-card replies from now on: the card (with its fault) or no card.
    void presentCard(const CardBytes& card, Fault fault = Fault::None);
    void presentCard(const std::string& hexDigits, Fault fault = Fault::None);
    void removeCard();
    // No reply to anything while on.
    void setSilent(bool silent);
    // The next `times` read-card requests are answered with these bytes instead.
    void replyRaw(std::vector<std::uint8_t> bytes, unsigned times = 1);

    std::vector<Request> requests() const;
    std::size_t count(RequestKind kind) const;
    // Replies whose last byte was written.
    std::vector<std::vector<std::uint8_t>> replies() const;
    // True once `count` requests of the kind have been recorded.
    bool waitFor(RequestKind kind, std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForReplies(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRecords();

    Match match(const std::uint8_t* bytes, std::size_t size, std::size_t& length) const override;
    std::optional<Reply> answer(const std::vector<std::uint8_t>& request) override;
    void replied(const std::vector<std::uint8_t>& bytes) override;

private:
    std::size_t countLocked(RequestKind kind) const;

    const std::uint8_t m_address;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<CardBytes> m_card;
    Fault m_fault = Fault::None;
    bool m_silent = false;
    std::vector<std::uint8_t> m_raw;
    unsigned m_rawTimes = 0;
    std::vector<Request> m_requests;
    std::vector<std::vector<std::uint8_t>> m_replies;
};

} // namespace d4r
} // namespace rigs

#endif
