/*
 * Converts hardware types and EVSE features between enum values and names, using two string tables
 * indexed by enum value. Name lookups compare without case and return Unknown when nothing
 * matches.
 */
#include "vesk/vesk_evse_types.h"

#include "stl/error.h"

namespace vesk {
namespace hardware {

const stl::String hwTypeLUT[hwTypeLUTCount] = {"Unknown", "Quorra", "Quill", "Pylora", "Vantel", "Vantrix", "QuorraMax"};

stl::String hardwareTypeToString(VESKHardwareTypeE type)
{
    // The enum value indexes the table directly, so it must lie below hwTypeLUTCount.
    STL_ASSERT(static_cast<stl::SizeT>(type) < hwTypeLUTCount);
    return hwTypeLUT[type];
}

VESKHardwareTypeE stringToHardwareType(const stl::String& text)
{
    // The first case-insensitive match wins, and its index becomes the enum value.
    for (stl::SizeT index = 0; index < hwTypeLUTCount; ++index) {
        if (hwTypeLUT[index].ciCompare(text) == 0) {
            return static_cast<VESKHardwareTypeE>(index);
        }
    }
    return Unknown;
}

namespace evse {

const stl::String featureLUT[featureLUTCount] = {"current_measurement",     "voltage_measurement",
                                                 "energy_measurement",      "socket_state",
                                                 "temperature_measurement", "line_frequency_measurement"};

const stl::String& featureToString(EVSEFeatureE feature)
{
    // The feature value indexes featureLUT directly and must lie below featureLUTCount.
    STL_ASSERT(static_cast<stl::SizeT>(feature) < featureLUTCount);
    return featureLUT[static_cast<stl::SizeT>(feature)];
}

EVSEFeatureE stringToFeature(const stl::String& text)
{
    // Same scan as for hardware types: case-insensitive, first match wins.
    for (stl::SizeT index = 0; index < featureLUTCount; ++index) {
        if (featureLUT[index].ciCompare(text) == 0) {
            return static_cast<EVSEFeatureE>(index);
        }
    }
    return EVSEFeatureE::Unknown;
}

} // namespace evse
} // namespace hardware
} // namespace vesk
