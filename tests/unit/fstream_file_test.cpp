/*
 * Tests stl::stream::FStream, a file stream that holds one system file descriptor while open,
 * against real files in a TempDir. The tests cover how its flags map to open(2) flags, what it
 * logs when opening, how the access mode limits reads and writes, and seeking. They also cover
 * formatted output, whole-file loading, moves, observers and the assertions a closed stream
 * enforces. StdoutCapture catches the library's log lines so a test can compare them or simply
 * keep them quiet. The helpers turn text into bytes, read up to a given size and count the
 * process's open descriptors.
 */
#include "stl/fstream.h"

#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include "stl/time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace stl::stream;
using SeekModeE = stl::stream::StreamBase::SeekModeE;
using namespace std::string_literals;

const stl::UInt8T* bytes(const char* text)
{
    return reinterpret_cast<const stl::UInt8T*>(text);
}

std::string readSome(FStream& file, stl::SizeT maxSize)
{
    // The buffer starts at maxSize and is cut to the count read returns, so a short read shortens
    // the result: maxSize 10 on "abcd" gives four bytes, and at end of file it gives an empty
    // string.
    std::string buffer(static_cast<size_t>(maxSize), '\0');
    buffer.resize(static_cast<size_t>(file.read(reinterpret_cast<stl::UInt8T*>(&buffer[0]), maxSize)));
    return buffer;
}

size_t openDescriptors()
{
    // Each entry of /proc/self/fd is one open descriptor; only the difference between two counts
    // is used, so whatever the listing itself holds open cancels out.
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it) {
        ++count;
    }
    return count;
}

TEST(FileFlags, MapToTheSystemOpenFlags)
{
    struct Case {
        FileFlagsT flags;
        int system;
    };
    // Linux values: O_WRONLY 1, O_RDWR 2, O_CREAT 0x40, O_NOCTTY 0x100,
    // O_TRUNC 0x200, O_APPEND 0x400, O_NONBLOCK 0x800.
    const Case cases[] = {
        {0, 0},
        {FF_R, 0},
        {FF_W, 1},
        {FF_RW, 2},
        {FF_W | FF_Trunc | FF_Create, 577},
        {FF_W | FF_Create, 0x41},
        {FF_W | FF_App | FF_Create, 0x441},
        {FF_RW | FF_NoCTTY | FF_NoDelay | FF_NoBlock, 0x902},
        {FF_NoDelay, 0x800},
        {FF_NoBlock, 0x800},
        {FF_R | FF_Trunc, 0x200},
    };
    // Read is 0, so FF_R alone adds nothing and FF_R | FF_Trunc gives only 0x200. FF_W | FF_Trunc
    // | FF_Create is 1 + 0x200 + 0x40 = 577. FF_NoDelay and FF_NoBlock both map to O_NONBLOCK, so
    // with FF_RW and FF_NoCTTY they give 2 + 0x100 + 0x800 = 0x902.
    for (const Case& c : cases) {
        EXPECT_EQ(fileFlagsToSystem(c.flags), c.system) << "flags " << c.flags;
    }
    // The library's own values differ from the system's: the same three flags are 196 here and 577
    // after mapping, and the open log line prints both.
    EXPECT_EQ(FF_W | FF_Trunc | FF_Create, 196u);
    EXPECT_EQ(FF_RW | FF_NoCTTY | FF_NoDelay | FF_NoBlock, 31u);
}

TEST(FStreamOpen, LogsTheFlagsOrTheSystemError)
{
    rigs::TempDir dir;
    rigs::StdoutCapture capture;

    // Opening logs one Info line with the system flags first and the library flags in brackets.
    FStream created(dir.file("new"), FF_W | FF_Trunc | FF_Create);
    EXPECT_TRUE(created.isOpen());
    EXPECT_TRUE(static_cast<bool>(created));
    std::vector<std::string> lines = rigs::plainLogLines(capture.take());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(rigs::afterPrefix(lines[0], "fstream.cpp"), "[Info] File open with following flags: 577[196]") << lines[0];

    // Truncating without creating does not make a missing file.
    FStream missing(dir.file("missing"), FF_W | FF_Trunc);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(static_cast<bool>(missing));
    EXPECT_FALSE(dir.exists("missing"));
    lines = rigs::plainLogLines(capture.take());
    ASSERT_EQ(lines.size(), 1u);
    // Error 2 is the errno of the failed open, ENOENT on Linux.
    EXPECT_EQ(rigs::afterPrefix(lines[0], "fstream.cpp"), "[Error] File \"" + dir.file("missing") + "\" not open. Error 2")
        << lines[0];
}

