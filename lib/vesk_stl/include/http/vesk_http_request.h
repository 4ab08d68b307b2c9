#ifndef HTTP_VESK_HTTP_REQUEST_H
#define HTTP_VESK_HTTP_REQUEST_H

#include "stl/string.h"
#include "stl/types.h"
#include "vesk/vesk_device_structs.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

// Reading the local API's requests: the body, its "args" and the values the
// routes take from them. Every reader either returns the whole input it
// stands for or throws (a JSON library exception for a body or member of the
// wrong kind, a standard exception for a value the station cannot hold), so
// a route checks all of its input before it changes anything.
namespace vesk {
namespace http {

// Deeper bodies are refused before they are parsed.
constexpr stl::SizeT REQUEST_NESTING_MAX = 64;
// A body of more values is refused while it is parsed, before its document
// outgrows them. The request of most values at the station's limits is the
// LED set with one zone for each of its 2048 LEDs (and 16 strips): 12,388
// values; this leaves a third more, and the document of so many small values
// stays within a few megabytes.
constexpr stl::SizeT REQUEST_VALUE_COUNT_MAX = 16384;

// The body as JSON (no comments). Not JSON: the library's parse error;
// nested deeper than REQUEST_NESTING_MAX or of more values than
// REQUEST_VALUE_COUNT_MAX: std::length_error.
nlohmann::json parseRequestBody(const std::string& body);

// The "args" member of a parsed body; a body that is no object, or has no
// "args", is the library's type error or out-of-range error.
const nlohmann::json& requestArgs(const nlohmann::json& body);

// A member of "args" (an object, else the library's type error) read as a
// number into 32 unsigned bits: an integer modulo 2^32, a fraction cut off,
// true 1 and false 0. A fractional number beyond the 64-bit integers, or
// that is no number at all, cannot be cut down: std::out_of_range. Missing,
// null or another JSON type: the library's exception.
stl::UInt32T argUInt32(const nlohmann::json& args, const char* key);
// The same for a value that is no member (an element of an array); `key`
// names it in the error.
stl::UInt32T numberUInt32(const nlohmann::json& value, const char* key);
// A member that must be a JSON boolean.
bool argBool(const nlohmann::json& args, const char* key);
// A member that must be a JSON string. One that holds a NUL byte would be
// kept cut at it: std::invalid_argument.
stl::String argText(const nlohmann::json& args, const char* key);
// The same for a value that is no member; `key` names it in the error.
stl::String textValue(const nlohmann::json& value, const char* key);

// The inputs of the device routes, read whole from a parsed body.
DeviceSet readDeviceConfigSet(const nlohmann::json& body);
// The installer's values and the hardware type go into `into`; the rest of
// its device information is not stored by the set. A hardware type beyond
// the known ones (above 6) is std::out_of_range.
void readDeviceInternalConfigSet(const nlohmann::json& body, DeviceInternalSet& into);
// The session token of the authorization routes; one longer than the
// bounds allow is std::invalid_argument.
stl::String readChargingToken(const nlohmann::json& body);

} // namespace http
} // namespace vesk

#endif
