/*
 * Returns the path string of every entry directly inside dir, subdirectories included, in no
 * guaranteed order; a directory that cannot be opened makes std::filesystem::directory_iterator
 * throw std::filesystem::filesystem_error.
 */
#include "stl/filesystem.h"

namespace stl {
namespace filesystem {

std::vector<std::string> listFiles(const std::filesystem::path& dir)
{
    std::vector<std::string> paths;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
        paths.push_back(entry.path().string());
    }
    return paths;
}

} // namespace filesystem
} // namespace stl
