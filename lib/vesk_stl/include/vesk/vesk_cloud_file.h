#ifndef VESK_VESK_CLOUD_FILE_H
#define VESK_VESK_CLOUD_FILE_H

#include "stl/error.h"
#include "stl/types.h"

#include <filesystem>
#include <string>

// The files that the cloud may fetch: regular files directly inside the log
// directory or the working directory, sent as exactly the size announced in
// the frame's header.
namespace vesk {
namespace cloudfile {

// Whether a name reduced to its last path component can name a file inside
// a directory: the empty name, "." and ".." name the directory itself or its
// parent.
bool isEntryName(const std::string& name);

// A regular file opened for one transfer. Opening never follows a symbolic
// link and never waits (a FIFO with no writer, a device), and takes nothing
// that is not a regular file. The size is taken once, at opening: reads
// stop there however the file grows meanwhile, so a log file still being
// written never sends more than its header announced.
class FileSource {
public:
    FileSource() = default;
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // FileNotOpen when the path cannot be opened or is no regular file;
    // InvalidDataSize for 4 GiB or more, which a header cannot announce.
    stl::ErrorE open(const std::filesystem::path& path);
    bool isOpen() const { return m_fd != -1; }
    // The size announced for the transfer.
    stl::UInt32T size() const { return m_size; }
    // What is still to be read of it.
    stl::UInt32T remaining() const { return m_size - m_read; }
    // Up to `maxSize` bytes, never past the size; 0 when nothing is left, or
    // when the file ended early or could not be read (ended() tells which).
    stl::SizeT read(stl::UInt8T* buffer, stl::SizeT maxSize);
    // The file gave out before its announced size.
    bool ended() const { return isOpen() && remaining() > 0 && m_failed; }
    void close();

private:
    int m_fd = -1;
    stl::UInt32T m_size = 0;
    stl::UInt32T m_read = 0;
    bool m_failed = false;
};

} // namespace cloudfile
} // namespace vesk

#endif
