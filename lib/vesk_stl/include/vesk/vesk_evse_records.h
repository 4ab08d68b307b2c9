#ifndef VESK_VESK_EVSE_RECORDS_H
#define VESK_VESK_EVSE_RECORDS_H

#include "stl/parameter.h"
#include "stl/types.h"
#include "vesk/vesk_evse_types.h"

namespace vesk {

// One charging point's configuration. Copies and assignments take every
// value together with its changed flag, without comparing. The defaults
// allow no charging: a custom maximum of 0 caps every current at 0.
struct EVSEInternalConfig {
    // The board's id on the bus, also the charging point's number in log
    // lines and charging reports.
    stl::Parameter<stl::UInt32T> id;
    stl::Parameter<stl::UInt32T> pulsesPerKwh;
    stl::Parameter<stl::UInt32T> ledZoneIndex;
    stl::Parameter<hardware::evse::EVSEChargingModeE> chargingMode{hardware::evse::EVSEChargingModeE::Off};
    stl::Parameter<hardware::evse::EVSEChargingModeE> chargingModeDefault{hardware::evse::EVSEChargingModeE::Off};
    stl::Parameter<stl::UInt32T> chargingCurrentDefault;
    stl::Parameter<stl::UInt32T> chargingCurrentMaxCustom;
    stl::Parameter<hardware::evse::EVSEOutletTypeE> outletType{hardware::evse::EVSEOutletTypeE::Unknown};
    stl::Parameter<stl::UInt32T> priority;
    stl::Parameter<hardware::evse::EVSEGridTypeE> gridType{hardware::evse::GridTNS};
    stl::Parameter<hardware::evse::EVSEEVCommunicationE> evCommunication{hardware::evse::NoChange};
    // Carried along only: the device does not consult it and the
    // configuration file does not hold it.
    stl::Parameter<bool> enable{true};
    // The charging point's identifier in the station's configuration and
    // data model.
    stl::Parameter<stl::UInt32T> internalId;
    // UTC milliseconds.
    stl::Parameter<stl::Int64T> lastSessionStart;
    stl::Parameter<stl::Int64T> lastSessionEnd;
};

// A configuration to apply to one charging point.
struct EVSEInternalSet {
    EVSEInternalConfig configInternal;
};

// What the board last measured. A plain record: the snapshot that hands it
// out wraps it in one change-tracked parameter as a whole.
struct EVSEMeasurement {
    // Phases 1, 2, 3.
    float voltage[3] = {0.0f, 0.0f, 0.0f};          // V
    float current[3] = {0.0f, 0.0f, 0.0f};          // A
    float externalCurrent[3] = {0.0f, 0.0f, 0.0f};  // A
    float lineFrequency[3] = {0.0f, 0.0f, 0.0f};    // Hz
    stl::UInt64T lastSessionEnergy = 0;             // Wh
    stl::UInt64T overallEnergy = 0;                 // Wh
    stl::Int32T evseTemperature = 0;
    stl::Int32T ambientTemperature = 0;

    // Exact comparison: a NaN makes a measurement unequal even to itself, so
    // storing one in a parameter always raises its flag; -0.0 equals 0.0.
    bool operator==(const EVSEMeasurement& other) const;
    bool operator!=(const EVSEMeasurement& other) const { return !(*this == other); }
};

} // namespace vesk

#endif
