/*
 * Drives the card-reader, card-store and enrolment routes of an in-process rigs::HttpStation whose
 * simulated bus carries one ReaderSim at kReaderAddress, with a pseudo-terminal plugged in as a
 * USB serial device. The fixture's helpers post requests and hand back what the tests compare: a
 * reply's status, its data lists, the log lines it carries, or the rfid.conf the station wrote.
 * Enrolment tests never sleep. They either move the station's clock or run it with advanceUntil
 * until the simulator has seen enough card reads or the store has changed.
 */
#include "rigs/d4r_sim.h"
#include "rigs/http_station.h"
#include "rigs/pty_pair.h"
#include "rigs/rfid_bench.h"

#include "stl/time.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The card readers', card store's and card enrolment's routes, answered
// in-process by a station with a D4R reader on its simulated bus and USB
// serial devices of its own.
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// RS485 address of the simulated reader. d4rEntry defaults to it, so a configured bus entry
// reaches the device the fixture puts on the bus.
constexpr std::uint8_t kReaderAddress = 9;

// A bus reader entry in the shape the private set takes. Its texts are spelled as the private get
// reports them, so they come back unchanged.
json d4rEntry(unsigned address = kReaderAddress)
{
    return json{{"manufacturer", "Netronix"}, {"model", "D4R"}, {"communication", "RS485"},
                {"rs485_id", address}, {"led_zone_index", 2}};
}

// A serial reader entry written all in lower case. The private get reports its manufacturer, model
// and communication capitalised, which is what the case-insensitive matching test checks.
json twn4Entry()
{
    return json{{"manufacturer", "elatec"}, {"model", "twn4"}, {"communication", "serial"},
                {"serial", "/dev/ttyUSB7"}, {"led_zone_index", 0}};
}

// gtest builds a fresh fixture object for each test, and with it a fresh station and simulator, so
// configured readers, cards and enrolment state never carry over between tests.
class HttpRfidRoutes : public testing::Test {
protected:
    // Runs before any test body: the simulator joins the station's bus and the pseudo-terminal is
    // plugged in at index 0, so a configured bus entry has a device to answer it.
    void SetUp() override
    {
        station.bench.sim.addDevice(reader);
        usb.plug(0, acm0);
    }

    // Returns data.rfid of a post without arguments; the three reader gets all answer in that
    // shape.
    json readers(const char* path) { return station.post(path).body["data"]["rfid"]; }

    // Replaces the whole reader list through the private set. ASSERT_EQ in a helper returns only
    // from the helper, so a test goes on after a failed set; the failure is still recorded and the
    // reply's log text printed.
    void configure(const json& rfid)
    {
        const rigs::HttpReply reply = station.postArgs("/private/rfid/config/set", json{{"rfid", rfid}});
        ASSERT_EQ(reply.status(), 1u) << reply.logText();
    }

    // Identifiers in the order the list route gives them, which the tests expect to be the order
    // of adding.
    std::vector<std::string> uids()
    {
        std::vector<std::string> list;
        const json cards = station.post("/rfid/card/list").body["data"]["rfid"];
        for (const json& card : cards) {
            list.push_back(card["uid"].get<std::string>());
        }
        return list;
    }

    // Sends both fields every time and returns only the status. That status is 1 for an accepted
    // add, even when some identifiers were skipped, and 13 once the store is full.
    unsigned addCards(const json& rfid, long long expireAt = 0)
    {
        return station.postArgs("/rfid/card/add", json{{"expire_at", expireAt}, {"rfid", rfid}}).status();
    }

    // Adds cards until the store holds `count`.
    void fillStore(unsigned count)
    {
        json ids = json::array();
        // Numbers from the store's current size. With 2 cards stored and count 99, it sends C2 up
        // to C98, 97 new identifiers, and reaches exactly 99 as long as none of them is already
        // stored.
        for (std::size_t i = uids().size(); i < count; ++i) {
            ids.push_back("C" + std::to_string(i));
        }
        // A failure ends only this helper, so the calling test continues with a store of another
        // size.
        ASSERT_EQ(addCards(ids), 1u);
        ASSERT_EQ(uids().size(), count);
    }

