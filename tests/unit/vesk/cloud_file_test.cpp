/*
 * Tests the cloud file layer: which directory entry names count as files, and how FileSource reads
 * a file that changes after open() or is not a regular file. FileSource takes the size at open(),
 * and read() delivers at most that many bytes. remaining() and ended() then tell whether the file
 * ran short.
 */
#include "vesk/vesk_cloud_file.h"

#include "rigs/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using stl::ErrorE;
using vesk::cloudfile::FileSource;

TEST(CloudFileNames, TheDirectoryAndItsParentAreNoFiles)
{
    for (const char* name : {"", ".", ".."}) {
        EXPECT_FALSE(vesk::cloudfile::isEntryName(name)) << name;
    }
    for (const char* name : {"a", "...", ".log", "..x"}) {
        EXPECT_TRUE(vesk::cloudfile::isEntryName(name)) << name;
    }
}

// Calls read() until it returns 0, appending each chunk. It therefore stops both at the size fixed
// at opening and where the file ends early.
std::string readAll(FileSource& file)
{
    std::string out;
    stl::UInt8T piece[1024];
    for (stl::SizeT got; (got = file.read(piece, sizeof piece)) > 0;) {
        out.append(reinterpret_cast<const char*>(piece), got);
    }
    return out;
}

TEST(CloudFileSource, AGrowingFileGivesExactlyTheSizeFoundAtOpening)
{
    rigs::TempDir dir(true);
    dir.write("service.log", std::string(2500, 'a'));
    FileSource file;
    ASSERT_EQ(file.open("service.log"), ErrorE::Ok);
    EXPECT_EQ(file.size(), 2500u);
    // Appended after open(): the 700 new bytes lie beyond the size taken at opening, so none of
    // them may be read.
    std::ofstream("service.log", std::ios::app) << std::string(700, 'b');
    EXPECT_EQ(readAll(file), std::string(2500, 'a'));
    EXPECT_EQ(file.remaining(), 0u);
    EXPECT_FALSE(file.ended());
}

TEST(CloudFileSource, AShrunkenFileEndsEarlyAndSaysSo)
{
    rigs::TempDir dir(true);
    dir.write("service.log", std::string(3000, 'a'));
    FileSource file;
    ASSERT_EQ(file.open("service.log"), ErrorE::Ok);
    // Cut to 1000 bytes after open() found 3000, so 3000 - 1000 = 2000 bytes stay unread and
    // ended() must say so.
    ASSERT_EQ(::truncate("service.log", 1000), 0);
    EXPECT_EQ(readAll(file).size(), 1000u);
    EXPECT_EQ(file.remaining(), 2000u);
    EXPECT_TRUE(file.ended());
    EXPECT_EQ(file.read(nullptr, 10), 0u);
}

TEST(CloudFileSource, OnlyRegularFilesBelowFourGibibytesOpen)
{
    rigs::TempDir dir(true);
    dir.write("plain", "x");
    std::filesystem::create_directory("dir");
    std::filesystem::create_symlink("plain", "link");
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    for (const char* path : {"missing", "dir", "link", "fifo", "/dev/null"}) {
        FileSource file;
        EXPECT_EQ(file.open(path), ErrorE::FileNotOpen) << path;
        EXPECT_FALSE(file.isOpen()) << path;
    }

    std::ofstream("huge").close();
    std::error_code ec;
    // 4 << 30 is 4294967296, one past the largest 32-bit size; one byte less is 0xFFFFFFFF and
    // still opens. Sparse files keep this cheap, and the test skips where the filesystem cannot
    // make one.
    for (const stl::UInt64T size : {4ull << 30, (4ull << 30) - 1}) {
        std::filesystem::resize_file("huge", size, ec);
        if (ec) {
            GTEST_SKIP() << "no sparse file of 4 GiB here: " << ec.message();
        }
        FileSource file;
        const bool fits = size <= 0xFFFFFFFFull;
        EXPECT_EQ(file.open("huge"), fits ? ErrorE::Ok : ErrorE::InvalidDataSize) << size;
        // A refused open leaves size() at 0.
        EXPECT_EQ(file.size(), fits ? 0xFFFFFFFFu : 0u) << size;
    }
}

} // namespace
