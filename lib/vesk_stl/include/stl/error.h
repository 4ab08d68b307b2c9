#ifndef STL_ERROR_H
#define STL_ERROR_H

#include "stl/types.h"

namespace stl {

// Program-wide result code. There is deliberately no value 0.
enum class ErrorE : UInt32T {
    Ok = 1,
    FileNotOpen,
    WriteError,
    ReadError,
    FormatError,
    PermissionError,
    InvalidArgument,
    ArgumentOutOfRange,
    UnknownError,
    BusError,
    ValueOutOfRange,
    Assert,
    MaximumItemCountReached,
    ItemAlreadyExists,
    ItemDoesNotExist,
    NoDeviceID,
    UnknownDeviceID,
    DeviceBusy,
    UnsupportedDevice,
    InvalidConfig,
    UnsupportedDeviceProtocolVersion,
    DeviceInformationGetFailed,
    DeviceInformationSetFailed,
    OperationInProgress,
    OperationNotInProgress,
    OperationTimedOut,
    InvalidChecksum,
    ConnectionError,
    ExternalDeviceError,
    ValueDoesNotMatch,
    OperationCanceled,
    DeviceNotReadyForOperation,
    Overflow,
    DeviceNotAvailable,
    NotFound,
    InvalidRequest,
    ExecutionError,
    NoData,
    Repeat,
    InvalidState,
    InvalidDataType,
    InvalidDataSize,
    InvalidData,
    InvalidDataFormat,
    RequestDenied,
    UnexpectedResponse,
    FilesystemError,
    MissingArgument,
    NotAuthorized,
    NotSupported,
    _Count
};

// Text written to a log for a code: its name ("Ok = 1" for Ok), "" for a
// value that is no code.
const char* errorToString(ErrorE error);

// Checks an internal invariant. On failure writes "[assert] <file> #<line>\n"
// straight to standard output and ends the process with status -1 at once,
// on whichever thread it fails: no exit handler or static destructor runs.
bool _Assert(bool expr, const char* file, SizeT line);

namespace proces {
// Ends the process through the normal exit path (exit handlers run).
[[noreturn]] void terminate(int errorCode);
} // namespace proces

namespace system {

ErrorE rebootPossible();
ErrorE reboot();

// Seam for tests: the program that must exist and the restart call itself.
// A test never lets the real restart call run on a machine it cares about.
struct RebootHooks {
    const char* programPath;   // "/sbin/reboot" in the product
    int (*rebootCall)(int cmd); // the Linux reboot call in the product
};
RebootHooks rebootHooks();
void setRebootHooks(const RebootHooks& hooks);
void resetRebootHooks();

} // namespace system

} // namespace stl

// The file name is the last path component only, as every assertion line shows.
// A check that holds costs no call: the stream and log paths make dozens a line.
#define STL_ASSERT(expr) (static_cast<bool>(expr) || ::stl::_Assert(false, __FILE_NAME__, __LINE__))

#endif
