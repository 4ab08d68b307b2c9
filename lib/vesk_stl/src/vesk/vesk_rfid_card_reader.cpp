/*
 * Owns one RFID reader driver built from a configuration and relays its card and status events to
 * callbacks set by the owner. A single mutex guards the configuration, status, callbacks, bus,
 * argument and driver pointer. set and reset take the driver out under the lock and stop it only
 * after releasing it. setBus must come before a set that enables the reader. The driver's static
 * callbacks copy the owner's callback and argument under the lock and call them after it is
 * released.
 */
#include "vesk/vesk_rfid_card_reader.h"

#include "drivers/board/rs485.h"
#include "drivers/rfid/elatec.h"
#include "drivers/rfid/netronix.h"
#include "log/log.h"
#include "stl/thread.h"

namespace vesk {

using stl::driver::rfid::ConnectionTypeE;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::ModelE;
using stl::driver::rfid::RFIDReaderBase;

namespace {

// Poll interval while waiting for an RS485 driver to report itself detached.
constexpr STimeT DETACH_WAIT_MS = 50;

stl::UInt32T num(ManufacturerE value)
{
    return static_cast<stl::UInt32T>(value);
}
stl::UInt32T num(ModelE value)
{
    return static_cast<stl::UInt32T>(value);
}
stl::UInt32T num(ConnectionTypeE value)
{
    return static_cast<stl::UInt32T>(value);
}

// Off the bus (an RS485 driver), stopped and destroyed. Called with no lock
// held that the driver's callbacks take: a serial worker is joined here.
void retire(stl::UniquePtr<RFIDReaderBase> device)
{
    if (!device) {
        return;
    }
    if (device->connectionType() == ConnectionTypeE::RS485) {
        auto* slave = dynamic_cast<stl::driver::board::RS485SlaveBase*>(device.get());
        if (slave != nullptr) {
            slave->detach();
            // Waits, with no limit, until the driver reports itself detached before its hardware
            // is released.
            while (!slave->detachedSet()) {
                stl::thread::sleepFor(DETACH_WAIT_MS);
            }
        }
    }
    device->deinitHardwareCustom();
    // Hardware is released before the driver object is destroyed.
    device.reset();
}

} // namespace

RFIDCardReader::RFIDCardReader() : m_lock(stl::String("rfidReader"))
{
}

RFIDCardReader::~RFIDCardReader()
{
    // Stops and frees any driver, detaching it from the bus first.
    reset();
}

void RFIDCardReader::setBus(stl::driver::board::RS485& bus)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_bus = &bus;
}

void RFIDCardReader::setArg(void* arg)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_arg = arg;
}

void RFIDCardReader::setCardReadCb(CardReadCb cb)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_cardReadCb = cb;
}

void RFIDCardReader::setCardRemoveCb(CardRemoveCb cb)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_cardRemoveCb = cb;
}

void RFIDCardReader::setStatusCb(StatusCb cb)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_statusCb = cb;
}

RFIDGet RFIDCardReader::get() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return RFIDGet{m_config, m_status};
}

// The snapshot is taken before the field flags are cleared, so each flag reaches one getUpdate
// call and is then reset.
RFIDGet RFIDCardReader::getUpdate() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    RFIDGet snapshot{m_config, m_status};
    clearFieldFlags(m_config);
    clearFieldFlags(m_status);
    return snapshot;
}

bool RFIDCardReader::hasDevice() const
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return static_cast<bool>(m_device);
}

