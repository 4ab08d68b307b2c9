/*
 * Tests the report ring file: a file of 100000 fixed 200-byte slots, each one line, plus a JSON
 * counter file (with a ".backup") that names the next slot. Each test calls the static
 * ReportWriter methods, then reads the ring and counter files back to check stamps, fields,
 * wrap-around and slot choice when the counter is bad. They also check a short, deleted or longer
 * ring, text cleaning, failed opens, and a failed counter save that takes its record back. The
 * last tests cover writers on several threads and a forked child that fills a small disk of its
 * own. The fixture raises the log level to Debug so the writer's Debug lines can be checked, and
 * restores it afterwards.
 */
#include "vesk/vesk_report_writer.h"

#include "log/log.h"
#include "stl/time.h"

#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::ReportWriter;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;

const std::string kRing = "charging_report.db";
const std::string kCounter = "charging_report_config.json";
// An empty slot: 199 fill dots and a line feed, so kBlank.size() equals kSlot.
const std::string kBlank = std::string(199, '.') + "\n";
constexpr size_t kSlot = 200;
// 100000 slots of kSlot bytes; the last slot starts at offset 99999 * 200 = 19999800.
constexpr size_t kFileSize = 20000000;

std::string slotOf(const std::string& ring, size_t slot)
{
    // substr throws if the slot begins past the end of ring, and gives fewer than kSlot bytes for
    // a slot cut short.
    return ring.substr(slot * kSlot, kSlot);
}

// The record a slot holds: the slot without its blank fill and line feed.
std::string recordOf(const std::string& slot)
{
    // A wrong size or a missing line feed fails the test, but the record is still returned so
    // later checks can report on it.
    EXPECT_EQ(slot.size(), kSlot);
    EXPECT_EQ(slot.back(), '\n');
    std::string record = slot.substr(0, slot.size() - 1);
    // Only trailing dots go. A slot of nothing but fill gives an empty record, because
    // find_last_not_of returns npos and npos + 1 wraps to 0.
    record.erase(record.find_last_not_of('.') + 1);
    return record;
}

// Instants around a write, to check the stamp that opens its record.
struct Moment {
    stl::time::DateTime local;
    // Read when the Moment is made. A stamp written between two Moments must fall between their
    // utcMs values.
    STimeT utcMs = stl::time::getUTCTimestamp().value();
};

// Checks "[<date and time>:<UTC ms>]" at the record's start against the
// moments before and after the write and returns what follows it.
std::string afterStamp(const std::string& record, const Moment& before, const Moment& after)
{
    // The date and time contain colons of their own, so the milliseconds are taken after the last
    // ':' before the first ']'. For example, "[01.02.2024 10:11:12:1706782272000]" gives the date
    // "01.02.2024 10:11:12" and ms 1706782272000.
    const size_t close = record.find(']');
    // record.empty() is checked first so that record[0] is never read from an empty string.
    if (record.empty() || record[0] != '[' || close == std::string::npos) {
        ADD_FAILURE() << "no stamp in \"" << record << "\"";
        return "";
    }
    const size_t colon = record.rfind(':', close);
    const std::string date = record.substr(1, colon - 1);
    // Either moment's text is accepted, so a write that crosses a second boundary still passes.
    EXPECT_TRUE(date == before.local.text() || date == after.local.text()) << date;
    // stoll throws if the text between the colon and ']' is not a number, and the throw fails the
    // test.
    const STimeT ms = std::stoll(record.substr(colon + 1, close - colon - 1));
    EXPECT_GE(ms, before.utcMs);
    EXPECT_LE(ms, after.utcMs);
    return record.substr(close + 1);
}

// A write's result and the log lines it produced.
struct Written {
    // Starts as a failure, so a write lambda that never set it cannot pass for Ok.
    stl::ErrorE result = stl::ErrorE::UnknownError;
    std::vector<std::string> log;
};

