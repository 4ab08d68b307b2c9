#ifndef VESK_VESK_DATA_DOCUMENT_H
#define VESK_VESK_DATA_DOCUMENT_H

#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_device_structs.h"
#include "vesk/vesk_energymeter_structs.h"
#include "vesk/vesk_evse.h"
#include "vesk/vesk_led_strip_records.h"
#include "vesk/vesk_rfid_structs.h"

#include <nlohmann/json_fwd.hpp>

#include <vector>

// The station's data document, which the cloud link sends: whole, or as a
// delta of what changed since the previous delta. Both are built from one
// read-out of every manager, so they can be checked without a station.
namespace vesk {
namespace document {

// The history a delta carries at most.
constexpr stl::UInt64T HISTORY_LIMIT = 20;

// Everything a document shows, copied from the managers one after the
// other. For a delta the copies carry the flags of their update snapshots.
struct StationReadout {
    DeviceGet device;
    DeviceInternalGet deviceInternal;
    EVSEGetList evse;
    EVSEInternalGetList evseInternal;
    std::vector<AuthTimer> timers;
    RFIDGetList readers;
    EnergymeterGetList meters;
    LEDStripConfigGet led;
    RFIDCardList cards;
    // The energy meter manager's charging strategies, with its own flag.
    stl::Parameter<std::vector<stl::UInt32T>> strategyList;
};

struct CurrentBounds {
    stl::UInt32T min = 0;
    stl::UInt32T max = 0;
};

// The least of the charging points' minima (0 without one), and the sum of
// their maxima limited by the station's and then the building's breaker.
// The minimum is bounded by nothing: it may exceed the maximum.
CurrentBounds currentBounds(const EVSEGetList& evse, const DeviceInternalConfig& internal);

// The model's code followed by the counts of sockets ("Z"), type-1 cables
// ("T1") and type-2 cables ("T2"); a count of one is the letters alone, none
// is left out. An unknown model has no code; an unknown outlet is not
// counted.
stl::String hardwareConfigCode(hardware::VESKHardwareTypeE hardware, const EVSEInternalGetList& evse);

// The full document as an object; no flag is read. Text that is not valid
// UTF-8 is carried with replacement characters.
nlohmann::json fullDocument(const StationReadout& readout);

// The delta: every field whose flag is up (each flag read, and so lowered,
// once), and `history` when it is a non-empty array (`historyCount` its
// size, otherwise 0). False, with `out` untouched, when nothing is to be
// sent.
bool deltaDocument(const StationReadout& readout, const nlohmann::json& history, nlohmann::json& out,
                   stl::UInt64T& historyCount);

} // namespace document
} // namespace vesk

#endif
