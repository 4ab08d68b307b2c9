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
#include "vesk/vesk_card_energy.h"
#include "vesk/vesk_charging_session_report.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_handle.h"
#include "vesk/vesk_evse_records.h"
#include "vesk/vesk_evse_types.h"
#include "vesk/vesk_rfid_structs.h"

#include <functional>
#include <vector>

namespace vesk {

// A fresh session token: the 36-character lower-case text of a random
// version-4 UUID. Every call draws from its own source, so calls share no
// state and may run on any thread.
stl::String generateToken();

// One EVSE controller board on the RS485 bus, speaking its request/reply
// protocol of fixed-size little-endian frames: a 16-byte request answered by
// one reply of 36 or 64 bytes.
//
// The bus worker brings the board up through configureHardware (vendor
// strings, then the configuration) until that returns Ok, and polls it from
// then on. Every exchange runs on the worker under the bus lock, so a silent
// board holds up the whole bus for up to 3000 ms per request (6000 ms when
// its reply stops after the head). m_lock is never held across that wait:
// an exchange takes what it sends under it, lets it go for the request and
// the reply, and takes it again to publish what the reply says. So readers
// and callers on other threads wait for a copy, never for the board, and
// what a caller sets while a reply is awaited goes with the next request.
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

    // Takes the configuration (values and changed flags); the next poll
    // cycle sends it to the board. Always Ok.
    stl::ErrorE evseInternalSet(const EVSEInternalSet& set);
    // Snapshots. The plain forms leave the changed flags as they are; the
    // update forms clear them at the source once copied. The measurement of
    // a snapshot is flagged whenever it is not all zero.
    EVSEGet evseGet() const;
    EVSEGet evseGetUpdate();
    EVSEInternalGet evseInternalGet() const;
    EVSEInternalGet evseInternalGetUpdate();

    // Authorization. Charging is allowed when the point is authorized (by
    // card, by token or automatically) or a timer authorizes it while timers
    // are enabled, and the current it may draw is above 5 A; the decision is
    // made afresh for every control request.
    //
    // A vehicle is connected and not charging, and nothing authorizes the
    // point yet.
    bool readyToCharge() const;
    void autoAuthorize(bool enabled);
    void timerEnabled(bool enabled);
    void timerAuthorize(bool active, stl::UInt32T internalId);
    // Stored only: card authorization takes no part in the decision.
    void rfidEnabled(bool enabled);
    // The session is charged to the card: the point keeps the card's
    // internalId and a copy of its uid, not the record. `card` must not be
    // null (assertion). DeviceNotReadyForOperation unless readyToCharge.
    stl::ErrorE authorize(const RFIDCardData* card);
    // InvalidArgument for an empty token, DeviceNotReadyForOperation unless
    // readyToCharge. The card link is left as it is.
    stl::ErrorE authorize(stl::String token, hardware::evse::EVSEAuthorizedByE authorizedBy);
    // The card is leaving the store: ends the point's authorization only
    // when that card made it, and forgets every link to the card. Always Ok.
    // `card` must not be null (assertion).
    stl::ErrorE deauthorize(const RFIDCardData* card);
    // InvalidArgument for an empty token, ValueDoesNotMatch for another
    // token than the session's (exact comparison).
    stl::ErrorE deauthorize(const stl::String& token);
    // Amperes the point may draw; returns the value stored.
    stl::UInt32T setChargingCurrent(stl::UInt32T current);
    // 1 or 3; any other count is taken as 1. Returns the count taken.
    stl::UInt32T setPhaseCount(stl::UInt32T phaseCount);
    // Where the energy of card sessions goes; null drops it.
    void setCardLedger(CardEnergyLedger* ledger);
    // Where its charging periods are recorded; null records none.
    void setChargingReport(ChargingPeriodRecorder* recorder);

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
    // The exchanges (getString, getInt, updateConfig, updateStatus) are
    // called without m_lock and take it themselves, only around building the
    // request and taking in the reply. push and pull hold no lock: they name
    // the board by the `id` the request was built for. Everything else below
    // is used with m_lock held.

    // Writes one request; false (logged) when not every byte was written.
    bool push(const PacketT& packet, stl::UInt32T id);
    // Reads one reply into `packet`: true once its 4-byte head arrived, even
    // when the rest did not (the head check then rejects it).
    bool pull(PacketT& packet, stl::UInt32T id);
    // A 16-byte request to this board: the packet id (high byte first), the
    // length, the board id, the four payload bytes and the CRC.
    PacketT buildRequest(stl::UInt16T packetId, stl::UInt8T byte8, stl::UInt8T byte9, stl::UInt8T byte10,
                         stl::UInt8T byte11) const;
    // The little-endian number of `width` bytes (at most 4) at `offset`.
    static stl::UInt32T readLittleEndian(const PacketT& packet, stl::SizeT offset, stl::SizeT width);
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

    // The main control exchange: the authorization decision and the
    // request, then the reply decoded into the status and measurement.
    stl::ErrorE updateStatus();
    stl::ErrorE processMainControlPacketResponse(const PacketT& packet);

