/*
 * Unit tests for how RFIDManager loads, generates, backs up and saves its JSON config, and for how
 * it applies reader configurations, keeps entries within bounds and notifies observers; one last
 * test covers RFIDCardReader's status callback. Each test writes config text built by cardObject
 * and readerObject. It then calls configLoad, set, add, update or saveAtStop with stdout captured,
 * and checks the file on disk, the log lines, the manager's lists and the event kinds an
 * RfidEventRecorder saw. The periodic save only happens when the fixture's ManualClock is advanced
 * before update() is called. Tests that need a clean manager build a fresh RFIDManager on the same
 * path and give it the fixture's bus.
 */
#include "drivers/board/rs485.h"
#include "drivers/rfid/netronix.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/rfid_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vesk;
using namespace std::chrono_literals;
using stl::ErrorE;
using Event = RFIDReaderEventE;
using stl::driver::rfid::ConnectionTypeE;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::ModelE;
using stl::driver::rfid::RFIDConnectionStatusE;

// Builds the string from both the pointer and the size, so any embedded NUL bytes within size are
// kept instead of ending the copy.
std::string text(const stl::String& value)
{
    return std::string(value.c_str(), value.size());
}

// Counts the plain log lines that end with the given text. The size check keeps the subtraction
// from wrapping for lines shorter than the ending. Matching only at the end means "Saving
// ./rfid.conf DONE" and "Saving ./rfid.conf" select different lines.
std::size_t countLines(const std::string& out, const std::string& ending)
{
    std::size_t count = 0;
    for (const std::string& line : rigs::plainLogLines(out)) {
        // The comparison result is a bool, which adds 0 or 1 to the count.
        count += line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
    }
    return count;
}

// The exact bytes a generated file must have: four-space indent, with "card" written before
// "hardware".
const char* const kDefaultFile = "{\n    \"card\": [],\n    \"hardware\": []\n}";

// A card object of the file with every key.
std::string cardObject(const std::string& uid, unsigned internalId, const std::string& name = "")
{
    // With uid "A" the quoted uid value starts at offset 8, so replace(8, 3, ...) swaps `"A"` for
    // a bare value. Offsets 2 to 4 hold the key name uid. The last character '0' of a card with
    // internal id 0 is that id, which rfind('0') finds. Energy, timestamps and expire_at are fixed
    // values that the other tests compare against.
    return "{\"uid\": \"" + uid + "\", \"added_at\": 1700000000000, \"expire_at\": 0, \"last_use_at\": 1700000000001, "
           "\"last_session_energy\": 12, \"overall_energy\": 3400, \"name\": \"" + name + "\", \"internal_id\": " +
           std::to_string(internalId) + "}";
}

// The literal true begins at offset 11, so replace(11, 4, ...) swaps it for another value. LED
// zone 3, volume 40, bus address 9 and the serial path are fixed and checked after a load.
std::string readerObject(unsigned manufacturer, unsigned model, unsigned communication, bool enable, unsigned internalId)
{
    return "{\"enable\": " + std::string(enable ? "true" : "false") +
           ", \"led_zone_index\": 3, \"manufacturer\": " + std::to_string(manufacturer) +
           ", \"model\": " + std::to_string(model) + ", \"volume\": 40, \"communication\": " +
           std::to_string(communication) + ", \"rs485_id\": 9, \"internal_id\": " + std::to_string(internalId) +
           ", \"serial\": \"/dev/ttyUSB7\"}";
}

// Members are built in declaration order, so the temp dir, clock and bus exist before the manager.
// SetUp gives the manager the bus and registers the recorder, which TearDown unregisters before
// the members are destroyed.
class RfidManagerConfig : public testing::Test {
protected:
    void SetUp() override
    {
        manager.setBus(bus);
        manager.registerObserver(recorder);
    }
    void TearDown() override { manager.unregisterObserver(recorder); }

    std::string load(ErrorE expected)
    {
        // Checks configLoad's result inside the capture and returns everything printed during it,
        // for the log checks.
        return rigs::captureStdout([&] { EXPECT_EQ(manager.configLoad(), expected); });
    }

    rigs::TempDir dir{true};
    rigs::ManualClock clock;
    stl::driver::board::RS485 bus;
    RFIDManager manager{"./rfid.conf"};
    rigs::RfidEventRecorder recorder;
};

TEST_F(RfidManagerConfig, AMissingFileIsGeneratedThenLoaded)
{
    // Nothing is written first, so the manager starts without a config file.
    const std::string out = load(ErrorE::Ok);
    EXPECT_EQ(dir.read("rfid.conf"), kDefaultFile);
    // A plain load gives one Disabled event and one save, as the next test shows; generating the
    // missing file adds a second of each.
    EXPECT_EQ(recorder.kinds(), (std::vector<Event>{Event::Disabled, Event::Disabled}));
    EXPECT_EQ(countLines(out, "Saving ./rfid.conf DONE"), 2u);
    EXPECT_TRUE(manager.get().empty());
    EXPECT_TRUE(manager.list().empty());
    EXPECT_FALSE(manager.authorizationEnabled());
    // The backup only equals the default file if the first save's file was copied aside by the
    // second save.
    EXPECT_EQ(dir.read("rfid.conf.backup"), kDefaultFile) << "the second save kept the first";
}

