#ifndef STL_PRINTABLE_H
#define STL_PRINTABLE_H

#include <string>

namespace stl {
namespace string {

// The text as a log line may show it, every byte told apart: control bytes,
// DEL and bytes that are not UTF-8 as \xHH (upper-case hex), a backslash as
// \\, so that no text starts a line of its own, cuts the line short or
// reads as another's escape. Printable ASCII and valid UTF-8 come back
// unchanged.
std::string printable(const std::string& text);

} // namespace string
} // namespace stl

#endif
