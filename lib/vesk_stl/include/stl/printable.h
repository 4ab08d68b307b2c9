#ifndef STL_PRINTABLE_H
#define STL_PRINTABLE_H

#include <string>

namespace stl {
namespace string {

// The text as a log line may show it, every byte told apart: the bytes a
// terminal or a reader of lines acts on as \xHH (upper-case hex), each byte
// of a character so; a backslash as \\. So no text starts a line of its
// own, cuts the line short, moves the cursor, turns the line's direction or
// reads as another's escape. Those bytes: C0 controls, DEL, the C1 controls
// (U+0080 to U+009F), U+2028 and U+2029, the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and bytes that are not
// UTF-8. Any other text comes back unchanged.
std::string printable(const std::string& text);

// The same for a text the log shows over lines of its own, as it came (a
// request's or a reply's body): CR, LF and TAB stay, and a backslash is not
// doubled, so that ordinary JSON comes back unchanged; every other byte
// printable() escapes is escaped alike.
std::string printableLines(const std::string& text);
// A body can be large: a text that holds nothing to escape is handed back
// as it is, so the log line costs no copy of it.
std::string printableLines(std::string&& text);

} // namespace string
} // namespace stl

#endif