TEST_F(RfidManagerConfig, AMissingFileWhoseBackupLoadsIsLoadedFromTheBackup)
{
    // Only the backup exists, and its keys are in the other order, so key order does not matter
    // when reading.
    dir.write("rfid.conf.backup", "{\"hardware\": [], \"card\": [" + cardObject("ADBEEF", 4, "van") + "]}");
    const std::string out = load(ErrorE::Ok);
    ASSERT_EQ(manager.list().size(), 1u);
    const RFIDCardData card = manager.list()[0];
    EXPECT_EQ(text(card.uid.get()), "ADBEEF");
    EXPECT_EQ(card.internalId.get(), 4u);
    EXPECT_EQ(card.overallEnergy.get(), 3400u);
    EXPECT_EQ(text(card.name.get()), "van");
    // A single event, against the two in the generated case, shows that no default file was
    // produced.
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::Disabled}) << "nothing generated";
    EXPECT_EQ(countLines(out, "Saving ./rfid.conf DONE"), 1u);
    EXPECT_NE(dir.read("rfid.conf").find("ADBEEF"), std::string::npos) << "the apply wrote the cards back";
}

TEST_F(RfidManagerConfig, FilesThatDoNotLoad)
{
    // A card stored before any bad file lets each failed load show that the store was left
    // untouched.
    rigs::captureStdout([&] { ASSERT_EQ(manager.add(RFIDCardList{rigs::storedCard("KEEP", 0)}), ErrorE::Ok); });
    // Drops the add's own events so that only the loads' events are checked.
    recorder.clear();
    struct Row {
        const char* what;
        std::string content;
        ErrorE result;
        std::string reason; // the exception text, "" for a file that does not parse
    };
    const std::string goodCards = "\"card\": [" + cardObject("A", 0) + "]";
    // The uid row turns the quoted uid into the number 17. Replacing 22 characters covers
    // `"overall_energy": 3400` and 14 covers `"expire_at": 0`. The internal_id row pushes the id
    // past 32 bits. The error texts show the bounds used: unsigned 64 bits for energy, unsigned 32
    // bits for the id, signed 64 bits for expire_at.
    const std::vector<Row> rows = {
        {"not JSON", "{\"hardware\": [", ErrorE::ReadError, ""},
        {"empty", "", ErrorE::ReadError, ""},
        {"no cards", "{\"hardware\": []}", ErrorE::InvalidConfig,
         "[json.exception.out_of_range.403] key 'card' not found"},
        {"hardware no array", "{\"hardware\": {}, " + goodCards + "}", ErrorE::InvalidConfig, "\"hardware\" is not an array"},
        {"a list", "[]", ErrorE::InvalidConfig, "the file is not an object"},
        {"a card without uid", "{\"hardware\": [], \"card\": [{\"added_at\": 1}]}", ErrorE::InvalidConfig,
         "[json.exception.out_of_range.403] key 'uid' not found"},
        {"uid a number", "{\"hardware\": [], \"card\": [" + cardObject("A", 0).replace(8, 3, "17") + "]}",
         ErrorE::InvalidConfig, "\"uid\" is not a text"},
        {"negative number", "{\"hardware\": [], \"card\": [" + cardObject("A", 0).replace(cardObject("A", 0).find("\"overall_energy\": 3400"), 22, "\"overall_energy\": -1") + "]}",
         ErrorE::InvalidConfig,
         "\"overall_energy\": [json.exception.out_of_range.406] number -1 is not a whole number from 0 to "
         "18446744073709551615"},
        {"id beyond 32 bits", "{\"hardware\": [], \"card\": [" + cardObject("A", 0).replace(cardObject("A", 0).rfind('0'), 1, "4294967296") + "]}",
         ErrorE::InvalidConfig,
         "\"internal_id\": [json.exception.out_of_range.406] number 4294967296 is not a whole number from 0 to "
         "4294967295"},
        {"a fraction", "{\"hardware\": [], \"card\": [" + cardObject("A", 0).replace(cardObject("A", 0).find("\"expire_at\": 0"), 14, "\"expire_at\": 1.5") + "]}",
         ErrorE::InvalidConfig,
         "\"expire_at\": [json.exception.out_of_range.406] number 1.5 is not a whole number from "
         "-9223372036854775808 to 9223372036854775807"},
        {"enable as a number", "{\"card\": [], \"hardware\": [" + readerObject(0, 0, 0, true, 0).replace(11, 4, "1") + "]}",
         ErrorE::InvalidConfig, "\"enable\" is not a boolean"},
        {"a card not an object", "{\"hardware\": [], \"card\": [\"A\"]}", ErrorE::InvalidConfig, "an entry is not an object"},
    };
    // Every row reuses the fixture's manager, so KEEP has to survive every failed load in turn,
    // not only the first.
    for (const Row& row : rows) {
        dir.write("rfid.conf", row.content);
        const std::string out = load(row.result);
        // Files that do not parse log no exception text, so their rows skip the line check.
        if (!row.reason.empty()) {
            const std::string line = "[Exception] Config \"./rfid.conf\" is not valid. Exception occured: " + row.reason;
            // Picks the log line that ends with the reason and strips everything up to the logging
            // source file's name, leaving the level tag and message.
            EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), row.reason), "vesk_rfid_conf.cpp"),
                      std::optional<std::string>(line))
                << row.what;
        }
        EXPECT_EQ(manager.list().size(), 1u) << row.what;
        EXPECT_EQ(text(manager.list()[0].uid.get()), "KEEP") << row.what;
        EXPECT_TRUE(recorder.kinds().empty()) << row.what;
        // A failed load must not rewrite, repair or replace the file it read.
        EXPECT_EQ(dir.read("rfid.conf"), row.content) << row.what << ": never repaired on load";
    }
}

