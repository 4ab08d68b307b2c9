/*
 * Runs the Shelly 3EM network driver against local rigs: a fake meter that plays reply scenarios,
 * refused and stalled ports, a manual clock and captured output. Driver builds a meter whose
 * status callback feeds a Reports, which keeps every report under a mutex so the test thread can
 * wait for those made on the worker thread. Single update() calls check the result, the logged
 * lines, the retry count and the reported status and values. The worker tests move the manual
 * clock on to drive the polling period and check prompt stops, a restart and stopping by
 * destruction. Tests that shorten or lengthen the request time-out rely on TearDown to reset it.
 */
#include "drivers/energymeter/shelly_3em.h"
#include "rigs/fake_energymeter.h"
#include "rigs/log_lines.h"
#include "rigs/loopback_socket.h"
#include "rigs/manual_clock.h"
#include "rigs/stalled_port.h"
#include "rigs/stdout_capture.h"
#include "rigs/test_capture.h"
#include "rigs/tls_server.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace stl::driver::energymeter;
using rigs::MeterScenario;
using stl::ErrorE;

// What the driver reported, in order.
class Reports {
public:
    // Static so it fits the driver's callback type; the Reports comes back through the void* given
    // to setArg. It notifies under the lock so any waitFor sees the new report.
    static void receive(Measurement measurement, ConnectionStatusE status, void* arg)
    {
        auto* self = static_cast<Reports*>(arg);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_reports.emplace_back(measurement, status);
        self->m_changed.notify_all();
    }

    // Returns a copy taken under the lock, so the caller can look at it while the worker keeps
    // adding.
    std::vector<std::pair<Measurement, ConnectionStatusE>> all() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    std::size_t count() const { return all().size(); }
    // The predicate form returns at once when enough reports are already there and ignores
    // spurious wake-ups; false means the timeout passed first.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_reports.size() >= count; });
    }

private:
    // Mutable so the const readers can lock and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<Measurement, ConnectionStatusE>> m_reports;
};

// A meter driver reporting to `reports`, polling every 1500 ms.
struct Driver {
    // The 1500 ms period is what the worker tests advance the clock by to reach each poll.
    Driver(const char* ip, int port) : meter(UsageE::ElectricalNetworkMonitor, address(ip, port), stl::time::Millis(1500))
    {
        meter.setArg(&reports);
        meter.setStatusUpdateCb(&Reports::receive);
    }
    // Rig ports come as int and are narrowed to the unsigned short the address takes.
    static network::NetworkAddress address(const char* ip, int port)
    {
        return network::NetworkAddress(ip, static_cast<unsigned short>(port));
    }

    // Declared before meter, so it is built first and destroyed last: the meter, and with it any
    // worker that calls back, goes first.
    Reports reports;
    Shelly3EM_Network meter;
};

// Each plain log line goes through rigs::afterPrefix with the "shelly_3em.cpp" marker; a line it
// gives nothing for, such as a Retry line, is kept whole.
std::vector<std::string> messages(const std::string& out)
{
    std::vector<std::string> result;
    for (const std::string& line : rigs::plainLogLines(out)) {
        result.push_back(rigs::afterPrefix(line, "shelly_3em.cpp").value_or(line));
    }
    return result;
}

int countOf(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// The power is checked on its own as well as through the comparison with a default Measurement.
bool allZero(const Measurement& m)
{
    return m == Measurement() && m.power == 0.0f;
}

class Shelly3EMNetwork : public ::testing::Test {
protected:
    // Several tests change the request time-out; without this reset it would carry over to the
    // tests after them.
    void TearDown() override { resetNetworkRequestTimeout(); }
};

TEST_F(Shelly3EMNetwork, AGoodReplyIsReportedOnlineWithItsValues)
{
    rigs::FakeEnergymeter fake;
    Driver driver("127.0.0.1", fake.port());
    ErrorE result = ErrorE::UnknownError;
    // A good poll logs nothing at all.
    const std::string out = rigs::captureStdout([&] { result = driver.meter.update(); });
    EXPECT_EQ(result, ErrorE::Ok);
    EXPECT_EQ(out, "");

    const auto reports = driver.reports.all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, ConnectionStatusE::Online);
    for (const LineMeasurement& line : reports[0].first.lineMeasurement) {
        EXPECT_EQ(line.current, 1.5f);
        EXPECT_EQ(line.voltage, 230.5f);
        EXPECT_EQ(line.powerFactor, 0.5f);
        // The reading holds no frequency or consumption, so both stay 0.
        EXPECT_EQ(line.frequency, 0.0f);
    }
    EXPECT_EQ(reports[0].first.power, 1035.0f);
    EXPECT_EQ(reports[0].first.powerConsumption, 0.0f);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/status");
}

