/*
 * Tests stl::init, which starts the TLS library of the network layer and then the GPIO library,
 * and the process panic. Fake start calls, installed through network::setSecurityLayerHooks,
 * record each call in g_calls and answer with g_sslResult and g_cryptoResult. SetUp clears those
 * and the GPIO simulator, and TearDown puts the real hooks back, so the fakes stay inside the test
 * that installs them. The panic test runs stl::proces::panic in a forked child and reads its
 * standard output through a pipe.
 */
#include "base/init.h"

#include "stl/network.h"
#include "stl/network_openssl.h"

#include "gpio/gpio_sim.h"
#include "rigs/net_test.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using stl::InitRetvE;

// The start calls of the TLS library as a test plays them: each records
// that it ran and answers as told.
std::vector<std::string> g_calls;
// 1 is the success answer; the cases below show that 0 and 2 both count as failure.
int g_sslResult = 1;
int g_cryptoResult = 1;

int fakeInitSsl()
{
    // The call is recorded before answering, so a failing call still appears in g_calls.
    g_calls.push_back("ssl");
    return g_sslResult;
}

int fakeInitCrypto()
{
    g_calls.push_back("crypto");
    return g_cryptoResult;
}

class NetInit : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpio_sim::reset();
        g_calls.clear();
        g_sslResult = 1;
        g_cryptoResult = 1;
    }

    void TearDown() override
    {
        // Without this the fakes would stay installed for every later test in the process.
        network::resetSecurityLayerHooks();
        gpio_sim::reset();
    }

    // Only the test that calls this uses the fakes; the others run the real start calls.
    static void fakeSecurityLayer() { network::setSecurityLayerHooks({&fakeInitSsl, &fakeInitCrypto}); }
};

TEST_F(NetInit, StartsTheTlsLibraryThenTheGpioLibrary)
{
    InitRetvE result = InitRetvE::NetworkInitFailed;
    // With the real library, success must print nothing at all.
    const std::string out = rigs::captureStdout([&] { result = stl::init(); });
    EXPECT_EQ(result, InitRetvE::Success);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(gpio_sim::isSetUp());
    EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::Setup), 1u);
    // network::init and network::deinit still answer OK when called again after stl::init.
    EXPECT_EQ(network::init(), network::IOStatusE_OK);
    EXPECT_EQ(network::deinit(), network::IOStatusE_OK);
}

TEST_F(NetInit, TlsLibraryFailureStopsBeforeTheGpioLibrary)
{
    struct Case {
        const char* what;
        int ssl;
        int crypto;
        std::vector<std::string> calls;
    };
    // A failing SSL part stops before crypto is called; a crypto answer of 2 fails like 0.
    const Case cases[] = {
        {"SSL part fails", 0, 1, {"ssl"}},
        {"crypto part fails", 1, 0, {"ssl", "crypto"}},
        {"a result other than 1 is no success", 1, 2, {"ssl", "crypto"}},
    };
    fakeSecurityLayer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp is called by hand to clear calls, answers and the simulator between cases; the
        // hooks installed above stay.
        SetUp();
        g_sslResult = c.ssl;
        g_cryptoResult = c.crypto;
        // initSecurityLayer alone reports the failure as IOStatusE_SSLInitError.
        EXPECT_EQ(network::initSecurityLayer(), network::IOStatusE_SSLInitError);
        EXPECT_EQ(g_calls, c.calls);

        g_calls.clear();
        InitRetvE result = InitRetvE::Success;
        // stl::init goes through the same hooks, so it makes the same calls and then stops with
        // NetworkInitFailed.
        const std::string out = rigs::captureStdout([&] { result = stl::init(); });
        EXPECT_EQ(result, InitRetvE::NetworkInitFailed);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_NE(out.find("Error\033[0m\033[37m] Could not init network library\r\n"), std::string::npos) << out;
        // The error line begins with the init.cpp file-and-line prefix.
        EXPECT_EQ(out.rfind("[init.cpp #", 0), 0u) << out;
        // GPIO setup was never reached.
        EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::Setup), 0u);
        EXPECT_FALSE(gpio_sim::isSetUp());
    }

    SetUp();
    // With both answers back at 1, the same hooks succeed and call ssl then crypto.
    EXPECT_EQ(network::initSecurityLayer(), network::IOStatusE_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"ssl", "crypto"}));
}

TEST_F(NetInit, GpioLibraryFailureIsReported)
{
    // Only GPIO setup fails; the network part succeeds, so no network error line may appear.
    gpio_sim::setFailing(gpio_sim::CallE::Setup, true);
    InitRetvE result = InitRetvE::Success;
    const std::string out = rigs::captureStdout([&] { result = stl::init(); });
    EXPECT_EQ(result, InitRetvE::GPIOInitFailed);
    EXPECT_NE(out.find("Error\033[0m\033[37m] Could not init GPIO library\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("network library"), std::string::npos) << out;
    EXPECT_EQ(gpio_sim::callCount(gpio_sim::CallE::Setup), 1u);
}

// The panic never returns, so it runs in a child process whose standard
// output the test reads and which the test ends afterwards.
TEST(NetPanic, AnnouncesItselfAndStaysAlive)
{
    int pipeFds[2];
    // pipeFds[0] is the parent's read end; pipeFds[1] becomes the child's standard output.
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Flushes before fork so that buffered text is not written a second time by the child.
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // Never returns; the parent ends the child with SIGKILL.
        stl::proces::panic();
    }
    ::close(pipeFds[1]);

    std::string text;
    const std::string expected = "*** SYSTEM PANICKED! ***\r\n";
    // Reads until the whole line has arrived, or for at most 100 polls of 100 ms each, ten
    // seconds.
    for (int i = 0; i < 100 && text.size() < expected.size(); ++i) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            char buffer[64];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            // 0 means the child closed its output and below 0 a read error; either ends the loop.
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Still sleeping a while after its line: it did not return into an exit.
    pollfd p{pipeFds[0], POLLIN, 0};
    // 600 ms of silence is expected: 0 from poll means neither more data nor an end of file.
    const int more = ::poll(&p, 1, 600);
    int status = 0;
    // With WNOHANG, 0 means the child is still running.
    const pid_t waited = ::waitpid(child, &status, WNOHANG);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);

    EXPECT_EQ(text, expected);
    EXPECT_EQ(more, 0) << "the panicking process wrote more or closed its output";
    EXPECT_EQ(waited, 0) << "the panicking process ended";
}

} // namespace