TEST(FStreamOpen, AccessModeDecidesWhatWorks)
{
    rigs::TempDir dir;
    dir.write("data", "abcd");
    rigs::StdoutCapture capture;

    FStream readOnly(dir.file("data"), FF_R);
    // A write on a read-only stream returns 0 and logs nothing; flags 0 behave the same, since
    // read-only access is system value 0.
    EXPECT_EQ(readOnly.write(bytes("x"), 1), 0u); // refused without a log line
    EXPECT_EQ(readSome(readOnly, 10), "abcd");
    EXPECT_EQ(readSome(readOnly, 10), "");       // end of file, no log line
    FStream noAccessFlag(dir.file("data"), 0);
    EXPECT_EQ(noAccessFlag.write(bytes("x"), 1), 0u);
    // Discards the open log lines so the count below covers only the write-only stream.
    capture.take();

    // Without FF_Trunc the write overwrites the first byte in place and leaves "Wbcd".
    FStream writeOnly(dir.file("data"), FF_W);
    EXPECT_EQ(writeOnly.write(bytes("W"), 1), 1u);
    stl::UInt8T byte = 0;
    EXPECT_EQ(writeOnly.read(&byte, 1), 0u);
    const std::vector<std::string> lines = rigs::plainLogLines(capture.take());
    // One line comes from the open and one from the failed read; errno 9 is EBADF on Linux, since
    // the descriptor was opened for writing only.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(rigs::afterPrefix(lines[1], "fstream.cpp"), "[Error] Reading file failed! -1 error: 9") << lines[1];

    FStream both(dir.file("data"), FF_RW);
    EXPECT_EQ(readSome(both, 2), "Wb");
    EXPECT_EQ(both.write(bytes("Z"), 1), 1u);
    // Reading two bytes moved the position to 2, so Z lands on the c.
    EXPECT_EQ(dir.read("data"), "WbZd");
}

TEST(FStreamOpen, CreatedFileGetsReadWriteForOwnerAndGroupLessTheMask)
{
    rigs::TempDir dir;
    rigs::StdoutCapture quiet;
    // umask(0) returns the mask in force, which is put back after the loop; each case then sets
    // its own mask.
    const mode_t previous = ::umask(0);
    struct Case {
        mode_t mask;
        mode_t mode;
    };
    // The stream asks for 0664 and the kernel clears the masked bits: 0664 & ~022 = 0644 and 0664
    // & ~077 = 0600.
    const Case cases[] = {{0, 0664}, {022, 0644}, {077, 0600}};
    for (const Case& c : cases) {
        ::umask(c.mask);
        const std::string name = "file" + std::to_string(c.mask);
        FStream file(dir.file(name), FF_W | FF_Create);
        ASSERT_TRUE(file.isOpen());
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
        // Only the permission bits are compared, because st_mode also holds the file type.
        EXPECT_EQ(st.st_mode & 0777, c.mode) << "mask " << c.mask;
    }
    ::umask(previous);
}

TEST(FStreamOpen, ReopeningClosesTheHeldFileFirst)
{
    rigs::TempDir dir;
    dir.write("a", "first");
    dir.write("b", "second");
    rigs::StdoutCapture quiet;
    const size_t before = openDescriptors();

    FStream file;
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.open(dir.file("a"), FF_R));
    EXPECT_EQ(openDescriptors(), before + 1);
    // Opening a second file on the same stream keeps the count at one extra descriptor, which
    // shows the first file was closed.
    EXPECT_TRUE(file.open(dir.file("b"), FF_R));
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_EQ(readSome(file, 20), "second");

    // A failed open leaves the stream closed, holding nothing.
    EXPECT_FALSE(file.open(dir.file("missing"), FF_R));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(openDescriptors(), before);

    EXPECT_TRUE(file.open(dir.file("a"), FF_R));
    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(openDescriptors(), before);
}