TEST_F(RfidManagerConfig, ReadersAndCardsRoundTrip)
{
    // Both readers carry internal id 5 and are disabled, so they are configured but no driver
    // starts.
    dir.write("rfid.conf", "{\"card\": [" + cardObject("AA01", 7, "one") + ", " + cardObject("BB02", 2) +
                               "], \"hardware\": [" + readerObject(1, 1, 2, false, 5) + ", " +
                               readerObject(2, 2, 1, false, 5) + "]}");
    load(ErrorE::Ok);
    const RFIDGetList readers = manager.get();
    ASSERT_EQ(readers.size(), 2u);
    // The file's numbers 1, 1 and 2 are read as Netronix, D4R and RS485.
    EXPECT_EQ(readers[0].config.manufacturer.get(), ManufacturerE::Netronix);
    EXPECT_EQ(readers[0].config.model.get(), ModelE::D4R);
    EXPECT_EQ(readers[0].config.communication.get(), ConnectionTypeE::RS485);
    EXPECT_EQ(readers[0].config.ledZoneIndex.get(), 3u);
    EXPECT_EQ(readers[0].config.speakerVolume.get(), 40u);
    EXPECT_EQ(readers[0].config.rs485Id.get(), 9u);
    EXPECT_EQ(text(readers[0].config.serial.get()), "/dev/ttyUSB7");
    EXPECT_FALSE(readers[0].config.enable.get());
    // Whatever the file says, a reader's number is its position.
    EXPECT_EQ(readers[0].config.internalId.get(), 0u);
    EXPECT_EQ(readers[1].config.internalId.get(), 1u);
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::Disabled});

    // A second manager loads what the first saved. Because its own load saves again, an unchanged
    // file shows that the save and the load agree.
    const std::string saved = dir.read("rfid.conf");
    RFIDManager second("./rfid.conf");
    second.setBus(bus);
    rigs::captureStdout([&] { ASSERT_EQ(second.configLoad(), ErrorE::Ok); });
    EXPECT_EQ(dir.read("rfid.conf"), saved) << "what is saved loads to the same";
    const RFIDCardList cards = second.list();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(text(cards[0].uid.get()), "AA01");
    EXPECT_EQ(cards[0].internalId.get(), 7u);
    EXPECT_EQ(cards[0].addedAt.get(), 1700000000000);
    EXPECT_EQ(cards[0].lastUseAt.get(), 1700000000001);
    EXPECT_EQ(cards[0].lastSessionEnergy.get(), 12u);
    // No key containing "remove" is written into the saved file.
    EXPECT_EQ(saved.find("remove"), std::string::npos);
    // The cards carry ids 7 and 2, so "internal_id": 1 can only come from the second reader's
    // renumbering.
    EXPECT_NE(saved.find("\"internal_id\": 1"), std::string::npos);
}

TEST_F(RfidManagerConfig, CardsSharingANumberAreRenumberedAtLoadAndSavedWithTheReaders)
{
    struct Case {
        const char* what;
        std::string hardware;
        ErrorE result;
    };
    // A reader refused stays configured: the save writes it back.
    const Case cases[] = {
        {"readers applied", "", ErrorE::Ok},
        {"a reader refused", readerObject(0, 0, 2, true, 0), ErrorE::UnknownError},
    };
    for (const Case& c : cases) {
        // Two pairs of cards share ids 0 and 1.
        const std::string file = "{\"hardware\": [" + c.hardware + "], \"card\": [" + cardObject("AA01", 0) + ", " +
            cardObject("BB02", 0) + ", " + cardObject("CC03", 1) + ", " + cardObject("DD04", 1) + "]}";
        dir.write("rfid.conf", file);
        RFIDManager fresh("./rfid.conf");
        fresh.setBus(bus);
        const std::string out = rigs::captureStdout([&] { EXPECT_EQ(fresh.configLoad(), c.result) << c.what; });
        std::vector<unsigned> numbers;
        for (const RFIDCardData& card : fresh.list()) {
            numbers.push_back(card.internalId.get());
        }
        // Each first holder keeps its number, and each later duplicate takes the next number no
        // card in the file uses: ids {0, 1} are used, so BB02 gets 2 and DD04 gets 3.
        EXPECT_EQ(numbers, (std::vector<unsigned>{0, 2, 1, 3})) << c.what;
        // One summary line for the two cards that were renumbered, logged once whether or not a
        // reader was refused.
        EXPECT_EQ(countLines(out, "\"./rfid.conf\": 2 cards renumbered, another card had their number"), 1u)
            << c.what << out;
        const std::string saved = dir.read("rfid.conf");
        // The new numbers are written back, so the next load does not renumber them again.
        for (const char* number : {"\"internal_id\": 2", "\"internal_id\": 3"}) {
            EXPECT_NE(saved.find(number), std::string::npos) << c.what << ": " << number << " in " << saved;
        }
    }
}

TEST_F(RfidManagerConfig, ALoadAnnouncesTheCardsThatLeaveTheStore)
{
    dir.write("rfid.conf", "{\"hardware\": [], \"card\": [" + cardObject("AA01", 0) + ", " + cardObject("BB02", 1) + ", " +
                               cardObject("CC03", 2) + "]}");
    load(ErrorE::Ok);
    recorder.clear();
    // Another file: one card gone, one carrying another identifier under its number.
    dir.write("rfid.conf", "{\"hardware\": [], \"card\": [" + cardObject("AA01", 0, "kept") + ", " +
                               cardObject("XX09", 2) + "]}");
    load(ErrorE::Ok);
    const auto deleted = recorder.of(Event::Deleted);
    // A card counts as leaving when its identifier is no longer stored, even if its number is
    // reused. Both are announced in the old store's order.
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(text(deleted[0].card->uid.get()), "BB02");
    EXPECT_EQ(text(deleted[1].card->uid.get()), "CC03");
    // The reapplied empty reader list still ends the load with Disabled.
    EXPECT_EQ(recorder.kinds().back(), Event::Disabled);
    const RFIDCardList cards = manager.list();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(text(cards[0].name.get()), "kept");
    EXPECT_EQ(text(cards[1].uid.get()), "XX09");
}

