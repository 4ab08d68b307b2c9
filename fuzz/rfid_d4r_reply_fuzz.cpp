// Replies to the RS485 card reader's read-card request against a plain
// reading of the frame: the first input byte is the reader's address, the
// rest the reply. A 7-byte reply is a removal, a 13-byte reply a card exactly
// when its CRC, address, length, command and status hold, with the
// identifier of its five bytes; anything else is nothing. The same bytes,
// taken as what came from the line, are searched for the reader's frame and
// checked against a plain scan of every start.
#include "drivers/board/rs485.h"
#include "drivers/rfid/netronix.h"
#include "log/log.h"
#include "rigs/d4r_sim.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Heard {
    std::vector<std::string> cards;
    int removals = 0;
};

std::string expectedUid(const std::vector<std::uint8_t>& reply)
{
    static const char* const digits = "0123456789ABCDEF";
    std::string hex;
    for (int i = 9; i >= 5; --i) {
        hex += digits[reply[static_cast<std::size_t>(i)] >> 4];
        hex += digits[reply[static_cast<std::size_t>(i)] & 0x0F];
    }
    const std::size_t start = hex.find_first_not_of('0', 2);
    return start == std::string::npos ? hex : hex.substr(start);
}

} // namespace

namespace {

// The first start of each kind, by a plain scan: a whole frame with its CRC
// right, one with its CRC wrong, one not all come.
void checkFind(const std::vector<std::uint8_t>& bytes, std::uint8_t address)
{
    namespace d4r = stl::driver::rfid::d4r;
    const std::size_t none = d4r::FrameFind::NONE;
    std::size_t good = none, goodSize = 0, bad = none, badSize = 0, partial = none, partialSize = 0;
    for (std::size_t i = 0; i < bytes.size() && good == none; ++i) {
        if (bytes[i] != address) {
            continue;
        }
        if (i + 1 == bytes.size()) {
            if (partial == none) {
                partial = i;
                partialSize = 0;
            }
            continue;
        }
        const std::size_t length = bytes[i + 1];
        if (length < 5 || length > 128) {
            continue;
        }
        if (i + length > bytes.size()) {
            if (partial == none) {
                partial = i;
                partialSize = length;
            }
            continue;
        }
        const bool right = rigs::d4r::crc16(&bytes[i], length - 2) == ((bytes[i + length - 2] << 8) | bytes[i + length - 1]);
        if (right) {
            good = i;
            goodSize = length;
        } else if (bad == none) {
            bad = i;
            badSize = length;
        }
    }
    const d4r::FrameFind found = d4r::findFrame(bytes.data(), bytes.size(), address);
    if (found.rejectedOffset != bad || (bad != none && found.rejectedSize != badSize)) {
        std::abort();
    }
    if (good != none) {
        if (found.outcome != d4r::FindE::Found || found.offset != good || found.size != goodSize) {
            std::abort();
        }
    } else if (partial != none) {
        if (found.outcome != d4r::FindE::Partial || found.offset != partial || found.size != partialSize) {
            std::abort();
        }
    } else if (found.outcome != d4r::FindE::None || found.offset != bytes.size()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        // One above Exception: the decoder's lines would only slow the run.
        logging::log.setMaxLevel(static_cast<logging::LvlE>(7));
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    static stl::driver::board::RS485 bus;
    const std::uint8_t address = data[0];
    const std::vector<std::uint8_t> reply(data + 1, data + size);
    checkFind(reply, address);

    stl::driver::rfid::NetronixD4R_RS485 driver(bus, address);
    Heard heard;
    driver.setArg(&heard);
    driver.setCardReadCb([](const stl::driver::rfid::RFIDUIDT& uid, void* arg) {
        static_cast<Heard*>(arg)->cards.emplace_back(uid.c_str(), uid.size());
    });
    driver.setCardRemoveCb([](void* arg) { ++static_cast<Heard*>(arg)->removals; });
    driver.processReadCardPacketResponse(reply);

    if (stl::driver::rfid::NetronixD4R_RS485::calcCRC(reply.data(), reply.size())
        != rigs::d4r::crc16(reply.data(), reply.size())) {
        std::abort();
    }
    if (reply.size() == 7) {
        if (heard.removals != 1 || !heard.cards.empty()) {
            std::abort();
        }
        return 0;
    }
    if (heard.removals != 0) {
        std::abort();
    }
    const bool card = reply.size() == 13
        && rigs::d4r::crc16(reply.data(), 11) == ((reply[11] << 8) | reply[12]) && reply[0] == address
        && reply[1] == 13 && reply[2] == 0x13 && reply[10] == 0xFF;
    if (!card) {
        if (!heard.cards.empty()) {
            std::abort();
        }
        return 0;
    }
    if (heard.cards.size() != 1 || heard.cards[0] != expectedUid(reply)) {
        std::abort();
    }
    return 0;
}