TEST(FStreamPosition, SeekPositionAndSize)
{
    rigs::TempDir dir;
    dir.write("data", "abcd");
    rigs::StdoutCapture quiet;
    FStream file(dir.file("data"), FF_RW);

    EXPECT_EQ(file.size(), 4u);
    EXPECT_TRUE(file.seek(2, SeekModeE::Beg));
    EXPECT_EQ(file.size(), 4u);
    EXPECT_EQ(file.position(), 2u) << "size() must leave the position alone";

    // Backward moves are given as the two's complement of the distance.
    EXPECT_TRUE(file.seek(static_cast<stl::SizeT>(-1), SeekModeE::Set));
    EXPECT_EQ(file.position(), 1u);
    // End counts back from the size: 4 - 1 = 3, so the read there returns only the last byte.
    EXPECT_TRUE(file.seek(static_cast<stl::SizeT>(-1), SeekModeE::End));
    EXPECT_EQ(file.position(), 3u);
    EXPECT_EQ(readSome(file, 5), "d");

    // Only the low 32 bits travel: position 5 is not the offset asked for.
    EXPECT_FALSE(file.seek((static_cast<stl::SizeT>(1) << 32) + 5, SeekModeE::Beg));
    EXPECT_EQ(file.position(), 5u);

    // Past the end: allowed, and a write there leaves a zero-filled gap.
    EXPECT_TRUE(file.seek(10, SeekModeE::Beg));
    EXPECT_EQ(file.position(), 10u);
    EXPECT_EQ(file.size(), 4u);
    // Writing at 10 extends the file to 11 bytes, and bytes 4 to 9 read back as zeros.
    EXPECT_EQ(file.write(bytes("x"), 1), 1u);
    EXPECT_EQ(file.size(), 11u);
    EXPECT_EQ(dir.read("data"), "abcd"s + std::string(6, '\0') + "x");
}

TEST(FStreamOutput, FormattedValuesGoIntoTheFile)
{
    rigs::TempDir dir;
    rigs::StdoutCapture quiet;
    {
        FStream file(dir.file("record"), FF_W | FF_Create);
        // Each operator<< returns the static type it was called on, so a chain on FStream stays
        // FStream and a chain through the base stays FStreamBase.
        static_assert(std::is_same_v<decltype(file << "x" << 'y'), FStream&>);
        FStreamBase& base = file;
        static_assert(std::is_same_v<decltype(base << 1), FStreamBase&>);
        // Integers print in decimal with their sign, the float with six decimals (230.500000), and
        // the three-byte String keeps its embedded null.
        file << "START;" << 'c' << static_cast<stl::Int64T>(-1700000000000) << ';' << static_cast<stl::UInt32T>(4000000000u)
             << ';' << 230.5f << ';' << stl::String("a\0b", 3) << ';'
             << stl::time::DateTime::fromLocal(2024, 3, 5, 9, 7);
        // A DateTime prints as day.month. year hour:minute without zero padding, and stl::endl
        // adds a carriage return and a line feed.
        base << ';' << stl::time::DateTime::fromLocal(2023, 12, 31, 23, 59) << stl::endl;
        EXPECT_TRUE(file.sync());
    }
    // The file is read back only after the block ends and the stream has been destroyed.
    EXPECT_EQ(dir.read("record"), "START;c-1700000000000;4000000000;230.500000;a\0b;5.3. 2024 9:7;31.12. 2023 23:59\r\n"s);
}