    // Each call is a read the tests count. A stored card's 1 is answered by one read only, with
    // the next answering 25, while 14 is answered read after read.
    unsigned enrolmentStatus()
    {
        const rigs::HttpReply reply = station.post("/rfid/card/add/status");
        // EXPECT rather than ASSERT: gtest's fatal assertions only compile in functions returning
        // void, and this one returns the status.
        EXPECT_EQ(reply.status(), 1u);
        return reply.body["data"]["rfid_add_status"].get<unsigned>();
    }

    // Waits until the reader has been asked for a card a few more times.
    bool readSome()
    {
        // Counts from the ReadCard requests made so far, so three more must reach the simulator;
        // advanceUntil's result is passed on for the caller to assert.
        const std::size_t reads = reader->count(rigs::d4r::RequestKind::ReadCard);
        return station.advanceUntil([&] { return reader->count(rigs::d4r::RequestKind::ReadCard) >= reads + 3; });
    }

    // The reader and the serial devices outlive the station that uses them.
    rigs::UsbSerialDevices usb;
    rigs::PtyPair acm0;
    // Shared between the bus and the fixture, so presentCard, removeCard and count act on the very
    // simulator the station polls.
    std::shared_ptr<rigs::d4r::ReaderSim> reader = std::make_shared<rigs::d4r::ReaderSim>(kReaderAddress);
    rigs::HttpStation station;
};

// ---- Readers -------------------------------------------------------------------------

TEST_F(HttpRfidRoutes, WithoutReadersTheGetsAnswerEmptyListsAndTheCatalogueListsEveryModel)
{
    // Each get is posted a body that is not JSON and still answers. Comparing the text rather than
    // the parsed value also pins the four-space indentation and the key order.
    for (const char* path : {"/rfid/status/get", "/public/rfid/config/get", "/private/rfid/config/get"}) {
        const rigs::HttpReply reply = station.post(path, "not json");
        EXPECT_EQ(reply.text, "{\n    \"data\": {\n        \"rfid\": []\n    },\n    \"status\": 1\n}") << path;
    }
    // The catalogue is the same whatever is configured, and its texts are capitalised, unlike the
    // lower-case serial reader entry the next test sets.
    EXPECT_EQ(station.post("/private/rfid/info/get").body, json::parse(R"({"data": {"supported_hardware": [
        {"communication": ["RS485"], "manufacturer": "Netronix", "model": "D4R"},
        {"communication": ["Serial"], "manufacturer": "Elatec", "model": "TWN4"}]}, "status": 1})"));
}

TEST_F(HttpRfidRoutes, APrivateSetConfiguresReadersInOrderWithTextsMatchedWithoutCase)
{
    // The serial reader goes first, so the gets show that the set's order is kept.
    configure(json::array({twn4Entry(), d4rEntry()}));
    // Both entries report id 0 and carry every field. The serial reader gets rs485_id 0 and the
    // bus reader a serial path of /dev/ttyS0, though neither was set.
    EXPECT_EQ(readers("/private/rfid/config/get"), json::parse(R"([
        {"id": 0, "manufacturer": "Elatec", "model": "TWN4", "communication": "Serial", "rs485_id": 0,
         "serial": "/dev/ttyUSB7", "led_zone_index": 0},
        {"id": 0, "manufacturer": "Netronix", "model": "D4R", "communication": "RS485", "rs485_id": 9,
         "serial": "/dev/ttyS0", "led_zone_index": 2}])"));
    // The public view of each reader is only enable and volume, true and 100 for readers set
    // without them.
    EXPECT_EQ(readers("/public/rfid/config/get"),
              json::parse(R"([{"enable": true, "volume": 100}, {"enable": true, "volume": 100}])"));
    const json status = readers("/rfid/status/get");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], json::parse(R"({"id": 0, "connection_status": 1})"));

    // rfid.conf keeps the set's order and stores the manufacturer as a number, not as the text the
    // routes show.
    const json stored = station.file("rfid.conf")["hardware"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["manufacturer"], 2);
    EXPECT_EQ(stored[1]["rs485_id"], 9);

    // An explicit empty list removes every reader.
    configure(json::array());
    EXPECT_EQ(readers("/rfid/status/get"), json::array());
}

