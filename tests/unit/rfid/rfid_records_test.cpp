/*
 * Checks the plain RFID records and the helpers around the readers. These cover the default values
 * of a reader snapshot and a card record, how field update flags survive copies and clearing, and
 * the enum-to-text tables with their warnings. A small scripted subclass of the Netronix base
 * exposes the protected report methods, so the status-change filter and the card identifier filter
 * can be driven directly. The last test checks that moving an observer carries its manager pointer
 * along and leaves the source empty.
 */
#include "drivers/rfid/rfid_base.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "vesk/vesk_rfid_observer.h"
#include "vesk/vesk_rfid_structs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace stl::driver::rfid;

// The string is built from the pointer and the size, so any byte of the value, a zero included,
// survives the conversion.
std::string text(const stl::String& value)
{
    return std::string(value.c_str(), value.size());
}

TEST(RfidRecords, DefaultReaderSnapshot)
{
    const vesk::RFIDGet snapshot;
    EXPECT_EQ(snapshot.config.manufacturer.get(), ManufacturerE::Unknown);
    EXPECT_EQ(snapshot.config.model.get(), ModelE::Unknown);
    EXPECT_EQ(snapshot.config.communication.get(), ConnectionTypeE::Unknown);
    EXPECT_EQ(snapshot.config.ledZoneIndex.get(), 0u);
    // A new snapshot is enabled, at volume 100 and on /dev/ttyS0, with every id at 0 and the
    // reader Offline.
    EXPECT_TRUE(snapshot.config.enable.get());
    EXPECT_EQ(snapshot.config.speakerVolume.get(), 100u);
    EXPECT_EQ(snapshot.config.rs485Id.get(), 0u);
    EXPECT_EQ(text(snapshot.config.serial.get()), "/dev/ttyS0");
    EXPECT_EQ(snapshot.config.internalId.get(), 0u);
    EXPECT_EQ(snapshot.status.id.get(), 0u);
    EXPECT_EQ(snapshot.status.connectionStatus.get(), RFIDConnectionStatusE::Offline);

    const vesk::RFIDCardData card;
    EXPECT_TRUE(card.uid.get().empty());
    EXPECT_EQ(card.addedAt.get(), 0);
    EXPECT_EQ(card.expireAt.get(), 0);
    EXPECT_EQ(card.overallEnergy.get(), 0u);
    EXPECT_FALSE(card.remove.get());
}

TEST(RfidRecords, CopiesCarryFlagsAndClearingReachesEveryField)
{
    vesk::RFIDCardData card;
    card.uid = stl::String("4B3C2D1");
    card.overallEnergy = 1200u;
    card.remove = true;
    // A copy keeps the updated flag of each field that was set. addedAt was never assigned, so its
    // flag stays clear in the copy.
    const vesk::RFIDCardData copy = card;
    EXPECT_TRUE(copy.uid.updated());
    EXPECT_TRUE(copy.overallEnergy.updated());
    EXPECT_TRUE(copy.remove.updated());
    EXPECT_FALSE(copy.addedAt.updated());

    vesk::clearFieldFlags(card);
    int raised = 0;
    // forEachField visits every field, so a count of zero shows that clearing reached them all.
    // The check after it shows that clearing keeps the stored values.
    vesk::forEachField(card, [&raised](const char*, const auto& field) { raised += field.updated() ? 1 : 0; });
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(card.overallEnergy.get(), 1200u);

    vesk::RFIDGet snapshot;
    // The config and status parts of a snapshot are cleared by separate calls.
    vesk::clearFieldFlags(snapshot.config);
    vesk::clearFieldFlags(snapshot.status);
    EXPECT_FALSE(snapshot.config.serial.updated());
    EXPECT_FALSE(snapshot.status.connectionStatus.updated());
}

TEST(RfidNameTables, TextsByValue)
{
    EXPECT_EQ(text(rfidConnectionTypeToString(ConnectionTypeE::Unknown)), "Unknown");
    EXPECT_EQ(text(rfidConnectionTypeToString(ConnectionTypeE::Serial)), "Serial");
    EXPECT_EQ(text(rfidConnectionTypeToString(ConnectionTypeE::RS485)), "RS485");
    EXPECT_EQ(text(rfidManufacturerToString(ManufacturerE::Netronix)), "Netronix");
    EXPECT_EQ(text(rfidManufacturerToString(ManufacturerE::Elatec)), "Elatec");
    EXPECT_EQ(text(rfidModelToString(ModelE::D4R)), "D4R");
    EXPECT_EQ(text(rfidModelToString(ModelE::TWN4)), "TWN4");
    // Numbers read from a file may lie beyond the tables.
    EXPECT_EQ(text(rfidConnectionTypeToString(static_cast<ConnectionTypeE>(3))), "Unknown");
    EXPECT_EQ(text(rfidManufacturerToString(static_cast<ManufacturerE>(200))), "Unknown");
    // Out-of-range values, up to the largest unsigned 32-bit one, fall back to the Unknown text
    // instead of indexing past a table.
    EXPECT_EQ(text(rfidModelToString(static_cast<ModelE>(0xFFFFFFFFu))), "Unknown");
}

