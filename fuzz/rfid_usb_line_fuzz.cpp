// Lines of the USB card reader against a plain reading of the identifier
// rule: a line of at least two bytes ending with a carriage return gives the
// text from the first character after the first two that is not "0" up to
// the carriage return; only 1 to 64 printable ASCII characters are handed
// on, anything else nothing.
#include "drivers/rfid/elatec.h"
#include "log/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        logging::log.setMaxLevel(static_cast<logging::LvlE>(7));
        return true;
    }();
    (void)quiet;
    const std::vector<std::uint8_t> line(data, data + size);

    stl::driver::rfid::ElatecTWN4_Serial driver("/dev/ttyS0");
    std::vector<std::string> cards;
    driver.setArg(&cards);
    driver.setCardReadCb([](const stl::driver::rfid::RFIDUIDT& uid, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->emplace_back(uid.c_str(), uid.size());
    });
    driver.processCardUIDPacket(line);

    std::string expected;
    if (size >= 2 && line.back() == '\r') {
        std::size_t start = 0;
        for (std::size_t i = 2; i < size; ++i) {
            if (line[i] != '0') {
                start = i;
                break;
            }
        }
        expected.assign(line.begin() + static_cast<std::ptrdiff_t>(start), line.end() - 1);
    }
    bool usable = !expected.empty() && expected.size() <= 64;
    for (const char c : expected) {
        usable = usable && c >= 0x20 && c <= 0x7E;
    }
    if (usable ? cards != std::vector<std::string>{expected} : !cards.empty()) {
        std::abort();
    }
    return 0;
}