Written logged(const std::function<stl::ErrorE()>& write)
{
    Written written;
    // Only the stdout printed during the write counts, split into log lines without their styling.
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

    // Reads the whole 20 MB ring; ringHead reads only the first slots.
    std::string ring() const { return dir.read(kRing); }
    // The ring's first `slots` slots only: reading the whole ring costs.
    std::string ringHead(stl::UInt64T slots) const
    {
        std::ifstream file(dir.file(kRing), std::ios::binary);
        std::string head(static_cast<size_t>(slots * kSlot), '\0');
        file.read(&head[0], static_cast<std::streamsize>(head.size()));
        // gcount trims the buffer when the ring is shorter than the slots asked for.
        head.resize(static_cast<size_t>(file.gcount()));
        return head;
    }
    void setCounter(const std::string& text) const { dir.write(kCounter, text); }
    // Throws on text that is not JSON, which fails the calling test.
    nlohmann::json counterFile() const { return nlohmann::json::parse(dir.read(kCounter)); }

    // Writes one START record and returns the log lines it produced.
    std::vector<std::string> writeStart(const stl::String& token = "tok")
    {
        // EVSE 3, energy 100, card "card" and RFID are fixed. Records from it read
        // "\tSTART\t3\t100.000000\t<token>\tcard\t2\t".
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
    // Looks up the line that ends with levelAndText and drops everything up to the writer's source
    // file name. The result must then be exactly levelAndText, so only that prefix may come before
    // it.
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
    // The first write builds every slot at once, not only the slots used.
    ASSERT_EQ(file.size(), kFileSize);
    EXPECT_EQ(afterStamp(recordOf(slotOf(file, 0)), before, after), "\tSYSTEM_UP\t");
    size_t blankSlots = 0;
    for (size_t slot = 1; slot < ReportWriter::SLOT_COUNT; ++slot) {
        // compare checks each slot in place, so no 200-byte copy is made per slot.
        blankSlots += file.compare(slot * kSlot, kSlot, kBlank) == 0 ? 1 : 0;
    }
    EXPECT_EQ(blankSlots, ReportWriter::SLOT_COUNT - 1);
    // The counter names the next free slot: one record written gives 1.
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
    // Energy is written with six decimals and the authorization as a number. The cases show RFID
    // as 2, Auto as 5 and NotCharging as 1.
    const Case cases[] = {
        {true, 3, 12345.0f, "tok-1", "04A1B2C3", AuthE::RFID, "\tSTART\t3\t12345.000000\ttok-1\t04A1B2C3\t2\t"},
        {false, 3, 12400.5f, "tok-1", "04A1B2C3", AuthE::RFID, "\tSTOP\t3\t12400.500000\ttok-1\t04A1B2C3\t2\t"},
        // Empty texts keep their tabs.
        {true, 7, 0.0f, "", "", AuthE::Auto, "\tSTART\t7\t0.000000\t\t\t5\t"},
        {false, 7, 1.25f, "", "", AuthE::NotCharging, "\tSTOP\t7\t1.250000\t\t\t1\t"},
    };
    std::vector<std::string> lines;
    const Moment before;
    // The cases run in order, so their records land in slots 0 to 3 at offsets 0, 200, 400 and
    // 600.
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
    // The slot after the last written one is still blank, and the counter is 4.
    EXPECT_EQ(slotOf(file, std::size(cases)), kBlank);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", std::size(cases)}}));
    expectWriterLine(lines, "[Debug] Saving CHARGING START record at offset 0");
    expectWriterLine(lines, "[Debug] Saving CHARGING END record at offset 200");
    expectWriterLine(lines, "[Debug] Saving CHARGING START record at offset 400");
    expectWriterLine(lines, "[Debug] Saving CHARGING END record at offset 600");
}

TEST_F(RingFile, AfterTheLastSlotTheRingStartsAgainOverwritingSlotZeroWhole)
{
    // 120 characters still fit in one slot, so later a shorter record must clear its tail
    // completely.
    const std::string longToken(120, 'L');
    writeStart(longToken.c_str());
    ASSERT_NE(recordOf(slotOf(ring(), 0)).find(longToken), std::string::npos);

    // Points the next write at the last slot, 99999.
    setCounter("{\"counter\": 99999}");
    expectWriterLine(writeStart("last"), "[Debug] Saving CHARGING START record at offset 19999800");
    // Writing the last slot wraps the counter to 0, not to 100000.
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 0}}));

    ASSERT_EQ(logged(ReportWriter::writeDeviceStart).result, stl::ErrorE::Ok);
    const std::string file = ring();
    ASSERT_EQ(file.size(), kFileSize);
    const std::string last = recordOf(slotOf(file, 99999));
    EXPECT_EQ(last.substr(last.find(']')), "]\tSTART\t3\t100.000000\tlast\tcard\t2\t");
    const std::string first = recordOf(slotOf(file, 0));
    // recordOf strips only dots, so this equality shows that none of the 120 'L's from the first
    // record are left in slot 0.
    EXPECT_EQ(first.substr(first.find(']')), "]\tSYSTEM_UP\t");
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 1}}));
}

