#ifndef VESK_VESK_EVSE_TRACE_H
#define VESK_VESK_EVSE_TRACE_H

#include "log/log.h"
#include "stl/string.h"
#include "stl/types.h"
#include "stl/version.h"

#include <vector>

// Readable traces of the frames exchanged with a controller board, for
// diagnosis on a running station. They decode the frames on their own,
// apart from the device's decoders, and change nothing.
namespace vesk {

// Begins a line with the file-and-line prefix every log line carries but
// without a level marker of its own: the logger shows or drops it with the
// message logged before it, and while that drops it nothing of the line is
// built. Used as TRACE_LINE() << text << stl::endl.
logging::Logger& traceLine(const char* file, stl::SizeT line);
#define TRACE_LINE() \
    !::logging::log.gateOpen() ? (void)0 : ::logging::Voidify() & ::vesk::traceLine(__FILE_NAME__, __LINE__)

// The board's meaning of a code; "<Unknown>" for a code it does not define.
// The tables spell out the board's whole code space, codes the station never
// sends included.
stl::String gridTypeToString(stl::UInt8T code);
stl::String gridTypeConfirmToString(stl::UInt8T code);
stl::String whMeasurementToString(stl::UInt8T code);
stl::String whMeasurementConfirmToString(stl::UInt8T code);
stl::String evseTypeToString(stl::UInt8T code);
stl::String evseTypeConfirmToString(stl::UInt8T code);
stl::String chargingAuthorizedToString(stl::UInt8T code);
stl::String externalRelayToString(stl::UInt8T code);
stl::String defaultTypeOfChargingToString(stl::UInt8T code);
stl::String stateOfEVToString(stl::UInt8T code);
stl::String stateOfChargingToString(stl::UInt8T code);
// The texts of the set bits from 0x01 up, joined by ", "; "No Error" for 0.
stl::String warningToString(stl::UInt8T bits);
stl::String errorToString(stl::UInt8T bits);

// One trace each: a line with the file-and-line prefix and the title, then
// one line per field. A trace has no level of its own: it is shown or
// dropped as the line logged before it was. A frame of the wrong length gets
// an Error line instead. `version` is the board's firmware; the reply's
// layout is told by the reply itself.
void printConfigRequest(const std::vector<stl::UInt8T>& packet, const stl::Version& version);
void printConfigResponse(const std::vector<stl::UInt8T>& packet, const stl::Version& version);
void printControlRequest(const std::vector<stl::UInt8T>& packet, const stl::Version& version);
void printControlResponse(const std::vector<stl::UInt8T>& packet, const stl::Version& version);

} // namespace vesk

#endif
