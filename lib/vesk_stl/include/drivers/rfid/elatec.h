#ifndef DRIVERS_RFID_ELATEC_H
#define DRIVERS_RFID_ELATEC_H

#include "drivers/rfid/rfid_base.h"
#include "drivers/rfid/serial/base.h"
#include "network/packet.h"
#include "stl/error.h"
#include "stl/types.h"

#include <filesystem>

namespace stl {
namespace driver {
namespace rfid {

// The Elatec TWN4 on a USB serial device. It writes every card presented to
// it as a line of text ended by a carriage return; the driver only listens.
// Its callbacks run on the serial worker.
class ElatecTWN4_Serial : public ElatecTWN4Base, public RFIDSerialBase {
public:
    static constexpr STimeT POLLING_PERIOD_MS = 300;
    static constexpr SizeT LINE_CAPACITY = 32;
    // Silence within a line that ends it unfinished.
    static constexpr STimeT LINE_TIMEOUT_MS = 200;
    static constexpr STimeT READ_WAIT_MS = 10;
    static constexpr UInt8T LINE_END = 13;

    explicit ElatecTWN4_Serial(std::filesystem::path serialPath);
    ~ElatecTWN4_Serial() override;

    // Finds the reader's device and starts the worker; UnknownError when no
    // candidate opens.
    ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;
    // Reads one line and hands a complete one on; always Ok.
    ErrorE update() override;

    // Reads up to one line: true when it ends with a carriage return (at
    // least 2 bytes). Reports the connection status: Offline after a failed
    // read, Online otherwise.
    bool pull(network::PacketDataT& packet);
    // Turns a complete line into a card identifier: from the first character
    // after the first two that is not "0", up to the carriage return.
    void processCardUIDPacket(const network::PacketDataT& packet);

    // Kept only: the driver sends nothing to the reader.
    UInt32T speakerVolume() const { return m_speakerVolume; }

private:
    UInt32T m_speakerVolume = 100;
};

} // namespace rfid
} // namespace driver
} // namespace stl

#endif