// A counter file that cannot be trusted, whatever its backup holds: the
// next record goes to the slot after the newest record of the ring, never
// over that record.
TEST_F(RingFile, AnUntrustedCounterGivesTheSlotAfterTheNewestRecord)
{
    struct Case {
        const char* state;
        std::optional<std::string> counter; // nullopt: no counter file
        std::optional<std::string> backup;  // nullopt: no backup
        const char* errorLine;              // nullptr: no load error logged
        bool directory = false;             // a directory in the counter file's place
    };
    // A placeholder. At 703 it becomes first + 4, the value the writer's own backup held, as
    // checked at 693.
    const std::string behind = "{\"counter\": 4}";
    const Case cases[] = {
        {"missing", std::nullopt, behind, nullptr},
        {"missing, no backup", std::nullopt, std::nullopt, nullptr},
        {"directory", std::nullopt, behind, nullptr, true},
        {"cut short", std::string("{\"counter\": 5"), behind, nullptr},
        {"backup further behind", std::string("not json"), std::string("{\"counter\": 2}"), nullptr},
        {"backup ahead", std::string("{\"counter\""), std::string("{\"counter\": 9}"), nullptr},
        {"not json", std::string("not json"), std::nullopt, "[Error] Config load error 1"},
        {"empty", std::string(""), std::nullopt, "[Error] Config load error 5"},
        {"no counter", std::string("{}"), behind, "[Error] Config load error 0"},
        {"an array", std::string("[5]"), behind, "[Error] Config load error 0"},
        {"a text", std::string("{\"counter\": \"5\"}"), behind, "[Error] Config load error 0"},
        {"negative", std::string("{\"counter\": -1}"), behind, "[Error] Config load error 0"},
        {"a fraction", std::string("{\"counter\": 5.5}"), behind, "[Error] Config load error 0"},
        {"past the ring", std::string("{\"counter\": 100000}"), behind, "[Error] Config load error 0"},
        {"far past the ring", std::string("{\"counter\": 18446744073709551615}"), behind,
         "[Error] Config load error 0"},
    };
    // Each case writes its five records further on in the same ring; the
    // records of the cases before are older.
    stl::UInt64T first = 3;
    // Example: the first case uses slots 3 to 7 for r0 to r4 and expects "next" in slot 8. first
    // then moves on by 10, so the next case begins at slot 13 and every case's records are newer
    // than all earlier ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // remove_all because the "directory" case leaves a directory at this path.
        std::filesystem::remove_all(kCounter);
        setCounter("{\"counter\": " + std::to_string(first) + "}");
        for (int i = 0; i < 5; ++i) {
            writeStart(("r" + std::to_string(i)).c_str());
        }
        // A snapshot up to and including the newest record, r4, to show later that nothing in it
        // was overwritten.
        const std::string before = ringHead(first + 5);
        ASSERT_EQ(counterFile(), (nlohmann::json{{"counter", first + 5}}));
        ASSERT_EQ(nlohmann::json::parse(dir.read(kCounter + ".backup")), (nlohmann::json{{"counter", first + 4}}));
        std::filesystem::remove(kCounter);
        std::filesystem::remove(kCounter + ".backup");
        if (c.counter) {
            setCounter(*c.counter);
        }
        if (c.directory) {
            std::filesystem::create_directory(kCounter);
        }
        if (c.backup) {
            // Only the placeholder is turned into a real value; the other backup texts are written
            // as given.
            dir.write(kCounter + ".backup", *c.backup == behind ? "{\"counter\": " + std::to_string(first + 4) + "}"
                                                                : *c.backup);
        }

        const Written written =
            logged([] { return ReportWriter::writeChargingStart(9, 2.0f, "next", "c", AuthE::Remote); });
        const std::string offset = std::to_string((first + 5) * kSlot);
        // Every case, even those with a readable backup, must fall back to scanning the ring.
        expectWriterLine(written.log, "[Warning] Charging report counter taken from the ring: slot " +
                                          std::to_string(first + 5));
        expectWriterLine(written.log, "[Debug] Saving CHARGING START record at offset " + offset);
        // Each case expects exactly one load error line or none.
        const auto errors = std::count_if(written.log.begin(), written.log.end(), [](const std::string& line) {
            return line.find("Config load error") != std::string::npos;
        });
        if (c.errorLine != nullptr) {
            EXPECT_EQ(errors, 1);
            expectWriterLine(written.log, c.errorLine);
        } else {
            EXPECT_EQ(errors, 0);
        }

        const std::string after = ringHead(first + 6);
        // Every record that was there, the newest above all, is still there.
        EXPECT_EQ(after.substr(0, before.size()), before);
        EXPECT_NE(recordOf(slotOf(after, first + 4)).find("\tr4\t"), std::string::npos);
        // For the directory case either result is accepted. If the write fails, its slot must be
        // left blank.
        if (c.directory && written.result != stl::ErrorE::Ok) {
            // No counter can be saved in the directory's place: the record is
            // taken back.
            EXPECT_EQ(slotOf(after, first + 5), kBlank);
        } else {
            EXPECT_EQ(written.result, stl::ErrorE::Ok);
            const std::string next = recordOf(slotOf(after, first + 5));
            // std::min stops substr from throwing when there is no ']' in the record; the
            // comparison then fails instead.
            EXPECT_EQ(next.substr(std::min(next.find(']'), next.size())), "]\tSTART\t9\t2.000000\tnext\tc\t4\t");
            EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", first + 6}}));
        }
        first += 10;
    }
}