// Each reader's maker, model, line, address and enable.
std::vector<std::string> readers(const RFIDGetList& list)
{
    std::vector<std::string> out;
    for (const RFIDGet& reader : list) {
        const RFIDConfig& c = reader.config;
        // Enums are printed as integers, so a maker/model/line/address/enable summary reads like
        // "1/1/2/9 on" and two lists compare as plain strings.
        out.push_back(std::to_string(static_cast<int>(c.manufacturer.get())) + "/" +
                      std::to_string(static_cast<int>(c.model.get())) + "/" +
                      std::to_string(static_cast<int>(c.communication.get())) + "/" + std::to_string(c.rs485Id.get()) +
                      (c.enable.get() ? " on" : " off"));
    }
    return out;
}

TEST_F(RfidManagerConfig, ApplyingReaderConfigurations)
{
    // Starts from the generated default file, so before holds its exact text.
    rigs::captureStdout([&] { ASSERT_EQ(manager.configLoad(), ErrorE::Ok); });
    recorder.clear();
    struct Row {
        const char* what;
        RFIDSetList list;
        ErrorE result;
        std::vector<Event> events;
        std::string line; // an Error line of the failure, and the file logging it
        // The source file named in the expected log prefix; rows whose failure is logged elsewhere
        // override it.
        const char* file = "vesk_rfid_card_reader.cpp";
        // When set, a directory replaces the config file so the save fails.
        bool unwritable = false; // a directory where the file belongs
    };
    RFIDSet unknown = rigs::netronixReader(1);
    unknown.config.manufacturer = ManufacturerE::Unknown;
    RFIDSet unknownDisabled = unknown;
    unknownDisabled.config.enable = false;
    RFIDSet wrongModel = rigs::netronixReader(1);
    wrongModel.config.model = ModelE::TWN4;
    RFIDSet wrongLine = rigs::netronixReader(1);
    wrongLine.config.communication = ConnectionTypeE::Serial;
    RFIDSet elatecOnBus = rigs::elatecReader();
    elatecOnBus.config.communication = ConnectionTypeE::RS485;
    // Without a plugged device, opening the USB path fails; path(31) is the name expected in that
    // failure line.
    const rigs::UsbSerialDevices usb; // none plugged
    const std::vector<Row> rows = {
        {"nothing", {}, ErrorE::Ok, {Event::Disabled}, ""},
        {"disabled readers", {rigs::netronixReader(1, false), rigs::elatecReader(false)}, ErrorE::Ok, {Event::Disabled}, ""},
        {"unknown maker, disabled", {unknownDisabled}, ErrorE::Ok, {Event::Disabled}, ""},
        {"a bus reader", {rigs::netronixReader(1)}, ErrorE::Ok, {Event::Enabled}, ""},
        // Refused: the bus reader before stays as it was.
        {"unknown maker", {rigs::netronixReader(1, false), unknown}, ErrorE::UnknownError, {},
         "Unknown RFID device manufacturer 0"},
        {"model of another maker", {wrongModel}, ErrorE::UnknownError, {}, "Unknown RFID device model 2"},
        {"connection the model lacks", {wrongLine}, ErrorE::UnknownError, {},
         "Unsupported RFID device communication type 1"},
        {"serial model on the bus", {elatecOnBus}, ErrorE::UnknownError, {},
         "Unsupported RFID device communication type 2"},
        {"a USB reader without its device after a bus reader", {rigs::netronixReader(2), rigs::elatecReader()},
         ErrorE::UnknownError, {}, "Could not open serial port " + usb.path(31), "base.cpp"},
        {"a file that cannot be written", {rigs::netronixReader(3), rigs::netronixReader(4, false)},
         ErrorE::WriteError, {}, "", "", true},
    };
    // State carries over from row to row, so each row records the readers, the file and the
    // authorization flag right before its set.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string before = dir.read("rfid.conf");
        const std::vector<std::string> readersBefore = readers(manager.get());
        const bool enabledBefore = manager.authorizationEnabled();
        // The file is swapped for a directory of the same name, so writing it fails and set
        // returns WriteError.
        if (row.unwritable) {
            std::filesystem::remove(dir.file("rfid.conf"));
            std::filesystem::create_directory(dir.file("rfid.conf"));
        }
        recorder.clear();
        ErrorE result = ErrorE::Ok;
        const std::string out = rigs::captureStdout([&] { result = manager.set(row.list); });
        if (row.unwritable) {
            // The directory is removed and the old text put back, so the later checks compare
            // against the file that was in force.
            std::filesystem::remove(dir.file("rfid.conf"));
            dir.write("rfid.conf", before);
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(recorder.kinds(), row.events);
        // On success the list is taken as a whole, authorization follows whether an Enabled event
        // came, and exactly one save happens.
        if (row.result == ErrorE::Ok) {
            EXPECT_EQ(manager.get().size(), row.list.size());
            EXPECT_EQ(manager.authorizationEnabled(), row.events == std::vector<Event>{Event::Enabled});
            EXPECT_EQ(countLines(out, "Saving ./rfid.conf DONE"), 1u);
            continue;
        }
        // A refused set changes nothing: the readers, the authorization flag and the file all stay
        // as they were.
        EXPECT_EQ(readers(manager.get()), readersBefore) << "the readers as they were";
        EXPECT_EQ(manager.authorizationEnabled(), enabledBefore);
        EXPECT_EQ(dir.read("rfid.conf"), before) << "nothing saved";
        // The periodic save writes what was in force, not the refused set.
        clock.advance(std::chrono::milliseconds(RFIDManager::SAVE_PERIOD_MS));
        rigs::captureStdout([&] { manager.update(); });
        EXPECT_EQ(dir.read("rfid.conf"), before);
        if (!row.line.empty()) {
            const std::vector<std::string> lines = rigs::plainLogLines(out);
            // At least one line from the named source must carry exactly the expected Error
            // message.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&row](const std::string& line) {
                return rigs::afterPrefix(line, row.file) == std::optional<std::string>("[Error] " + row.line);
            })) << row.line;
        }
        // Rows logged from the card reader's file also expect the device-creation failure line,
        // while the USB and unwritable rows do not.
        if (std::string(row.file) == "vesk_rfid_card_reader.cpp") {
            EXPECT_NE(out.find("Could not create RFID device"), std::string::npos);
        }
    }
}

