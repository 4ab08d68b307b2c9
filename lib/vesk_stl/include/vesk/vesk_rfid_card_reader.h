#ifndef VESK_VESK_RFID_CARD_READER_H
#define VESK_VESK_RFID_CARD_READER_H

#include "drivers/rfid/rfid_base.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "vesk/vesk_rfid_structs.h"

namespace stl {
namespace driver {
namespace board {
class RS485;
class RS485SlaveBase;
} // namespace board
} // namespace driver
} // namespace stl

namespace vesk {

// One configured card reader of the RFID manager: its configuration, its
// status and the driver for it, whose news it passes on to the manager.
//
// Its lock guards its own fields only and is never held while a driver is
// stopped or attached to the bus, or while the manager is called: a driver's
// worker may be waiting for it inside a callback, and the RS485 worker calls
// back with the bus lock held.
class RFIDCardReader {
public:
    using CardReadCb = void (*)(const stl::driver::rfid::RFIDUIDT& uid, void* arg);
    using CardRemoveCb = void (*)(void* arg);
    using StatusCb = void (*)(RFIDGet reader, void* arg);

    RFIDCardReader();
    // Stops and destroys the driver, taking an RS485 driver off the bus first.
    virtual ~RFIDCardReader();
    RFIDCardReader(const RFIDCardReader&) = delete;
    RFIDCardReader& operator=(const RFIDCardReader&) = delete;

    void setBus(stl::driver::board::RS485& bus);
    void setArg(void* arg);
    void setCardReadCb(CardReadCb cb);
    void setCardRemoveCb(CardRemoveCb cb);
    void setStatusCb(StatusCb cb);

    RFIDGet get() const;
    // The same copy; then every changed flag is cleared at the source.
    RFIDGet getUpdate() const;

    // Applies a configuration: the old driver is stopped and destroyed; an
    // enabled reader gets a new driver for its maker, model and connection
    // (UnknownError when there is none), which is started and whose result
    // is the result. A disabled reader keeps its last status. The bus must
    // be set for an enabled reader (assertion).
    stl::ErrorE set(const RFIDSet& set);
    // Stops and destroys the driver.
    void reset();
    // Takes an RS485 driver off the bus, waiting until the bus worker has let
    // go of it; nothing for other drivers. Never called on the bus worker.
    void detach();
    // Its two halves, so that many readers leave the bus in one pass: ask,
    // then wait. Only the thread that applies configurations calls them.
    void requestDetach();
    void waitDetached();
    bool hasDevice() const;

    // A new driver for the configuration, not started and not attached to
    // the bus, or an empty pointer (logged) when none fits.
    static stl::UniquePtr<stl::driver::rfid::RFIDReaderBase> createDevice(const RFIDConfig& config,
                                                                          stl::driver::board::RS485& bus);
    static stl::UniquePtr<stl::driver::rfid::RFIDReaderBase> createNetronixDevice(const RFIDConfig& config,
                                                                                  stl::driver::board::RS485& bus);
    static stl::UniquePtr<stl::driver::rfid::RFIDReaderBase> createElatecDevice(const RFIDConfig& config);

    // The driver's callbacks; the argument is the reader.
    static void statusCallback(stl::driver::rfid::RFIDConnectionStatusE status, void* arg);
    static void cardReadCallback(const stl::driver::rfid::RFIDUIDT& uid, void* arg);
    static void cardRemoveCallback(void* arg);

private:
    // The driver as a bus device, or null when it is none.
    stl::driver::board::RS485SlaveBase* busDevice() const;

    mutable stl::Mutex m_lock;
    stl::driver::board::RS485* m_bus = nullptr;
    RFIDConfig m_config;
    RFIDStatus m_status;
    stl::UniquePtr<stl::driver::rfid::RFIDReaderBase> m_device;
    void* m_arg = nullptr;
    CardReadCb m_cardReadCb = nullptr;
    CardRemoveCb m_cardRemoveCb = nullptr;
    StatusCb m_statusCb = nullptr;
};

} // namespace vesk

#endif