// A ring gone round whole, its newest record anywhere: the next one goes
// over the oldest.
TEST_F(RingFile, AnUntrustedCounterOfARingGoneRoundGivesTheOldestSlot)
{
    // The newest record is put both inside the ring and in its last slot, so that the next slot
    // wraps to 0.
    for (const stl::UInt64T newest : {stl::UInt64T{77}, ReportWriter::SLOT_COUNT - 1}) {
        SCOPED_TRACE(newest);
        std::string file;
        file.reserve(kFileSize);
        for (stl::UInt64T slot = 0; slot < ReportWriter::SLOT_COUNT; ++slot) {
            // The stamps rise slot by slot from the one after the newest.
            const stl::UInt64T age = (newest + ReportWriter::SLOT_COUNT - slot) % ReportWriter::SLOT_COUNT;
            std::string record = "[01.02.2024 10:11:12:" + std::to_string(1706782272000 - age) + "]\tSTOP\t1\t";
            // Filled to 199 bytes, and with the line feed added below, each slot is exactly kSlot
            // bytes.
            record.resize(kSlot - 1, '.');
            file += record + "\n";
        }
        dir.write(kRing, file);
        // A counter that is not JSON, and no backup to fall back on.
        setCounter("garbage");
        std::filesystem::remove(kCounter + ".backup");

        writeStart("over-the-oldest");
        const stl::UInt64T next = (newest + 1) % ReportWriter::SLOT_COUNT;
        const std::string after = ring();
        EXPECT_NE(recordOf(slotOf(after, next)).find("\tover-the-oldest\t"), std::string::npos);
        const size_t nextAt = static_cast<size_t>(next * kSlot);
        // Every slot except the one overwritten must be unchanged, byte for byte.
        EXPECT_EQ(after.substr(0, nextAt), file.substr(0, nextAt));
        EXPECT_EQ(after.substr(nextAt + kSlot), file.substr(nextAt + kSlot));
        EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", (next + 1) % ReportWriter::SLOT_COUNT}}));
    }
}

TEST_F(RingFile, AShortOrDeletedRingIsMadeWholeAndALongerOneIsLeftAlone)
{
    // "first" goes to slot 7 and moves the counter to 8.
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
    // The padding added from slot 10 on has no line feeds, so it is dots only and not a run of
    // blank slots.
    EXPECT_EQ(file.find('\n', 10 * kSlot), std::string::npos);
    EXPECT_EQ(file.find_first_not_of('.', 10 * kSlot), std::string::npos);

    // Longer than the ring: neither cut nor padded.
    std::filesystem::resize_file(kRing, kFileSize + 123);
    writeStart("fourth");
    file = ring();
    // 123 bytes past the ring size, and the size is left as it was.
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
    // The 300-character token is cut so the record fills 199 bytes and the slot still ends in its
    // line feed.
    EXPECT_EQ(cut.substr(stampEnd), ("]\tSTART\t3\t100.000000\t" + longToken).substr(0, 199 - stampEnd) + "\n");
    // Tab, CR and LF in the token each become '?', so the fields stay tab-separated and on one
    // line.
    const std::string replaced = "]\tSTART\t3\t100.000000\ttab?here?cr?lf\tcard\t2\t";
    const std::string fill(kSlot - 1 - stampEnd - replaced.size(), '.');
    EXPECT_EQ(slotOf(file, 1).substr(stampEnd), replaced + fill + "\n");
    // Still one line per slot.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<long>(ReportWriter::SLOT_COUNT));
}

