#ifndef VESK_VESK_EVSE_HANDLE_H
#define VESK_VESK_EVSE_HANDLE_H

#include "stl/error.h"
#include "stl/memory.h"
#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_records.h"
#include "vesk/vesk_evse_types.h"
#include "vesk/vesk_rfid_structs.h"

namespace stl {
namespace driver {
namespace board {
class RS485;
} // namespace board
} // namespace driver
} // namespace stl

namespace vesk {

class CardEnergyLedger;
class ChargingPeriodRecorder;

// The EVSE manager's handle of one charging point: it owns the point's device
// on the RS485 bus (vesk/vesk_evse_device.h), creates it when first bound to
// a bus, relays its events to the callback the manager installs and forwards
// every other operation to it. It holds no lock and no state of the point.
//
// Handles may move (the manager's list grows by appending): the device's
// callback argument is a block the handle owns on the heap, which moves with
// the handle and never changes its address, so an event raised while the
// list grows still finds its callback.
class EVSE {
public:
    class EVSEDevice;

    // Receives a charging point's events with copies of its records and the
    // argument given with the callback.
    using EventCb = void (*)(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                             EVSEInternalConfig configInternal, EVSEStatus status, EVSEMeasurement measurement,
                             void* arg);

    // Without a device until bound to a bus.
    EVSE();
    // Take over the device, the callback and its argument; the source is
    // left without them. Move assignment first lets go of the target's own
    // device (detached from its bus if it still was, then destroyed).
    EVSE(EVSE&& other) noexcept;
    EVSE& operator=(EVSE&& other) noexcept;
    EVSE(const EVSE&) = delete;
    EVSE& operator=(const EVSE&) = delete;
    // The owner detaches the device first (detach, then reset); a device
    // still on its bus is detached here before it is destroyed.
    ~EVSE();

    // Creates the device on `bus` (1000 ms polling period, default
    // configuration), routes its events through this handle and attaches it,
    // so the bus worker brings it up and polls it. A handle that has a
    // device keeps it, and its bus.
    void setBus(stl::driver::board::RS485& bus);
    // The configuration a device created by setBus starts with, so that the
    // bus worker's first bring-up already addresses the right board. No
    // effect on a device that exists.
    void setInitialConfig(const EVSEInternalConfig& configInternal);
    // Neither may be null (assertion). They may be set before or after
    // setBus; events raised while no callback is set reach nobody.
    void setArg(void* arg);
    void setEventCb(EventCb eventCb);

    // Takes the device off its bus, waiting for the bus worker to let go of
    // it; false without a device. Not to be called on the bus worker.
    bool detach();
    // The two halves of detach: ask the bus to let go of the device (no
    // wait), and whether it has (true without a device). Many points leave
    // the bus in one pass when all are asked before any is waited for.
    void requestDetach();
    bool detachDone() const;
    // Destroys the device (after detach); the handle is left without one.
    void reset();
    bool hasDevice() const { return static_cast<bool>(m_device); }

    // Relays one of the device's events to the handle's callback. `arg` is
    // the block the device was given, never null (assertion).
    static void evseEventCallback(EVSEEventE event, EVSEInfo info, EVSEInternalInfo infoInternal,
                                  EVSEInternalConfig configInternal, EVSEStatus status, EVSEMeasurement measurement,
                                  void* arg);

    // Forwarded to the device, which the handle must have (assertion); see
    // vesk/vesk_evse_device.h.
    stl::ErrorE evseInternalSet(const EVSEInternalSet& set);
    EVSEGet evseGet() const;
    EVSEGet evseGetUpdate() const;
    EVSEInternalGet evseInternalGet() const;
    EVSEInternalGet evseInternalGetUpdate() const;
    void autoAuthorize(bool enabled);
    void timerEnabled(bool enabled);
    void timerAuthorize(bool active, stl::UInt32T internalId);
    void rfidEnabled(bool enabled);
    void setCardLedger(CardEnergyLedger* ledger);
    void setChargingReport(ChargingPeriodRecorder* recorder);
    stl::UInt32T setChargingCurrent(stl::UInt32T current);
    stl::UInt32T setPhaseCount(stl::UInt32T phaseCount);
    bool readyToCharge() const;
    stl::ErrorE authorize(const RFIDCardData* card);
    stl::ErrorE authorize(stl::String token, hardware::evse::EVSEAuthorizedByE authorizedBy);
    stl::ErrorE deauthorize(const RFIDCardData* card);
    stl::ErrorE deauthorize(const stl::String& token);

private:
    // What the device's events are relayed to; see the class comment.
    struct Relay;

    Relay& relay();
    EVSEDevice& device() const;
    // Detaches a device still on its bus and destroys it.
    void dropDevice();

    // Declared before the device, so the device goes first.
    stl::UniquePtr<Relay> m_relay;
    stl::UniquePtr<EVSEDevice> m_device;
    EVSEInternalConfig m_initialConfigInternal;
};

} // namespace vesk

#endif
