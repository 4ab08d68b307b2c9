/*
 * Pins the names and the numbers of the EVSE enumerations. The name tables are checked in both
 * directions: each value's text must parse back to that value. Text matching ignores case but
 * needs the whole word, and any other text gives Unknown. A value with no table entry must end the
 * process rather than return a name. The wire-value table fixes each enumerator's number and the
 * size of the request and event types.
 */
#include "vesk/vesk_evse_event.h"
#include "vesk/vesk_evse_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk::hardware;
using namespace vesk::hardware::evse;

TEST(EvseNameTables, HardwareTypeNamesByValue)
{
    // Rows are listed in enumerator order. The size check below ties this table to the lookup
    // table, so a new hardware type fails here until a row is added.
    const std::vector<std::pair<VESKHardwareTypeE, std::string>> table = {
        {Unknown, "Unknown"}, {Quorra, "Quorra"},   {Quill, "Quill"},         {Pylora, "Pylora"},
        {Vantel, "Vantel"},   {Vantrix, "Vantrix"}, {QuorraMax, "QuorraMax"},
    };
    // ASSERT rather than EXPECT: with a mismatched count the loop would check only part of the
    // table and could still pass.
    ASSERT_EQ(table.size(), hwTypeLUTCount);
    for (const auto& row : table) {
        EXPECT_EQ(std::string(hardwareTypeToString(row.first).c_str()), row.second);
        // The round trip catches a name in the table that does not parse back to its own value.
        EXPECT_EQ(stringToHardwareType(stl::String(row.second.c_str())), row.first) << row.second;
    }
}

TEST(EvseNameTables, HardwareTypeFromTextIgnoresCaseAndFallsBackToUnknown)
{
    // Case is ignored, but a trailing space, a prefix or an extra letter falls back to Unknown, as
    // does empty text. "unknown" also gives Unknown, so a parsed Unknown cannot tell the name
    // apart from a failed match.
    const std::vector<std::pair<std::string, VESKHardwareTypeE>> table = {
        {"quorra", Quorra},   {"QUORRA", Quorra},   {"qUoRrA", Quorra},   {"quorramax", QuorraMax},
        {"", Unknown},        {"Quorra ", Unknown}, {"Quor", Unknown},    {"QuorraMaxi", Unknown},
        {"vantrix", Vantrix}, {"unknown", Unknown},
    };
    for (const auto& row : table) {
        EXPECT_EQ(stringToHardwareType(stl::String(row.first.c_str())), row.second) << '"' << row.first << '"';
    }
}

TEST(EvseNameTables, FeatureNamesByValue)
{
    const std::vector<std::pair<EVSEFeatureE, std::string>> table = {
        {EVSEFeatureE::CurrentMeasurement, "current_measurement"},
        {EVSEFeatureE::VoltageMeasurement, "voltage_measurement"},
        {EVSEFeatureE::EnergyMeasurement, "energy_measurement"},
        {EVSEFeatureE::SocketState, "socket_state"},
        {EVSEFeatureE::TemperatureMeasurement, "temperature_measurement"},
        {EVSEFeatureE::LineFrequencyMeasurement, "line_frequency_measurement"},
    };
    // The same coverage rule as for hardware types: the six named features have entries, while
    // Unknown and _Count do not. SocketState's value 3 is also its index, which the address check
    // after the loop relies on.
    ASSERT_EQ(table.size(), featureLUTCount);
    for (const auto& row : table) {
        EXPECT_EQ(std::string(featureToString(row.first).c_str()), row.second);
        EXPECT_EQ(stringToFeature(stl::String(row.second.c_str())), row.first) << row.second;
    }
    // The table's own entry, not a temporary copy.
    EXPECT_EQ(&featureToString(EVSEFeatureE::SocketState), &featureLUT[3]);
}

TEST(EvseNameTables, FeatureFromTextIgnoresCaseAndFallsBackToUnknown)
{
    // Only underscores separate words, so "socket state" with a space is not a name, and a
    // trailing underscore breaks the match.
    const std::vector<std::pair<std::string, EVSEFeatureE>> table = {
        {"SOCKET_STATE", EVSEFeatureE::SocketState},
        {"Line_Frequency_Measurement", EVSEFeatureE::LineFrequencyMeasurement},
        {"socket state", EVSEFeatureE::Unknown},
        {"Unknown", EVSEFeatureE::Unknown},
        {"", EVSEFeatureE::Unknown},
        {"socket_state_", EVSEFeatureE::Unknown},
    };
    for (const auto& row : table) {
        EXPECT_EQ(stringToFeature(stl::String(row.first.c_str())), row.second) << '"' << row.first << '"';
    }
}