TEST_F(HttpRfidRoutes, ARefusedPrivateSetLeavesTheReadersAsTheyWere)
{
    configure(json::array({twn4Entry()}));
    const json before = readers("/private/rfid/config/get");

    // A good first entry followed by a bad second one refuses the whole list. The reply's log
    // holds the text's rejection, then an unexpected connection type 0, then an unknown exception.
    json bogus = d4rEntry();
    bogus["communication"] = "bogus";
    const rigs::HttpReply refused = station.postArgs("/private/rfid/config/set", json{{"rfid", {d4rEntry(), bogus}}});
    EXPECT_EQ(refused.body, json::parse(R"({"status": 9})"));
    EXPECT_NE(refused.line("Invalid connection type \"bogus\""), "");
    EXPECT_NE(refused.line("Unexpected RFID connection type 0"), "");
    EXPECT_TRUE(refused.logged("] Unknown exception"));

    json noSerial = twn4Entry();
    noSerial.erase("serial");
    json noAddress = d4rEntry();
    noAddress.erase("rs485_id");
    json numericModel = d4rEntry();
    numericModel["model"] = 1;
    json unknownMaker = d4rEntry();
    unknownMaker["manufacturer"] = "Acme";
    json mismatched = d4rEntry();
    mismatched["model"] = "TWN4";
    // Posted raw. The bodies cover empty and non-object bodies, args of each wrong shape, and
    // lists in which one entry is of the wrong type, lacks its serial path or address, gives the
    // model as a number, or pairs texts no driver has.
    const std::string cases[] = {
        "",
        "[1]",
        "{\"args\": 5}",
        // Without its list a set would remove every reader: refused.
        "{}",
        "{\"args\": null}",
        "{\"args\": {}}",
        "{\"args\": {\"rfid\": null}}",
        "{\"args\": {\"rfid\": {}}}",
        "{\"args\": {\"rfid\": \"Netronix\"}}",
        json{{"args", {{"rfid", {d4rEntry(), 7}}}}}.dump(),
        json{{"args", {{"rfid", {d4rEntry(), noSerial}}}}}.dump(),
        json{{"args", {{"rfid", {noAddress}}}}}.dump(),
        json{{"args", {{"rfid", {numericModel}}}}}.dump(),
        // No driver for the pair: refused before the first reader changes.
        json{{"args", {{"rfid", {d4rEntry(), unknownMaker}}}}}.dump(),
        json{{"args", {{"rfid", {d4rEntry(), mismatched}}}}}.dump(),
    };
    // No case may log Setting RFID config, so each refusal comes before any reader is changed.
    for (const std::string& body : cases) {
        const rigs::HttpReply reply = station.post("/private/rfid/config/set", body);
        EXPECT_EQ(reply.body, json::parse(R"({"status": 9})")) << body;
        EXPECT_FALSE(reply.logged("Setting RFID config")) << body;
    }
    // After the bogus set and these fifteen bodies, the readers still equal the one serial reader
    // set first.
    EXPECT_EQ(readers("/private/rfid/config/get"), before);
}