TEST_F(RfidManagerConfig, EveryApplyRebuildsTheDriversAndNumbersTheReaders)
{
    rigs::captureStdout([&] { ASSERT_EQ(manager.configLoad(), ErrorE::Ok); });
    RFIDSetList list{rigs::netronixReader(1, false), rigs::netronixReader(2)};
    // Both readers ask for number 7, and the apply still numbers them by position.
    list[0].config.internalId = 7u;
    list[1].config.internalId = 7u;
    const std::string out = rigs::captureStdout([&] { ASSERT_EQ(manager.set(list), ErrorE::Ok); });
    // Only the enabled reader attaches to the bus; the disabled one at address 1 does not.
    EXPECT_EQ(countLines(out, "RS485 slave attached"), 1u);
    EXPECT_EQ(manager.get()[0].config.internalId.get(), 0u);
    EXPECT_EQ(manager.get()[1].config.internalId.get(), 1u);
    EXPECT_NE(dir.read("rfid.conf").find("\"internal_id\": 1"), std::string::npos);

    // The same again: the bus reader leaves the bus and a new one is attached.
    const std::string again = rigs::captureStdout([&] { ASSERT_EQ(manager.set(list), ErrorE::Ok); });
    // Applying the same list again still attaches once, so the drivers are rebuilt rather than
    // kept.
    EXPECT_EQ(countLines(again, "RS485 slave attached"), 1u);
    // In the other order the numbers follow.
    std::swap(list[0], list[1]);
    rigs::captureStdout([&] { ASSERT_EQ(manager.set(list), ErrorE::Ok); });
    // After the swap the reader at address 2 comes first and takes number 0.
    EXPECT_EQ(manager.get()[0].config.rs485Id.get(), 2u);
    EXPECT_EQ(manager.get()[0].config.internalId.get(), 0u);
    rigs::captureStdout([&] { ASSERT_EQ(manager.set({}), ErrorE::Ok); });
    EXPECT_TRUE(manager.get().empty());
    // An empty list clears the readers and is saved as an empty hardware array.
    EXPECT_NE(dir.read("rfid.conf").find("\"hardware\": []"), std::string::npos);
}

TEST_F(RfidManagerConfig, TheFileIsSavedEveryFiveSecondsFromTheMainLoop)
{
    rigs::captureStdout([&] { ASSERT_EQ(manager.configLoad(), ErrorE::Ok); });
    // The countdown runs from construction; the main loop calls every 500 ms.
    std::vector<long> saves;
    // 42 steps of 500 ms reach 21000 ms, and a save lands on every 5000 ms boundary. The load
    // itself did not restart the countdown.
    for (long at = 500; at <= 21000; at += 500) {
        clock.advance(500ms);
        const std::string out = rigs::captureStdout([&] { manager.update(); });
        if (countLines(out, "Saving ./rfid.conf DONE") == 1) {
            saves.push_back(at);
        }
    }
    ASSERT_EQ(saves, (std::vector<long>{5000, 10000, 15000, 20000}));

    // What changes without a save of its own, a card's energy and last use,
    // is in the file after the next periodic save.
    rigs::captureStdout([&] { ASSERT_EQ(manager.add(RFIDCardList{rigs::storedCard("LATER", 3)}), ErrorE::Ok); });
    // The 3 here is the same number given to storedCard just above, and 1234 is the energy the
    // file must show.
    manager.addEnergy(3, "LATER", 1234);
    // Reading a stored card updates its last use; it is called directly as the driver's callback
    // would be.
    rigs::captureStdout([&] { RFIDManager::cardReadCallback(stl::String("LATER"), &manager); });
    const stl::Int64T usedAt = manager.list()[0].lastUseAt.get();
    // The add saved the card, but the energy added afterwards is not saved on its own.
    EXPECT_EQ(dir.read("rfid.conf").find("1234"), std::string::npos);
    clock.advance(5000ms);
    rigs::captureStdout([&] { manager.update(); });
    const std::string saved = dir.read("rfid.conf");
    EXPECT_NE(saved.find("\"overall_energy\": 1234"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"last_use_at\": " + std::to_string(usedAt)), std::string::npos) << saved;
}

