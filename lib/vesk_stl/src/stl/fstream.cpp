/*
 * Wraps POSIX file descriptors as byte streams: FStream forwards each call to a private
 * FStreamImpl, which owns the descriptor and closes it when destroyed. FStreamBase holds the path,
 * the flags and a map of FStreamObserver objects; each observer registers itself with its stream.
 * Moves rebind the observers to the new owner, while a destroyed or replaced stream marks them
 * dead so they no longer unregister. Counts and offsets travel as 64-bit SizeT and are narrowed
 * for each system call by ioCount and fileOffset. load and loadString ask for the size, then read
 * the whole file in one call.
 */
#include "stl/fstream.h"

#include "log/log.h"
#include "stl/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// Every file is opened and looked at here: a build without 64-bit file
// offsets and inode numbers (_FILE_OFFSET_BITS=64 on the 32-bit board) would
// see fstat fail with EOVERFLOW on a file system with large inode numbers.
static_assert(sizeof(off_t) == 8, "64-bit file offsets: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "64-bit inode numbers: build with _FILE_OFFSET_BITS=64");

namespace stl {
namespace stream {

// Read-write needs every bit of FF_RW; otherwise an FF_W bit gives write-only, and no access flag
// at all gives O_RDONLY. FF_NoBlock and FF_NoDelay both become O_NONBLOCK.
int fileFlagsToSystem(FileFlagsT flags)
{
    int system = O_RDONLY;
    if ((flags & FF_RW) == FF_RW) {
        system = O_RDWR;
    } else if ((flags & FF_W) != 0) {
        system = O_WRONLY;
    }
    if ((flags & FF_Trunc) != 0) {
        system |= O_TRUNC;
    }
    if ((flags & FF_App) != 0) {
        system |= O_APPEND;
    }
    if ((flags & (FF_NoBlock | FF_NoDelay)) != 0) {
        system |= O_NONBLOCK;
    }
    if ((flags & FF_NoCTTY) != 0) {
        system |= O_NOCTTY;
    }
    if ((flags & FF_Create) != 0) {
        system |= O_CREAT;
    }
    return system;
}

namespace {

// Counts travel as 64-bit numbers also on the 32-bit board; one system call
// moves at most what its signed result can report.
size_t ioCount(SizeT count)
{
    // Example on the 32-bit board, where SSIZE_MAX is 2147483647: a count of 3221225472 becomes
    // 2147483647, so one read or write may move less than asked and reports that smaller count.
    return count > static_cast<SizeT>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : static_cast<size_t>(count);
}

// Offsets are the low 32 bits taken as a signed number, as the station has
// always read them, the same on the board and on a development machine.
off_t fileOffset(SizeT offset)
{
    // Example: 0x100000010 keeps its low 32 bits and becomes 16; 0xFFFFFFFF becomes -1, which with
    // SEEK_CUR moves one byte back.
    return static_cast<off_t>(static_cast<Int32T>(static_cast<UInt32T>(offset)));
}

// A failed query (-1) reads as all bits set.
SizeT widen(off_t offset)
{
    return static_cast<SizeT>(static_cast<Int64T>(offset));
}

} // namespace

// --- FStreamBase -----------------------------------------------------------

FStreamBase::FStreamBase() = default;

// The moved-from stream is left with no flags and no observers, so its destructor marks none of
// the observers now held here as dead.
FStreamBase::FStreamBase(FStreamBase&& other)
    : m_path(stl::move(other.m_path)), m_flags(other.m_flags), m_observerMap(stl::move(other.m_observerMap))
{
    other.m_flags = 0;
    other.m_observerMap.clear();
    for (auto& entry : m_observerMap) {
        entry.second.get().m_file = ReferenceWrapper<FStreamBase>(*this);
    }
}

FStreamBase& FStreamBase::operator=(FStreamBase&& other)
{
    if (this == &other) {
        return *this;
    }
    // Observers of the stream being replaced watch a file that goes away.
    for (auto& entry : m_observerMap) {
        entry.second.get().m_alive = false;
    }
    m_path = stl::move(other.m_path);
    m_flags = other.m_flags;
    m_observerMap = stl::move(other.m_observerMap);
    // As in the move constructor, the other stream keeps no observers, and the taken ones are
    // pointed at this object below.
    other.m_flags = 0;
    other.m_observerMap.clear();
    for (auto& entry : m_observerMap) {
        entry.second.get().m_file = ReferenceWrapper<FStreamBase>(*this);
    }
    return *this;
}

// Marking each observer dead makes its destructor skip unregistering from this stream and makes
// its file() fail the assertion.
FStreamBase::~FStreamBase()
{
    for (auto& entry : m_observerMap) {
        entry.second.get().m_alive = false;
    }
}

// Observers are keyed by their own address, so unregisterObserver removes the entry this call
// made.
void FStreamBase::registerObserver(FStreamObserver& observer)
{
    m_observerMap.emplace(&observer, ReferenceWrapper<FStreamObserver>(observer));
}

void FStreamBase::unregisterObserver(FStreamObserver& observer)
{
    m_observerMap.erase(&observer);
}

// --- FStream::FStreamImpl --------------------------------------------------

class FStream::FStreamImpl : public FStreamBase {
public:
    FStreamImpl() = default;
    // Closing here lets an impl that FStream replaces or resets release its descriptor.
    ~FStreamImpl() override
    {
        if (m_fd != -1) {
            ::close(m_fd);
        }
    }

    // Writes go straight to the descriptor through write(2), so nothing is buffered here; forcing
    // data to storage is what sync does.
    void flush() override {}

    bool seek(SizeT offset, SeekModeE seekMode) override
    {
        requireOpen();
        // Beg compares the new position with the request: 5 gives true, while 0x80000000 narrows
        // to -2147483648, lseek fails with -1, and its all-bits widened value differs, giving
        // false. Set moves relative to the current position and End relative to the end; both
        // report true whatever lseek returns.
        switch (seekMode) {
        case SeekModeE::Beg:
            return widen(::lseek(m_fd, fileOffset(offset), SEEK_SET)) == offset;
        case SeekModeE::Set:
            ::lseek(m_fd, fileOffset(offset), SEEK_CUR);
            return true;
        case SeekModeE::End:
            ::lseek(m_fd, fileOffset(offset), SEEK_END);
            return true;
        }
        STL_ASSERT(false);
        return false;
    }

    SizeT position() override
    {
        requireOpen();
        return widen(::lseek(m_fd, 0, SEEK_CUR));
    }

    SizeT size() override
    {
        requireOpen();
        // The position is remembered, the end is sought to learn the size, then the position is
        // restored, so callers see it unchanged. On a pipe lseek fails and the size reads as all
        // bits set.
        const off_t current = ::lseek(m_fd, 0, SEEK_CUR);
        const off_t end = ::lseek(m_fd, 0, SEEK_END);
        ::lseek(m_fd, current, SEEK_SET);
        return widen(end);
    }

    // A result of 0 means end of file, a zero maxSize or a failure, which only the error log tells
    // apart; one read may return fewer bytes than asked.
    SizeT read(UInt8T* data, SizeT maxSize) override
    {
        requireOpen();
        const ssize_t result = ::read(m_fd, data, ioCount(maxSize));
        if (result < 0) {
            const int error = errno;
            LOG_AT(Error) << "Reading file failed! " << static_cast<Int64T>(result) << " error: " << error
                          << stl::endl;
            return 0;
        }
        return static_cast<SizeT>(result);
    }

    SizeT write(const UInt8T* data, SizeT size) override
    {
        requireOpen();
        // A failure returns 0 without logging; a short write is returned as is and not retried.
        const ssize_t result = ::write(m_fd, data, ioCount(size));
        return result < 0 ? 0 : static_cast<SizeT>(result);
    }

    bool open(const std::filesystem::path& path, FileFlagsT flags) override
    {
        return openAs(path, flags, false);
    }

    // An open descriptor is closed first, so reopening never leaks it; the new path and flags are
    // stored before opening, so they stay recorded even when the open fails.
    bool openAs(const std::filesystem::path& path, FileFlagsT flags, bool regularOnly)
    {
        if (m_fd != -1) {
            close();
        }
        m_path = path;
        m_flags = flags;
        return openInternal(regularOnly);
    }

    bool isOpen() const override { return m_fd != -1; }

    // The assertion needs an open stream, so callers such as ~FStream check isOpen first; the
    // descriptor becomes -1 even if close(2) reports an error.
    void close() override
    {
        requireOpen();
        ::close(m_fd);
        m_fd = -1;
    }

    int fd() const { return m_fd; }

    // fsync forces written data to the storage device; true only when it succeeds.
    bool sync()
    {
        requireOpen();
        return ::fsync(m_fd) == 0;
    }

    bool openInternal(bool regularOnly = false)
    {
        const int systemFlags = fileFlagsToSystem(m_flags);
        // For regularOnly, O_NONBLOCK is added so that opening a FIFO does not wait for its other
        // end before the type check can refuse it.
        const int opening = regularOnly ? (systemFlags | O_NONBLOCK) : systemFlags;
        if ((opening & O_CREAT) != 0) {
            // 0664 is the mode of a newly created file, reduced by the process umask; without
            // O_CREAT no mode is passed.
            m_fd = ::open(m_path.c_str(), opening, 0664);
        } else {
            m_fd = ::open(m_path.c_str(), opening);
        }
        if (m_fd == -1) {
            const int error = errno;
            LOG_AT(Error) << "File \"" << m_path << "\" not open. Error " << error << stl::endl;
            return false;
        }
        if (regularOnly) {
            struct stat status {};
            // A failed fstat is treated like a file of another type: the descriptor is closed and
            // the stream stays closed.
            if (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
                ::close(m_fd);
                m_fd = -1;
                LOG_AT(Error) << "File \"" << m_path << "\" is not a regular file." << stl::endl;
                return false;
            }
            // O_NONBLOCK is cleared only when it was added here, so a caller who asked for
            // FF_NoBlock or FF_NoDelay keeps it.
            if (opening != systemFlags) {
                ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
            }
        }
        LOG_AT(Info) << "File open with following flags: " << systemFlags << "[" << m_flags << "]" << stl::endl;
        return true;
    }

private:
    void requireOpen() const { STL_ASSERT(m_fd != -1); }

    int m_fd = -1;
};

// --- FStream ---------------------------------------------------------------

FStream::FStream() : m_impl(makeUnique<FStreamImpl>()) {}

FStream::FStream(const std::filesystem::path& path, FileFlagsT flags) : m_impl(makeUnique<FStreamImpl>())
{
    // The open result is not returned; callers check isOpen.
    m_impl->open(path, flags);
}

// The base part moves first, rebinding the observers to this FStream; then the impls are swapped,
// so the other stream holds a fresh closed impl and stays usable.
FStream::FStream(FStream&& other) : FStreamBase(stl::move(other)), m_impl(makeUnique<FStreamImpl>())
{
    UniquePtr<FStreamImpl> taken = stl::move(other.m_impl);
    other.m_impl = stl::move(m_impl);
    m_impl = stl::move(taken);
}

FStream& FStream::operator=(FStream&& other)
{
    if (this == &other) {
        return *this;
    }
    // The old impl is destroyed when m_impl is replaced, closing its descriptor, and the other
    // stream gets a fresh closed impl.
    FStreamBase::operator=(stl::move(other));
    UniquePtr<FStreamImpl> fresh = makeUnique<FStreamImpl>();
    m_impl = stl::move(other.m_impl);
    other.m_impl = stl::move(fresh);
    return *this;
}

FStream::~FStream()
{
    // close asserts an open stream, hence the check; a moved-from FStream also has a live but
    // closed impl.
    if (m_impl && m_impl->isOpen()) {
        m_impl->close();
    }
    m_impl.reset(nullptr);
}

void FStream::flush()
{
    STL_ASSERT(m_impl);
    m_impl->flush();
}

bool FStream::seek(SizeT offset, SeekModeE seekMode)
{
    STL_ASSERT(m_impl);
    return m_impl->seek(offset, seekMode);
}

SizeT FStream::position()
{
    STL_ASSERT(m_impl);
    return m_impl->position();
}

SizeT FStream::size()
{
    STL_ASSERT(m_impl);
    return m_impl->size();
}

SizeT FStream::read(UInt8T* data, SizeT maxSize)
{
    STL_ASSERT(m_impl);
    return m_impl->read(data, maxSize);
}

bool FStream::open(const std::filesystem::path& path, FileFlagsT flags)
{
    STL_ASSERT(m_impl);
    return m_impl->open(path, flags);
}

// Anything but a regular file, such as a directory, device or FIFO, is refused with an error log
// and the stream stays closed.
bool FStream::openRegular(const std::filesystem::path& path, FileFlagsT flags)
{
    STL_ASSERT(m_impl);
    return m_impl->openAs(path, flags, true);
}

bool FStream::isOpen() const
{
    STL_ASSERT(m_impl);
    return m_impl->isOpen();
}

void FStream::close()
{
    STL_ASSERT(m_impl);
    m_impl->close();
}

SizeT FStream::write(const UInt8T* data, SizeT size)
{
    STL_ASSERT(m_impl);
    return m_impl->write(data, size);
}

bool FStream::sync()
{
    STL_ASSERT(m_impl);
    return m_impl->sync();
}

int FStream::fd() const
{
    STL_ASSERT(m_impl);
    return m_impl->fd();
}

// --- FStreamObserver -------------------------------------------------------

FStreamObserver::FStreamObserver(FStreamBase& file) : m_alive(true), m_file(file)
{
    file.registerObserver(*this);
}

// Only a live observer unregisters; a dead one's stream was destroyed or replaced.
FStreamObserver::~FStreamObserver()
{
    if (m_alive) {
        m_file.get().unregisterObserver(*this);
    }
}

FStreamBase& FStreamObserver::file() const
{
    STL_ASSERT(m_alive);
    return m_file.get();
}

// --- Whole-file reads ------------------------------------------------------

namespace {

// A size that no buffer can hold: the failed size query of a device or pipe
// (all bits set), or more than the platform can address.
bool unloadable(SizeT size)
{
    // The same bound as ioCount: a size at or above SSIZE_MAX could not be read by the single read
    // call below.
    return size >= static_cast<SizeT>(SSIZE_MAX);
}

} // namespace

// Reads from the current position in one read of the whole size, so a stream not at its start, a
// short read or a failure all give an empty vector, as does an empty file. Example: a 10-byte file
// at position 4 returns 6 bytes, not 10, so the result is empty.
std::vector<UInt8T> load(FStreamBase& file)
{
    const SizeT size = file.size();
    if (unloadable(size)) {
        return {};
    }
    std::vector<UInt8T> data(static_cast<size_t>(size));
    if (file.read(data.data(), size) != size) {
        return {};
    }
    return data;
}

// Same rule as load; an empty file gives an empty text without calling read.
String loadString(FStreamBase& file)
{
    const SizeT size = file.size();
    if (unloadable(size)) {
        return String();
    }
    String text('\0', size);
    if (size != 0 && file.read(reinterpret_cast<UInt8T*>(&text[0]), size) != size) {
        return String();
    }
    return text;
}

} // namespace stream
} // namespace stl