TEST(FStreamLoad, WholeFileOrNothing)
{
    rigs::TempDir dir;
    dir.write("data", "hello\0world"s);
    dir.write("empty", "");
    rigs::StdoutCapture quiet;

    FStream file(dir.file("data"), FF_R);
    // load reads from the current position into a byte vector, so the embedded null survives.
    const std::vector<stl::UInt8T> data = load(file);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello\0world"s);
    EXPECT_TRUE(load(file).empty()) << "a second load starts at the end and comes out short";
    ASSERT_TRUE(file.seek(0, SeekModeE::Beg));
    const stl::String text = loadString(file);
    EXPECT_EQ(std::string(text.c_str(), static_cast<size_t>(text.length())), "hello\0world"s);
    ASSERT_TRUE(file.seek(1, SeekModeE::Beg));
    // From offset 1 only 10 of the 11 bytes remain, so loadString returns nothing rather than part
    // of the text.
    EXPECT_TRUE(loadString(file).empty());

    FStream empty(dir.file("empty"), FF_R);
    // An empty file gives empty results from both functions without failing.
    EXPECT_TRUE(load(empty).empty());
    EXPECT_TRUE(loadString(empty).empty());
}

TEST(FStreamMove, TargetTakesTheFileAndObserversSourceStaysUsable)
{
    rigs::TempDir dir;
    dir.write("data", "abc");
    dir.write("other", "xyz");
    rigs::StdoutCapture quiet;

    FStream source(dir.file("data"), FF_R);
    FStreamObserver observer(source);
    // The move leaves source closed, hands its file to target and repoints the observer from
    // source to target.
    FStream target(std::move(source));
    EXPECT_FALSE(source.isOpen());
    EXPECT_TRUE(target.isOpen());
    EXPECT_EQ(readSome(target, 5), "abc");
    ASSERT_TRUE(observer.alive());
    EXPECT_EQ(&observer.file(), static_cast<FStreamBase*>(&target));

    // A moved-from stream can open and read a new file.
    EXPECT_TRUE(source.open(dir.file("other"), FF_R));
    EXPECT_EQ(readSome(source, 5), "xyz");

    FStream assigned;
    // Move assignment repoints the observer again, this time to assigned.
    assigned = std::move(target);
    EXPECT_FALSE(target.isOpen());
    EXPECT_TRUE(assigned.isOpen());
    EXPECT_EQ(&observer.file(), static_cast<FStreamBase*>(&assigned));
}

TEST(FStreamObserver, KnowsWhetherItsFileStillExists)
{
    auto file = std::make_unique<FStream>();
    FStreamObserver watcher(*file);
    EXPECT_TRUE(watcher.alive());
    EXPECT_TRUE(static_cast<bool>(watcher));
    EXPECT_EQ(&watcher.file(), static_cast<FStreamBase*>(file.get()));
    {
        // An observer that goes first leaves nothing behind in the file.
        FStreamObserver shortLived(*file);
    }
    // Destroying the stream clears alive(); file() then fails an assertion, which ends the process
    // with code 255.
    file.reset();
    EXPECT_FALSE(watcher.alive());
    EXPECT_FALSE(static_cast<bool>(watcher));
    EXPECT_EXIT(watcher.file(), testing::ExitedWithCode(255), "");
}

TEST(FStreamDeathTest, ClosedStreamAllowsOnlyOpenIsOpenAndFlush)
{
    FStream closed;
    // flush is allowed on a closed stream; each operation in the list below fails an assertion and
    // ends the process with code 255.
    closed.flush();
    EXPECT_FALSE(closed.isOpen());
    stl::UInt8T byte = 0;
    const std::function<void()> forbidden[] = {
        [&] { closed.read(&byte, 1); },
        [&] { closed.write(&byte, 1); },
        [&] { closed.seek(0, SeekModeE::Beg); },
        [&] { closed.position(); },
        [&] { closed.size(); },
        [&] { closed.close(); },
        [&] { closed.sync(); },
    };
    for (const std::function<void()>& operation : forbidden) {
        // Each call runs in its own death-test child, so one exit does not stop the others from
        // being checked.
        EXPECT_EXIT(operation(), testing::ExitedWithCode(255), "");
    }
}

TEST(FStreamDeathTest, UnknownSeekModeIsAnAssertion)
{
    rigs::TempDir dir;
    dir.write("data", "abc");
    // A SeekModeE built from 3, which matches none of the modes the tests use, makes seek fail an
    // assertion; the stream is opened inside the child.
    EXPECT_EXIT(
        {
            FStream file(dir.file("data"), FF_R);
            file.seek(0, static_cast<SeekModeE>(3));
        },
        testing::ExitedWithCode(255), "");
}

} // namespace
