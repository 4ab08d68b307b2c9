#ifndef STL_FSTREAM_H
#define STL_FSTREAM_H

#include "stl/memory.h"
#include "stl/stream.h"
#include "stl/string.h"
#include "stl/types.h"
#include "stl/utility.h"

#include <filesystem>
#include <map>
#include <vector>

namespace stl {
namespace stream {

// Open flags of a file stream. The values are fixed: callers pass them as
// plain numbers and the open line prints them.
using FileFlagsT = UInt32T;
inline constexpr FileFlagsT FF_NoBlock = 0x01;
inline constexpr FileFlagsT FF_R = 0x02;
inline constexpr FileFlagsT FF_W = 0x04;
inline constexpr FileFlagsT FF_RW = FF_R | FF_W;
inline constexpr FileFlagsT FF_NoCTTY = 0x08;
inline constexpr FileFlagsT FF_NoDelay = 0x10;
inline constexpr FileFlagsT FF_App = 0x20;
inline constexpr FileFlagsT FF_Trunc = 0x40;
inline constexpr FileFlagsT FF_Create = 0x80;

// The flags of the system's open() for a set of stream flags.
int fileFlagsToSystem(FileFlagsT flags);

class FStreamObserver;

// A file as a stream: the input and output sides over one stream root.
class FStreamBase : public virtual IStreamBase, public virtual OStreamBase {
public:
    FStreamBase();
    // Observers of a moved stream follow it to its new object.
    FStreamBase(FStreamBase&& other);
    FStreamBase& operator=(FStreamBase&& other);
    // Every observer still registered learns that the file is gone.
    ~FStreamBase() override;

    // Closes a file still held, then opens the path; true when it is open.
    virtual bool open(const std::filesystem::path& path, FileFlagsT flags) = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;

    explicit operator bool() const { return isOpen(); }

    void registerObserver(FStreamObserver& observer);
    void unregisterObserver(FStreamObserver& observer);

    // Every insertion of the output side, returning the file so that chains
    // keep writing into it.
    template <class T, class = OStreamBaseInsertionT<T>>
    FStreamBase& operator<<(const T& value)
    {
        OStreamBase::operator<<(value);
        return *this;
    }

protected:
    std::filesystem::path m_path;
    FileFlagsT m_flags = 0;
    std::map<FStreamObserver*, ReferenceWrapper<FStreamObserver>, Less<FStreamObserver*>> m_observerMap;
};

// A file stream over a POSIX descriptor. Writes go to the system at once; a
// closed stream allows only open, isOpen and flush (anything else is a broken
// contract and ends the process), so callers check isOpen() first.
class FStream : public FStreamBase {
public:
    class FStreamImpl;

    FStream();
    // Opens at once; a failure is only logged (check isOpen()).
    FStream(const std::filesystem::path& path, FileFlagsT flags);
    // The source is left closed and usable.
    FStream(FStream&& other);
    FStream& operator=(FStream&& other);
    ~FStream() override;

    void flush() override;
    // Offsets travel as the platform's signed 32-bit file offsets: a backward
    // move is the two's complement of the distance. Beg reports whether the
    // position reached is the offset; Set and End always report true.
    bool seek(SizeT offset, SeekModeE seekMode) override;
    SizeT position() override;
    SizeT size() override;
    // One system read; 0 at the end of the file and on an error (logged).
    SizeT read(UInt8T* data, SizeT maxSize) override;
    bool open(const std::filesystem::path& path, FileFlagsT flags) override;
    // As open, for the files the station keeps: the open never waits (a FIFO
    // or a device in the file's place cannot hold the caller), and anything
    // but a regular file is closed again at once with an Error line. The
    // descriptor then has the flags asked for.
    bool openRegular(const std::filesystem::path& path, FileFlagsT flags);
    bool isOpen() const override;
    void close() override;
    using OStreamBase::write;
    // One system write; the count written, possibly short; 0 on an error.
    SizeT write(const UInt8T* data, SizeT size) override;

    // Waits until what was written is on the storage device (fsync); for the
    // files that must survive a power cut.
    bool sync();

    template <class T, class = OStreamBaseInsertionT<T>>
    FStream& operator<<(const T& value)
    {
        FStreamBase::operator<<(value);
        return *this;
    }

protected:
    // The descriptor of the open file, -1 when closed: for streams that set
    // up the device behind it (a serial line).
    int fd() const;

private:
    UniquePtr<FStreamImpl> m_impl;
};

// Watches whether a file stream still exists.
class FStreamObserver {
public:
    explicit FStreamObserver(FStreamBase& file);
    virtual ~FStreamObserver();
    FStreamObserver(const FStreamObserver&) = delete;
    FStreamObserver& operator=(const FStreamObserver&) = delete;

    bool alive() const { return m_alive; }
    explicit operator bool() const { return m_alive; }
    // Only while alive (assertion).
    FStreamBase& file() const;

private:
    friend class FStreamBase;

    bool m_alive;
    ReferenceWrapper<FStreamBase> m_file;
};

// The whole file in one read of size() bytes from the current position (the
// start of a freshly opened file); nothing when the read comes out short.
std::vector<UInt8T> load(FStreamBase& file);
String loadString(FStreamBase& file);

} // namespace stream
} // namespace stl

#endif