// Every answer that is no reading: one Exception line, no retry, Offline
// with zeros.
TEST_F(Shelly3EMNetwork, AnAnswerThatIsNoReadingIsAFormatErrorWithoutRetry)
{
    // Good is the success case, Silent never answers (a connection error) and Drip is about
    // timing; every other scenario is an answer that gives no reading.
    for (const MeterScenario scenario : rigs::allMeterScenarios()) {
        if (scenario == MeterScenario::Good || scenario == MeterScenario::Silent || scenario == MeterScenario::Drip) {
            continue;
        }
        SCOPED_TRACE(rigs::meterScenarioName(scenario));
        rigs::FakeEnergymeter fake;
        fake.play(scenario);
        Driver driver("127.0.0.1", fake.port());
        ErrorE result = ErrorE::Ok;
        const auto lines = messages(rigs::captureStdout([&] { result = driver.meter.update(); }));
        EXPECT_EQ(result, ErrorE::FormatError);
        // One request: a format error is not retried.
        EXPECT_EQ(fake.requestCount(), 1u);
        ASSERT_EQ(lines.size(), 1u);
        // rfind at position 0 is a starts-with test.
        EXPECT_EQ(lines[0].rfind("[Exception] [shelly_3em.cpp] ", 0), 0u) << lines[0];
        const auto reports = driver.reports.all();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].second, ConnectionStatusE::Offline);
        EXPECT_TRUE(allZero(reports[0].first));
    }
}

TEST_F(Shelly3EMNetwork, NoMeterAtTheAddressGivesThreeRetriesThenOffline)
{
    // A port where nothing listens, so each connect is refused.
    rigs::RefusedPort refused;
    Driver driver("127.0.0.1", refused.port());
    ErrorE result = ErrorE::Ok;
    const auto lines = messages(rigs::captureStdout([&] { result = driver.meter.update(); }));
    EXPECT_EQ(result, ErrorE::ConnectionError);
    // Three refused attempts log three Retry lines and end in ConnectionError.
    EXPECT_EQ(lines, std::vector<std::string>(3, "[energymeter] Retry..")) << "prefixed lines without a level";
    const auto reports = driver.reports.all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, ConnectionStatusE::Offline);
    EXPECT_TRUE(allZero(reports[0].first));
}

TEST_F(Shelly3EMNetwork, AnAddressThatDoesNotParseFailsEveryAttempt)
{
    std::unique_ptr<Driver> driver;
    // A name, not a numeric address; whatever the construction prints is captured and dropped.
    rigs::captureStdout([&] { driver = std::make_unique<Driver>("meter.local", 80); });
    ErrorE result = ErrorE::Ok;
    const auto lines = messages(rigs::captureStdout([&] { result = driver->meter.update(); }));
    EXPECT_EQ(result, ErrorE::ConnectionError);
    EXPECT_EQ(countOf(lines, "[energymeter] Retry.."), 3);
    EXPECT_EQ(driver->reports.all().at(0).second, ConnectionStatusE::Offline);
}

