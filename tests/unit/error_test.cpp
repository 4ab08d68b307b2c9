/*
 * Checks the error layer: `errorToString` names each code from 1 to 50 and gives an empty string
 * outside that range. `STL_ASSERT` and `_Assert` are silent when the check holds; when it fails
 * they write one "[assert] file #line" line to standard output and end the process with status
 * 255, even from a worker thread while the main thread holds locks. The reboot helpers check the
 * program's owner execute bit before they make the injected reboot call. Failing checks run in a
 * forked child, and the parent reads the child's output through a pipe.
 */
#include "stl/error.h"

#include <gtest/gtest.h>

#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "rigs/temp_dir.h"
#include <string>

namespace {

// Values 0, 51 and the largest 32-bit value are cast into `ErrorE` although no enumerator has
// them, and each must map to the empty string.
TEST(ErrorText, NamesEveryCodeAndNothingElse)
{
    struct Case {
        stl::UInt32T code;
        const char* text;
    };
    const Case cases[] = {
        {1, "Ok = 1"},           {2, "FileNotOpen"},   {9, "UnknownError"},
        {20, "InvalidConfig"},   {37, "ExecutionError"}, {47, "FilesystemError"},
        {48, "MissingArgument"}, {49, "NotAuthorized"}, {50, "NotSupported"},
        {0, ""},                 {51, ""},             {0xFFFFFFFFu, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(stl::errorToString(static_cast<stl::ErrorE>(c.code)), c.text) << "code " << c.code;
    }
    // `NotSupported` is the last named code and `_Count` sits one past it, so 51 is the first
    // value without a name.
    EXPECT_EQ(static_cast<int>(stl::ErrorE::NotSupported), 50);
    EXPECT_EQ(static_cast<int>(stl::ErrorE::_Count), 51);
}

TEST(Assert, TrueReturnsTrueAndWritesNothing)
{
    testing::internal::CaptureStdout();
    // The macro is used as an expression, and its value is the condition it checked.
    EXPECT_TRUE(STL_ASSERT(1 + 1 == 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(AssertDeathTest, FalseWritesTheLineAndExitsWith255)
{
    // The empty matcher accepts any stderr, because the line goes to standard output, which the
    // next test reads.
    EXPECT_EXIT(STL_ASSERT(false), testing::ExitedWithCode(255), "");
}

TEST(AssertDeathTest, LineGoesToStandardOutput)
{
    // Death-test matchers only see stderr, so run the failing check in a child
    // and read its standard output through a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child, standard output now goes to the pipe's write end, so the assert line lands
        // where the parent reads.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        stl::_Assert(false, "vesk_evse.cpp", 1234);
        // This is reached only if `_Assert` returned; status 3 differs from 255, so a returning
        // assert fails the status check.
        _exit(3);
    }
    // The parent must close its copy of the write end, or `read` would never see end of file and
    // the loop would block.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(out, "[assert] vesk_evse.cpp #1234\n");
}

// A check that fails on a worker thread while the main thread holds a lock
// that the normal exit path would wait for: the line is written and the
// process is gone at once. The child runs under a watchdog, so a hang shows
// as a failure and not as a stuck test run.
struct ChildEnd {
    // `ended` stays false when the child was still running at the deadline and had to be killed.
    bool ended = false;
    // This is the raw `waitpid` status; after a kill it reports a signal, so `WIFEXITED` fails in
    // the caller.
    int status = 0;
    std::string out;
};

template <class Scenario>
ChildEnd runChild(Scenario scenario)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        scenario();
        _exit(3);
    }
    close(fds[1]);
    ChildEnd end;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &end.status, WNOHANG) == pid) {
            end.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!end.ended) {
        kill(pid, SIGKILL);
        // Reaping after the kill fills in the status and leaves no zombie behind.
        waitpid(pid, &end.status, 0);
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        end.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    return end;
}

// The child's main thread locks this mutex and never unlocks it, so anything on the normal exit
// path that locks it would wait forever.
std::mutex g_heldByMain;

void assertOnAWorker()
{
    std::thread worker([] { stl::_Assert(false, "rs485.cpp", 77); });
    // A failed check on the worker must end the whole process, so this join never returns and the
    // child's `_exit(3)` is never reached.
    worker.join();
}

TEST(AssertDeathTest, AFailureOnAWorkerEndsAtOnceWhateverTheMainThreadHolds)
{
    struct Case {
        const char* name;
        void (*scenario)();
    };
    const Case cases[] = {
        {"standard output's lock",
         [] {
             // The main thread keeps standard output's stream lock, yet the expected output below
             // still requires the line to reach the pipe.
             flockfile(stdout);
             assertOnAWorker();
         }},
        {"a lock an exit handler takes",
         [] {
             // This exit handler would block on the mutex that the next line takes and never
             // releases.
             std::atexit([] { std::lock_guard<std::mutex> guard(g_heldByMain); });
             g_heldByMain.lock();
             assertOnAWorker();
         }},
        {"a lock a static destructor takes",
         [] {
             struct Closing {
                 ~Closing() { std::lock_guard<std::mutex> guard(g_heldByMain); }
             };
             // The destructor of a function-local static runs on normal exit and would block the
             // same way.
             static Closing closing;
             g_heldByMain.lock();
             assertOnAWorker();
         }},
    };
    for (const Case& c : cases) {
        const ChildEnd end = runChild(c.scenario);
        EXPECT_TRUE(end.ended) << c.name << ": the process hung";
        EXPECT_TRUE(WIFEXITED(end.status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(end.status), 255) << c.name;
        EXPECT_EQ(end.out, "[assert] rs485.cpp #77\n") << c.name;
    }
}

class RebootTest : public testing::Test {
protected:
    // The counter is static, so it is cleared before each test; `s_cmd` is simply overwritten by
    // each call.
    void SetUp() override { s_calls = 0; }
    // Restores the default hooks so that later tests do not inherit this test's fake reboot call.
    void TearDown() override { stl::system::resetRebootHooks(); }
    void install(int (*call)(int))
    {
        stl::system::setRebootHooks({m_program.c_str(), call});
    }
    void makeProgram(mode_t mode)
    {
        // The temporary stream is flushed and closed at the end of the statement, before `chmod`
        // runs.
        std::ofstream(m_program) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(m_program.c_str(), mode), 0);
    }
    // Counts its calls, records the command and fails with `EPERM`, without restarting anything.
    static int failingCall(int cmd)
    {
        ++s_calls;
        s_cmd = cmd;
        errno = EPERM;
        return -1;
    }

    rigs::TempDir m_dir;
    std::string m_program = m_dir.file("reboot");
    static int s_calls;
    static int s_cmd;
};
int RebootTest::s_calls = 0;
int RebootTest::s_cmd = 0;

TEST_F(RebootTest, PossibleFollowsTheOwnersExecuteBitOnly)
{
    install(&failingCall);
    // No program file exists yet, so the check reports `FileNotOpen`.
    EXPECT_EQ(stl::system::rebootPossible(), stl::ErrorE::FileNotOpen);

    struct Case {
        mode_t mode;
        stl::ErrorE expected;
    };
    const Case cases[] = {
        {0644, stl::ErrorE::PermissionError},
        {0655, stl::ErrorE::PermissionError}, // group and others do not count
        {0744, stl::ErrorE::Ok},
        {0100, stl::ErrorE::Ok},
    };
    for (const Case& c : cases) {
        makeProgram(c.mode);
        EXPECT_EQ(stl::system::rebootPossible(), c.expected) << std::oct << c.mode;
    }
}

TEST_F(RebootTest, RebootChecksFirstAndReportsAFailedCall)
{
    install(&failingCall);
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::FileNotOpen);
    makeProgram(0644);
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::PermissionError);
    // The check failed, so the reboot call was never made.
    EXPECT_EQ(s_calls, 0);

    makeProgram(0755);
    // A reboot call that fails is reported as `UnknownError`.
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::UnknownError);
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(s_cmd, static_cast<int>(RB_AUTOBOOT));
}

bool mayRestartMachine()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // The offset 7 skips the "CapEff:" prefix; `strtoull` skips the whitespace before the
            // hex digits.
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps & (1ULL << 22)) != 0; // CAP_SYS_BOOT
        }
    }
    return true;
}

TEST_F(RebootTest, RealCallWithoutTheCapabilityFails)
{
    if (mayRestartMachine()) {
        GTEST_SKIP() << "this process could restart the machine; run under setpriv --bounding-set -sys_boot";
    }
    makeProgram(0755);
    // Starting from the default hooks keeps the real reboot call; only the program path is
    // replaced, so that the execute-bit check passes.
    stl::system::resetRebootHooks();
    stl::system::RebootHooks product = stl::system::rebootHooks();
    product.programPath = m_program.c_str();
    stl::system::setRebootHooks(product);
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::UnknownError);
}

} // namespace