TEST_F(RingFile, ARingThatCannotBeOpenedLeavesTheCounterAlone)
{
    // A directory at the ring's path, so the ring cannot be opened as a file.
    std::filesystem::create_directory(kRing);
    setCounter("{\"counter\": 42}");
    EXPECT_EQ(logged(ReportWriter::writeDeviceStart).result, stl::ErrorE::FileNotOpen);
    EXPECT_EQ(logged([] { return ReportWriter::writeChargingEnd(1, 1.0f, "", "", AuthE::Timer); }).result,
              stl::ErrorE::FileNotOpen);
    // Neither failed write moved the counter.
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 42}}));
}

TEST_F(RingFile, ADeviceInPlaceOfTheRingIsNeverWrittenAndLeavesTheCounterAlone)
{
    // Every write to this device would fail for want of space; it is no
    // regular file, so none is tried (writes that fail on a full disk are
    // RingFileOnAFullDisk's).
    std::filesystem::create_symlink("/dev/full", kRing);
    setCounter("{\"counter\": 3}");
    const Written written = logged(ReportWriter::writeDeviceStart);
    EXPECT_EQ(written.result, stl::ErrorE::FileNotOpen);
    // The failure comes from preparing the file, before any write is tried.
    expectWriterLine(written.log, "[Exception] Charging report file could not be prepared: FileNotOpen");
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 3}}));
}

TEST_F(RingFile, ARecordWhoseCounterCannotBeSavedIsTakenBackAndItsSlotUsedNext)
{
    writeStart("kept");
    // The counter's save needs its backup first, and a directory is in the way.
    std::filesystem::remove(kCounter + ".backup");
    std::filesystem::create_directory(kCounter + ".backup");
    const Written written =
        logged([] { return ReportWriter::writeChargingStart(3, 1.0f, "lost", "card", AuthE::RFID); });
    // The record's slot is blanked again, and the counter stays at 1.
    EXPECT_EQ(written.result, stl::ErrorE::WriteError);
    expectWriterLine(written.log,
                     "[Exception] Charging report counter could not be advanced, record at offset 200 withdrawn");
    EXPECT_EQ(slotOf(ring(), 1), kBlank);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 1}}));

    std::filesystem::remove(kCounter + ".backup");
    // Once the directory is gone, the withdrawn slot 1 is the next slot used.
    writeStart("next");
    const std::string file = ring();
    EXPECT_NE(recordOf(slotOf(file, 0)).find("\tkept\t"), std::string::npos);
    EXPECT_NE(recordOf(slotOf(file, 1)).find("\tnext\t"), std::string::npos);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", 2}}));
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
                    // Tokens "t-i" are unique across threads. If two writers shared a slot, one
                    // token would be overwritten and fewer than 40 distinct tokens would remain.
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
        // 10 is the length of "\t1.000000\t"; the token starts right after the energy field.
        const size_t start = record.find("\t1.000000\t") + 10;
        tokens.insert(record.substr(start, record.find('\t', start) - start));
    }
    EXPECT_EQ(tokens.size(), static_cast<size_t>(kThreads * kEach));
    // Exactly 40 slots are used, and the slot after them is blank.
    EXPECT_EQ(slotOf(file, kThreads * kEach), kBlank);
    EXPECT_EQ(counterFile(), (nlohmann::json{{"counter", kThreads * kEach}}));
}

// What a child on a small disk of its own reports: one line per item,
// "skip <reason>", "write <token> <result>", "slot <n> <token>", "size <n>",
// "counter <n>".
std::vector<std::string> runOnSmallDisk(const std::string& mountPoint,
                                        const std::function<void(std::FILE*)>& scenario)
{
    // The child sends its report lines back to the parent through this pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::FILE* report = ::fdopen(pipeFds[1], "w");
        // The child's stdout goes to /dev/null, so the writer's log lines stay out of the report.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        // A mount namespace of its own: the disk vanishes with the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=24m") != 0 || ::chdir(mountPoint.c_str()) != 0) {
            // Without the rights to do this, the child reports a skip and exits normally, and the
            // test is skipped rather than failed.
            std::fprintf(report, "skip cannot mount a tmpfs in a private mount namespace (%s); needs root\n",
                         std::strerror(errno));
            std::fclose(report);
            // _exit skips the atexit handlers and static destructors copied from the parent.
            // fclose has already flushed the report.
            _exit(0);
        }
        scenario(report);
        std::fclose(report);
        _exit(0);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end, so read reaches end of file once the child exits.
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> lines;
    // Lines are split at '\n'; a last piece with no line feed is dropped.
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
}

