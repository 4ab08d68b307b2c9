#include "vesk/vesk_report_writer.h"

#include "log/log.h"
#include "stl/time.h"

#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::ReportWriter;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;

const std::string kRing = "charging_report.db";
const std::string kCounter = "charging_report_config.json";
const std::string kBlank = std::string(199, '.') + "\n";
constexpr size_t kSlot = 200;
constexpr size_t kFileSize = 20000000;

std::string slotOf(const std::string& ring, size_t slot)
{
    return ring.substr(slot * kSlot, kSlot);
}

// The record a slot holds: the slot without its blank fill and line feed.
std::string recordOf(const std::string& slot)
{
    EXPECT_EQ(slot.size(), kSlot);
    EXPECT_EQ(slot.back(), '\n');
    std::string record = slot.substr(0, slot.size() - 1);
    record.erase(record.find_last_not_of('.') + 1);
    return record;
}

// Instants around a write, to check the stamp that opens its record.
struct Moment {
    stl::time::DateTime local;
    STimeT utcMs = stl::time::getUTCTimestamp().value();
};

// Checks "[<date and time>:<UTC ms>]" at the record's start against the
// moments before and after the write and returns what follows it.
std::string afterStamp(const std::string& record, const Moment& before, const Moment& after)
{
    const size_t close = record.find(']');
    if (record.empty() || record[0] != '[' || close == std::string::npos) {
        ADD_FAILURE() << "no stamp in \"" << record << "\"";
        return "";
    }
    const size_t colon = record.rfind(':', close);
    const std::string date = record.substr(1, colon - 1);
    EXPECT_TRUE(date == before.local.text() || date == after.local.text()) << date;
    const STimeT ms = std::stoll(record.substr(colon + 1, close - colon - 1));
    EXPECT_GE(ms, before.utcMs);
    EXPECT_LE(ms, after.utcMs);
    return record.substr(close + 1);
}

// A write's result and the log lines it produced.
struct Written {
    stl::ErrorE result = stl::ErrorE::UnknownError;
    std::vector<std::string> log;
};

Written logged(const std::function<stl::ErrorE()>& write)
{
    Written written;
    written.log = rigs::plainLogLines(rigs::captureStdout([&] { written.result = write(); }));
    return written;
}

class RingFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = logging::log.maxLevel();
        logging::log.setMaxLevel(logging::LvlE::Debug);
    }
    void TearDown() override { logging::log.setMaxLevel(m_level); }

    std::string ring() const { return dir.read(kRing); }
    void setCounter(const std::string& text) const { dir.write(kCounter, text); }
    nlohmann::json counterFile() const { return nlohmann::json::parse(dir.read(kCounter)); }

    // Writes one START record and returns the log lines it produced.
    std::vector<std::string> writeStart(const stl::String& token = "tok")
    {
        const Written written =
            logged([&] { return ReportWriter::writeChargingStart(3, 100.0f, token, "card", AuthE::RFID); });
        EXPECT_EQ(written.result, stl::ErrorE::Ok);
        return written.log;
    }

    rigs::TempDir dir{true};

private:
    logging::LvlE m_level = logging::LvlE::Info;
};

// The one line that is the writer's file-and-line prefix followed by
// "[<level>] <text>".
void expectWriterLine(const std::vector<std::string>& lines, const std::string& levelAndText)
{
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, levelAndText), "vesk_report_writer.cpp"), levelAndText);
}

TEST_F(RingFile, FirstWriteBuildsTheWholeRingAndFillsSlotZero)
{
    const Moment before;
    const Written written = logged(ReportWriter::writeDeviceStart);
    const Moment after;
    ASSERT_EQ(written.result, stl::ErrorE::Ok);
    expectWriterLine(written.log, "[Debug] Saving SYSTEM UP record at offset 0");

    const std::string file = ring();
    ASSERT_EQ(file.size(), kFileSize);
    EXPECT_EQ(afterStamp(recordOf(slotOf(file, 0)), before, after), "\tSYSTEM_UP\t");
    size_t blankSlots = 0;
    for (size_t slot = 1; slot < ReportWriter::SLOT_COUNT; ++slot) {
        blankSlots += file.compare(slot * kSlot, kSlot, kBlank) == 0 ? 1 : 0;
    }
    EXPECT_EQ(blankSlots, ReportWriter::SLOT_COUNT - 1);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 1}}));
}