TEST_F(Shelly3EMNetwork, AMeterThatNeverAnswersIsAskedThreeTimesEachWithinTheTimeOut)
{
    // 150 ms keeps the three silent attempts short; the fake counting three requests shows each
    // attempt reached it.
    setNetworkRequestTimeout(150ms);
    rigs::FakeEnergymeter fake;
    fake.play(MeterScenario::Silent);
    Driver driver("127.0.0.1", fake.port());
    ErrorE result = ErrorE::Ok;
    const auto lines = messages(rigs::captureStdout([&] { result = driver.meter.update(); }));
    EXPECT_EQ(result, ErrorE::ConnectionError);
    EXPECT_EQ(lines, std::vector<std::string>(3, "[energymeter] Retry.."));
    EXPECT_EQ(fake.requestCount(), 3u);
    EXPECT_EQ(driver.reports.all().at(0).second, ConnectionStatusE::Offline);
}

// However genuine its start, a reply longer than any status reply is not
// read to its end: the meter has answered, with no usable reading.
TEST_F(Shelly3EMNetwork, AReplyLongerThanAnyStatusReplyIsAFormatErrorReadNoFurther)
{
    rigs::FakeEnergymeter fake;
    fake.play(MeterScenario::Huge);
    Driver driver("127.0.0.1", fake.port());
    ErrorE result = ErrorE::Ok;
    const auto lines = messages(rigs::captureStdout([&] { result = driver.meter.update(); }));
    EXPECT_EQ(result, ErrorE::FormatError);
    // The cap in the message is 65536 bytes.
    EXPECT_EQ(lines, std::vector<std::string>{"[Exception] [shelly_3em.cpp] reply longer than 65536 bytes"});
    EXPECT_EQ(fake.requestCount(), 1u);
    const auto reports = driver.reports.all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, ConnectionStatusE::Offline);
    EXPECT_TRUE(allZero(reports[0].first));
    // What the connection's buffers took before it was closed, no more.
    fake.stop();
    EXPECT_LT(fake.streamedBytes(), rigs::MeterStreaming().hugeSize / 8);
}

// A meter that sends its reply a byte at a time, each within the time-out,
// holds the poll no longer than the three attempts' time-outs together.
TEST_F(Shelly3EMNetwork, AMeterThatDripsItsReplyIsCutOffWhenThePollsTimeIsUp)
{
    // The manual clock stands in for the driver's time, so the 30 s budget is passed in steps
    // without waiting it out.
    rigs::ManualClock clock;
    rigs::FakeEnergymeter fake;
    rigs::MeterStreaming drip;
    drip.dripEvery = 10ms;
    fake.play(MeterScenario::Drip, rigs::typicalReading(), drip);
    Driver driver("127.0.0.1", fake.port());
    rigs::TestCapture capture;
    // update() blocks for the whole poll, so it runs on its own thread while this one moves the
    // clock.
    auto poll = std::async(std::launch::async, [&] { return driver.meter.update(); });

    // The clock moves on by less than a wait's time-out while bytes come.
    // Each step waits for bytes written after the clock last moved and taken
    // in by the driver, so that each of its waits for the next byte sees one
    // step at most, however late this thread or the driver runs.
    const auto port = static_cast<std::uint16_t>(fake.port());
    // The streamed byte count at the last clock step; takenIn waits for bytes beyond it, then for
    // the server side to hold nothing unread, meaning the driver has taken them in.
    std::uint64_t seen = 0;
    const auto takenIn = [&] {
        ASSERT_TRUE(fake.waitForStreamed(seen + 3, 5s));
        ASSERT_TRUE(rigs::waitUntil([&] { return rigs::unreadFromServer(port) == 0; }));
    };
    const auto dripFor = [&](std::chrono::milliseconds span) {
        takenIn();
        clock.advance(span);
        seen = fake.streamedBytes();
    };
    // Nine steps of 3 s and one of 2999 ms bring the clock to 29 999 ms, 1 ms short of the 30 s
    // the poll may last.
    for (int step = 0; step < 9; ++step) {
        dripFor(3s);
    }
    dripFor(2999ms);
    takenIn();
    // wait_for(0ms) checks without blocking that the poll has not ended yet.
    EXPECT_EQ(poll.wait_for(0ms), std::future_status::timeout) << "still within the poll's 30 s";
    clock.advance(1ms);
    ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);

    EXPECT_EQ(poll.get(), ErrorE::ConnectionError);
    // Fewer bytes than the full status body: the reply was cut off part way.
    EXPECT_LT(fake.streamedBytes(), rigs::meterStatusBody(rigs::typicalReading()).size());
    EXPECT_EQ(fake.requestCount(), 1u) << "no time left for another attempt";
    // One Retry line, although the fake counted only one request.
    EXPECT_EQ(countOf(messages(capture.text()), "[energymeter] Retry.."), 1);
    const auto reports = driver.reports.all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, ConnectionStatusE::Offline);
}