TEST_F(RfidManagerConfig, AFileThatDidNotLoadIsLeftAloneUntilTheCardsOrReadersChange)
{
    struct Row {
        const char* what;
        std::string file;
        std::function<ErrorE()> change;
    };
    // B2's key uid becomes uuid, which makes the load fail with InvalidConfig. The truncated row
    // below fails to parse instead, giving ReadError.
    const std::string misspelt = "{\"hardware\": [], \"card\": [" + cardObject("A1", 0) + ", " +
                                 cardObject("B2", 1).replace(2, 3, "uuid") + "]}";
    const std::vector<Row> rows = {
        {"bulk add", misspelt, [&] { return manager.add(RFIDCardList{rigs::storedCard("NEW", 5)}); }},
        {"whole store replaced", "{\"hardware\": [], \"card\": [", [&] {
             return manager.cardsPatch([](RFIDCardList& cards) { cards = {rigs::storedCard("NEW", 5)}; });
         }},
        {"readers applied", misspelt, [&] { return manager.set(RFIDSetList{}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        dir.write("rfid.conf", row.file);
        // Leftovers from the previous row are cleared so the existence checks start clean.
        std::filesystem::remove(dir.file("rfid.conf.invalid"));
        std::filesystem::remove(dir.file("rfid.conf.backup"));
        ErrorE loaded = ErrorE::Ok;
        rigs::captureStdout([&] { loaded = manager.configLoad(); });
        EXPECT_EQ(loaded, row.file == misspelt ? ErrorE::InvalidConfig : ErrorE::ReadError);
        // Neither the periodic save nor the time passing writes over it.
        for (int i = 0; i < 24; ++i) {
            clock.advance(500ms);
            const std::string out = rigs::captureStdout([&] { manager.update(); });
            EXPECT_EQ(countLines(out, "Saving ./rfid.conf"), 0u) << out;
        }
        EXPECT_EQ(dir.read("rfid.conf"), row.file);
        // A file that did not load is never copied to the backup.
        EXPECT_FALSE(dir.exists("rfid.conf.backup"));

        // A change is saved, the file that did not load kept beside it.
        ErrorE changed = ErrorE::UnknownError;
        // Each change has to return Ok even though the last load failed.
        rigs::captureStdout([&] { changed = row.change(); });
        EXPECT_EQ(changed, ErrorE::Ok);
        // The failed file is kept beside the new one under the .invalid suffix before the change
        // overwrites it.
        EXPECT_EQ(dir.read("rfid.conf.invalid"), row.file);
        // The store as it stands: a load that failed left it as it was.
        EXPECT_NE(dir.read("rfid.conf").find("\"uid\": \"NEW\""), std::string::npos) << dir.read("rfid.conf");
        EXPECT_FALSE(dir.exists("rfid.conf.backup")) << "a file that did not load never becomes the backup";
        // After the change, periodic saves resume: one within the next 5.5 s.
        clock.advance(5500ms);
        EXPECT_EQ(countLines(rigs::captureStdout([&] { manager.update(); }), "Saving ./rfid.conf DONE"), 1u);
    }
}

TEST_F(RfidManagerConfig, TheStopSavesWhatTheCardsTookSinceTheLastRound)
{
    dir.write("rfid.conf", "{\"hardware\": [], \"card\": [" + cardObject("AA01", 0) + "]}");
    load(ErrorE::Ok);
    // A full period with an update saves once, so the file is up to date before the session
    // starts.
    clock.advance(std::chrono::milliseconds(RFIDManager::SAVE_PERIOD_MS));
    ASSERT_EQ(countLines(rigs::captureStdout([&] { manager.update(); }), "Saving ./rfid.conf DONE"), 1u);

    // A session's energy and the card's use, both after the last round.
    manager.addEnergy(0, "AA01", 25);
    rigs::captureStdout([&] { RFIDManager::cardReadCallback(stl::String("AA01"), &manager); });
    clock.advance(2000ms);
    rigs::captureStdout([&] { manager.update(); });
    // After only 2000 ms the file still shows the loaded 3400.
    EXPECT_EQ(nlohmann::json::parse(dir.read("rfid.conf"))["card"][0]["overall_energy"], 3400) << "between rounds";

    const std::string out = rigs::captureStdout([&] { manager.saveAtStop(); });
    EXPECT_EQ(countLines(out, "Saving ./rfid.conf DONE"), 1u) << out;
    const nlohmann::json card = nlohmann::json::parse(dir.read("rfid.conf"))["card"][0];
    // Saving at stop writes the pending values: 3400 + 25 = 3425 overall, and last session energy
    // 12 + 25 = 37.
    EXPECT_EQ(card["overall_energy"], 3425);
    EXPECT_EQ(card["last_session_energy"], 37);
    EXPECT_EQ(card["last_use_at"], manager.list()[0].lastUseAt.get());
}

TEST_F(RfidManagerConfig, TheStopLeavesAloneAFileThatWasNotLoaded)
{
    struct Row {
        const char* what;
        std::string file;
        // A fresh manager that only calls saveAtStop covers the never-loaded case.
        ErrorE loaded; // Ok: no load at all, as when the station's start failed before it
    };
    const std::vector<Row> rows = {
        {"never loaded", "{\"hardware\": [], \"card\": [" + cardObject("AA01", 0) + "]}", ErrorE::Ok},
        {"does not parse", "{\"hardware\": [], \"card\": [" + cardObject("AA01", 0), ErrorE::ReadError},
        {"a key missing", "{\"card\": [" + cardObject("AA01", 0) + "]}", ErrorE::InvalidConfig},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        dir.write("rfid.conf", row.file);
        RFIDManager fresh("./rfid.conf");
        fresh.setBus(bus);
        if (row.loaded != ErrorE::Ok) {
            rigs::captureStdout([&] { EXPECT_EQ(fresh.configLoad(), row.loaded); });
        }
        const std::string out = rigs::captureStdout([&] { fresh.saveAtStop(); });
        // No line ending in "Saving ./rfid.conf" may appear at stop, and the file and backup stay
        // as they were.
        EXPECT_EQ(countLines(out, "Saving ./rfid.conf"), 0u) << out;
        EXPECT_EQ(dir.read("rfid.conf"), row.file);
        EXPECT_FALSE(dir.exists("rfid.conf.backup"));
    }
}

TEST_F(RfidManagerConfig, AnEntryBeyondABoundIsLeftOutAloneAndTheFileAsItWasIsKept)
{
    std::string hundredAndOne;
    // Cards C1 to C101 carry ids 0 to 100, one more than the store keeps.
    for (unsigned i = 0; i < 101; ++i) {
        hundredAndOne += (i == 0 ? "" : ", ") + cardObject("C" + std::to_string(i + 1), i);
    }
    std::string cyrillic;
    // 33 copies of a two-byte sequence give a 66-byte name, which is far below the 255-byte bound
    // counted in bytes.
    for (int i = 0; i < 33; ++i) {
        cyrillic += "\xD0\x96";
    }
    const std::string lowSerial = readerObject(2, 2, 1, false, 0);
    std::string longSerial = lowSerial;
    // "/dev/serial/by-id/" is 18 bytes; with 111 more the path is 129 bytes, one past the 128-byte
    // bound. The 12 replaced bytes are "/dev/ttyUSB7".
    longSerial.replace(longSerial.find("/dev/ttyUSB7"), 12, "/dev/serial/by-id/" + std::string(111, 'x'));
    struct Row {
        const char* what;
        std::string hardware;
        std::string cards;
        std::vector<std::string> warnings;
        std::size_t cardsKept;
        std::size_t readersKept;
    };
    const std::vector<Row> rows = {
        {"a name of 66 bytes", "", cardObject("A1", 0, cyrillic), {}, 1, 0},
        {"an identifier no reader hands over", "", cardObject("A\\u0007\\u00e9", 0) + ", " + cardObject("A2", 1),
         {}, 2, 0},
        {"a name at its bound", "", cardObject("A1", 0, std::string(255, 'n')), {}, 1, 0},
        {"a name past it", "", cardObject("A1", 0, std::string(256, 'n')) + ", " + cardObject("A2", 1),
         {"card 1 left out, a card name is at most 255 bytes long"}, 1, 0},
        {"101 cards", "", hundredAndOne, {"card 101 left out, the store keeps at most 100 cards"}, 100, 0},
        {"a reader's path past its bound", longSerial + ", " + lowSerial, cardObject("A1", 0),
         {"reader 1 left out, a serial device path is at most 128 bytes long"}, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(dir.file("rfid.conf.invalid"));
        std::filesystem::remove(dir.file("rfid.conf.backup"));
        // An empty hardware string yields an empty array.
        const std::string file = "{\"hardware\": [" + row.hardware + "], \"card\": [" + row.cards + "]}";
        dir.write("rfid.conf", file);
        RFIDManager fresh("./rfid.conf");
        fresh.setBus(bus);
        const std::string out = rigs::captureStdout([&] { EXPECT_EQ(fresh.configLoad(), ErrorE::Ok); });
        EXPECT_EQ(fresh.list().size(), row.cardsKept);
        EXPECT_EQ(fresh.get().size(), row.readersKept);
        std::vector<std::string> warnings;
        // Collects the warnings logged from the bounds check, with their common config prefix
        // removed, so they can be compared in order.
        for (const std::string& line : rigs::plainLogLines(out)) {
            const std::optional<std::string> logged = rigs::afterPrefix(line, "vesk_record_bounds.cpp");
            const std::string head = "[Warning] Config \"./rfid.conf\": ";
            if (logged && logged->compare(0, head.size(), head) == 0) {
                warnings.push_back(logged->substr(head.size()));
            }
        }
        EXPECT_EQ(warnings, row.warnings);
        // Loading saved the rest; what was left out is in the copy kept beside it.
        if (row.warnings.empty()) {
            EXPECT_FALSE(dir.exists("rfid.conf.invalid"));
            EXPECT_EQ(dir.read("rfid.conf.backup"), file);
        } else {
            EXPECT_EQ(dir.read("rfid.conf.invalid"), file);
            EXPECT_FALSE(dir.exists("rfid.conf.backup"));
        }
        // The rest loads again as it was saved, nothing left out a second time.
        RFIDManager again("./rfid.conf");
        again.setBus(bus);
        const std::string second = rigs::captureStdout([&] { EXPECT_EQ(again.configLoad(), ErrorE::Ok); });
        EXPECT_EQ(second.find(" left out, "), std::string::npos);
        EXPECT_EQ(again.list().size(), row.cardsKept);
    }
}

TEST_F(RfidManagerConfig, AReaderWhoseDriverDoesNotStartStaysConfiguredAndTheCardsAreSaved)
{
    const rigs::UsbSerialDevices usb; // none plugged
    // An enabled Netronix reader on the bus, and an enabled maker-2 reader on the USB serial line.
    const std::string bus9 = readerObject(1, 1, 2, true, 0);
    const std::string usbReader = readerObject(2, 2, 1, true, 0);
    struct Row {
        const char* what;
        std::vector<std::string> readers;
    };
    const std::vector<Row> rows = {
        {"a USB reader not plugged in, after a bus reader", {bus9, usbReader}},
        {"a USB reader not plugged in, before a bus reader", {usbReader, bus9}},
        {"a model the bus does not take", {readerObject(2, 2, 2, true, 0), bus9}},
        {"an unknown maker", {bus9, readerObject(0, 0, 2, true, 0)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The expected hardware array is each reader as given, with internal_id reset to its
        // position, since size() - 1 after push_back is the new index.
        nlohmann::json hardware = nlohmann::json::array();
        std::string list;
        for (const std::string& reader : row.readers) {
            list += (list.empty() ? "" : ", ") + reader;
            hardware.push_back(nlohmann::json::parse(reader));
            hardware.back()["internal_id"] = hardware.size() - 1;
        }
        dir.write("rfid.conf", "{\"hardware\": [" + list + "], \"card\": [" + cardObject("AA01", 0) + "]}");
        RFIDManager fresh("./rfid.conf");
        fresh.setBus(bus);
        rigs::RfidEventRecorder events;
        fresh.registerObserver(events);
        // One reader's driver fails, so the load reports UnknownError, but the readers and cards
        // stay loaded.
        rigs::captureStdout([&] { EXPECT_EQ(fresh.configLoad(), ErrorE::UnknownError); });
        EXPECT_EQ(fresh.get().size(), row.readers.size()) << "every reader stays in the list";
        // In every row the bus reader starts, so exactly one Enabled event comes and authorization
        // is on.
        EXPECT_TRUE(fresh.authorizationEnabled()) << "the bus reader started";
        EXPECT_EQ(events.kinds(), std::vector<Event>{Event::Enabled});
        // Saved at once, every reader as configured.
        EXPECT_EQ(nlohmann::json::parse(dir.read("rfid.conf"))["hardware"], hardware);

        // A session's energy and the card's use reach the file on the usual period.
        fresh.addEnergy(0, "AA01", 12);
        rigs::captureStdout([&] { RFIDManager::cardReadCallback(stl::String("AA01"), &fresh); });
        clock.advance(std::chrono::milliseconds(RFIDManager::SAVE_PERIOD_MS));
        rigs::captureStdout([&] { fresh.update(); });
        const nlohmann::json saved = nlohmann::json::parse(dir.read("rfid.conf"));
        // 3400 + 12 = 3412 reaches the file with the next periodic save, and the readers are still
        // unchanged.
        EXPECT_EQ(saved["card"][0]["overall_energy"], 3412);
        EXPECT_EQ(saved["card"][0]["last_use_at"], fresh.list()[0].lastUseAt.get());
        EXPECT_EQ(saved["hardware"], hardware);
        fresh.unregisterObserver(events);
    }
}

TEST_F(RfidManagerConfig, StatusAndRemovalEvents)
{
    // A second recorder is registered under its own name; registering records the manager as its
    // parent.
    rigs::RfidEventRecorder second("LEDStripManager");
    manager.registerObserver(second);
    EXPECT_TRUE(manager.observerRegistered(second));
    EXPECT_EQ(second.parent(), &manager);

    RFIDGet snapshot;
    snapshot.config.rs485Id = 5u;
    snapshot.status.connectionStatus = RFIDConnectionStatusE::Online;
    // Status, remove, remove, read of unknown "X", remove, remove gives StatusUpdate, Removed,
    // Rejected, Removed. The second remove in each pair adds no event.
    rigs::captureStdout([&] {
        RFIDManager::statusCallback(snapshot, &manager);
        RFIDManager::cardRemoveCallback(&manager);
        RFIDManager::cardRemoveCallback(&manager);
        RFIDManager::cardReadCallback(stl::String("X"), &manager);
        RFIDManager::cardRemoveCallback(&manager);
        RFIDManager::cardRemoveCallback(&manager);
    });
    const std::vector<Event> expected{Event::StatusUpdate, Event::Removed, Event::Rejected, Event::Removed};
    EXPECT_EQ(recorder.kinds(), expected);
    EXPECT_EQ(second.kinds(), expected);
    // The status event carries the snapshot as passed, bus address and connection status alike.
    EXPECT_EQ(recorder.events()[0].reader.config.rs485Id.get(), 5u);
    EXPECT_EQ(second.events()[0].reader.status.connectionStatus.get(), RFIDConnectionStatusE::Online);

    manager.unregisterObserver(second);
    EXPECT_FALSE(manager.observerRegistered(second));
    // After unregistering, the parent link is left in place; only the delivery stops.
    EXPECT_EQ(second.parent(), &manager) << "unregistering leaves the observer's manager";
    rigs::captureStdout([&] { RFIDManager::statusCallback(snapshot, &manager); });
    EXPECT_EQ(second.count(), expected.size());
    // The last status goes only to the fixture's recorder, one more than the second recorder's
    // count.
    EXPECT_EQ(recorder.count(), expected.size() + 1);
}

TEST(RfidCardReader, AStatusReportReachesTheManagerWithTheReadersSnapshot)
{
    RFIDCardReader reader;
    // Without a status callback: stored, nobody told.
    RFIDCardReader::statusCallback(RFIDConnectionStatusE::Online, &reader);
    EXPECT_EQ(reader.get().status.connectionStatus.get(), RFIDConnectionStatusE::Online);

    struct Seen {
        std::vector<RFIDGet> snapshots;
    } seen;
    reader.setArg(&seen);
    // The lambda captures nothing and reaches its state only through the arg given to setArg.
    reader.setStatusCb([](RFIDGet snapshot, void* arg) { static_cast<Seen*>(arg)->snapshots.push_back(snapshot); });
    const std::string out =
        rigs::captureStdout([&] { RFIDCardReader::statusCallback(RFIDConnectionStatusE::Offline, &reader); });
    ASSERT_EQ(seen.snapshots.size(), 1u);
    EXPECT_EQ(seen.snapshots[0].status.connectionStatus.get(), RFIDConnectionStatusE::Offline);
    // The snapshot handed to the manager has the connection status flagged as updated.
    EXPECT_TRUE(seen.snapshots[0].status.connectionStatus.updated());
    EXPECT_EQ(countLines(out, "[rfid] Calling manager status CB"), 1u);
    EXPECT_EQ(countLines(out, "[rfid] Calling manager status CB DONE"), 1u);

    // getUpdate still reports the flag, and afterwards get() shows it cleared.
    const RFIDGet update = reader.getUpdate();
    EXPECT_TRUE(update.status.connectionStatus.updated());
    EXPECT_FALSE(reader.get().status.connectionStatus.updated());
}

} // namespace