TEST_F(RingFile, SessionRecordsFillConsecutiveSlotsWithEveryField)
{
    struct Case {
        bool start;
        stl::UInt32T evseId;
        float energy;
        const char* token;
        const char* card;
        AuthE authorizedBy;
        const char* fields;
    };
    const Case cases[] = {
        {true, 3, 12345.0f, "tok-1", "04A1B2C3", AuthE::RFID, "\tSTART\t3\t12345.000000\ttok-1\t04A1B2C3\t2\t"},
        {false, 3, 12400.5f, "tok-1", "04A1B2C3", AuthE::RFID, "\tSTOP\t3\t12400.500000\ttok-1\t04A1B2C3\t2\t"},
        // Empty texts keep their tabs.
        {true, 7, 0.0f, "", "", AuthE::Auto, "\tSTART\t7\t0.000000\t\t\t5\t"},
        {false, 7, 1.25f, "", "", AuthE::NotCharging, "\tSTOP\t7\t1.250000\t\t\t1\t"},
    };
    std::vector<std::string> lines;
    const Moment before;
    for (const Case& c : cases) {
        const Written written = logged([&] {
            return c.start ? ReportWriter::writeChargingStart(c.evseId, c.energy, c.token, c.card, c.authorizedBy)
                           : ReportWriter::writeChargingEnd(c.evseId, c.energy, c.token, c.card, c.authorizedBy);
        });
        EXPECT_EQ(written.result, stl::ErrorE::Ok) << c.fields;
        lines.insert(lines.end(), written.log.begin(), written.log.end());
    }
    const Moment after;

    const std::string file = ring();
    for (size_t slot = 0; slot < std::size(cases); ++slot) {
        EXPECT_EQ(afterStamp(recordOf(slotOf(file, slot)), before, after), cases[slot].fields) << slot;
    }
    EXPECT_EQ(slotOf(file, std::size(cases)), kBlank);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", std::size(cases)}}));
    expectWriterLine(lines, "[Debug] Saving CHARGING START record at offset 0");
    expectWriterLine(lines, "[Debug] Saving CHARGING END record at offset 200");
    expectWriterLine(lines, "[Debug] Saving CHARGING START record at offset 400");
    expectWriterLine(lines, "[Debug] Saving CHARGING END record at offset 600");
}

TEST_F(RingFile, AfterTheLastSlotTheRingStartsAgainOverwritingSlotZeroWhole)
{
    const std::string longToken(120, 'L');
    writeStart(longToken.c_str());
    ASSERT_NE(recordOf(slotOf(ring(), 0)).find(longToken), std::string::npos);

    setCounter("{\"counter\": 99999}");
    expectWriterLine(writeStart("last"), "[Debug] Saving CHARGING START record at offset 19999800");
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 0}}));

    ASSERT_EQ(logged(ReportWriter::writeDeviceStart).result, stl::ErrorE::Ok);
    const std::string file = ring();
    ASSERT_EQ(file.size(), kFileSize);
    const std::string last = recordOf(slotOf(file, 99999));
    EXPECT_EQ(last.substr(last.find(']')), "]\tSTART\t3\t100.000000\tlast\tcard\t2\t");
    const std::string first = recordOf(slotOf(file, 0));
    EXPECT_EQ(first.substr(first.find(']')), "]\tSYSTEM_UP\t");
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 1}}));
}

TEST_F(RingFile, AnUnusableCounterFileStartsTheRingAtSlotZero)
{
    struct Case {
        const char* content; // nullptr: no counter file
        const char* errorLine; // nullptr: nothing logged
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"not json", "[Error] Config load error 1"},
        {"", "[Error] Config load error 5"},
        {"{}", "[Error] Config load error 0"},
        {"[5]", "[Error] Config load error 0"},
        {"{\"counter\": \"5\"}", "[Error] Config load error 0"},
        {"{\"counter\": -1}", "[Error] Config load error 0"},
        {"{\"counter\": 5.5}", "[Error] Config load error 0"},
        {"{\"counter\": 100000}", "[Error] Config load error 0"},
        {"{\"counter\": 18446744073709551615}", "[Error] Config load error 0"},
    };
    stl::UInt32T evseId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        ++evseId;
        // A record in the counter's last good slot shows that it stays.
        setCounter("{\"counter\": 5}");
        ASSERT_EQ(logged(ReportWriter::writeDeviceStart).result, stl::ErrorE::Ok);
        std::filesystem::remove(kCounter);
        std::filesystem::remove(kCounter + ".backup");
        if (c.content != nullptr) {
            setCounter(c.content);
        }

        const Written written =
            logged([&] { return ReportWriter::writeChargingStart(evseId, 2.0f, "t", "c", AuthE::Remote); });
        EXPECT_EQ(written.result, stl::ErrorE::Ok);
        const std::vector<std::string>& lines = written.log;
        expectWriterLine(lines, "[Debug] Saving CHARGING START record at offset 0");
        size_t errors = 0;
        for (const std::string& line : lines) {
            errors += line.find("Config load error") != std::string::npos ? 1 : 0;
        }
        if (c.errorLine != nullptr) {
            // Read once for the slot and once more for the next number.
            EXPECT_EQ(errors, 2u);
            EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                          return line.size() >= std::strlen(c.errorLine) &&
                                 line.compare(line.size() - std::strlen(c.errorLine), std::string::npos,
                                              c.errorLine) == 0;
                      }));
        } else {
            EXPECT_EQ(errors, 0u);
        }
        const std::string file = ring();
        const std::string zero = recordOf(slotOf(file, 0));
        EXPECT_EQ(zero.substr(zero.find(']')), "]\tSTART\t" + std::to_string(evseId) + "\t2.000000\tt\tc\t4\t");
        const std::string five = recordOf(slotOf(file, 5));
        EXPECT_EQ(five.substr(five.find(']')), "]\tSYSTEM_UP\t");
        EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 1}}));
    }
}

