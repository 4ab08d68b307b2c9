/*
 * Maps reader enums to and from names. It decides whether a card identifier is usable and holds
 * the reporting path every reader shares: status changes, card reads and card removals go out
 * through callbacks with a common argument. The model bases fix manufacturer and model and list
 * the one connection type each model accepts.
 */
#include "drivers/rfid/rfid_base.h"

#include "log/log.h"

namespace stl {
namespace driver {
namespace rfid {

// Entry order has to match the enum values, since nameOf turns a value into an index and valueOf
// turns an index back into a value.
const String rfidConnectionTypeLUT[rfidNameTableCount] = {"Unknown", "Serial", "RS485"};
const String rfidManufacturerLUT[rfidNameTableCount] = {"Unknown", "Netronix", "Elatec"};
const String rfidModelLUT[rfidNameTableCount] = {"Unknown", "D4R", "TWN4"};

namespace {

template <class E>
const String& nameOf(const String (&table)[rfidNameTableCount], E value)
{
    const auto index = static_cast<SizeT>(value);
    // Values past the table fall back to entry 0, "Unknown".
    return table[index < rfidNameTableCount ? index : 0];
}

template <class E>
E valueOf(const String (&table)[rfidNameTableCount], const String& text, const char* what)
{
    for (SizeT index = 0; index < rfidNameTableCount; ++index) {
        // The first entry for which ciCompare gives 0 wins. Text that matches no entry logs a
        // warning with the given prefix and yields Unknown.
        if (table[index].ciCompare(text) == 0) {
            return static_cast<E>(index);
        }
    }
    LOG_AT(Warning) << what << "\"" << text << "\"" << stl::endl;
    return E::Unknown;
}

} // namespace

const String& rfidConnectionTypeToString(ConnectionTypeE type)
{
    return nameOf(rfidConnectionTypeLUT, type);
}

const String& rfidManufacturerToString(ManufacturerE manufacturer)
{
    return nameOf(rfidManufacturerLUT, manufacturer);
}

const String& rfidModelToString(ModelE model)
{
    return nameOf(rfidModelLUT, model);
}

ConnectionTypeE stringToRFIDConnectionType(const String& text)
{
    return valueOf<ConnectionTypeE>(rfidConnectionTypeLUT, text, "Invalid connection type ");
}

ManufacturerE stringToRFIDManufacturer(const String& text)
{
    return valueOf<ManufacturerE>(rfidManufacturerLUT, text, "Invalid manufacturer ");
}

ModelE stringToRFIDModel(const String& text)
{
    return valueOf<ModelE>(rfidModelLUT, text, "Invalid model ");
}

bool cardUIDUsable(const RFIDUIDT& uid)
{
    // A usable identifier is 1 to RFID_UID_MAX_LENGTH characters, each printable ASCII from space
    // (0x20) to '~' (0x7E).
    if (uid.empty() || uid.size() > RFID_UID_MAX_LENGTH) {
        return false;
    }
    for (SizeT i = 0; i < uid.size(); ++i) {
        const auto c = static_cast<unsigned char>(uid[i]);
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// --- RFIDReaderBase ------------------------------------------------------------

RFIDReaderBase::RFIDReaderBase(ManufacturerE manufacturer, ModelE model, ConnectionTypeE connectionType)
    : m_manufacturer(manufacturer), m_model(model), m_connectionType(connectionType)
{
}

RFIDReaderBase::~RFIDReaderBase() = default;

void RFIDReaderBase::reportStatus(RFIDConnectionStatusE status)
{
    // The callback runs only when the status changes, and before the store, so it still sees the
    // old value in m_connectionStatus.
    if (status != m_connectionStatus.load() && m_statusCb != nullptr) {
        m_statusCb(status, m_arg);
    }
    m_connectionStatus.store(status);
}

void RFIDReaderBase::reportCardRead(const RFIDUIDT& uid)
{
    // A card-read callback has to be set before any card is reported; unusable identifiers are
    // dropped here before it is called.
    STL_ASSERT(m_cardReadCb != nullptr);
    if (!cardUIDUsable(uid)) {
        LOG_AT(Warning) << "[rfid] Card identifier of " << uid.size()
                        << " bytes dropped: not 1 to 64 printable ASCII characters" << stl::endl;
        return;
    }
    m_cardReadCb(uid, m_arg);
}

void RFIDReaderBase::reportCardRemoved()
{
    STL_ASSERT(m_cardRemoveCb != nullptr);
    m_cardRemoveCb(m_arg);
}

// --- Model bases -----------------------------------------------------------------

namespace {
// Each model accepts exactly one connection type.
const ConnectionTypeListT elatecTWN4Connections{ConnectionTypeE::Serial};
const ConnectionTypeListT netronixD4RConnections{ConnectionTypeE::RS485};
} // namespace

ElatecTWN4Base::ElatecTWN4Base(ConnectionTypeE connectionType)
    : RFIDReaderBase(ManufacturerE::Elatec, ModelE::TWN4, connectionType)
{
}

const ConnectionTypeListT& ElatecTWN4Base::connectionTypeList()
{
    return elatecTWN4Connections;
}

NetronixD4RBase::NetronixD4RBase(ConnectionTypeE connectionType)
    : RFIDReaderBase(ManufacturerE::Netronix, ModelE::D4R, connectionType)
{
}

const ConnectionTypeListT& NetronixD4RBase::connectionTypeList()
{
    return netronixD4RConnections;
}

} // namespace rfid
} // namespace driver
} // namespace stl