TEST_F(HttpRfidRoutes, APublicSetChangesOnlyEnableAndVolumeOfEachReader)
{
    configure(json::array({d4rEntry()}));
    const json hardware = readers("/private/rfid/config/get");

    // Two public entries for one reader are refused with 20, and the log names both sizes.
    const rigs::HttpReply twoForOne =
        station.postArgs("/public/rfid/config/set", json{{"rfid", {{{"enable", true}, {"volume", 1}}, {{"enable", true}, {"volume", 2}}}}});
    EXPECT_EQ(twoForOne.body, json::parse(R"({"status": 20})"));
    EXPECT_NE(twoForOne.line("configJSON.size(2) != getList.size(1)"), "");
    // Without a list there are no entries for the one reader.
    EXPECT_EQ(station.post("/public/rfid/config/set", "{}").status(), 20u);

    // Each entry fails on its own: no volume, enable as a number, volume as text, or no object at
    // all. Each answers 9, not 20.
    for (const json& entry : {json{{"enable", false}}, json{{"enable", 1}, {"volume", 30}},
                              json{{"enable", false}, {"volume", "30"}}, json(5)}) {
        const rigs::HttpReply reply = station.postArgs("/public/rfid/config/set", json{{"rfid", {entry}}});
        EXPECT_EQ(reply.status(), 9u) << entry;
    }
    // Unlike the bare {} above, which answered 20, these bodies hold no list that could be
    // counted, and they answer 9. They are empty, an array, args that are no object, or rfid that
    // is no list.
    for (const char* body : {"", "[]", "{\"args\": 5}", "{\"args\": {\"rfid\": 5}}"}) {
        EXPECT_EQ(station.post("/public/rfid/config/set", body).status(), 9u) << body;
    }
    // None of the refused sets touched the defaults.
    EXPECT_EQ(readers("/public/rfid/config/get"), json::parse(R"([{"enable": true, "volume": 100}])"));

    // An accepted set changes the public fields only: the private view stays equal to before, and
    // the new volume reaches rfid.conf.
    ASSERT_EQ(station.postArgs("/public/rfid/config/set", json{{"rfid", {{{"enable", false}, {"volume", 30}}}}}).status(),
              1u);
    EXPECT_EQ(readers("/public/rfid/config/get"), json::parse(R"([{"enable": false, "volume": 30}])"));
    EXPECT_EQ(readers("/private/rfid/config/get"), hardware);
    EXPECT_EQ(station.file("rfid.conf")["hardware"][0]["volume"], 30);
}

// ---- Cards ---------------------------------------------------------------------------

TEST_F(HttpRfidRoutes, AddedCardsAreListedAfterTheStoredOnesWithTheirTimes)
{
    // An empty store still reports its limit of 100 cards, the size the full-store tests fill up
    // to.
    EXPECT_EQ(station.post("/rfid/card/list").body,
              json::parse(R"({"data": {"rfid": [], "rfid_card_max_count": 100}, "status": 1})"));

    ASSERT_EQ(addCards(json::array({"AA01"})), 1u);
    // The stamps taken around the second add bound its added_at, so added_at is checked by range
    // rather than by a fixed value.
    const long long before = stl::time::getUTCTimestamp().value();
    ASSERT_EQ(addCards(json::array({"BB02", "cc03"}), 1893456000000LL), 1u);
    const long long after = stl::time::getUTCTimestamp().value();

    const json cards = station.post("/rfid/card/list").body["data"]["rfid"];
    ASSERT_EQ(cards.size(), 3u);
    // The card of the first add lists first; only the two later cards' fields are checked.
    EXPECT_EQ(cards[0]["uid"], "AA01");
    for (int i : {1, 2}) {
        EXPECT_EQ(cards[i]["expire_at"], 1893456000000LL);
        EXPECT_EQ(cards[i]["last_use_at"], 0);
        EXPECT_EQ(cards[i]["name"], "");
        EXPECT_EQ(cards[i]["overall_energy"], 0);
        EXPECT_GE(cards[i]["added_at"].get<long long>(), before);
        EXPECT_LE(cards[i]["added_at"].get<long long>(), after);
    }
    // cc03 keeps its lower case: identifiers are stored as they were sent.
    EXPECT_EQ(cards[2]["uid"], "cc03");
    EXPECT_EQ(station.file("rfid.conf")["card"].size(), 3u);
}

