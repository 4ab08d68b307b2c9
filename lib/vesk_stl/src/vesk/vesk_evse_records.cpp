/*
 * Two measurements are equal when all three phases match in voltage, current, external current and
 * line frequency. The energies and temperatures must match too.
 */
#include "vesk/vesk_evse_records.h"

namespace vesk {

bool EVSEMeasurement::operator==(const EVSEMeasurement& other) const
{
    // The first phase with any differing value ends the comparison early.
    for (stl::SizeT phase = 0; phase < 3; ++phase) {
        if (voltage[phase] != other.voltage[phase] || current[phase] != other.current[phase]
            || externalCurrent[phase] != other.externalCurrent[phase]
            || lineFrequency[phase] != other.lineFrequency[phase]) {
            return false;
        }
    }
    return lastSessionEnergy == other.lastSessionEnergy && overallEnergy == other.overallEnergy
        && evseTemperature == other.evseTemperature && ambientTemperature == other.ambientTemperature;
}

} // namespace vesk
