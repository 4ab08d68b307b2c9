#ifndef VESK_FUZZ_FUZZ_SUPPORT_H
#define VESK_FUZZ_FUZZ_SUPPORT_H

// What the fuzz targets share: a contract check that stops the run with the
// broken condition, log output that goes nowhere (it is formatted all the
// same), and a working directory of their own.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: contract broken: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            ::fuzz::fail(#condition, __FILE__, __LINE__);                                                              \
        }                                                                                                              \
    } while (0)

// Standard output (the log) goes to /dev/null; libFuzzer reports on
// standard error.
inline void quietStdout()
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null != -1) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

// A fresh directory (on a memory file system when it has twice `room`
// bytes free), removed when the run ends. The target works in it for one
// input at a time (WorkDirectory), so that libFuzzer's own relative paths
// (corpus, artifacts) keep meaning what they meant.
inline int workDirectory(unsigned long long room)
{
    static int fd = -1;
    static std::string path;
    if (fd != -1) {
        return fd;
    }
    struct statvfs shm {};
    const bool memory = ::statvfs("/dev/shm", &shm) == 0 &&
                        static_cast<unsigned long long>(shm.f_bavail) * shm.f_frsize >= 2 * room;
    std::string pattern = std::string(memory ? "/dev/shm" : "/tmp") + "/vesk_fuzz_XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr || (fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY)) == -1) {
        std::perror("work directory");
        std::abort();
    }
    path = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    });
    return fd;
}

// In the work directory for its scope.
class WorkDirectory {
public:
    explicit WorkDirectory(unsigned long long room) : m_previous(::open(".", O_RDONLY | O_DIRECTORY))
    {
        if (m_previous == -1 || ::fchdir(workDirectory(room)) != 0) {
            std::perror("work directory");
            std::abort();
        }
    }
    ~WorkDirectory()
    {
        if (::fchdir(m_previous) != 0) {
            std::abort();
        }
        ::close(m_previous);
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

private:
    int m_previous;
};

// The bytes as a text, whole.
inline std::string text(const unsigned char* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Whether the text is UTF-8, by nlohmann's strict serialiser: a check
// independent of the station's own reading.
inline bool isUtf8(const std::string& text)
{
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

} // namespace fuzz

#endif
