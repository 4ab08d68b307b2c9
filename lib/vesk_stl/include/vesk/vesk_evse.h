#ifndef VESK_VESK_EVSE_H
#define VESK_VESK_EVSE_H

#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_evse_records.h"
#include "vesk/vesk_evse_types.h"

#include <vector>

// The records of one charging point as the rest of the station sees them.
// They are always passed by value; copies and assignments take every value
// together with its changed flag, without comparing.
namespace vesk {

struct EVSEStatus {
    stl::Parameter<hardware::evse::EVSEChargingStateE> chargingState{hardware::evse::EVSEChargingStateE::NotCharging};
    stl::Parameter<hardware::evse::EVSESocketStateE> socketState{hardware::evse::EVSESocketStateE::Unknown};
    stl::Parameter<hardware::evse::EVSEConnectionStatusE> connectionStatus{hardware::evse::Offline};
    stl::Parameter<hardware::evse::EVSEVehicleStateE> vehicleState{hardware::evse::EVSEVehicleStateE::NotConnected};
    stl::Parameter<hardware::evse::EVSEWarningListT> warningList;
    stl::Parameter<hardware::evse::EVSEErrorListT> errorList;
    // Amperes, as the current limiter last allotted them.
    stl::Parameter<stl::UInt32T> chargingCurrent;
    stl::Parameter<bool> authorized;
    // Names the charging session.
    stl::Parameter<stl::String> token;
    stl::Parameter<hardware::evse::EVSEAuthorizedByE> authorizedBy{hardware::evse::EVSEAuthorizedByE::NotCharging};
    // The internal id of the card that authorized the session.
    stl::Parameter<stl::UInt32T> rfidId;
    // The timer that last changed the point's timer state.
    stl::Parameter<stl::UInt32T> timerId;
};

// What the board tells about itself.
struct EVSEInfo {
    stl::Parameter<stl::UInt32T> chargingCurrentMin{6u};
    // The board's maximum current (16, 32 or 64 A); 0 until it is known.
    stl::Parameter<stl::UInt32T> chargingCurrentMax;
    stl::Parameter<hardware::evse::EVSEGridTypeE> gridType{hardware::evse::GridTNS};
    stl::Parameter<hardware::evse::EVSEFeatureListT> featureList;
    // The board measures the charging current itself.
    stl::Parameter<bool> currentMeasurement;
};

struct EVSEInternalInfo {
    // The charging modes the board supports.
    stl::Parameter<hardware::evse::EVSEChargingModeListT> chargingModeList;
};

// Snapshot of one charging point for readers.
struct EVSEGet {
    EVSEInfo info;
    EVSEStatus status;
    stl::Parameter<EVSEMeasurement> measurement;
};

// Snapshot of one charging point's internal data.
struct EVSEInternalGet {
    EVSEInternalInfo infoInternal;
    EVSEInternalConfig configInternal;
};

// One entry per charging point, in the order of the manager's list.
using EVSEGetList = std::vector<EVSEGet>;
using EVSEInternalGetList = std::vector<EVSEInternalGet>;
using EVSEInternalSetList = std::vector<EVSEInternalSet>;

} // namespace vesk

#endif