    bool readyToChargeInternal() const;
    // 0 for 5 A or less, otherwise at most the board's maximum.
    stl::UInt32T fixChargingCurrent(stl::UInt32T desired) const;

    // Counts the growth of the board's overall energy counter for the card
    // of the session (handed to the ledger once the lock is released). The
    // first reading only primes the count; a counter that went back (the
    // board was reset) counts nothing and becomes the new base.
    void updateCurrentConsumed(stl::UInt32T wh);

    // Guards every field below. Taken after the bus lock.
    mutable stl::Mutex m_lock;
    // The control reply, kept between exchanges so that its buffer is
    // allocated once.
    PacketT m_reply;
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
    // The card the current session is charged to, by its internalId, with a
    // copy of its uid for the reports.
    bool m_cardLinked = false;
    stl::UInt32T m_cardId = 0;
    stl::String m_cardUid;
    CardEnergyLedger* m_cardLedger = nullptr;
    // Changes for the ledger, in order, made once m_lock is released.
    struct LedgerEntry {
        bool reset = false;
        stl::UInt32T internalId = 0;
        stl::String uid;
        stl::UInt64T wh = 0;
    };
    std::vector<LedgerEntry> m_ledgerEntries;
    // The board's overall energy counter (Wh) at the previous reply.
    stl::UInt32T m_lastOverallCurrentMeasured = 0;
    bool m_lastOverallCurrentMeasuredInitialized = false;
    EVSEEventE m_lastEventNotified = EVSEEventE::None;
    EventCb m_eventCb = nullptr;
    void* m_arg = nullptr;
    // How long exchanges may fail before the point is reported offline.
    stl::timer::Countdown m_errorTimer{stl::time::Sec(5)};
    // Exchanges have failed for that long; the next good reply ends it.
    bool m_offline = false;
    // An accepted control reply asks for the newest report row of the
    // session to be brought up to date once m_lock is released.
    bool m_reportUpdatePending = false;
    // A configuration exchange is pending.
    bool m_updateConfig = true;
    // Counts the configurations callers set, so that a configuration set
    // while the previous one was on its way is sent too.
    stl::UInt64T m_configGeneration = 0;
    // The count the last configuration request was built at; the bus
    // worker's own.
    stl::UInt64T m_configSent = 0;
    // The bus worker's own: a bring-up or poll cycle is in progress, and a
    // reply came in it. An exchange outside them shows its reply in the
    // connection status at once.
    bool m_inBatch = false;
    bool m_replied = false;
    bool m_chargingStarted = false;
    bool m_charging = false;
    bool m_chargingStartWritten = false;
    // The session's row in the report database, written once m_lock is
    // released.
    ChargingSessionReport m_sessionReport;
    stl::String m_fwVersion{"1.0.0"};
    stl::String m_hwVersion{"1.0.0"};

private:
    // The fields a moved-to device takes over (not the lock, the mode list,
    // the last vendor-string request or the card flag); both locks held.
    void takeOver(EVSEDevice& other);

    using TraceT = void (*)(const PacketT&, const stl::Version&);

    // One exchange with the board `id`, without m_lock: the request trace,
    // push, pull and the reply trace. A reply makes the point online (unless
    // an offline spell holds), at once or, within a bring-up or poll cycle,
    // at its end. The caller checks and decodes the reply. Ok or BusError.
    stl::ErrorE transfer(const PacketT& request, PacketT& reply, TraceT requestTrace, TraceT replyTrace,
                         stl::UInt32T id);
    // Builds the vendor-string request and runs its exchange, untraced.
    stl::ErrorE vendorStringExchange(hardware::evse::EVSEVStrReqE request, PacketT& reply);
    // Drops input nobody asked for (a late reply, trailing bytes), so that
    // one stray reply cannot misalign every later exchange.
    void discardInput(stl::UInt32T id);
    // What a bring-up found, applied to the records under m_lock once it
    // ends, in the order it was found.
    using Findings = std::vector<std::function<void()>>;
    // The rest of the bring-up, after the announcement.
    stl::ErrorE readBoard(Findings& findings);
    // A bring-up or poll cycle in progress: its exchanges leave the live
    // connection status to its end (see m_replied).
    class Batch {
    public:
        explicit Batch(EVSEDevice& device) : m_device(device)
        {
            m_device.m_inBatch = true;
            m_device.m_replied = false;
        }
        ~Batch() { m_device.m_inBatch = false; }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        EVSEDevice& m_device;
    };
    // The control exchange up to its reply in m_reply, which the caller
    // decodes under m_lock.
    stl::ErrorE controlExchange();

    // The control exchange of firmware below 5.0.0 (55 DD, 36-byte reply).
    bool legacyControl() const;
    void unlinkCard();
    // A control request as built under m_lock, with what goes out about it
    // once the lock is released.
    struct ControlRequest;
    void buildMainControlRequest(ControlRequest& request);
    // What a poll cycle does once m_lock is released.
    struct CycleOutcome;
    // The part of a poll cycle under m_lock after its exchanges: the
    // connection state, the snapshot, the event and the session's state
    // changes.
    void closeCycle(CycleOutcome& outcome, bool wasOffline);
    void finishCycle(CycleOutcome& outcome);
};

} // namespace vesk

#endif
