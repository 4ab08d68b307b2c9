#ifndef VESK_TEST_RIGS_FILES_CANNOT_GROW_H
#define VESK_TEST_RIGS_FILES_CANNOT_GROW_H

#include <sys/resource.h>

#include <string>

namespace rigs {

// No file of the process may grow past the size `file` has now, as on a
// full disk, until destruction. The signal that growing would raise is
// ignored meanwhile, so the write fails as it does on a full disk.
class FilesCannotGrow {
public:
    explicit FilesCannotGrow(const std::string& file);
    ~FilesCannotGrow();
    FilesCannotGrow(const FilesCannotGrow&) = delete;
    FilesCannotGrow& operator=(const FilesCannotGrow&) = delete;

private:
    rlimit m_before{};
    void (*m_handler)(int) = nullptr;
};

} // namespace rigs

#endif