TEST_F(HttpRfidRoutes, AddingSkipsKnownCardsInAnyCaseAndStopsAtTheStoresLimit)
{
    // ab12 is already known in another case, and ff00 repeats FF00 within one request. Both are
    // skipped, the spellings seen first are kept, and the reply is still 1.
    ASSERT_EQ(addCards(json::array({"ab12"})), 1u);
    EXPECT_EQ(addCards(json::array({"AB12", "FF00", "ff00"})), 1u);
    EXPECT_EQ(uids(), (std::vector<std::string>{"ab12", "FF00"}));

    // A bad entry anywhere stores none of the good ones.
    for (const char* body : {R"({"args": {"expire_at": 0, "rfid": ["D1", 5]}})",
                             R"({"args": {"expire_at": 0, "rfid": ["D1", null]}})",
                             R"({"args": {"expire_at": 0, "rfid": "D1"}})",
                             R"({"args": {"rfid": ["D1"]}})",
                             R"({"args": {"expire_at": "0", "rfid": ["D1"]}})",
                             R"({"args": {"expire_at": 1e300, "rfid": ["D1"]}})", "", "[]", "{}"}) {
        // Each body is refused as a whole with 9. The bodies hold a non-string entry, rfid that is
        // no list, a missing, textual or too large expire_at, or no usable args.
        EXPECT_EQ(station.post("/rfid/card/add", body).body, json::parse(R"({"status": 9})")) << body;
    }
    // Still only the two cards from before.
    EXPECT_EQ(uids().size(), 2u);
    // No list: nothing to add.
    EXPECT_EQ(station.postArgs("/rfid/card/add", json{{"expire_at", 0}}).status(), 1u);

    // With 99 stored, only N1 fits; N2 and N3 are dropped while the reply still says 1.
    fillStore(99);
    EXPECT_EQ(addCards(json::array({"N1", "N2", "N3"})), 1u);
    EXPECT_EQ(uids().size(), 100u);
    EXPECT_EQ(uids().back(), "N1");
    // A full store answers 13 and stores nothing.
    EXPECT_EQ(addCards(json::array({"N4"})), 13u);
    EXPECT_EQ(uids().size(), 100u);
}

TEST_F(HttpRfidRoutes, EditAndRemoveFindACardByItsExactIdentifier)
{
    // Both cards start with expire_at 5.
    ASSERT_EQ(addCards(json::array({"Ab12", "CD34"}), 5), 1u);

    // A full edit sets name and expire_at on the card with exactly this identifier.
    ASSERT_EQ(station.postArgs("/rfid/card/edit", json{{"uid", "Ab12"}, {"expire_at", 99}, {"name", "Van"}}).status(), 1u);
    json card = station.post("/rfid/card/list").body["data"]["rfid"][0];
    EXPECT_EQ(card["name"], "Van");
    EXPECT_EQ(card["expire_at"], 99);
    // Without a name the name is cleared.
    ASSERT_EQ(station.postArgs("/rfid/card/edit", json{{"uid", "Ab12"}, {"expire_at", 7}}).status(), 1u);
    card = station.post("/rfid/card/list").body["data"]["rfid"][0];
    EXPECT_EQ(card["name"], "");
    EXPECT_EQ(card["uid"], "Ab12");

    // Lookup is exact: AB12 misses Ab12, the reply is 9, and its log carries a line holding ] 15.
    const rigs::HttpReply otherCase = station.postArgs("/rfid/card/edit", json{{"uid", "AB12"}, {"expire_at", 1}});
    EXPECT_EQ(otherCase.body, json::parse(R"({"status": 9})"));
        EXPECT_NE(otherCase.line("] 15"), "");

    // Bodies with a missing uid or expire_at, a numeric uid or a null name are all refused, and
    // the earlier expire_at of 7 stays.
    for (const char* body : {"", "{}", R"({"args": {"expire_at": 1}})", R"({"args": {"uid": "Ab12"}})",
                             R"({"args": {"uid": 5, "expire_at": 1}})",
                             R"({"args": {"uid": "Ab12", "expire_at": 1, "name": null}})"}) {
        EXPECT_EQ(station.post("/rfid/card/edit", body).status(), 9u) << body;
    }
    EXPECT_EQ(station.post("/rfid/card/list").body["data"]["rfid"][0]["expire_at"], 7);

    // Remove refuses bodies without a uid string; a list holding the uid does not count as one.
    for (const char* body : {"", "{}", R"({"args": {}})", R"({"args": {"uid": ["CD34"]}})"}) {
        EXPECT_EQ(station.post("/rfid/card/remove", body).status(), 9u) << body;
    }
    EXPECT_EQ(station.postArgs("/rfid/card/remove", json{{"uid", "CD34"}}).status(), 1u);
    EXPECT_EQ(uids(), (std::vector<std::string>{"Ab12"}));
    // A card already removed gives 9 and the same ] 15 line as the miscased edit.
    const rigs::HttpReply again = station.postArgs("/rfid/card/remove", json{{"uid", "CD34"}});
    EXPECT_EQ(again.status(), 9u);
    EXPECT_NE(again.line("] 15"), "");
}