// The worker: the first poll one period after the start, then one per
// period; only a change of the online state is logged.
TEST_F(Shelly3EMNetwork, TheWorkerPollsEachPeriodAndLogsEachChangeOnce)
{
    rigs::ManualClock clock;
    rigs::FakeEnergymeter fake;
    Driver driver("127.0.0.1", fake.port());
    rigs::TestCapture capture;
    // Starts the worker; the first poll comes one period later.
    ASSERT_EQ(driver.meter.configureHardwareCustom(), ErrorE::Ok);
    EXPECT_TRUE(driver.meter.running());

    // The worker restarts its countdown after each poll has ended, which the
    // test cannot see: it moves the clock on in steps until the next report.
    const auto poll = [&](std::size_t n) {
        for (int step = 0; step < 100 && driver.reports.count() < n; ++step) {
            clock.advance(100ms);
            driver.reports.waitFor(n, 20ms);
        }
        ASSERT_EQ(driver.reports.count(), n);
    };
    // 1 ms short of the period; the real sleep below gives the worker time to look at the clock,
    // so no request yet shows it did not poll early.
    clock.advance(1499ms);
    std::this_thread::sleep_for(250ms); // the worker looks every 100 ms: it has seen the time
    EXPECT_EQ(fake.requestCount(), 0u);
    clock.advance(1ms);
    ASSERT_TRUE(driver.reports.waitFor(1));

    poll(2);
    // TwoPhases gives no reading, so polls 3 and 4 report Offline until Good is played again.
    fake.play(MeterScenario::TwoPhases);
    poll(3);
    poll(4);
    fake.play(MeterScenario::Good);
    poll(5);
    driver.meter.deinitHardwareCustom();
    EXPECT_FALSE(driver.meter.running());
    const auto lines = messages(capture.text());

    // Five reports but only three log lines: Online, Offline and Online again, one for each
    // change.
    const std::vector<ConnectionStatusE> expected = {ConnectionStatusE::Online, ConnectionStatusE::Online,
                                                     ConnectionStatusE::Offline, ConnectionStatusE::Offline,
                                                     ConnectionStatusE::Online};
    std::vector<ConnectionStatusE> statuses;
    for (const auto& report : driver.reports.all()) {
        statuses.push_back(report.second);
    }
    EXPECT_EQ(statuses, expected);
    std::vector<std::string> changes;
    for (const std::string& line : lines) {
        if (line.find("Energymeter ONLINE") != std::string::npos ||
            line.find("Energymeter OFFLINE") != std::string::npos) {
            // Cuts each change line at the "base.cpp" marker so only the level and text are
            // compared.
            changes.push_back(rigs::afterPrefix(line, "base.cpp").value_or(line));
        }
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"[Info] Energymeter ONLINE", "[Warning] Energymeter OFFLINE",
                                                 "[Info] Energymeter ONLINE"}));
    // One request per poll: the two TwoPhases polls were format errors and made no retry.
    EXPECT_EQ(fake.requestCount(), 5u);
}

TEST_F(Shelly3EMNetwork, StoppingBeforeTheFirstPollAsksNothing)
{
    rigs::ManualClock clock;
    rigs::FakeEnergymeter fake;
    Driver driver("127.0.0.1", fake.port());
    // Output is captured so the start and stop lines stay out of the test log; deinit runs twice
    // to cover stopping a driver that is already stopped.
    rigs::captureStdout([&] {
        ASSERT_EQ(driver.meter.configureHardwareCustom(), ErrorE::Ok);
        driver.meter.deinitHardwareCustom();
        driver.meter.deinitHardwareCustom();
    });
    EXPECT_FALSE(driver.meter.running());
    EXPECT_EQ(fake.requestCount(), 0u);
    EXPECT_EQ(driver.reports.count(), 0u);
}

