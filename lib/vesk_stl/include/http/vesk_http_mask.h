#ifndef HTTP_VESK_HTTP_MASK_H
#define HTTP_VESK_HTTP_MASK_H

#include <string>

namespace vesk {
namespace http {

// The text with the value of every member named "pair_code" or
// "pairing_code", at any depth, written as "******": a code in the log would
// let anyone who reads the log pair the station. Every logged HTTP body and
// cloud message goes through it, whatever its route or command. Works on the
// text as it is, JSON or not, cut off or not; names are compared as JSON
// reads them (escapes decoded). The value becomes the text "******" whatever
// it was, so a JSON document stays one: a string, an object or array whole,
// anything else up to the next ',', '}', ']' or line end.
std::string maskPairingCode(const std::string& text);

} // namespace http
} // namespace vesk

#endif