// ---- Enrolment -----------------------------------------------------------------------

TEST_F(HttpRfidRoutes, EnrolmentStoresTheNextCardShownAndReportsItOnce)
{
    // The shown card reaches the station through this configured bus reader.
    configure(json::array({d4rEntry()}));
    // Status is 25 before any start and 24 once started; a body that is not JSON does not stop the
    // start.
    EXPECT_EQ(enrolmentStatus(), 25u);
    ASSERT_EQ(station.post("/rfid/card/add/start", "not json").body, json::parse(R"({"status": 1})"));
    EXPECT_EQ(enrolmentStatus(), 24u);

    // No add is posted. The card shown to the simulator reaches the store by itself while the
    // station runs.
    reader->presentCard("ADBEEF");
    ASSERT_TRUE(station.advanceUntil([&] { return uids().size() == 1; }));
    // The 1 is reported by one read only; the next already gives 25.
    EXPECT_EQ(enrolmentStatus(), 1u);
    EXPECT_EQ(enrolmentStatus(), 25u);
    // Three reads with no card come between the card's two showings.
    reader->removeCard();
    ASSERT_TRUE(readSome());

    // A known card ends the window with 14, reported until the next start.
    ASSERT_EQ(station.post("/rfid/card/add/start").status(), 1u);
    reader->presentCard("ADBEEF");
    // advanceUntil polls the status until it leaves 24. From then on 14 stays on later reads,
    // unlike 1.
    ASSERT_TRUE(station.advanceUntil([&] { return enrolmentStatus() != 24u; }));
    EXPECT_EQ(enrolmentStatus(), 14u);
    EXPECT_EQ(enrolmentStatus(), 14u);
    reader->removeCard();
    // The known card is not stored twice.
    EXPECT_EQ(uids().size(), 1u);
}

TEST_F(HttpRfidRoutes, TheWindowClosesAfterTenSecondsOrWhenCancelled)
{
    configure(json::array({d4rEntry()}));
    ASSERT_EQ(station.post("/rfid/card/add/start").status(), 1u);
    // Nine of the ten seconds pass after the first start.
    station.bench.clock.advance(9s);
    // A second start runs the window from now.
    ASSERT_EQ(station.post("/rfid/card/add/start").status(), 1u);
    // At 18 seconds after the first start but 9 after the second, the window is still open. Two
    // seconds more, 11 after the second start, and it has closed.
    station.bench.clock.advance(9s);
    EXPECT_EQ(enrolmentStatus(), 24u);
    station.bench.clock.advance(2s);
    EXPECT_EQ(enrolmentStatus(), 25u);

    // A card shown after the window is an ordinary read: not stored.
    reader->presentCard("C0FFEE");
    // Three reads pass with the card on the reader, and the store stays empty.
    ASSERT_TRUE(readSome());
    EXPECT_TRUE(uids().empty());
    reader->removeCard();

    ASSERT_EQ(station.post("/rfid/card/add/start").status(), 1u);
    // Cancel takes an empty body and closes the window at once; a second cancel with nothing open
    // still answers 1.
    EXPECT_EQ(station.post("/rfid/card/add/cancel", "").body, json::parse(R"({"status": 1})"));
    EXPECT_EQ(enrolmentStatus(), 25u);
    EXPECT_EQ(station.post("/rfid/card/add/cancel").status(), 1u);
    EXPECT_EQ(enrolmentStatus(), 25u);
}

TEST_F(HttpRfidRoutes, AFullStoreRefusesEnrolment)
{
    // From an empty store this adds C0 to C99, filling it to the limit.
    fillStore(100);
    // Start is refused with 9 and a ] 13 log line, and no window opens.
    const rigs::HttpReply reply = station.post("/rfid/card/add/start");
    EXPECT_EQ(reply.body, json::parse(R"({"status": 9})"));
    EXPECT_NE(reply.line("] 13"), "");
    EXPECT_EQ(enrolmentStatus(), 25u);
}

} // namespace