// Fills the disk with "filler" up to `limit` bytes, or until it takes no more.
void fill(size_t limit)
{
    // Appends 64 KiB chunks until limit bytes are written, or until a write returns 0 or fails,
    // such as on a full disk.
    const int fd = ::open("filler", O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string chunk(1 << 16, 'f');
    for (size_t written = 0; written < limit;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), limit - written));
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
}

TEST(RingFileOnAFullDisk, NoRecordIsReportedWrittenThatIsNotInTheRing)
{
    rigs::TempDir mountPoint;
    const std::vector<std::string> lines = runOnSmallDisk(mountPoint.path(), [](std::FILE* report) {
        const auto write = [&](const char* token) {
            const stl::ErrorE result = ReportWriter::writeChargingStart(1, 5.0f, token, "card", AuthE::RFID);
            // The result is reported as its number and compared with Ok's number in the parent.
            std::fprintf(report, "write %s %u\n", token, static_cast<unsigned>(result));
        };
        // Room for half the ring only: it cannot be built.
        fill(14u << 20);
        write("early");
        ::unlink("filler");
        write("before-1");
        write("before-2");
        // Not a byte left: the ring is whole, the counter cannot be saved.
        fill(~static_cast<size_t>(0));
        write("full-1");
        write("full-2");
        ::unlink("filler");
        write("after-1");
        write("after-2");

        std::ifstream ring(ReportWriter::RING_FILE_PATH, std::ios::binary);
        std::string slot(kSlot, '\0');
        size_t size = 0;
        // read fails on a partial last slot, so size counts only whole slots.
        for (size_t n = 0; ring.read(&slot[0], kSlot); ++n) {
            size += kSlot;
            // A record's slot starts with its '[' stamp; a blank slot starts with a dot.
            if (slot[0] == '[') {
                const size_t begin = slot.find("\t5.000000\t") + 10;
                std::fprintf(report, "slot %zu %s\n", n, slot.substr(begin, slot.find('\t', begin) - begin).c_str());
            }
        }
        std::fprintf(report, "size %zu\ncounter %llu\n", size,
                     static_cast<unsigned long long>(ReportWriter::getCounter()));
    });
    ASSERT_FALSE(lines.empty());
    // A first line starting with "skip " means the child could not set up its disk.
    if (lines[0].rfind("skip ", 0) == 0) {
        GTEST_SKIP() << lines[0].substr(5);
    }
    const auto ok = std::to_string(static_cast<unsigned>(stl::ErrorE::Ok));
    std::vector<std::string> okWrites;
    std::vector<std::string> slots;
    for (const std::string& line : lines) {
        char token[32] = {};
        unsigned value = 0;
        size_t slot = 0;
        // %31s keeps the token within its 32-byte buffer, null included.
        if (std::sscanf(line.c_str(), "write %31s %u", token, &value) == 2) {
            // Only writes made while there was room may return Ok: "early" and the "full" writes
            // must not.
            const bool roomy = std::strncmp(token, "before", 6) == 0 || std::strncmp(token, "after", 5) == 0;
            EXPECT_EQ(value == static_cast<unsigned>(stl::ErrorE::Ok), roomy) << line;
            if (value == static_cast<unsigned>(stl::ErrorE::Ok)) {
                okWrites.push_back(token);
            }
        } else if (std::sscanf(line.c_str(), "slot %zu %31s", &slot, token) == 2) {
            // Records must sit in slots 0, 1, 2 and so on with no gaps, so a withdrawn record
            // leaves no hole.
            EXPECT_EQ(slot, slots.size()) << "records in consecutive slots from 0: " << line;
            slots.push_back(token);
        }
    }
    // Every record reported written is in the ring, each in a slot of its own.
    EXPECT_EQ(slots, okWrites);
    EXPECT_EQ(slots, (std::vector<std::string>{"before-1", "before-2", "after-1", "after-2"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "size " + std::to_string(kFileSize)), lines.end());
    // Four records were written, so the counter must be 4.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "counter 4"), lines.end());
}

} // namespace
