/*
 * Provides process-level helpers: a text for each ErrorE code, an assertion that prints and ends
 * the process at once, and a reboot path. The reboot path checks a program and makes a system call
 * through replaceable hooks. The hooks start as the product values. setRebootHooks swaps them and
 * resetRebootHooks restores them, and rebootPossible and reboot both read whatever set is current.
 */
#include "stl/error.h"

#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace stl {

const char* errorToString(ErrorE error)
{
    static const char* const strLUT[] = {
        "Ok = 1",
        "FileNotOpen",
        "WriteError",
        "ReadError",
        "FormatError",
        "PermissionError",
        "InvalidArgument",
        "ArgumentOutOfRange",
        "UnknownError",
        "BusError",
        "ValueOutOfRange",
        "Assert",
        "MaximumItemCountReached",
        "ItemAlreadyExists",
        "ItemDoesNotExist",
        "NoDeviceID",
        "UnknownDeviceID",
        "DeviceBusy",
        "UnsupportedDevice",
        "InvalidConfig",
        "UnsupportedDeviceProtocolVersion",
        "DeviceInformationGetFailed",
        "DeviceInformationSetFailed",
        "OperationInProgress",
        "OperationNotInProgress",
        "OperationTimedOut",
        "InvalidChecksum",
        "ConnectionError",
        "ExternalDeviceError",
        "ValueDoesNotMatch",
        "OperationCanceled",
        "DeviceNotReadyForOperation",
        "Overflow",
        "DeviceNotAvailable",
        "NotFound",
        "InvalidRequest",
        "ExecutionError",
        "NoData",
        "Repeat",
        "InvalidState",
        "InvalidDataType",
        "InvalidDataSize",
        "InvalidData",
        "InvalidDataFormat",
        "RequestDenied",
        "UnexpectedResponse",
        "FilesystemError",
        "MissingArgument",
        "NotAuthorized",
        "NotSupported",
    };
    // Texts are indexed by code minus one, since Ok is 1. The static_assert keeps exactly one text
    // for each code from Ok up to _Count.
    static_assert(sizeof(strLUT) / sizeof(strLUT[0]) == static_cast<UInt32T>(ErrorE::_Count) - 1,
                  "one text per result code");
    const UInt32T code = static_cast<UInt32T>(error);
    // A code outside that range, including 0, gives an empty text and never an index outside the
    // table.
    if (code < static_cast<UInt32T>(ErrorE::Ok) || code >= static_cast<UInt32T>(ErrorE::_Count)) {
        return "";
    }
    return strLUT[code - 1];
}

bool _Assert(bool expr, const char* file, SizeT line)
{
    if (expr) {
        return true;
    }
    char text[320];
    const int length = std::snprintf(text, sizeof text, "[assert] %.256s #%llu\n", file != nullptr ? file : "",
                                     static_cast<unsigned long long>(line));
    // snprintf returns the untruncated length, so it is clamped to what the buffer holds. The
    // %.256s limit keeps the file name well inside the 320 bytes.
    const size_t size = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof text - 1);
    // Any other thread may hold standard output's lock, or a lock that an
    // exit handler or a static destructor takes: the line goes through stdio
    // only when its lock is free (behind what is buffered there), and the
    // process ends without running anything more.
    if (::ftrylockfile(stdout) == 0) {
        (void)::fwrite_unlocked(text, 1, size, stdout);
        (void)::fflush_unlocked(stdout);
        ::funlockfile(stdout);
    } else {
        // The raw write loops over partial writes and stops at the first error or zero.
        size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(STDOUT_FILENO, text + written, size - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
    }
    // _Exit runs no atexit handlers or static destructors, and -1 becomes exit status 255.
    std::_Exit(-1);
}

namespace proces {
void terminate(int errorCode)
{
    // Unlike _Assert, std::exit runs exit handlers and static destructors.
    std::exit(errorCode);
}
} // namespace proces

namespace system {

namespace {
int linuxReboot(int cmd)
{
    return ::reboot(cmd);
}

const RebootHooks kProductHooks{"/sbin/reboot", &linuxReboot};
// This mutable copy is what the setters replace, while kProductHooks stays unchanged for
// resetRebootHooks.
RebootHooks g_hooks = kProductHooks;
} // namespace

RebootHooks rebootHooks()
{
    return g_hooks;
}

void setRebootHooks(const RebootHooks& hooks)
{
    g_hooks = hooks;
}

void resetRebootHooks()
{
    g_hooks = kProductHooks;
}

ErrorE rebootPossible()
{
    struct stat st {};
    // A path that is missing or cannot be examined gives FileNotOpen.
    if (::stat(g_hooks.programPath, &st) != 0) {
        return ErrorE::FileNotOpen;
    }
    // Only the owner's execute bit counts; the program is looked at, never run.
    return (st.st_mode & S_IXUSR) != 0 ? ErrorE::Ok : ErrorE::PermissionError;
}

ErrorE reboot()
{
    const ErrorE possible = rebootPossible();
    if (possible != ErrorE::Ok) {
        return possible;
    }
    ::sync();
    // The hook's return value is ignored. Any return to this point, including a real reboot call
    // that failed, is reported as UnknownError.
    g_hooks.rebootCall(RB_AUTOBOOT);
    return ErrorE::UnknownError;
}

} // namespace system

} // namespace stl
