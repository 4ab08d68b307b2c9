#include "vesk/vesk_cloud_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vesk {
namespace cloudfile {

bool isEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != "..";
}

FileSource::~FileSource()
{
    close();
}

stl::ErrorE FileSource::open(const std::filesystem::path& path)
{
    close();
    // O_LARGEFILE: on the board a file above 2 GiB must still be seen for
    // what it is (too large), not fail to open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE);
    if (fd == -1) {
        return stl::ErrorE::FileNotOpen;
    }
    struct stat64 st {};
    if (::fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return stl::ErrorE::FileNotOpen;
    }
    if (static_cast<std::uint64_t>(st.st_size) > UINT32_MAX) {
        ::close(fd);
        return stl::ErrorE::InvalidDataSize;
    }
    m_fd = fd;
    m_size = static_cast<stl::UInt32T>(st.st_size);
    m_read = 0;
    m_failed = false;
    return stl::ErrorE::Ok;
}

stl::SizeT FileSource::read(stl::UInt8T* buffer, stl::SizeT maxSize)
{
    if (m_fd == -1 || m_failed || remaining() == 0) {
        return 0;
    }
    const stl::SizeT wanted = std::min<stl::UInt64T>(maxSize, remaining());
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, wanted);
        if (got > 0) {
            m_read += static_cast<stl::UInt32T>(got);
            return static_cast<stl::SizeT>(got);
        }
        if (got == -1 && errno == EINTR) {
            continue;
        }
        // The end of a file that shrank, or a read error: it will not fill
        // the announced size any more.
        m_failed = true;
        return 0;
    }
}

void FileSource::close()
{
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_size = 0;
    m_read = 0;
    m_failed = false;
}

} // namespace cloudfile
} // namespace vesk
