#include "rigs/pty_pair.h"
#include "rigs/tiocm_shim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(PtyPair, CarriesBytesBothWaysAndSurvivesReopen)
{
    rigs::PtyPair pty;
    for (int round = 0; round < 2; ++round) {
        const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "\x44\xCC\x00\x0A", 4), 4);
        EXPECT_EQ(pty.readMaster(4, 1000ms), (std::vector<std::uint8_t>{0x44, 0xCC, 0x00, 0x0A}));

        pty.writeMaster(std::vector<std::uint8_t>{0x0D, 0x0A, 0x00});
        std::uint8_t buf[8] = {};
        ASSERT_EQ(::read(fd, buf, sizeof buf), 3); // raw: no CR/LF translation, no echo
        EXPECT_EQ(buf[0], 0x0D);
        EXPECT_EQ(buf[1], 0x0A);
        EXPECT_EQ(pty.drainMaster(50ms, 200ms).size(), 0u);
        ::close(fd);
    }
}

TEST(TiocmShim, AnswersModemLineRequestsOnAPty)
{
    rigs::PtyPair pty;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    int lines = -1;
    ASSERT_EQ(::ioctl(fd, TIOCMGET, &lines), 0);
    EXPECT_EQ(lines, 0);
    lines |= TIOCM_DTR | TIOCM_RTS;
    ASSERT_EQ(::ioctl(fd, TIOCMSET, &lines), 0);
    int again = 0;
    ASSERT_EQ(::ioctl(fd, TIOCMGET, &again), 0);
    EXPECT_EQ(again, TIOCM_DTR | TIOCM_RTS);
    EXPECT_EQ(vesk_tiocm_shim_lines(fd), TIOCM_DTR | TIOCM_RTS);

    // The lines belong to the open descriptor: once it is closed, a terminal
    // that later gets the same number starts with none, as a fresh open of a
    // port does. (A port a driver closed must not leak into the next one.)
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(vesk_tiocm_shim_lines(fd), -1);
    const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup2(other, fd), fd);
    ASSERT_EQ(::ioctl(fd, TIOCMGET, &again), 0);
    EXPECT_EQ(again, 0);
    ::close(fd);
    ::close(other);

    // Anything that is not a terminal still gets the library's own answer.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    EXPECT_EQ(::ioctl(pipefd[0], TIOCMGET, &lines), -1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

} // namespace
