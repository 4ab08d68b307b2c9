#ifndef DRIVERS_ENERGYMETER_ENERGYMETER_DEVICE_BASE_H
#define DRIVERS_ENERGYMETER_ENERGYMETER_DEVICE_BASE_H

#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/types.h"

#include <vector>

// The energy meters' identities and readings, and the interface of every
// meter driver. The numbers of the enumerations are stored in
// "./energymeter.conf" and never change.
namespace stl {
namespace driver {
namespace energymeter {

enum class ManufacturerE : Int32T { Unknown = 0, Eastron = 1, CarloGavazzi = 2, Shelly = 3, Calvorin = 4, _Count = 5 };

enum class ModelE : Int32T { Unknown = 0, SDM320C = 1, SDM630 = 2, _3EM = 3, EM340 = 4, VESKmeter = 5, _Count = 6 };

// How the station reaches the meter. EVSE: pulses counted by a charging
// point's controller board.
enum class ConnectionTypeE : Int32T { Unknown = 0, Network = 1, RS485 = 2, Pulse = 3, EVSE = 4, _Count = 5 };

// The meter's role. ElectricalNetworkMonitor meters the building's supply,
// which the current limiter follows.
enum class UsageE : Int32T { Unknown = 0, EVSEMonitor = 1, ElectricalNetworkMonitor = 2, _Count = 3 };

// There is no value 0.
enum class ConnectionStatusE : Int32T { Offline = 1, Online = 2 };

enum class PhaseE : Int32T { Phase1 = 0, Phase2 = 1, Phase3 = 2 };

// Indices of Measurement::lineMeasurement.
enum class LineE : Int32T { L1 = 0, L2 = 1, L3 = 2, _Count = 3 };

using ConnectionTypeListT = std::vector<ConnectionTypeE>;
using UsageListT = std::vector<UsageE>;

// The name texts, for the values below _Count; any other value (a hand-edited
// configuration file can hold one) gives the text of Unknown.
const String& emManufacturerToString(ManufacturerE manufacturer);
const String& emModelToString(ModelE model);
const String& emConnectionTypeToString(ConnectionTypeE connectionType);
const String& emUsageToString(UsageE usage);

// The first value whose text equals `text` ignoring ASCII case. No match logs
// a Warning ("Invalid model \"<text>\"" and the like) and gives Unknown.
ManufacturerE stringToEmManufacturer(const String& text);
ModelE stringToEmModel(const String& text);
ConnectionTypeE stringToEmConnectionType(const String& text);
UsageE stringToEmUsage(const String& text);

// One phase as the meter reports it. Two readings are equal when each value
// differs by less than the spacing of floats at 1.0, so that noise in the
// last bit of a reading raises no change flag; a NaN is never equal.
struct LineMeasurement {
    float current = 0.0f;
    float voltage = 0.0f;
    // No driver fills it.
    float frequency = 0.0f;
    // Its sign tells the direction of the flow.
    float powerFactor = 0.0f;

    bool operator==(const LineMeasurement& other) const;
    bool operator!=(const LineMeasurement& other) const { return !(*this == other); }
};

// One complete reading. The phases compare as LineMeasurement does, the two
// totals exactly.
struct Measurement {
    LineMeasurement lineMeasurement[static_cast<SizeT>(LineE::_Count)];
    float power = 0.0f;
    // No driver fills it.
    float powerConsumption = 0.0f;

    LineMeasurement& line(LineE index) { return lineMeasurement[static_cast<SizeT>(index)]; }
    const LineMeasurement& line(LineE index) const { return lineMeasurement[static_cast<SizeT>(index)]; }

    bool operator==(const Measurement& other) const;
    bool operator!=(const Measurement& other) const { return !(*this == other); }
};

// The state of one meter: Offline with an all-zero reading until its driver
// reports, every flag down.
struct EnergymeterStatus {
    EnergymeterStatus();

    Parameter<ConnectionStatusE> connectionStatus;
    // All zeros after a failed poll.
    Parameter<Measurement> lastMeasurement;
};

// The interface through which the energy meter manager brings a meter into
// service, takes it out again and receives its poll results.
//
// A reporting driver calls the receiver from its own thread, only while one
// is set. The receiver and its argument are given before the driver is
// brought into service and stay as they are until it is destroyed.
class EnergymeterDeviceBase {
public:
    using EnergymeterStatusUpdateCb = void (*)(Measurement measurement, ConnectionStatusE connectionStatus, void* arg);

    EnergymeterDeviceBase(ManufacturerE manufacturer, ModelE model, UsageE usage, PhaseE phaseCount,
                          ConnectionTypeE connectionType);
    virtual ~EnergymeterDeviceBase();
    EnergymeterDeviceBase(const EnergymeterDeviceBase&) = delete;
    EnergymeterDeviceBase& operator=(const EnergymeterDeviceBase&) = delete;

    // Brings the meter into service (a network meter starts polling).
    virtual ErrorE configureHardwareCustom() = 0;
    // Takes it out of service; harmless when it is not in service.
    virtual void deinitHardwareCustom() = 0;

    ManufacturerE manufacturer() const { return m_manufacturer; }
    ModelE model() const { return m_model; }
    UsageE usage() const { return m_usage; }
    PhaseE phaseCount() const { return m_phaseCount; }
    ConnectionTypeE connectionType() const { return m_connectionType; }
    ConnectionStatusE connectionStatus() const { return m_connectionStatus; }

    // Neither may be null (assertion).
    void setArg(void* arg);
    void setStatusUpdateCb(EnergymeterStatusUpdateCb cb);

protected:
    // Hands a poll result to the receiver, if one is set.
    void reportStatus(const Measurement& measurement, ConnectionStatusE connectionStatus) const;

    ManufacturerE m_manufacturer;
    ModelE m_model;
    UsageE m_usage;
    PhaseE m_phaseCount;
    ConnectionTypeE m_connectionType;
    EnergymeterStatusUpdateCb m_statusCb = nullptr;
    void* m_arg = nullptr;
    // The driver's own view, reported to nobody: Online for a pulse meter.
    ConnectionStatusE m_connectionStatus = ConnectionStatusE::Offline;
};

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
