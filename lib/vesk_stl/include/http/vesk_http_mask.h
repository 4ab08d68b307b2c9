#ifndef HTTP_VESK_HTTP_MASK_H
#define HTTP_VESK_HTTP_MASK_H

#include <string>

namespace vesk {
namespace http {

// The text with the value of every "pairing_code" member written as
// "******": a code in the log would let anyone who reads the log pair the
// station. Works on the text as it is, JSON or not; a string value keeps its
// quotes, any other value is replaced up to the next ',', '}', ']' or line end.
std::string maskPairingCode(const std::string& text);

} // namespace http
} // namespace vesk

#endif