stl::ErrorE RFIDCardReader::set(const RFIDSet& set)
{
    // The old driver comes out under the lock and is stopped after it.
    stl::UniquePtr<RFIDReaderBase> old;
    RFIDConfig config;
    stl::driver::board::RS485* bus = nullptr;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        // The new configuration is stored even if building its driver fails below.
        m_config = set.config;
        config = m_config;
        bus = m_bus;
        // Taking the driver out here leaves hasDevice false until a new one is installed.
        old = stl::move(m_device);
    }
    LOG_AT(Info) << "Setting RFID reader config: " << num(config.communication.get()) << " X "
                 << config.enable.get() << " X " << config.ledZoneIndex.get() << " X "
                 << num(config.manufacturer.get()) << " X " << num(config.model.get()) << " X "
                 << config.rs485Id.get() << " X " << config.serial.get() << " X " << config.speakerVolume.get()
                 << stl::endl;
    retire(stl::move(old));

    stl::ErrorE result = stl::ErrorE::Ok;
    if (config.enable.get()) {
        // An enabled configuration needs setBus to have been called first.
        STL_ASSERT(bus != nullptr);
        LOG_AT(Debug) << "Creating RFID device.." << stl::endl;
        stl::UniquePtr<RFIDReaderBase> device = createDevice(config, *bus);
        LOG_AT(Debug) << "RFID device DONE" << stl::endl;
        if (!device) {
            LOG_AT(Error) << "Could not create RFID device" << stl::endl;
            // The old driver is already gone, so a failed build leaves the reader without one.
            result = stl::ErrorE::UnknownError;
        } else {
            // This reader is the argument the static callbacks cast back.
            device->setArg(this);
            device->setCardReadCb(&RFIDCardReader::cardReadCallback);
            device->setCardRemoveCb(&RFIDCardReader::cardRemoveCallback);
            device->setStatusCb(&RFIDCardReader::statusCallback);
            // On the bus only once its callbacks are in place.
            if (device->connectionType() == ConnectionTypeE::RS485) {
                auto* slave = dynamic_cast<stl::driver::board::RS485SlaveBase*>(device.get());
                if (slave != nullptr) {
                    bus->attachSlave(slave);
                }
            }
            // The driver is kept even when configuring the hardware fails; that error is what set
            // returns.
            result = device->configureHardwareCustom();
            // Installed under the lock only after configuring, so other threads see no driver
            // until configuration has been attempted.
            stl::LockGuard<stl::Mutex> guard(m_lock);
            m_device = stl::move(device);
        }
    }
    LOG_AT(Info) << "RFID config done " << static_cast<stl::UInt32T>(result) << stl::endl;
    return result;
}

void RFIDCardReader::reset()
{
    stl::UniquePtr<RFIDReaderBase> device;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        device = stl::move(m_device);
    }
    retire(stl::move(device));
}

// Asks the driver to leave the bus and waits until it has; with no RS485 driver both steps do
// nothing.
void RFIDCardReader::detach()
{
    requestDetach();
    waitDetached();
}

stl::driver::board::RS485SlaveBase* RFIDCardReader::busDevice() const
{
    // Only the thread that applies configurations replaces the driver, and
    // it is the one calling: the driver stays while the lock is released.
    RFIDReaderBase* device = nullptr;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        device = m_device.get();
    }
    // Only an RS485 driver that is also an RS485SlaveBase is returned; any other gives null.
    if (device == nullptr || device->connectionType() != ConnectionTypeE::RS485) {
        return nullptr;
    }
    return dynamic_cast<stl::driver::board::RS485SlaveBase*>(device);
}

// Returns without waiting; waitDetached does the waiting.
void RFIDCardReader::requestDetach()
{
    if (stl::driver::board::RS485SlaveBase* slave = busDevice()) {
        slave->detach();
    }
}

void RFIDCardReader::waitDetached()
{
    if (stl::driver::board::RS485SlaveBase* slave = busDevice()) {
        while (!slave->detachedSet()) {
            stl::thread::sleepFor(DETACH_WAIT_MS);
        }
    }
}

stl::UniquePtr<RFIDReaderBase> RFIDCardReader::createDevice(const RFIDConfig& config, stl::driver::board::RS485& bus)
{
    // An unknown manufacturer gives an empty pointer, which set reports as UnknownError.
    switch (config.manufacturer.get()) {
    case ManufacturerE::Netronix: return createNetronixDevice(config, bus);
    case ManufacturerE::Elatec: return createElatecDevice(config);
    default:
        LOG_AT(Error) << "Unknown RFID device manufacturer " << num(config.manufacturer.get()) << stl::endl;
        return stl::UniquePtr<RFIDReaderBase>();
    }
}

