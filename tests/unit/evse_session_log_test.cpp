#include "vesk/vesk_evse_device.h"

#include "log/log.h"
#include "rigs/evse_bench.h"
#include "rigs/report_writer_seams.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_charging_report.h"
#include "vesk/vesk_report_database_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

// The whole log of a recorded charging-point run, byte for byte, against the
// log that run wrote when it was recorded: the bring-up of a board, a
// session authorized by card that charges and ends, and the board falling
// silent until the point is offline. Only what differs from run to run is
// masked: the date and time and the line number of each prefix, the session
// tokens, the working directory and the pseudo-terminal's number. VESK_RECORD_LOGS=1 writes the recorded
// logs anew (tests/unit/logs/).
namespace {

namespace board = rigs::board;
using stl::ErrorE;

std::string masked(std::string log, const std::string& dir)
{
    static const std::regex prefix("(\\[[A-Za-z0-9_.]+ #)[0-9]+: [0-9]+\\.[0-9]+\\. [0-9]+ [0-9]+:[0-9]+\\] ");
    static const std::regex token("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    static const std::regex pty("/dev/pts/[0-9]+");
    log = std::regex_replace(log, prefix, "$1N: DATE] ");
    log = std::regex_replace(log, token, "TOKEN");
    log = std::regex_replace(log, pty, "/dev/pts/N");
    for (std::size_t at = log.find(dir); at != std::string::npos; at = log.find(dir, at)) {
        log.replace(at, dir.size(), "DIR");
    }
    return log;
}

std::string run()
{
    // The first level marker of a process has no reset sequence before it;
    // every later one has, whichever test ran before.
    LOG_AT(Exception) << "A recorded charging-point session follows" << stl::endl;
    rigs::TempDir dir{true};
    rigs::resetReport();
    rigs::BoardBench bench;
    rigs::EvseEventRecorder events;
    rigs::FakeCardLedger ledger;
    ledger.addCard(7);
    const vesk::RFIDCardData badge = rigs::card(7, "04A1B2C3");
    std::string out;
    {
        rigs::StdoutCapture capture;
        bench.openPort();
        std::unique_ptr<vesk::EVSE::EVSEDevice> device = bench.broughtUp(rigs::chargingConfig(1), events);
        device->setCardLedger(&ledger);
        const auto cycle = [&](std::uint8_t vehicle, std::uint8_t charging, std::uint32_t wh) {
            EXPECT_EQ(bench.cycle(*device, rigs::boardState(vehicle, charging, wh)), ErrorE::Ok);
            // The report writer logs on a thread of its own: its lines come
            // after those of the cycle that handed it the rows.
            EXPECT_TRUE(rigs::waitUntil([] { return rigs::reportWriter().unwritten() == 0; },
                                        std::chrono::seconds(30)));
        };
        cycle(board::vehicleState::NotConnected, board::chargingState::NotCharging, 900);
        cycle(board::vehicleState::Connected, board::chargingState::NotCharging, 900);
        EXPECT_EQ(device->authorize(&badge), ErrorE::Ok);
        cycle(board::vehicleState::Connected, board::chargingState::NotCharging, 900);
        cycle(board::vehicleState::WantsToCharge, board::chargingState::ThreePhase, 1000);
        cycle(board::vehicleState::WantsToCharge, board::chargingState::ThreePhase, 1500);
        cycle(board::vehicleState::Connected, board::chargingState::NotCharging, 1700);
        cycle(board::vehicleState::NotConnected, board::chargingState::NotCharging, 1700);

        bench.sim.misbehave(1, board::Misbehaviour::silence());
        for (int i = 0; i < 3; ++i) {
            ErrorE result = ErrorE::Ok;
            bench.stepping([&] { result = device->poll(); });
            EXPECT_EQ(result, ErrorE::BusError);
        }
        EXPECT_EQ(events.kinds().back(), vesk::EVSEEventE::Error);
        logging::log.flush();
        out = capture.text();
        device->detach();
    }
    rigs::resetReport();
    return masked(out, dir.path());
}

std::string recordedPath(const char* name)
{
    return std::string(VESK_TEST_SOURCE_DIR) + "/unit/logs/" + name;
}

class EvseSessionLog : public testing::TestWithParam<logging::LvlE> {
protected:
    void TearDown() override { logging::log.setMaxLevel(logging::LvlE::Info); }
};

TEST_P(EvseSessionLog, IsTheRecordedLogByteForByte)
{
    const char* name = GetParam() == logging::LvlE::Debug ? "evse_session_debug.log" : "evse_session_info.log";
    logging::log.setMaxLevel(GetParam());
    const std::string log = run();
    logging::log.setMaxLevel(logging::LvlE::Info);
    ASSERT_FALSE(log.empty());

    const char* record = std::getenv("VESK_RECORD_LOGS");
    if (record != nullptr && std::string(record) == "1") {
        std::ofstream(recordedPath(name), std::ios::binary) << log;
    }
    std::ifstream file(recordedPath(name), std::ios::binary);
    ASSERT_TRUE(file) << recordedPath(name);
    std::ostringstream recorded;
    recorded << file.rdbuf();
    // Line by line first, so that a difference shows where it is.
    std::istringstream got(log);
    std::istringstream want(recorded.str());
    std::string gotLine;
    std::string wantLine;
    int number = 0;
    while (std::getline(want, wantLine)) {
        ++number;
        ASSERT_TRUE(std::getline(got, gotLine)) << "the log ends before line " << number;
        ASSERT_EQ(gotLine, wantLine) << "line " << number;
    }
    EXPECT_FALSE(std::getline(got, gotLine)) << "more than the recorded " << number << " lines: " << gotLine;
    EXPECT_EQ(log, recorded.str());
}

INSTANTIATE_TEST_SUITE_P(Thresholds, EvseSessionLog, testing::Values(logging::LvlE::Info, logging::LvlE::Debug),
                         [](const testing::TestParamInfo<logging::LvlE>& info) {
                             return std::string(logging::levelToString(info.param));
                         });

} // namespace