TEST(RfidNameTables, ValuesFromTextIgnoreCaseAndWarnAboutTheRest)
{
    struct Row {
        const char* text;
        ManufacturerE manufacturer;
        bool warns;
    };
    // Names match regardless of case, and the text Unknown maps to Unknown without a warning. A
    // trailing space or an empty string gives Unknown along with a warning quoting the text.
    const std::vector<Row> rows = {
        {"elatec", ManufacturerE::Elatec, false},   {"ELATEC", ManufacturerE::Elatec, false},
        {"Elatec", ManufacturerE::Elatec, false},   {"netronix", ManufacturerE::Netronix, false},
        {"Unknown", ManufacturerE::Unknown, false}, {"Elatec ", ManufacturerE::Unknown, true},
        {"", ManufacturerE::Unknown, true},
    };
    for (const Row& row : rows) {
        // got starts at _Count, so a call that never assigned it cannot pass as a match.
        ManufacturerE got = ManufacturerE::_Count;
        const std::string out = rigs::captureStdout([&] { got = stringToRFIDManufacturer(stl::String(row.text)); });
        EXPECT_EQ(got, row.manufacturer) << '"' << row.text << '"';
        const auto lines = rigs::plainLogLines(out);
        if (row.warns) {
            EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, std::string("\"") + row.text + "\""),
                                        "rfid_base.cpp"),
                      std::optional<std::string>(std::string("[Warning] Invalid manufacturer \"") + row.text + "\""));
        } else {
            // Accepted texts print nothing at all.
            EXPECT_TRUE(out.empty()) << out;
        }
    }

    // Model and connection type follow the same rules: case is ignored, and an unknown text warns
    // with its own label.
    std::string out = rigs::captureStdout([] {
        EXPECT_EQ(stringToRFIDModel(stl::String("twn4")), ModelE::TWN4);
        EXPECT_EQ(stringToRFIDModel(stl::String("D4")), ModelE::Unknown);
        EXPECT_EQ(stringToRFIDConnectionType(stl::String("rs485")), ConnectionTypeE::RS485);
        EXPECT_EQ(stringToRFIDConnectionType(stl::String("usb")), ConnectionTypeE::Unknown);
    });
    const auto lines = rigs::plainLogLines(out);
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "\"D4\""), "rfid_base.cpp"),
              std::optional<std::string>("[Warning] Invalid model \"D4\""));
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "\"usb\""), "rfid_base.cpp"),
              std::optional<std::string>("[Warning] Invalid connection type \"usb\""));
}

TEST(RfidNameTables, ModelsListTheirConnections)
{
    EXPECT_EQ(ElatecTWN4Base::connectionTypeList(), ConnectionTypeListT{ConnectionTypeE::Serial});
    EXPECT_EQ(NetronixD4RBase::connectionTypeList(), ConnectionTypeListT{ConnectionTypeE::RS485});
}

// A driver whose news the test makes up.
class ScriptedReader : public NetronixD4RBase {
public:
    // Passing RS485 fixes the connection type, while the manufacturer and model come from the
    // Netronix base. setArg sets one argument shared by every callback, so a test that points it
    // elsewhere must call only the callbacks that expect that argument.
    ScriptedReader() : NetronixD4RBase(ConnectionTypeE::RS485)
    {
        setArg(this);
        setCardReadCb([](const RFIDUIDT& uid, void* arg) { static_cast<ScriptedReader*>(arg)->cards.push_back(text(uid)); });
        setCardRemoveCb([](void* arg) { ++static_cast<ScriptedReader*>(arg)->removals; });
    }
    stl::ErrorE configureHardwareCustom() override { return stl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}

    using RFIDReaderBase::reportCardRead;
    using RFIDReaderBase::reportCardRemoved;
    using RFIDReaderBase::reportStatus;

