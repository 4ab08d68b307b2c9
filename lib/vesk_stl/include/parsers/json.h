#ifndef PARSERS_JSON_H
#define PARSERS_JSON_H

#include "stl/types.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace stl {
namespace parser {

// Result of the JSON file functions. Ok is 0, unlike stl::ErrorE.
enum class JSONError : UInt32T {
    Ok = 0,
    ParserError = 1,  // the text is not valid JSON
    DoesNotExist = 2, // the file cannot be opened for reading
    NoAccess = 3,     // a file cannot be opened or put in place for writing
    DumpError = 4,    // the value cannot be serialised
    ReadError = 5,    // reading came out short, or the file is empty (load)
    WriteError = 6,   // writing came out short or could not be made durable
};

// Where a loaded value came from.
enum class JSONSourceE : UInt32T {
    None = 0, // neither the file nor its backup could be loaded
    File = 1,
    Backup = 2,
};

// The file's backup: its path text with ".backup" appended.
std::filesystem::path JSON_backupPath(const std::filesystem::path& path);

// Where a save keeps a file that did not load before it replaces it: a new
// copy each time, never over an earlier one. The first is the path text
// with ".invalid" appended (the name earlier builds kept their one copy
// under); each later one that name with "." and the next number, from 2 on.
std::filesystem::path JSON_invalidPath(const std::filesystem::path& path);

// The copies kept beside a file, oldest first: every regular file named as
// above ("<path>.invalid", then "<path>.invalid.<n>"). Age is the
// modification time, a copy dated after now counting as older than every
// copy dated up to now (it was written before the clock went back), and the
// number decides between equal times. A save that keeps a copy beyond JSON_INVALID_COPY_MAX
// removes the oldest numbered ones, whatever their numbers, one Warning
// each, down to the bound; the copy it kept and the first copy are never
// removed, and neither a save nor a load is ever held up by the copies.
std::vector<std::filesystem::path> JSON_invalidCopies(const std::filesystem::path& path);

// Copies kept beside one file, the first included. A copy is made only when a
// person or a tool put a file there that the station could not keep whole:
// ten hold a long run of such files apart, and the disk never holds more
// than ten times the file beside it.
inline constexpr SizeT JSON_INVALID_COPY_MAX = 10;

// A loader's word that the copy JSON_load last delivered for the path (the
// file, or its backup), although JSON, is not a valid configuration. Like a
// file that does not parse, it is then never copied to the backup, and the
// save that would replace it keeps it as a copy beside it first. A later
// load of that copy that succeeds takes the word back.
void JSON_markInvalid(const std::filesystem::path& path);

// Loads the file, or its backup when the file cannot be read or parsed for
// any reason (also when it is not a regular file: it is never opened in a
// way that could wait). On Ok the value is replaced; otherwise it is left as
// it was and the result is the file's own error. The file is never repaired
// here.
//
// `source` (optional) tells where the value came from. Only None means that
// there is no good copy anywhere: a caller that writes its defaults must do
// so only then, never over a file whose backup still holds its settings.
JSONError JSON_load(const std::filesystem::path& path, nlohmann::json& json, JSONSourceE* source = nullptr);

// The value as JSON text, the way every document the station builds is
// written: `indent` spaces per level, or one line for -1. Text that is not
// valid UTF-8 (a key or a string value) is written with U+FFFD in place of
// each invalid part, so no stored or received text can stop a document; only
// a failed allocation throws.
std::string JSON_dump(const nlohmann::json& json, Int32T indent = -1);

// Saves the value (JSON_dump with a 4-space indent). The file is replaced as
// a whole: the text goes to a temporary sibling of its own, reaches the disk
// and is then renamed over the file, so an interrupted or failed save leaves
// the previous file intact. Before that the previous file is copied to the
// backup, but only when it loads: a broken file never replaces a good backup.
// A file that did not load (nor a backup that did not) is kept as a new copy
// beside it instead (JSON_invalidCopies), its name in a Warning; when it
// cannot be kept, nothing is replaced.
// Anything but a regular file in the file's place is never read nor
// replaced: the save fails with NoAccess.
//
// Saves of one path from any threads of the process run one at a time. A
// temporary sibling ("<path>.tmp.<process>.<count>", "<path>.tmp" from
// earlier versions) that no save holds any more, because its process was
// killed, is removed by the next save of the path.
JSONError JSON_save(const std::filesystem::path& path, const nlohmann::json& json);

// One file, no fallback.
JSONError JSON_load_internal(const std::filesystem::path& path, nlohmann::json& json);

// Copies a file that loads to its backup, under the path's save lock.
// DoesNotExist when there is no file; ParserError (backup kept as it was) when
// the file is empty or not JSON.
JSONError JSON_backup_create(const std::filesystem::path& path);

// Whether a text opens objects and arrays inside one another more than
// `limit` levels deep, counting brackets outside strings only: cheap enough
// to refuse a deep text from outside before a parser builds it. The text need
// not be JSON. With `stopAtNul` the count ends at the first NUL byte.
bool JSON_nestsDeeperThan(const char* text, SizeT size, SizeT limit, bool stopAtNul = false);

// A text from outside parsed (no comments) with its values counted while the
// document is built: every object, array and other value counts one, and
// the parse stops with std::length_error at the first beyond `valueMax`, so
// that a small text of many values never grows into a document many times
// its size. Not JSON: the library's parse error.
nlohmann::json JSON_parseBounded(const std::string& text, SizeT valueMax);

} // namespace parser
} // namespace stl

#endif
