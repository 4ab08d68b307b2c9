#ifndef DRIVERS_RFID_RFID_BASE_H
#define DRIVERS_RFID_RFID_BASE_H

#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/string.h"
#include "stl/types.h"

#include <vector>

// The card readers' common ground: their enumerations with the texts the
// services show, and the base every reader driver derives from.
namespace stl {
namespace driver {
namespace rfid {

// The values are stored in "./rfid.conf" as numbers: they never change.
enum class ConnectionTypeE : UInt32T { Unknown = 0, Serial = 1, RS485 = 2, _Count = 3 };
enum class ManufacturerE : UInt32T { Unknown = 0, Netronix = 1, Elatec = 2, _Count = 3 };
enum class ModelE : UInt32T { Unknown = 0, D4R = 1, TWN4 = 2, _Count = 3 };
// No zero value: a status is always one of the two.
enum class RFIDConnectionStatusE : UInt32T { Offline = 1, Online = 2 };

using ConnectionTypeListT = std::vector<ConnectionTypeE>;

// A card identifier: the text exactly as the reader's driver builds it.
using RFIDUIDT = String;

// Indexed by the enumerations' values 0 to 2.
constexpr SizeT rfidNameTableCount = 3;
extern const String rfidConnectionTypeLUT[rfidNameTableCount];
extern const String rfidManufacturerLUT[rfidNameTableCount];
extern const String rfidModelLUT[rfidNameTableCount];

// A value beyond the table (a number read from a file) gives "Unknown".
const String& rfidConnectionTypeToString(ConnectionTypeE type);
const String& rfidManufacturerToString(ManufacturerE manufacturer);
const String& rfidModelToString(ModelE model);

// The value whose text equals `text` ignoring ASCII case; any other text is
// logged at Warning ("Invalid connection type \"<text>\"" and so on) and
// gives Unknown.
ConnectionTypeE stringToRFIDConnectionType(const String& text);
ManufacturerE stringToRFIDManufacturer(const String& text);
ModelE stringToRFIDModel(const String& text);

// The longest identifier a reader hands over.
constexpr SizeT RFID_UID_MAX_LENGTH = 64;

// 1 to RFID_UID_MAX_LENGTH printable ASCII characters: what a reader may hand
// over, so that no reader input can make the card store unsaveable or
// garble a log line.
bool cardUIDUsable(const RFIDUIDT& uid);

// The base of every card reader driver. Its owner sets the callbacks and
// their argument, then starts the driver with configureHardwareCustom and
// stops it with deinitHardwareCustom; the callbacks run on the driver's own
// thread (a serial reader's worker or the RS485 bus worker), with none of
// the driver's locks held.
class RFIDReaderBase {
public:
    // The identifier is a temporary: the receiver copies what it keeps.
    using CardReadCb = void (*)(const RFIDUIDT& uid, void* arg);
    using CardRemoveCb = void (*)(void* arg);
    using StatusCb = void (*)(RFIDConnectionStatusE status, void* arg);

    RFIDReaderBase(ManufacturerE manufacturer, ModelE model, ConnectionTypeE connectionType);
    virtual ~RFIDReaderBase();
    RFIDReaderBase(const RFIDReaderBase&) = delete;
    RFIDReaderBase& operator=(const RFIDReaderBase&) = delete;

    // Starts the driver; Ok when it runs.
    virtual ErrorE configureHardwareCustom() = 0;
    // Stops the driver and waits until it has stopped. Not to be called with
    // a lock held that the driver's callbacks take.
    virtual void deinitHardwareCustom() = 0;

    // Set before the driver is started, not changed while it runs.
    void setArg(void* arg) { m_arg = arg; }
    void setCardReadCb(CardReadCb cb) { m_cardReadCb = cb; }
    void setCardRemoveCb(CardRemoveCb cb) { m_cardRemoveCb = cb; }
    void setStatusCb(StatusCb cb) { m_statusCb = cb; }

    ManufacturerE manufacturer() const { return m_manufacturer; }
    ModelE model() const { return m_model; }
    ConnectionTypeE connectionType() const { return m_connectionType; }
    // The last status reported; Offline until the first report.
    RFIDConnectionStatusE connectionStatus() const { return m_connectionStatus.load(); }

protected:
    // The status callback sees changes only: the first Online reaches it, an
    // Offline right after construction does not.
    void reportStatus(RFIDConnectionStatusE status);
    // Hands an identifier to the card-read callback, which must be set
    // (assertion). An unusable identifier (see cardUIDUsable) is logged at
    // Warning and dropped.
    void reportCardRead(const RFIDUIDT& uid);
    // The card-removed callback must be set (assertion).
    void reportCardRemoved();

private:
    const ManufacturerE m_manufacturer;
    const ModelE m_model;
    const ConnectionTypeE m_connectionType;
    CardReadCb m_cardReadCb = nullptr;
    CardRemoveCb m_cardRemoveCb = nullptr;
    StatusCb m_statusCb = nullptr;
    void* m_arg = nullptr;
    Atomic<RFIDConnectionStatusE> m_connectionStatus{RFIDConnectionStatusE::Offline};
};

// The Elatec TWN4's drivers (serial: drivers/rfid/elatec.h).
class ElatecTWN4Base : public RFIDReaderBase {
public:
    explicit ElatecTWN4Base(ConnectionTypeE connectionType);
    // The connections this model supports: Serial.
    static const ConnectionTypeListT& connectionTypeList();
};

// The Netronix D4R's drivers (RS485: drivers/rfid/netronix.h).
class NetronixD4RBase : public RFIDReaderBase {
public:
    explicit NetronixD4RBase(ConnectionTypeE connectionType);
    // The connections this model supports: RS485.
    static const ConnectionTypeListT& connectionTypeList();
};

} // namespace rfid
} // namespace driver
} // namespace stl

#endif
