#ifndef VESK_VESK_EVSE_DEVICE_H
#define VESK_VESK_EVSE_DEVICE_H

#include "drivers/board/rs485.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/timer.h"
#include "stl/types.h"
#include "stl/version.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_handle.h"
#include "vesk/vesk_evse_records.h"
#include "vesk/vesk_evse_types.h"
#include "vesk/vesk_rfid_structs.h"

#include <vector>

namespace vesk {

// One EVSE controller board on the RS485 bus, speaking its request/reply
// protocol of fixed-size little-endian frames: a 16-byte request answered by
// one reply of 36 or 64 bytes.
//
// The bus worker brings the board up through configureHardware (vendor
// strings, then the configuration) until that returns Ok, and polls it from
// then on. Every exchange runs on the worker with the bus lock and then
// m_lock held, so a silent board holds up the whole bus for up to 3000 ms per
// request (6000 ms when its reply stops after the head).
class EVSE::EVSEDevice : public stl::driver::board::RS485SlaveBase {
public:
    using PacketT = std::vector<stl::UInt8T>;

    // Not attached yet: the owner attaches it to the bus.
    EVSEDevice(stl::driver::board::RS485& bus, stl::time::Millis pollingTime,
               const EVSEInternalConfig& configInternal);
    // Nothing in the station moves a device; a moved-to device gets a fresh
    // lock and an empty mode list.
    EVSEDevice(EVSEDevice&& other);
    EVSEDevice& operator=(EVSEDevice&& other);
    EVSEDevice(const EVSEDevice&) = delete;
    EVSEDevice& operator=(const EVSEDevice&) = delete;
    // Does not detach from the bus: the owner does that first.
    ~EVSEDevice() override;

    // The whole bring-up: announces the point with Init (on the first
    // attempt only), reads the board's versions and capabilities and sends
    // the configuration. Anything but Ok is retried by the bus worker one
    // polling period later, from the firmware version on.
    stl::ErrorE configureHardware() override;
    void deinitHardware() override;
    stl::ErrorE poll() override;

    // Neither may be null (assertion).
    void setArg(void* arg);
    void setEventCb(EventCb eventCb);

    bool charging() const;

    // CRC-32/MPEG-2. With `reverse`, a length that is a multiple of 4 and at
    // most 32 is taken in 4-byte groups, last byte first, as the board's CRC
    // unit reads little-endian words; any other length is taken as it is.
    // `data` must not be null (assertion).
    static stl::UInt32T calcCRC(const stl::UInt8T* data, stl::SizeT dataSize, bool reverse);

    // The board's texts, compared exactly; unknown texts map to the fallback.
    static hardware::evse::EVSEGridTypeE stringToGridType(const stl::String& text);
    static hardware::evse::EVSEChargingModeE stringToPhase(const stl::String& text);
    static hardware::evse::EVSECurrentMeasurementTypeE stringToCurrentMeasurementType(const stl::String& text);

    static constexpr stl::SizeT REQUEST_SIZE = 16;
    static constexpr stl::SizeT SHORT_REPLY_SIZE = 36;
    static constexpr stl::SizeT LONG_REPLY_SIZE = 64;
    // The largest reply pull can hold.
    static constexpr stl::SizeT REPLY_CAPACITY = 2048;

protected:
    // Everything below is used with m_lock held.

    // Writes one request; false (logged) when not every byte was written.
    bool push(const PacketT& packet);
    // Reads one reply into `packet`: true once its 4-byte head arrived, even
    // when the rest did not (the head check then rejects it).
    bool pull(PacketT& packet);
    // Ok, FormatError (length, packet id or length field) or UnknownDeviceID.
    stl::ErrorE checkPacketResponseHead(const PacketT& packet, stl::UInt16T expectedPacketId,
                                        stl::SizeT expectedPacketSize, bool checkID);

    stl::ErrorE getString(hardware::evse::EVSEVStrReqE request, stl::String& data);
    stl::ErrorE getInt(hardware::evse::EVSEVStrReqE request, stl::Int32T& data);
    PacketT createVendorStringPacket(hardware::evse::EVSEVStrReqE request);
    stl::ErrorE processVendorStringCommon(const PacketT& packet);
    stl::ErrorE processVendorStringString(const PacketT& packet, stl::String& vendorString);
    stl::ErrorE processVendorStringInt(const PacketT& packet, stl::Int32T& data);

    PacketT createConfigurationPacket();
    stl::ErrorE processConfigurationPacketResponse(const PacketT& packet);
    stl::ErrorE updateConfig();

    // Adds the growth of the board's overall energy counter to the card that
    // authorized the session; the first reading only primes the count.
    void updateCurrentConsumed(stl::UInt32T wh);

    // Guards every field below. Taken after the bus lock.
    mutable stl::Mutex m_lock;
    EVSEInternalConfig m_configInternal;
    EVSEStatus m_status;
    EVSEInfo m_info;
    EVSEInternalInfo m_infoInternal;
    EVSEMeasurement m_measurement;
    hardware::evse::EVSEVStrReqE m_lastVendorStringRequest = hardware::evse::FWVersionStr;
    bool m_autoAuthorize = false;
    // The authorization result the display service last accepted.
    bool m_authorizedResultPrev = false;
    bool m_timerAuthorized = false;
    bool m_timersEnabled = false;
    bool m_rfidEnabled = false;
    // The card that authorized the current session: a record of the card
    // store, not owned.
    RFIDCardData* m_rfidCardData = nullptr;
    // The board's overall energy counter (Wh) at the previous reply.
    stl::UInt32T m_lastOverallCurrentMeasured = 0;
    bool m_lastOverallCurrentMeasuredInitialized = false;
    EVSEEventE m_lastEventNotified = EVSEEventE::None;
    EventCb m_eventCb = nullptr;
    void* m_arg = nullptr;
    // How long exchanges may fail before the point is reported offline.
    stl::timer::Countdown m_errorTimer{stl::time::Sec(5)};
    // A configuration exchange is pending.
    bool m_updateConfig = true;
    bool m_chargingStarted = false;
    bool m_charging = false;
    bool m_chargingStartWritten = false;
    stl::String m_fwVersion{"1.0.0"};
    stl::String m_hwVersion{"1.0.0"};

private:
    // The fields a moved-to device takes over (not the lock, the mode list,
    // the last vendor-string request or the card flag); both locks held.
    void takeOver(EVSEDevice& other);

    using TraceT = void (*)(const PacketT&, const stl::Version&);

    // One exchange: the request trace, push, pull and the reply trace; the
    // caller checks and decodes the reply. Ok or BusError.
    stl::ErrorE transfer(const PacketT& request, PacketT& reply, TraceT requestTrace, TraceT replyTrace);
    // Builds the vendor-string request and runs its exchange, untraced.
    stl::ErrorE vendorStringExchange(hardware::evse::EVSEVStrReqE request, PacketT& reply);
    // Drops input nobody asked for (a late reply, trailing bytes), so that
    // one stray reply cannot misalign every later exchange.
    void discardInput();
    // The rest of the bring-up, after the announcement, under m_lock.
    stl::ErrorE readBoard();
};

} // namespace vesk

#endif