// Stops `driver` on a thread of its own; false when that takes longer than
// a bound far beyond the worker's 100 ms and far below the request time-out.
bool stopsPromptly(Driver& driver)
{
    // The stop runs on another thread so the test can bound how long it takes; the later wait()
    // keeps the driver in use until the stop has returned, even past the bound.
    auto stopped = std::async(std::launch::async, [&] { driver.meter.deinitHardwareCustom(); });
    const bool prompt = stopped.wait_for(5s) == std::future_status::ready;
    stopped.wait();
    return prompt;
}

TEST_F(Shelly3EMNetwork, StoppingInterruptsARequestTheMeterNeverAnswers)
{
    // 120 s, far beyond the 5 s bound, so only the stop can end the held request in time.
    setNetworkRequestTimeout(120s);
    rigs::ManualClock clock;
    rigs::FakeEnergymeter fake;
    fake.play(MeterScenario::Silent);
    Driver driver("127.0.0.1", fake.port());
    rigs::TestCapture capture;
    ASSERT_EQ(driver.meter.configureHardwareCustom(), ErrorE::Ok);
    clock.advance(1500ms);
    // Waits until the fake holds the first request open, so the stop meets a request in flight.
    ASSERT_TRUE(fake.waitForHeld(1, 5s));

    EXPECT_TRUE(stopsPromptly(driver));
    EXPECT_FALSE(driver.meter.running());
    EXPECT_EQ(fake.requestCount(), 1u) << "no further attempt";
    EXPECT_EQ(countOf(messages(capture.text()), "[energymeter] Retry.."), 0);
    // The abandoned poll counts as no answer.
    const auto reports = driver.reports.all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, ConnectionStatusE::Offline);

    // The driver can be brought into service again and polls as before.
    fake.play(MeterScenario::Good);
    // A stopped driver can be started again and polls one period later.
    ASSERT_EQ(driver.meter.configureHardwareCustom(), ErrorE::Ok);
    clock.advance(1500ms);
    ASSERT_TRUE(driver.reports.waitFor(2));
    EXPECT_EQ(driver.reports.all()[1].second, ConnectionStatusE::Online);
    driver.meter.deinitHardwareCustom();
}

TEST_F(Shelly3EMNetwork, StoppingInterruptsAConnectThatNeverCompletes)
{
    // 120 s, so the pending connect cannot end by time-out within the test.
    setNetworkRequestTimeout(120s);
    rigs::ManualClock clock;
    rigs::StalledPort stalled;
    Driver driver("127.0.0.1", stalled.port());
    rigs::TestCapture capture;
    ASSERT_EQ(driver.meter.configureHardwareCustom(), ErrorE::Ok);
    clock.advance(1500ms);
    // Stops only once the connect is pending at the stalled port.
    ASSERT_TRUE(rigs::waitUntil([&] { return stalled.connectPending(); }));

    EXPECT_TRUE(stopsPromptly(driver));
    EXPECT_EQ(countOf(messages(capture.text()), "[energymeter] Retry.."), 0);
    // The interrupted poll still gives one report.
    EXPECT_EQ(driver.reports.count(), 1u);
}

TEST_F(Shelly3EMNetwork, DestroyingARunningDriverStopsItsWorker)
{
    rigs::ManualClock clock;
    rigs::FakeEnergymeter fake;
    auto driver = std::make_unique<Driver>("127.0.0.1", fake.port());
    rigs::TestCapture capture;
    ASSERT_EQ(driver->meter.configureHardwareCustom(), ErrorE::Ok);
    clock.advance(1500ms);
    ASSERT_TRUE(driver->reports.waitFor(1));
    // Destroys the meter while its worker runs.
    driver.reset();
    const std::size_t seen = fake.requestCount();
    // Two periods of clock and a real sleep: a worker left running would have asked again.
    clock.advance(3000ms);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(fake.requestCount(), seen);
}

} // namespace
