/*
 * Converts the meter enumerations to and from display text through tables indexed by enumerator
 * value, and compares measurements. It also holds a meter's identity and status callback. Static
 * asserts keep each table as long as its enumeration's _Count, so an enumerator added without its
 * text fails to compile. reportStatus passes a measurement to the callback, together with the
 * stored argument, only when a callback is set.
 */
#include "drivers/energymeter/energymeter_device_base.h"

#include "log/log.h"

#include <cmath>
#include <limits>

namespace stl {
namespace driver {
namespace energymeter {

namespace {

// Indexed by the enumeration's value.
const String kManufacturerText[] = {"Unknown", "Eastron", "Carlo Gavazzi", "Shelly", "Calvorin"};
const String kModelText[] = {"Unknown", "SDM320C", "SDM630", "3EM", "EM340", "VESK meter"};
const String kConnectionTypeText[] = {"Unknown", "IP", "RS485", "Pulse", "Pulse EVSE"};
const String kUsageText[] = {"Unknown", "EVSE Monitor", "ENet Monitor"};

static_assert(sizeof kManufacturerText / sizeof kManufacturerText[0] == static_cast<SizeT>(ManufacturerE::_Count));
static_assert(sizeof kModelText / sizeof kModelText[0] == static_cast<SizeT>(ModelE::_Count));
static_assert(sizeof kConnectionTypeText / sizeof kConnectionTypeText[0] ==
              static_cast<SizeT>(ConnectionTypeE::_Count));
static_assert(sizeof kUsageText / sizeof kUsageText[0] == static_cast<SizeT>(UsageE::_Count));

template <class E, SizeT N>
const String& textOf(const String (&table)[N], E value)
{
    // The value is cast to a signed type so that a negative value is caught as well as one past
    // the end. For example, ModelE::_Count gives index 6, which is not below the table's 6
    // entries, so the result is "Unknown".
    const Int32T index = static_cast<Int32T>(value);
    if (index < 0 || static_cast<SizeT>(index) >= N) {
        return table[0];
    }
    return table[index];
}

template <class E, SizeT N>
E valueOf(const String (&table)[N], const String& text, const char* what)
{
    // The first case-insensitive match wins. Because entry 0 is "Unknown", the text "unknown"
    // parses to 0 without a warning, while text that matches nothing logs and also yields 0.
    for (SizeT index = 0; index < N; ++index) {
        if (table[index].ciCompare(text) == 0) {
            return static_cast<E>(index);
        }
    }
    LOG_AT(Warning) << what << "\"" << text << "\"" << stl::endl;
    return static_cast<E>(0);
}

bool nearlyEqual(float a, float b)
{
    // The tolerance is absolute and not scaled to the size of the values. At magnitudes like 230,
    // neighbouring floats lie farther apart than epsilon, so there only identical values compare
    // equal. A NaN never compares equal.
    return std::fabs(a - b) < std::numeric_limits<float>::epsilon();
}

} // namespace

const String& emManufacturerToString(ManufacturerE manufacturer)
{
    return textOf(kManufacturerText, manufacturer);
}

const String& emModelToString(ModelE model)
{
    return textOf(kModelText, model);
}

const String& emConnectionTypeToString(ConnectionTypeE connectionType)
{
    return textOf(kConnectionTypeText, connectionType);
}

const String& emUsageToString(UsageE usage)
{
    return textOf(kUsageText, usage);
}

ManufacturerE stringToEmManufacturer(const String& text)
{
    return valueOf<ManufacturerE>(kManufacturerText, text, "Invalid manufacturer ");
}

ModelE stringToEmModel(const String& text)
{
    return valueOf<ModelE>(kModelText, text, "Invalid model ");
}

ConnectionTypeE stringToEmConnectionType(const String& text)
{
    return valueOf<ConnectionTypeE>(kConnectionTypeText, text, "Invalid connection type ");
}

UsageE stringToEmUsage(const String& text)
{
    return valueOf<UsageE>(kUsageText, text, "Invalid usage ");
}

bool LineMeasurement::operator==(const LineMeasurement& other) const
{
    // All four per-line quantities must agree within the float tolerance.
    return nearlyEqual(current, other.current) && nearlyEqual(voltage, other.voltage) &&
           nearlyEqual(frequency, other.frequency) && nearlyEqual(powerFactor, other.powerFactor);
}

bool Measurement::operator==(const Measurement& other) const
{
    for (SizeT index = 0; index < static_cast<SizeT>(LineE::_Count); ++index) {
        if (lineMeasurement[index] != other.lineMeasurement[index]) {
            return false;
        }
    }
    // Power and consumption use their own operator==, not the float tolerance applied to each
    // line.
    return power == other.power && powerConsumption == other.powerConsumption;
}

EnergymeterStatus::EnergymeterStatus() : connectionStatus(ConnectionStatusE::Offline)
{
    connectionStatus.updated();
}

EnergymeterDeviceBase::EnergymeterDeviceBase(ManufacturerE manufacturer, ModelE model, UsageE usage,
                                             PhaseE phaseCount, ConnectionTypeE connectionType)
    : m_manufacturer(manufacturer), m_model(model), m_usage(usage), m_phaseCount(phaseCount),
      m_connectionType(connectionType)
{
}

EnergymeterDeviceBase::~EnergymeterDeviceBase() = default;

void EnergymeterDeviceBase::setArg(void* arg)
{
    // The pointer is never dereferenced here; it is handed back untouched as the last argument of
    // every status callback.
    STL_ASSERT(arg != nullptr);
    m_arg = arg;
}

void EnergymeterDeviceBase::setStatusUpdateCb(EnergymeterStatusUpdateCb cb)
{
    STL_ASSERT(cb != nullptr);
    m_statusCb = cb;
}

void EnergymeterDeviceBase::reportStatus(const Measurement& measurement, ConnectionStatusE connectionStatus) const
{
    // Without a callback, a report is dropped silently. m_arg stays as it was, which may be unset
    // if setArg was never called.
    if (m_statusCb != nullptr) {
        m_statusCb(measurement, connectionStatus, m_arg);
    }
}

} // namespace energymeter
} // namespace driver
} // namespace stl