stl::UniquePtr<RFIDReaderBase> RFIDCardReader::createNetronixDevice(const RFIDConfig& config,
                                                                     stl::driver::board::RS485& bus)
{
    if (config.model.get() != ModelE::D4R) {
        LOG_AT(Error) << "Unknown RFID device model " << num(config.model.get()) << stl::endl;
        return stl::UniquePtr<RFIDReaderBase>();
    }
    if (config.communication.get() != ConnectionTypeE::RS485) {
        LOG_AT(Error) << "Unsupported RFID device communication type " << num(config.communication.get())
                      << stl::endl;
        return stl::UniquePtr<RFIDReaderBase>();
    }
    // Only the low byte of rs485Id is the bus address: 0x1A3 gives 0xA3.
    const auto address = static_cast<stl::UInt8T>(config.rs485Id.get() & 0xFFu);
    return stl::makeUnique<stl::driver::rfid::NetronixD4R_RS485>(bus, address);
}

stl::UniquePtr<RFIDReaderBase> RFIDCardReader::createElatecDevice(const RFIDConfig& config)
{
    if (config.model.get() != ModelE::TWN4) {
        LOG_AT(Error) << "Unknown RFID device model " << num(config.model.get()) << stl::endl;
        return stl::UniquePtr<RFIDReaderBase>();
    }
    if (config.communication.get() != ConnectionTypeE::Serial) {
        LOG_AT(Error) << "Unsupported RFID device communication type " << num(config.communication.get())
                      << stl::endl;
        return stl::UniquePtr<RFIDReaderBase>();
    }
    const stl::String& serial = config.serial.get();
    // The configured serial string is used as the device path.
    return stl::makeUnique<stl::driver::rfid::ElatecTWN4_Serial>(std::filesystem::path(std::string(serial.data(), serial.size())));
}

// Records the new connection status and hands the owner a snapshot of configuration and status
// taken under the lock, calling it after the lock is released so the owner may call back into this
// reader.
void RFIDCardReader::statusCallback(stl::driver::rfid::RFIDConnectionStatusE status, void* arg)
{
    STL_ASSERT(arg != nullptr);
    auto* reader = static_cast<RFIDCardReader*>(arg);
    StatusCb cb = nullptr;
    void* cbArg = nullptr;
    RFIDGet snapshot;
    {
        stl::LockGuard<stl::Mutex> guard(reader->m_lock);
        reader->m_status.connectionStatus = status;
        cb = reader->m_statusCb;
        cbArg = reader->m_arg;
        snapshot = RFIDGet{reader->m_config, reader->m_status};
    }
    if (cb == nullptr) {
        return;
    }
    LOG_AT(Info) << "[rfid] Calling manager status CB" << stl::endl;
    cb(stl::move(snapshot), cbArg);
    LOG_AT(Info) << "[rfid] Calling manager status CB DONE" << stl::endl;
}

// The UID is passed straight on; nothing is stored here.
void RFIDCardReader::cardReadCallback(const stl::driver::rfid::RFIDUIDT& uid, void* arg)
{
    STL_ASSERT(arg != nullptr);
    auto* reader = static_cast<RFIDCardReader*>(arg);
    CardReadCb cb = nullptr;
    void* cbArg = nullptr;
    {
        stl::LockGuard<stl::Mutex> guard(reader->m_lock);
        cb = reader->m_cardReadCb;
        cbArg = reader->m_arg;
    }
    if (cb != nullptr) {
        cb(uid, cbArg);
    }
}

// Same pattern as cardReadCallback: callback and argument are copied under the lock and called
// outside it.
void RFIDCardReader::cardRemoveCallback(void* arg)
{
    STL_ASSERT(arg != nullptr);
    auto* reader = static_cast<RFIDCardReader*>(arg);
    CardRemoveCb cb = nullptr;
    void* cbArg = nullptr;
    {
        stl::LockGuard<stl::Mutex> guard(reader->m_lock);
        cb = reader->m_cardRemoveCb;
        cbArg = reader->m_arg;
    }
    if (cb != nullptr) {
        cb(cbArg);
    }
}

} // namespace vesk
