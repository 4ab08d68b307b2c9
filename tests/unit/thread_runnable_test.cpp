#include "stl/thread.h"

#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls until the condition holds; fails the test after a generous bound so a
// broken worker shows up as a failure and not as a hung test run.
template <class Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

enum class Behaviour { LoopUntilStop, ReturnAtOnce, ThrowStd, ThrowOther };

// An owner as the station's managers write one: it derives from its worker,
// hands it a static function and itself, and stops it in its destructor.
class Pump : public stl::Runnable<stl::WorkerFunctionT<Pump>, Pump*> {
public:
    Pump() = default;
    explicit Pump(const char* name) : Runnable(stl::String(name)) {}
    ~Pump() override { stop(); }

    stl::ErrorE begin(Behaviour behaviour)
    {
        m_behaviour = behaviour;
        return start(&Pump::worker, this);
    }

    static void worker(const stl::RunnableBase::Params* params, Pump* self)
    {
        // The flag first: tests wait for the count and then read the flag.
        self->stopFlagAtStart.store(params->m_stop.load());
        self->runs.fetch_add(1);
        switch (self->m_behaviour) {
        case Behaviour::ReturnAtOnce:
            return;
        case Behaviour::ThrowStd:
            throw std::runtime_error("x");
        case Behaviour::ThrowOther:
            throw 42;
        case Behaviour::LoopUntilStop:
            break;
        }
        while (!params->m_stop.load()) {
            self->cycles.fetch_add(1);
            stl::thread::sleepFor(1);
        }
    }

    std::atomic<int> runs{0};
    std::atomic<int> cycles{0};
    std::atomic<bool> stopFlagAtStart{true};

private:
    Behaviour m_behaviour = Behaviour::LoopUntilStop;
};

// The log line without its prefix, which must name the thread header.
std::string body(const std::string& line)
{
    const std::optional<std::string> rest = rigs::afterPrefix(line, "thread.h");
    EXPECT_TRUE(rest.has_value()) << line;
    return rest.value_or(line);
}

TEST(Runnable, LogsItsLifeWithPrefixAndRunsUntilStopped)
{
    rigs::StdoutCapture capture;
    {
        Pump pump("RS485");
        EXPECT_FALSE(pump.active());
        pump.begin(Behaviour::LoopUntilStop);
        EXPECT_TRUE(pump.active());
        ASSERT_TRUE(eventually([&] { return pump.cycles.load() > 2; }));
        EXPECT_TRUE(pump.running());

        pump.stop();
        EXPECT_FALSE(pump.active());
        EXPECT_FALSE(pump.running());
        EXPECT_EQ(pump.runs.load(), 1);
        EXPECT_FALSE(pump.stopFlagAtStart.load());
        EXPECT_EQ(pump.name(), stl::String("RS485"));
    }
    const std::vector<std::string> lines = rigs::plainLogLines(capture.text());
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    const std::string created = rigs::lineEndingWith(lines, "Thread RS485 created!");
    const std::string started = rigs::lineEndingWith(lines, "Thread RS485 started!");
    EXPECT_EQ(body(created), "[Info] Thread RS485 created!");
    EXPECT_EQ(body(started), "[Info] Thread RS485 started!");
    // The created and started lines come from two threads in either order;
    // the stop line always comes last.
    EXPECT_EQ(body(lines[2]), "[Warning] Thread \"RS485\" stopped.");
}

TEST(Runnable, UnnamedWorkerShowsPlaceholderInEveryLine)
{
    rigs::StdoutCapture capture;
    {
        Pump pump;
        EXPECT_TRUE(pump.name().empty());
        pump.begin(Behaviour::ReturnAtOnce);
        pump.stop();
    }
    const std::vector<std::string> lines = rigs::plainLogLines(capture.text());
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    rigs::lineEndingWith(lines, "[Info] Thread <unnamed> created!");
    rigs::lineEndingWith(lines, "[Info] Thread <unnamed> started!");
    rigs::lineEndingWith(lines, "[Warning] Thread \"<unnamed>\" stopped.");
}

TEST(Runnable, WorkerThatEndsByItselfStaysActiveUntilStopped)
{
    Pump pump("EVSEManager");
    pump.begin(Behaviour::ReturnAtOnce);
    ASSERT_TRUE(eventually([&] { return !pump.running(); }));
    EXPECT_TRUE(pump.active());
    EXPECT_EQ(pump.runs.load(), 1);

    pump.stop();
    EXPECT_FALSE(pump.active());
    EXPECT_FALSE(pump.running());
}