TEST(EvseNameTablesDeathTest, ValuesWithoutANameAreRefused)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test binary
    // instead of forking a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unknown is 7 and _Count is 6, both past the six feature entries. Each call must end the
    // child with exit code 255; its output is not checked.
    EXPECT_EXIT(featureToString(EVSEFeatureE::Unknown), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(featureToString(EVSEFeatureE::_Count), testing::ExitedWithCode(255), "");
    // Here _Count is the hardware type's, 7, which is one past the last named type.
    EXPECT_EXIT(hardwareTypeToString(_Count), testing::ExitedWithCode(255), "");
}

// The numbers are stored in configuration files and sent to the boards and
// the services: a renumbered enumerator breaks every one of them.
TEST(EvseEnumerations, WireValues)
{
    // name holds the stringified enumerator, so a failure says which one moved.
    struct Row {
        const char* name;
        unsigned long long value;
        unsigned long long expected;
    };
// The cast to unsigned long long lets scoped and unscoped enumerations of any underlying type
// share one column; GetID's 65535 fits in that column.
#define ROW(e, v) Row{#e, static_cast<unsigned long long>(e), v}
    // The charging-state, authorization, vehicle, warning, error, socket, mode and connection
    // enumerations start at 1, and the others start at 0. Both starting points are fixed here.
    const std::vector<Row> table = {
        ROW(EVSEChargingStateE::NotCharging, 1), ROW(EVSEChargingStateE::Charging1F, 2),
        ROW(EVSEChargingStateE::Charging3F, 3),
        ROW(EVSEAuthorizedByE::NotCharging, 1), ROW(EVSEAuthorizedByE::RFID, 2), ROW(EVSEAuthorizedByE::Timer, 3),
        ROW(EVSEAuthorizedByE::Remote, 4), ROW(EVSEAuthorizedByE::Auto, 5), ROW(EVSEAuthorizedByE::RemotePayment, 6),
        ROW(EVSEVehicleStateE::NotConnected, 1), ROW(EVSEVehicleStateE::Connected, 2),
        ROW(EVSEVehicleStateE::WantsToCharge, 3), ROW(EVSEVehicleStateE::NeedsToVentilate, 4),
        ROW(EVSEVehicleStateE::Error, 5), ROW(EVSEVehicleStateE::Charging, 6),
        ROW(EVSEWarningE::None, 1), ROW(EVSEWarningE::VoltageLowOrMissingPhase, 2),
        ROW(EVSEWarningE::ChargingPausedByDLM, 3), ROW(EVSEWarningE::TemperatureHighChargingSlowedDown, 4),
        ROW(EVSEWarningE::ExternalCurrentMeasurementCommError, 5), ROW(EVSEWarningE::SocketLockError, 6),
        ROW(EVSEWarningE::RelayBCouldNotClose, 7), ROW(EVSEWarningE::InitializationUnderway, 8),
        ROW(EVSEWarningE::ReceivingDataFromAnotherChannel, 9), ROW(EVSEWarningE::OtherProblemWithGrid, 10),
        ROW(EVSEWarningE::IncommingPacketError, 11),
        ROW(EVSEErrorE::Ok, 1), ROW(EVSEErrorE::Overvoltage, 2), ROW(EVSEErrorE::Overcurrent, 3),
        ROW(EVSEErrorE::TemperatureTooHigh, 4), ROW(EVSEErrorE::UnsupportedChargingMode, 5),
        ROW(EVSEErrorE::RelayStuckClosed, 6), ROW(EVSEErrorE::RelayCouldNotClose, 7),
        ROW(EVSEErrorE::ErrorOnRCD, 8), ROW(EVSEErrorE::ErrorOnPENWires, 9),
        ROW(EVSESocketStateE::TryingToLock, 1), ROW(EVSESocketStateE::TryingToUnlock, 2),
        ROW(EVSESocketStateE::Locked, 3), ROW(EVSESocketStateE::Unlocked, 4), ROW(EVSESocketStateE::Error, 5),
        ROW(EVSESocketStateE::Unknown, 6),
        ROW(EVSEChargingModeE::Off, 1), ROW(EVSEChargingModeE::Mode1F, 2), ROW(EVSEChargingModeE::Mode3F, 3),
        ROW(EVSEChargingModeE::Unknown, 4),
        ROW(EVSEConnectionStatusE::Offline, 1), ROW(EVSEConnectionStatusE::Online, 2),
        ROW(EVSEOutletTypeE::Unknown, 0), ROW(EVSEOutletTypeE::Socket, 1), ROW(EVSEOutletTypeE::Cable, 2),
        ROW(EVSEOutletTypeE::SocketWithLock, 3), ROW(EVSEOutletTypeE::CableT2, 4),
        ROW(EVSEEVCommunicationE::NoChange, 0), ROW(EVSEEVCommunicationE::PWMAnalog, 1),
        ROW(EVSEEVCommunicationE::PWM5PercDigital, 2),
        ROW(EVSEGridTypeE::GridTNS, 0), ROW(EVSEGridTypeE::GridIT, 1), ROW(EVSEGridTypeE::GridUSA_IT, 2),
        ROW(EVSEGridTypeE::GridNoChange, 3),
        ROW(EVSECurrentMeasurementTypeE::None, 0), ROW(EVSECurrentMeasurementTypeE::Basic, 1),
        ROW(EVSEFeatureE::CurrentMeasurement, 0), ROW(EVSEFeatureE::VoltageMeasurement, 1),
        ROW(EVSEFeatureE::EnergyMeasurement, 2), ROW(EVSEFeatureE::SocketState, 3),
        ROW(EVSEFeatureE::TemperatureMeasurement, 4), ROW(EVSEFeatureE::LineFrequencyMeasurement, 5),
        ROW(EVSEFeatureE::_Count, 6), ROW(EVSEFeatureE::Unknown, 7),
        ROW(EVSEVStrReqE::FWVersionStr, 0), ROW(EVSEVStrReqE::HWVersionStr, 1),
        ROW(EVSEVStrReqE::ManufacturerIDStr, 2), ROW(EVSEVStrReqE::DeviceCurrentMax, 3),
        ROW(EVSEVStrReqE::RDCTypeStr, 4), ROW(EVSEVStrReqE::GridTypeStr, 5),
        ROW(EVSEVStrReqE::ButtonSelectableCurrents, 6), ROW(EVSEVStrReqE::CurrentMeasurementTypeStr, 7),
        ROW(EVSEVStrReqE::TypeOfExternalRegulationStr, 8), ROW(EVSEVStrReqE::TypeOfLockingMechanismStr, 9),
        ROW(EVSEVStrReqE::PlugTypeStr, 10), ROW(EVSEVStrReqE::LEDCtrlAlgStr, 11), ROW(EVSEVStrReqE::DefaultAmps, 12),
        ROW(EVSEVStrReqE::DefaultAmpsStr, 13), ROW(EVSEVStrReqE::DeviceCurrentMaxStr, 14),
        ROW(EVSEVStrReqE::EVSEModeStr, 15), ROW(EVSEVStrReqE::EVSEPhasesStr, 16),
        ROW(EVSEVStrReqE::TypeOfCommOnMainportStr, 17), ROW(EVSEVStrReqE::TypeOfCommOnSecondaryStr, 18),
        ROW(EVSEVStrReqE::FVEModeStr, 19), ROW(EVSEVStrReqE::GetID, 65535),
        ROW(vesk::EVSEEventE::None, 0), ROW(vesk::EVSEEventE::Init, 1), ROW(vesk::EVSEEventE::VehicleDisconnected, 2),
        ROW(vesk::EVSEEventE::Error, 3), ROW(vesk::EVSEEventE::VehicleConnected, 4),
        ROW(vesk::EVSEEventE::Charging, 5), ROW(vesk::EVSEEventE::ChargingDone, 6), ROW(vesk::EVSEEventE::Warning, 7),
        ROW(vesk::EVSEEventE::CannotAuthorizeTooMuchDevicesReady, 8), ROW(vesk::EVSEEventE::TimerEnabled, 9),
        ROW(vesk::EVSEEventE::TimerDisabled, 10), ROW(vesk::EVSEEventE::TimerActive, 11),
        ROW(vesk::EVSEEventE::TimerInactive, 12), ROW(vesk::EVSEEventE::Authorized, 13),
        ROW(vesk::EVSEEventE::NotAuthorized, 14),
        ROW(VESKHardwareTypeE::Unknown, 0), ROW(VESKHardwareTypeE::Quorra, 1), ROW(VESKHardwareTypeE::Quill, 2),
        ROW(VESKHardwareTypeE::Pylora, 3), ROW(VESKHardwareTypeE::Vantel, 4), ROW(VESKHardwareTypeE::Vantrix, 5),
        ROW(VESKHardwareTypeE::QuorraMax, 6), ROW(VESKHardwareTypeE::_Count, 7),
    };
#undef ROW
    // EXPECT lets the loop go on after a failure, so one run lists every value that moved.
    for (const auto& row : table) {
        EXPECT_EQ(row.value, row.expected) << row.name;
    }
    // The request code travels as a 16-bit field, everything else as 32 bits.
    EXPECT_EQ(sizeof(EVSEVStrReqE), 2u);
    // Four bytes match a 32-bit field. An enumeration given a different underlying type would
    // change the size and fail here.
    EXPECT_EQ(sizeof(EVSEAuthorizedByE), 4u);
    EXPECT_EQ(sizeof(vesk::EVSEEventE), 4u);
}

} // namespace
