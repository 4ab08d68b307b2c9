#ifndef VESK_VESK_EVSE_TYPES_H
#define VESK_VESK_EVSE_TYPES_H

#include "stl/string.h"
#include "stl/types.h"

#include <vector>

// The values of every enumeration here are stored in configuration files,
// sent in board packets and reported to the services: they never change.
// Enumerations that share an enumerator name with another one of this
// namespace are scoped; the others stay plain, so both spellings work.
namespace vesk {
namespace hardware {

enum VESKHardwareTypeE : stl::UInt32T {
    Unknown = 0,
    Quorra = 1,
    Quill = 2,
    Pylora = 3,
    Vantel = 4,
    Vantrix = 5,
    QuorraMax = 6,
    _Count = 7
};

constexpr stl::SizeT hwTypeLUTCount = 7;
// Indexed by VESKHardwareTypeE.
extern const stl::String hwTypeLUT[hwTypeLUTCount];

// `type` must be below _Count (assertion).
stl::String hardwareTypeToString(VESKHardwareTypeE type);
// First name equal to `text` ignoring ASCII case; Unknown when none is.
VESKHardwareTypeE stringToHardwareType(const stl::String& text);

namespace evse {

enum class EVSEChargingStateE : stl::UInt32T { NotCharging = 1, Charging1F = 2, Charging3F = 3 };

enum class EVSEAuthorizedByE : stl::UInt32T {
    NotCharging = 1,
    RFID = 2,
    Timer = 3,
    Remote = 4,
    Auto = 5,
    RemotePayment = 6
};

enum class EVSEVehicleStateE : stl::UInt32T {
    NotConnected = 1,
    Connected = 2,
    WantsToCharge = 3,
    NeedsToVentilate = 4,
    Error = 5,
    Charging = 6
};

enum class EVSEWarningE : stl::UInt32T {
    None = 1,
    VoltageLowOrMissingPhase = 2,
    ChargingPausedByDLM = 3,
    TemperatureHighChargingSlowedDown = 4,
    ExternalCurrentMeasurementCommError = 5,
    SocketLockError = 6,
    RelayBCouldNotClose = 7,
    InitializationUnderway = 8,
    ReceivingDataFromAnotherChannel = 9,
    OtherProblemWithGrid = 10,
    IncommingPacketError = 11
};

enum EVSEErrorE : stl::UInt32T {
    Ok = 1,
    Overvoltage = 2,
    Overcurrent = 3,
    TemperatureTooHigh = 4,
    UnsupportedChargingMode = 5,
    RelayStuckClosed = 6,
    RelayCouldNotClose = 7,
    ErrorOnRCD = 8,
    ErrorOnPENWires = 9
};

enum class EVSESocketStateE : stl::UInt32T {
    TryingToLock = 1,
    TryingToUnlock = 2,
    Locked = 3,
    Unlocked = 4,
    Error = 5,
    Unknown = 6
};

// Off is 1, not 0: the control request sends these numbers as they are.
enum class EVSEChargingModeE : stl::UInt32T { Off = 1, Mode1F = 2, Mode3F = 3, Unknown = 4 };

enum EVSEConnectionStatusE : stl::UInt32T { Offline = 1, Online = 2 };

enum class EVSEOutletTypeE : stl::UInt32T { Unknown = 0, Socket = 1, Cable = 2, SocketWithLock = 3, CableT2 = 4 };

enum EVSEEVCommunicationE : stl::UInt32T { NoChange = 0, PWMAnalog = 1, PWM5PercDigital = 2 };

enum EVSEGridTypeE : stl::UInt32T { GridTNS = 0, GridIT = 1, GridUSA_IT = 2, GridNoChange = 3 };

enum class EVSECurrentMeasurementTypeE : stl::UInt32T { None = 0, Basic = 1 };

enum class EVSEFeatureE : stl::UInt32T {
    CurrentMeasurement = 0,
    VoltageMeasurement = 1,
    EnergyMeasurement = 2,
    SocketState = 3,
    TemperatureMeasurement = 4,
    LineFrequencyMeasurement = 5,
    _Count = 6,
    Unknown = 7
};

// Sent as a 16-bit field of the vendor-string request.
enum EVSEVStrReqE : stl::UInt16T {
    FWVersionStr = 0,
    HWVersionStr = 1,
    ManufacturerIDStr = 2,
    DeviceCurrentMax = 3,
    RDCTypeStr = 4,
    GridTypeStr = 5,
    ButtonSelectableCurrents = 6,
    CurrentMeasurementTypeStr = 7,
    TypeOfExternalRegulationStr = 8,
    TypeOfLockingMechanismStr = 9,
    PlugTypeStr = 10,
    LEDCtrlAlgStr = 11,
    DefaultAmps = 12,
    DefaultAmpsStr = 13,
    DeviceCurrentMaxStr = 14,
    EVSEModeStr = 15,
    EVSEPhasesStr = 16,
    TypeOfCommOnMainportStr = 17,
    TypeOfCommOnSecondaryStr = 18,
    FVEModeStr = 19,
    GetID = 65535
};

using EVSEFeatureListT = std::vector<EVSEFeatureE>;
using EVSEChargingModeListT = std::vector<EVSEChargingModeE>;
using EVSEWarningListT = std::vector<EVSEWarningE>;
using EVSEErrorListT = std::vector<EVSEErrorE>;

constexpr stl::SizeT featureLUTCount = 6;
// Indexed by EVSEFeatureE; Unknown and _Count have no name.
extern const stl::String featureLUT[featureLUTCount];

// `feature` must be below _Count (assertion).
const stl::String& featureToString(EVSEFeatureE feature);
// First name equal to `text` ignoring ASCII case; Unknown when none is.
EVSEFeatureE stringToFeature(const stl::String& text);

} // namespace evse
} // namespace hardware
} // namespace vesk

#endif
