#ifndef STL_FILESYSTEM_H
#define STL_FILESYSTEM_H

#include <filesystem>
#include <string>
#include <vector>

namespace stl {
namespace filesystem {

// The full path of every entry of the directory (the directory's path joined
// with the entry's name), in the order the system delivers them: unsorted,
// "." and ".." left out, subdirectories listed like files and not entered.
// A directory that cannot be opened throws std::filesystem::filesystem_error;
// the caller decides what that means.
std::vector<std::string> listFiles(const std::filesystem::path& dir);

} // namespace filesystem
} // namespace stl

#endif