TEST(Runnable, ExceptionsEndTheWorkerWithOneLineEach)
{
    struct Case {
        Behaviour behaviour;
        const char* line;
    };
    const Case cases[] = {
        {Behaviour::ThrowStd, "[Exception] Thread RS485 std exception occured: x"},
        {Behaviour::ThrowOther, "[Exception] Thread RS485 exception occured!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        rigs::StdoutCapture capture;
        Pump pump("RS485");
        pump.begin(c.behaviour);
        ASSERT_TRUE(eventually([&] { return !pump.running(); }));
        EXPECT_TRUE(pump.active());
        EXPECT_EQ(pump.runs.load(), 1);
        pump.stop();

        const std::vector<std::string> lines = rigs::plainLogLines(capture.text());
        ASSERT_EQ(lines.size(), 4u) << capture.text();
        // On the worker: started, the exception, stopped. The created line of
        // the starting thread may fall anywhere between them.
        std::vector<std::string> worker;
        for (const std::string& line : lines) {
            if (line.find("created!") == std::string::npos) {
                worker.push_back(body(line));
            }
        }
        const std::vector<std::string> expected = {"[Info] Thread RS485 started!", c.line,
                                                   "[Warning] Thread \"RS485\" stopped."};
        EXPECT_EQ(worker, expected);
    }
}

TEST(Runnable, RestartsAfterStopWithAFreshStopFlag)
{
    Pump pump("LEDStripManager");
    for (int round = 1; round <= 2; ++round) {
        pump.begin(Behaviour::LoopUntilStop);
        ASSERT_TRUE(eventually([&] { return pump.running() && pump.runs.load() == round; }));
        EXPECT_FALSE(pump.stopFlagAtStart.load()) << "round " << round;
        pump.stop();
        EXPECT_FALSE(pump.active());
    }
    EXPECT_EQ(pump.runs.load(), 2);
}

TEST(Runnable, StopWithoutStartChangesNothing)
{
    rigs::StdoutCapture capture;
    Pump pump("RFIDSerialBase");
    pump.stop();
    pump.stop();
    EXPECT_FALSE(pump.active());
    EXPECT_FALSE(pump.running());
    EXPECT_EQ(pump.runs.load(), 0);
    EXPECT_EQ(capture.text(), "");
}

// What the worker below reports to; it outlives the worker's owner.
struct Sink {
    std::atomic<bool> entered{false};
    std::atomic<int> finished{0};
};

// An owner that forgets to stop its worker: the worker's own destructor must
// stop and join it, or the process would end on a joinable thread.
class Forgetful : public stl::Runnable<stl::WorkerFunctionT<Sink>, Sink*> {
public:
    Forgetful() : Runnable(stl::String("Forgetful")) {}

    void begin(Sink* sink) { EXPECT_EQ(start(&Forgetful::worker, stl::move(sink)), stl::ErrorE::Ok); }

    static void worker(const stl::RunnableBase::Params* params, Sink* sink)
    {
        sink->entered.store(true);
        while (!params->m_stop.load()) {
            stl::thread::sleepFor(1);
        }
        sink->finished.fetch_add(1);
    }
};

TEST(Runnable, DestroyingARunningWorkerStopsAndJoinsIt)
{
    Sink sink;
    {
        Forgetful owner;
        owner.begin(&sink);
        ASSERT_TRUE(eventually([&] { return sink.entered.load(); }));
    }
    EXPECT_EQ(sink.finished.load(), 1);
}

// The assertion line names the thread header. It goes to standard output,
// which the child sends to its error output for the death test to see; the
// exit code is not compared because the thread sanitizer replaces it when a
// finished worker is left unjoined, as it is here on purpose.
bool failedWithExitCode(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

TEST(RunnableDeathTest, BrokenStartContractsEndTheProcess)
{
    // A worker that ended by itself is still active until stopped.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            Pump pump("RS485");
            pump.begin(Behaviour::ReturnAtOnce);
            eventually([&] { return !pump.running(); });
            pump.begin(Behaviour::ReturnAtOnce);
        },
        failedWithExitCode, "\\[assert\\] thread\\.h #");
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            Pump pump("RS485");
            (void)pump.start(nullptr, &pump);
        },
        testing::ExitedWithCode(255), "\\[assert\\] thread\\.h #");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers create threads of their own and handle huge stacks their own
// way; the plain build shows the behaviour.
TEST(RunnableDeathTest, AThreadThatCannotBeCreatedIsReportedAndTheWorkerStaysStartable)
{
    // A default stack larger than any address space makes every new thread
    // fail; only the forked child sees the setting. The child's standard
    // output joins its error output, where the death test looks for the line,
    // and its exit status says whether the failure came back as a result.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            pthread_attr_t usual;
            pthread_getattr_default_np(&usual);
            pthread_attr_t huge;
            pthread_attr_init(&huge);
            // Three quarters of the address space: beyond reach on 32 bits too.
            pthread_attr_setstacksize(&huge, (SIZE_MAX / 4 * 3) & ~static_cast<size_t>(0xFFFF));
            pthread_setattr_default_np(&huge);
            bool reported = false;
            {
                Pump pump("RS485");
                reported = pump.begin(Behaviour::LoopUntilStop) == stl::ErrorE::ExecutionError && !pump.active()
                    && !pump.running() && pump.runs.load() == 0;
                pthread_setattr_default_np(&usual);
                reported = reported && pump.begin(Behaviour::LoopUntilStop) == stl::ErrorE::Ok
                    && eventually([&] { return pump.cycles.load() > 0; });
                pump.stop();
            }
            std::fflush(stdout);
            std::_Exit(reported ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Thread RS485 cannot be started!");
}
#endif

} // namespace