TEST_F(RingFile, AShortOrDeletedRingIsMadeWholeAndALongerOneIsLeftAlone)
{
    setCounter("{\"counter\": 7}");
    // Deleted while running: built again blank, the record in the counter's slot.
    writeStart("first");
    std::filesystem::remove(kRing);
    writeStart("second");
    std::string file = ring();
    ASSERT_EQ(file.size(), kFileSize);
    EXPECT_EQ(slotOf(file, 7), kBlank);
    EXPECT_NE(recordOf(slotOf(file, 8)).find("\tsecond\t"), std::string::npos);

    // Cut short: padded with '.' only; the slots before the cut stay.
    std::filesystem::resize_file(kRing, 9 * kSlot + 50);
    writeStart("third");
    file = ring();
    ASSERT_EQ(file.size(), kFileSize);
    EXPECT_NE(recordOf(slotOf(file, 8)).find("\tsecond\t"), std::string::npos);
    EXPECT_NE(recordOf(slotOf(file, 9)).find("\tthird\t"), std::string::npos);
    EXPECT_EQ(file.find('\n', 10 * kSlot), std::string::npos);
    EXPECT_EQ(file.find_first_not_of('.', 10 * kSlot), std::string::npos);

    // Longer than the ring: neither cut nor padded.
    std::filesystem::resize_file(kRing, kFileSize + 123);
    writeStart("fourth");
    file = ring();
    EXPECT_EQ(file.size(), kFileSize + 123);
    EXPECT_NE(recordOf(slotOf(file, 10)).find("\tfourth\t"), std::string::npos);
}

TEST_F(RingFile, ARecordStaysInsideItsSlotAndItsFieldsOnItsLine)
{
    const std::string longToken(300, 'T');
    writeStart(longToken.c_str());
    writeStart("tab\there\rcr\nlf");
    const std::string file = ring();
    const std::string cut = slotOf(file, 0);
    const size_t stampEnd = cut.find(']');
    EXPECT_EQ(cut.substr(stampEnd), ("]\tSTART\t3\t100.000000\t" + longToken).substr(0, 199 - stampEnd) + "\n");
    const std::string replaced = "]\tSTART\t3\t100.000000\ttab?here?cr?lf\tcard\t2\t";
    const std::string fill(kSlot - 1 - stampEnd - replaced.size(), '.');
    EXPECT_EQ(slotOf(file, 1).substr(stampEnd), replaced + fill + "\n");
    // Still one line per slot.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<long>(ReportWriter::SLOT_COUNT));
}

TEST_F(RingFile, ARingThatCannotBeOpenedLeavesTheCounterAlone)
{
    std::filesystem::create_directory(kRing);
    setCounter("{\"counter\": 42}");
    EXPECT_EQ(logged(ReportWriter::writeDeviceStart).result, stl::ErrorE::FileNotOpen);
    EXPECT_EQ(logged([] { return ReportWriter::writeChargingEnd(1, 1.0f, "", "", AuthE::Timer); }).result,
              stl::ErrorE::FileNotOpen);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 42}}));
}

TEST_F(RingFile, AWriteThatFailsLeavesTheCounterAlone)
{
    // Every write to this device fails for want of space.
    std::filesystem::create_symlink("/dev/full", kRing);
    setCounter("{\"counter\": 3}");
    const Written written = logged(ReportWriter::writeDeviceStart);
    EXPECT_EQ(written.result, stl::ErrorE::WriteError);
    expectWriterLine(written.log, "[Exception] Charging report slot at offset 600 could not be cleared");
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 3}}));
}

TEST_F(RingFile, WritersOnSeveralThreadsNeverShareASlot)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    rigs::captureStdout([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::string token = std::to_string(t) + "-" + std::to_string(i);
                    ReportWriter::writeChargingStart(static_cast<stl::UInt32T>(t), 1.0f, token.c_str(), "",
                                                     AuthE::Remote);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    const std::string file = ring();
    std::set<std::string> tokens;
    for (size_t slot = 0; slot < kThreads * kEach; ++slot) {
        const std::string record = recordOf(slotOf(file, slot));
        const size_t start = record.find("\t1.000000\t") + 10;
        tokens.insert(record.substr(start, record.find('\t', start) - start));
    }
    EXPECT_EQ(tokens.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(slotOf(file, kThreads * kEach), kBlank);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", kThreads * kEach}}));
}

} // namespace