    std::vector<std::string> cards;
    int removals = 0;
};

TEST(RfidReaderBase, StatusCallbackSeesChangesOnly)
{
    ScriptedReader reader;
    std::vector<RFIDConnectionStatusE> seen;
    reader.setArg(&seen);
    reader.setStatusCb([](RFIDConnectionStatusE status, void* arg) {
        static_cast<std::vector<RFIDConnectionStatusE>*>(arg)->push_back(status);
    });
    EXPECT_EQ(reader.manufacturer(), ManufacturerE::Netronix);
    EXPECT_EQ(reader.model(), ModelE::D4R);
    EXPECT_EQ(reader.connectionType(), ConnectionTypeE::RS485);

    // The reader starts Offline, so the first Offline is not passed on, and neither is any repeat.
    // The six reports become Online, Offline, Online.
    for (auto status : {RFIDConnectionStatusE::Offline, RFIDConnectionStatusE::Online, RFIDConnectionStatusE::Online,
                        RFIDConnectionStatusE::Offline, RFIDConnectionStatusE::Offline, RFIDConnectionStatusE::Online}) {
        reader.reportStatus(status);
    }
    EXPECT_EQ(seen, (std::vector<RFIDConnectionStatusE>{RFIDConnectionStatusE::Online, RFIDConnectionStatusE::Offline,
                                                        RFIDConnectionStatusE::Online}));
    EXPECT_EQ(reader.connectionStatus(), RFIDConnectionStatusE::Online);
}

TEST(RfidReaderBase, OnlyPrintableIdentifiersOfAtMost64CharactersReachTheOwner)
{
    struct Row {
        std::string uid;
        bool delivered;
    };
    // Only identifiers of 1 to 64 printable ASCII characters are delivered. Rows of 65 characters,
    // an empty string, a carriage return, a zero byte, 0x7F, UTF-8 letters and high bytes are
    // dropped with a warning instead.
    const std::vector<Row> rows = {
        {"ADBEEF", true},
        {"4B3C2D1", true},
        {"a b~!", true},
        {std::string(64, 'F'), true},
        {std::string(65, 'F'), false},
        {"", false},
        {"AB\rCD", false},
        {std::string("AB\0CD", 5), false},
        {"AB\x7F", false},
        {"\xC3\xA9t\xC3\xA9", false},
        {"\xFF\xFE", false},
    };
    for (const Row& row : rows) {
        ScriptedReader reader;
        const std::string out =
            rigs::captureStdout([&] { reader.reportCardRead(stl::String(row.uid.data(), row.uid.size())); });
        if (row.delivered) {
            EXPECT_EQ(reader.cards, std::vector<std::string>{row.uid});
        } else {
            EXPECT_TRUE(reader.cards.empty()) << row.uid;
            EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), "printable ASCII characters"),
                                        "rfid_base.cpp"),
                      std::optional<std::string>("[Warning] [rfid] Card identifier of " +
                                                 std::to_string(row.uid.size()) +
                                                 " bytes dropped: not 1 to 64 printable ASCII characters"));
        }
    }
    ScriptedReader reader;
    // A removal is passed to the owner without any filtering.
    reader.reportCardRemoved();
    EXPECT_EQ(reader.removals, 1);
}

class CountingObserver : public vesk::RFIDObserver {
public:
    CountingObserver() : RFIDObserver(stl::String("LEDStripManager")) {}
    void handleRFIDReaderEvent(vesk::RFIDReaderEventE, vesk::RFIDGet, const vesk::RFIDCardData*) override {}
    // Sets the protected manager pointer directly, without going through a manager's
    // registerObserver.
    void pretendRegistered(vesk::RFIDManager* manager) { m_managerPtr = manager; }
};

TEST(RfidObserver, MovingTakesTheManagerAlong)
{
    auto* manager = reinterpret_cast<vesk::RFIDManager*>(0x1000);
    CountingObserver first;
    first.pretendRegistered(manager);
    // Move construction carries the manager pointer and the tag to the new observer and leaves the
    // source's parent null.
    CountingObserver second(std::move(first));
    EXPECT_EQ(second.parent(), manager);
    EXPECT_EQ(first.parent(), nullptr);
    EXPECT_EQ(text(second.tag()), "LEDStripManager");

    CountingObserver third;
    // Move assignment transfers the manager pointer in the same way as move construction.
    third = std::move(second);
    EXPECT_EQ(third.parent(), manager);
    EXPECT_EQ(second.parent(), nullptr);
}

} // namespace
