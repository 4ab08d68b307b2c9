/*
 * Tests the RFID card store in two layers. The first drives the free `cardstore` rules on plain
 * card lists: numbering, which cards authorize, bulk adds, the enrolment status and replacing the
 * store. The second drives an `RFIDManager` that works in a temporary directory with a manual
 * clock and an event recorder. Card reads go in through the manager's static read callback, as a
 * driver would send them. The tests then check the recorded events, the log lines and the saved
 * `rfid.conf`. A save is made to fail by putting a directory where `rfid.conf` belongs.
 */
#include "drivers/board/rs485.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/rfid_bench.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "stl/time.h"
#include "vesk/vesk_rfid_card_store.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <type_traits>
#include <string>
#include <vector>

namespace {

using namespace vesk;
using namespace std::chrono_literals;
using stl::ErrorE;
using Event = RFIDReaderEventE;

// Builds from the pointer and the size, so the result has the String's own length rather than
// stopping at the first NUL.
std::string text(const stl::String& value)
{
    return std::string(value.c_str(), value.size());
}

// Builds stored cards from (uid, internal number) pairs in the order given; the rule tests compare
// positions, so the order matters.
RFIDCardList cards(std::initializer_list<std::pair<const char*, std::uint32_t>> entries)
{
    RFIDCardList list;
    for (const auto& entry : entries) {
        list.push_back(rigs::storedCard(entry.first, entry.second));
    }
    return list;
}

// The uids in list order, for comparing with an expected vector.
std::vector<std::string> uids(const RFIDCardList& list)
{
    std::vector<std::string> out;
    for (const RFIDCardData& card : list) {
        out.push_back(text(card.uid.get()));
    }
    return out;
}

// The internal numbers in list order, so a test can see which card got which number.
std::vector<std::uint32_t> ids(const RFIDCardList& list)
{
    std::vector<std::uint32_t> out;
    for (const RFIDCardData& card : list) {
        out.push_back(card.internalId.get());
    }
    return out;
}

// Every value and changed flag of each card, a text per card.
std::vector<std::string> fields(const RFIDCardList& list)
{
    std::vector<std::string> out;
    for (const RFIDCardData& card : list) {
        std::ostringstream line;
        // Visits every field with its key, so a change to any field, including a flag, shows up as
        // a different text.
        forEachField(card, [&line](const char* key, const auto& field) {
            line << key << "=";
            // String fields are written through `text`; every other field type is streamed as it
            // is.
            if constexpr (std::is_same_v<std::decay_t<decltype(field.get())>, stl::String>) {
                line << text(field.get());
            } else {
                line << field.get();
            }
            // A star marks a raised changed flag, so two lists compare equal only when their flags
            // match as well.
            line << (field.updated() ? "* " : " ");
        });
        out.push_back(line.str());
    }
    return out;
}

// ---- Rules -------------------------------------------------------------------

TEST(RfidCardRules, EveryCardGetsANumberOfItsOwn)
{
    // `settled` marks the cards whose number wins over an earlier card's, and `renumbered` is the
    // count that `numberUniquely` is expected to return.
    struct Row {
        const char* what;
        RFIDCardList cards;
        std::vector<bool> settled;
        std::vector<std::uint32_t> numbers;
        stl::SizeT renumbered;
    };
    // In the third row, A keeps 1 and B, a duplicate, takes 2, the smallest number that A, C and E
    // do not hold. C keeps 0, D takes 4 (0 to 3 are held by then) and E keeps 3, so two cards are
    // renumbered. The largest-number row shows that a duplicate of 4294967295 gets 0 rather than
    // wrapping past the top.
    const std::vector<Row> rows = {
        {"already apart", cards({{"A", 3}, {"B", 0}, {"C", 7}}), {}, {3, 0, 7}, 0},
        {"all alike", cards({{"A", 0}, {"B", 0}, {"C", 0}}), {}, {0, 1, 2}, 2},
        {"the first keeps, later ones take the smallest free",
         cards({{"A", 1}, {"B", 1}, {"C", 0}, {"D", 0}, {"E", 3}}), {}, {1, 2, 0, 4, 3}, 2},
        {"a settled card keeps its number over an earlier one", cards({{"NEW", 4}, {"OLD", 4}}), {false, true},
         {0, 4}, 1},
        {"the largest number", cards({{"A", 4294967295u}, {"B", 4294967295u}}), {}, {4294967295u, 0}, 1},
        {"none", {}, {}, {}, 0},
    };
    // Taken by value because `numberUniquely` renumbers the cards in place.
    for (Row row : rows) {
        EXPECT_EQ(cardstore::numberUniquely(row.cards, row.settled), row.renumbered) << row.what;
        EXPECT_EQ(ids(row.cards), row.numbers) << row.what;
    }
}

TEST(RfidCardRules, WhichStoredCardsAuthorize)
{
    // A fixed instant, so the boundary rows just below can sit one millisecond either side of it.
    const stl::Int64T now = 1'700'000'000'000;
    struct Row {
        const char* what;
        stl::Int64T expireAt;
        bool marked;
        bool accepted;
    };
    // An expiry of 0 or below means no expiry; an expiry equal to now still authorizes. A removal
    // mark refuses the card whatever its expiry.
    const std::vector<Row> rows = {
        {"never expires", 0, false, true},
        {"expires later", now + 1, false, true},
        {"expires this very millisecond", now, false, true},
        {"expired", now - 1, false, false},
        {"expired long ago", 1, false, false},
        {"no expiry set (negative)", -5, false, true},
        {"marked for removal", 0, true, false},
        {"marked, not expired", now + 1000, true, false},
    };
    for (const Row& row : rows) {
        RFIDCardData card = rigs::storedCard("ADBEEF", 0, row.expireAt);
        card.remove = row.marked;
        EXPECT_EQ(cardstore::cardAccepted(card, now), row.accepted) << row.what;
    }
}

TEST(RfidCardRules, EnrolmentTakesTheSmallestFreeNumber)
{
    // Each pair is the numbers already held and the number expected. Duplicates in the held set
    // make no difference ({0, 0, 1} gives 2), and a gap at the bottom is filled first ({7} gives
    // 0).
    const std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> rows = {
        {{}, 0}, {{0, 1, 3}, 2}, {{3, 1, 0}, 2}, {{1, 2}, 0}, {{0, 0, 1}, 2}, {{0, 1, 2}, 3}, {{7}, 0},
    };
    for (const auto& row : rows) {
        RFIDCardList store;
        for (std::uint32_t id : row.first) {
            store.push_back(rigs::storedCard("X", id));
        }
        EXPECT_EQ(cardstore::smallestFreeInternalId(store), row.second);
    }
    // With 0, 1 and 3 held, the enrolled card gets 2. Its added and last-use times are both the
    // given instant, and all of its other values start empty or zero.
    const RFIDCardData card = cardstore::enrolledCard(cards({{"A", 0}, {"B", 1}, {"C", 3}}), "4B3C2D1", 1234);
    EXPECT_EQ(text(card.uid.get()), "4B3C2D1");
    EXPECT_EQ(card.internalId.get(), 2u);
    EXPECT_EQ(card.addedAt.get(), 1234);
    EXPECT_EQ(card.lastUseAt.get(), 1234);
    EXPECT_EQ(card.expireAt.get(), 0);
    EXPECT_EQ(card.overallEnergy.get(), 0u);
    EXPECT_TRUE(card.name.get().empty());
    EXPECT_FALSE(card.remove.get());
}

TEST(RfidCardRules, BulkAddStopsAtTheLimitAndSkipsDuplicatesIgnoringCase)
{
    // A store of `count` cards, S0 to S(count-1), numbered 0 to count-1, used to bring the store
    // near the 100-card limit.
    const auto filled = [](std::size_t count) {
        RFIDCardList store;
        for (std::size_t i = 0; i < count; ++i) {
            store.push_back(rigs::storedCard(("S" + std::to_string(i)).c_str(), static_cast<std::uint32_t>(i)));
        }
        return store;
    };
    struct Row {
        const char* what;
        RFIDCardList store;
        RFIDCardList given;
        ErrorE result;
        std::vector<std::string> added;
    };
    // With 95 stored, only five of the ten new cards fit, and the call still returns Ok. With 98
    // stored, the duplicate s0 uses one of the two places left, so only N1 is added. Duplicates
    // are found ignoring case, both against the store and within a single call.
    const std::vector<Row> rows = {
        {"95 stored, 10 new", filled(95),
         cards({{"N0", 0}, {"N1", 0}, {"N2", 0}, {"N3", 0}, {"N4", 0}, {"N5", 0}, {"N6", 0}, {"N7", 0}, {"N8", 0}, {"N9", 0}}),
         ErrorE::Ok, {"N0", "N1", "N2", "N3", "N4"}},
        {"98 stored, the first a duplicate", filled(98), cards({{"s0", 0}, {"N1", 0}, {"N2", 0}}), ErrorE::Ok, {"N1"}},
        {"full", filled(100), cards({{"N0", 0}}), ErrorE::MaximumItemCountReached, {}},
        {"the same card twice in one call", {}, cards({{"0a1b", 0}, {"0a1b", 1}}), ErrorE::Ok, {"0a1b"}},
        {"stored in other case", cards({{"0A1B", 0}}), cards({{"0a1b", 1}, {"0C", 2}}), ErrorE::Ok, {"0C"}},
        {"nothing new", cards({{"0A1B", 0}}), cards({{"0A1B", 1}}), ErrorE::Ok, {}},
    };
    for (Row row : rows) {
        // The new cards are expected at the end of the store, so the tail after the old size is
        // exactly what the call added.
        const std::size_t before = row.store.size();
        const std::string out = rigs::captureStdout([&] { EXPECT_EQ(cardstore::bulkAdd(row.store, row.given), row.result) << row.what; });
        const RFIDCardList tail(row.store.begin() + static_cast<std::ptrdiff_t>(before), row.store.end());
        EXPECT_EQ(uids(tail), row.added) << row.what;
        // A refused add writes nothing to stdout.
        if (row.result != ErrorE::Ok) {
            EXPECT_TRUE(out.empty()) << row.what;
        }
    }

    // Cards added without a number of their own (every one 0, as the local
    // API gives them) or with one a stored card has get the smallest free one.
    struct Numbers {
        const char* what;
        RFIDCardList store;
        RFIDCardList given;
        std::vector<std::uint32_t> numbers;
    };
    // With S0 and T2 stored, A gets 1 and B gets 3. A given number that is still free, such as 9,
    // is kept. A skipped duplicate uses up no number, so A still gets 1.
    const std::vector<Numbers> numbered = {
        {"two new cards, both 0", {}, cards({{"A", 0}, {"B", 0}}), {0, 1}},
        {"0 taken", cards({{"S", 0}, {"T", 2}}), cards({{"A", 0}, {"B", 0}}), {0, 2, 1, 3}},
        {"a free number is kept", cards({{"S", 0}}), cards({{"A", 9}, {"B", 0}}), {0, 9, 1}},
        {"a skipped duplicate takes no number", cards({{"S", 0}}), cards({{"s", 0}, {"A", 0}}), {0, 1}},
    };
    // By value because `bulkAdd` appends to the row's store.
    for (Numbers row : numbered) {
        rigs::captureStdout([&] { EXPECT_EQ(cardstore::bulkAdd(row.store, row.given), ErrorE::Ok) << row.what; });
        EXPECT_EQ(ids(row.store), row.numbers) << row.what;
    }

    // Taken exactly as given: number, times and flags included.
    RFIDCardList store;
    // The third argument of `storedCard` is the expiry; the checks below show it lands unchanged.
    RFIDCardData given = rigs::storedCard("ADBEEF", 42, 99);
    given.addedAt = stl::Int64T(7);
    given.overallEnergy = stl::UInt64T(5);
    (void)given.name.updated();
    // The flags travel with the card: `overallEnergy`, raised by the assignment above, stays
    // raised in the store, and the name's does not.
    rigs::captureStdout([&] { cardstore::bulkAdd(store, RFIDCardList{given}); });
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store[0].internalId.get(), 42u);
    EXPECT_EQ(store[0].addedAt.get(), 7);
    EXPECT_EQ(store[0].expireAt.get(), 99);
    EXPECT_TRUE(store[0].overallEnergy.updated());
    EXPECT_FALSE(store[0].name.updated());

    const std::string out = rigs::captureStdout([&] {
        RFIDCardList two = cards({{"0A1B", 0}});
        cardstore::bulkAdd(two, cards({{"0a1b", 1}}));
    });
    // One add that finds a case-insensitive duplicate logs three warnings: the count, the card,
    // and the duplicate. `afterPrefix` cuts each line at the source file's name so that only the
    // message is compared.
    const auto lines = rigs::plainLogLines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(rigs::afterPrefix(lines[0], "vesk_rfid_card_store.cpp"), std::optional<std::string>("[Warning] Trying to add 1 cards.."));
    EXPECT_EQ(rigs::afterPrefix(lines[1], "vesk_rfid_card_store.cpp"), std::optional<std::string>("[Warning] Trying to add 0a1b card.."));
    EXPECT_EQ(rigs::afterPrefix(lines[2], "vesk_rfid_card_store.cpp"),
              std::optional<std::string>("[Warning] Trying to add duplicate card 0a1b"));
}

TEST(RfidCardRules, EnrolmentStatusAsReported)
{
    struct Row {
        ErrorE stored;
        bool windowOpen;
        ErrorE reported;
        ErrorE after;
    };
    // Each row is the stored status, whether the window is still open, what a query reports now,
    // and what stays stored for the next query. Ok is reported once and then becomes
    // OperationNotInProgress. An in-progress status with the window closed reports
    // OperationNotInProgress. WriteError and MaximumItemCountReached are reported as UnknownError
    // but kept.
    const std::vector<Row> rows = {
        {ErrorE::Ok, false, ErrorE::Ok, ErrorE::OperationNotInProgress},
        {ErrorE::ItemAlreadyExists, false, ErrorE::ItemAlreadyExists, ErrorE::ItemAlreadyExists},
        {ErrorE::OperationInProgress, true, ErrorE::OperationInProgress, ErrorE::OperationInProgress},
        {ErrorE::OperationInProgress, false, ErrorE::OperationNotInProgress, ErrorE::OperationNotInProgress},
        {ErrorE::OperationNotInProgress, false, ErrorE::OperationNotInProgress, ErrorE::OperationNotInProgress},
        {ErrorE::WriteError, false, ErrorE::UnknownError, ErrorE::WriteError},
        {ErrorE::MaximumItemCountReached, false, ErrorE::UnknownError, ErrorE::MaximumItemCountReached},
    };
    for (const Row& row : rows) {
        const auto report = cardstore::enrolmentStatus(row.stored, row.windowOpen);
        EXPECT_EQ(report.reported, row.reported) << static_cast<int>(row.stored);
        EXPECT_EQ(report.after, row.after) << static_cast<int>(row.stored);
    }
}

TEST(RfidCardRules, ReplacingTheStoreKeepsMatchedCardsAndNamesTheOnesThatLeave)
{
    struct Row {
        const char* what;
        RFIDCardList store;
        RFIDCardList given;
        std::vector<stl::SizeT> leaving;
        std::vector<std::string> result;
    };
    // A copy of the store whose second card is marked for removal; the marked card is expected
    // among the leaving.
    RFIDCardList markedB = cards({{"A", 0}, {"B", 1}});
    markedB[1].remove = true;
    // A marked card that is not in the store just drops out; it is not listed as leaving.
    RFIDCardList markedNew = cards({{"A", 0}, {"Z", 9}});
    markedNew[1].remove = true;
    // A stored card is kept only when a given card matches both its uid and its number. Otherwise
    // its index is listed in `leaving`: A numbered 5 replaces A numbered 0, which leaves. With two
    // stored cards alike, only the first is matched and index 1 leaves. An empty list makes every
    // stored card leave.
    const std::vector<Row> rows = {
        {"the same cards", cards({{"A", 0}, {"B", 1}}), cards({{"A", 0}, {"B", 1}}), {}, {"A", "B"}},
        {"reordered", cards({{"A", 0}, {"B", 1}}), cards({{"B", 1}, {"A", 0}}), {}, {"B", "A"}},
        {"one left out", cards({{"A", 0}, {"B", 1}, {"C", 2}}), cards({{"A", 0}, {"C", 2}}), {1}, {"A", "C"}},
        {"one marked", cards({{"A", 0}, {"B", 1}}), markedB, {1}, {"A"}},
        {"a marked card not stored", cards({{"A", 0}}), markedNew, {}, {"A"}},
        {"same number, other identifier", cards({{"A", 0}}), cards({{"Q", 0}}), {0}, {"Q"}},
        {"same identifier, other number", cards({{"A", 0}}), cards({{"A", 5}}), {0}, {"A"}},
        {"two stored alike, one given", cards({{"A", 0}, {"A", 0}}), cards({{"A", 0}}), {1}, {"A"}},
        {"empty list", cards({{"A", 0}, {"B", 1}}), {}, {0, 1}, {}},
        {"into an empty store", {}, cards({{"A", 0}}), {}, {"A"}},
    };
    for (const Row& row : rows) {
        const cardstore::ReplacePlan plan = cardstore::planReplace(row.store, row.given);
        EXPECT_EQ(plan.leaving, row.leaving) << row.what;
        EXPECT_EQ(uids(plan.store), row.result) << row.what;
    }

    // A new card never shares a number: a stored card keeps its own, the new
    // one (wherever it stands) takes the smallest free one.
    const cardstore::ReplacePlan plan =
        cardstore::planReplace(cards({{"A", 0}, {"B", 1}}), cards({{"NEW", 1}, {"A", 0}, {"B", 1}, {"NEXT", 1}}));
    // NEW's 1 is held by B, so NEW takes 2; NEXT's 1 is held as well, and with 2 taken by then it
    // gets 3.
    EXPECT_EQ(uids(plan.store), (std::vector<std::string>{"NEW", "A", "B", "NEXT"}));
    EXPECT_EQ(ids(plan.store), (std::vector<std::uint32_t>{2, 0, 1, 3}));
    EXPECT_TRUE(plan.leaving.empty());
}

// ---- Through the manager ---------------------------------------------------------

// A manager in a working directory of its own, with a recorder registered
// and cards read by calling the readers' callback as a driver would.
class RfidCardStore : public testing::Test {
protected:
    void SetUp() override
    {
        // The bus is set before the configuration is loaded.
        manager.setBus(bus);
        manager.registerObserver(recorder);
        // The load's output is swallowed and any events it raised are cleared, so every test
        // starts from an empty recorder.
        rigs::captureStdout([&] { ASSERT_EQ(manager.configLoad(), ErrorE::Ok); });
        recorder.clear();
    }
    // The recorder is destroyed before the manager, in reverse order of declaration, so it is
    // unregistered here to keep the manager from notifying a destroyed recorder.
    void TearDown() override { manager.unregisterObserver(recorder); }

    void read(const char* uid)
    {
        // The static callback gets the manager as its context pointer, the way a reader driver
        // hands a card in.
        rigs::captureStdout([&] { RFIDManager::cardReadCallback(stl::String(uid), &manager); });
    }
    std::string readLogged(const char* uid)
    {
        return rigs::captureStdout([&] { RFIDManager::cardReadCallback(stl::String(uid), &manager); });
    }
    void store(const RFIDCardList& list)
    {
        // Stores the list through the public add and clears the events this raises, so a test sees
        // only the events of its own steps.
        rigs::captureStdout([&] { ASSERT_EQ(manager.add(list), ErrorE::Ok); });
        recorder.clear();
    }
    RFIDReaderEventE lastEvent() const
    {
        const auto kinds = recorder.kinds();
        return kinds.empty() ? Event::None : kinds.back();
    }

    // Declared first, so the directory exists before the manager is built with its relative path,
    // and is destroyed after it.
    rigs::TempDir dir{true};
    rigs::ManualClock clock;
    stl::driver::board::RS485 bus;
    RFIDManager manager{"./rfid.conf"};
    rigs::RfidEventRecorder recorder;
};

TEST_F(RfidCardStore, ReadsAreAcceptedOrRejectedByTheStore)
{
    const stl::Int64T now = stl::time::getUTCTimestamp().value();
    RFIDCardList list = cards({{"AAA", 0}});
    // OLD expired at 1 ms, LATER expires an hour from now, and GONE is marked for removal.
    list.push_back(rigs::storedCard("OLD", 1, 1));
    list.push_back(rigs::storedCard("LATER", 2, now + 3'600'000));
    list.push_back(rigs::storedCard("GONE", 3));
    list.back().remove = true;
    store(list);

    struct Row {
        const char* uid;
        Event event;
        std::string line;
    };
    // Reads match the uid exactly: "aaa" is refused though "AAA" is stored, unlike bulk adds,
    // which ignore case.
    const std::vector<Row> rows = {
        {"AAA", Event::Accepted, "[Success] [rfidManager] Card AAA accepted."},
        {"LATER", Event::Accepted, "[Success] [rfidManager] Card LATER accepted."},
        {"OLD", Event::Rejected, "[Warning] [rfidManager] Card OLD rejected."},
        {"GONE", Event::Rejected, "[Warning] [rfidManager] Card GONE rejected."},
        {"aaa", Event::Rejected, "[Warning] [rfidManager] Card aaa rejected."},
        {"ZZZ", Event::Rejected, "[Warning] [rfidManager] Card ZZZ rejected."},
    };
    for (const Row& row : rows) {
        recorder.clear();
        const std::string out = readLogged(row.uid);
        ASSERT_EQ(recorder.kinds(), std::vector<Event>{row.event}) << row.uid;
        const rigs::RfidEvent event = recorder.events()[0];
        // The text after the level tag finds the line among whatever else the read logged.
        const std::string ending = row.line.substr(row.line.find("] ") + 2);
        EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), ending), "vesk_rfid_manager.cpp"),
                  std::optional<std::string>(row.line));
        if (row.event == Event::Accepted) {
            ASSERT_TRUE(event.card.has_value());
            EXPECT_EQ(text(event.card->uid.get()), row.uid);
            EXPECT_GE(event.card->lastUseAt.get(), now);
        } else {
            // Only an accepted read carries the card in its event.
            EXPECT_FALSE(event.card.has_value());
        }
        EXPECT_EQ(text(event.reader.config.serial.get()), "/dev/ttyS0") << "the default reader snapshot";
        EXPECT_EQ(event.reader.status.connectionStatus.get(), stl::driver::rfid::RFIDConnectionStatusE::Offline);
    }
    // Nothing is saved for a read: the periodic save writes the new lastUseAt.
    const RFIDCardList listed = manager.list();
    // The read updated lastUseAt in memory.
    EXPECT_GE(listed[0].lastUseAt.get(), now);
    // A card marked for removal is still listed; `exist` matches case exactly.
    EXPECT_TRUE(manager.exist("GONE"));
    EXPECT_FALSE(manager.exist("aaa"));
}

TEST_F(RfidCardStore, EnrolmentStoresTheNextCardRead)
{
    store(cards({{"A", 0}, {"B", 1}, {"C", 3}}));
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationNotInProgress);
    EXPECT_FALSE(manager.addProcessInProgres());
    // The window stays in progress, and querying it again does not change that.
    ASSERT_EQ(manager.addProcesStart(), ErrorE::Ok);
    EXPECT_TRUE(manager.addProcessInProgres());
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationInProgress);
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationInProgress);

    const std::string out = readLogged("4B3C2D1");
    ASSERT_EQ(recorder.kinds(), std::vector<Event>{Event::Added});
    ASSERT_TRUE(recorder.events()[0].card.has_value());
    // 0, 1 and 3 are held, so the enrolled card gets number 2.
    EXPECT_EQ(recorder.events()[0].card->internalId.get(), 2u);
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), "added to the database."),
                                "vesk_rfid_manager.cpp"),
              std::optional<std::string>("[Info] [rfidManager] Card 4B3C2D1 added to the database."));
    EXPECT_FALSE(manager.addProcessInProgres());
    // The result of the finished enrolment is reported once; after that the window reads as not in
    // progress.
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::Ok);
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationNotInProgress);
    EXPECT_TRUE(manager.exist("4B3C2D1"));
    EXPECT_NE(dir.read("rfid.conf").find("\"4B3C2D1\""), std::string::npos) << "saved at once";

    // The next read is an ordinary one again.
    recorder.clear();
    read("4B3C2D1");
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::Accepted});
}

TEST_F(RfidCardStore, EnrollingAStoredCardIsRejectedAndAuthorizesNothing)
{
    store(cards({{"A", 0}}));
    ASSERT_EQ(manager.addProcesStart(), ErrorE::Ok);
    const std::string out = readLogged("A");
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::AddRejected});
    EXPECT_FALSE(recorder.events()[0].card.has_value());
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), "already in database."),
                                "vesk_rfid_manager.cpp"),
              std::optional<std::string>("[Info] [rfidManager] Card A already in database."));
    // Unlike Ok, ItemAlreadyExists does not go after one query; it stays until the enrolment is
    // stopped.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(manager.addProcesStatus(), ErrorE::ItemAlreadyExists);
    }
    EXPECT_FALSE(manager.addProcessInProgres());
    EXPECT_EQ(manager.addProcesStop(), ErrorE::Ok);
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationNotInProgress);
    EXPECT_EQ(manager.list().size(), 1u);
}

TEST_F(RfidCardStore, AWindowLeftAloneClosesAfterTenSeconds)
{
    store(cards({{"A", 0}}));
    ASSERT_EQ(manager.addProcesStart(), ErrorE::Ok);
    // 9.999 s after the start, the window is still open.
    clock.advance(9999ms);
    EXPECT_TRUE(manager.addProcessInProgres());
    // Restarted: another ten seconds from now.
    ASSERT_EQ(manager.addProcesStart(), ErrorE::Ok);
    // The window runs ten seconds from the latest start, not from the first one.
    clock.advance(9999ms);
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationInProgress);
    // This brings the restarted window to exactly 10 s, which closes it.
    clock.advance(1ms);
    // Nobody asked in time: the read after the window is an ordinary one.
    read("A");
    read("NEW");
    EXPECT_EQ(recorder.kinds(), (std::vector<Event>{Event::Accepted, Event::Rejected}));
    EXPECT_FALSE(manager.exist("NEW"));
    EXPECT_FALSE(manager.addProcessInProgres());
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationNotInProgress);
}

TEST_F(RfidCardStore, AHundredCardsFillTheStore)
{
    RFIDCardList hundred;
    for (std::uint32_t i = 0; i < 100; ++i) {
        hundred.push_back(rigs::storedCard(("C" + std::to_string(i)).c_str(), i));
    }
    store(hundred);
    EXPECT_EQ(manager.list().size(), 100u);
    EXPECT_EQ(manager.maxCount(), 100u);
    // At 100 cards the window cannot open, and no status is left behind.
    EXPECT_EQ(manager.addProcesStart(), ErrorE::MaximumItemCountReached);
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::OperationNotInProgress);
    rigs::captureStdout([&] { EXPECT_EQ(manager.add(cards({{"ONE", 0}})), ErrorE::MaximumItemCountReached); });

    // A window opened at 99 cards meets a full store when the card comes.
    rigs::captureStdout([&] { ASSERT_EQ(manager.remove("C99"), ErrorE::Ok); });
    ASSERT_EQ(manager.addProcesStart(), ErrorE::Ok);
    // The store fills again while the window is open, so the card read next finds no room.
    store(cards({{"FILLER", 200}}));
    const std::string out = readLogged("LATE");
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::AddRejected});
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(rigs::plainLogLines(out), "to database [MaximumItemCountReached]."),
                                "vesk_rfid_manager.cpp"),
              std::optional<std::string>(
                  "[Info] [rfidManager] Error during adding card LATE to database [MaximumItemCountReached]."));
    // MaximumItemCountReached is reported as UnknownError, following the status mapping tested
    // above.
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::UnknownError);
}

TEST_F(RfidCardStore, AFailedSaveDuringEnrolmentStoresNothingAndRejects)
{
    // A directory where the file belongs: the save's rename over it fails.
    std::filesystem::remove("rfid.conf");
    std::filesystem::create_directory("rfid.conf");
    ASSERT_EQ(manager.addProcesStart(), ErrorE::Ok);
    const std::string out = readLogged("NEW");
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::AddRejected});
    EXPECT_NE(out.find("[rfidManager] Error during adding card NEW to database [WriteError]."), std::string::npos);
    // A failed save is reported as UnknownError, like a full store.
    EXPECT_EQ(manager.addProcesStatus(), ErrorE::UnknownError);
    EXPECT_FALSE(manager.exist("NEW")) << "refused, so never accepted";
    recorder.clear();
    read("NEW");
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::Rejected});
}

TEST_F(RfidCardStore, AChangeWhoseSaveFailsLeavesTheStoreAsItWas)
{
    struct Case {
        const char* what;
        std::function<ErrorE(RFIDManager&)> change;
    };
    RFIDCardConfig renamed;
    renamed.expireAt = stl::Int64T(1'900'000'000'000);
    renamed.name = stl::String("renamed");
    const std::vector<Case> cases = {
        {"bulk add", [](RFIDManager& m) { return m.add(cards({{"NEW", 0}, {"NEXT", 7}})); }},
        {"edit", [&renamed](RFIDManager& m) { return m.edit("B", renamed); }},
        {"remove", [](RFIDManager& m) { return m.remove("B"); }},
        {"a configuration document's cards", [](RFIDManager& m) {
             return m.cardsPatch([](RFIDCardList& stored) {
                 stored.erase(stored.begin() + 1);
                 stored.push_back(cards({{"NEW", 0}})[0]);
             });
         }},
    };
    store(cards({{"A", 0}, {"B", 1}}));
    // Clears the changed flags, so the snapshot below and the lists after each failure compare
    // from the same flag state.
    rigs::captureStdout([&] { (void)manager.listUpdate(); });
    const std::vector<std::string> before = fields(manager.list());
    // From here every save fails, because a directory stands where the file belongs.
    std::filesystem::remove("rfid.conf");
    std::filesystem::create_directory("rfid.conf");
    for (const Case& c : cases) {
        recorder.clear();
        rigs::captureStdout([&] { EXPECT_EQ(c.change(manager), ErrorE::WriteError) << c.what; });
        // Values and flags alike are expected to match the snapshot, so a failed change leaves
        // nothing behind in memory.
        EXPECT_EQ(fields(manager.list()), before) << c.what;
        EXPECT_TRUE(recorder.kinds().empty()) << c.what << ": no card left the store, no session ends";
    }
    // A card refused is not accepted later either.
    read("NEW");
    EXPECT_EQ(recorder.kinds(), std::vector<Event>{Event::Rejected});
}

TEST_F(RfidCardStore, RemovingAnnouncesTheCardWhileItIsStillStored)
{
    store(cards({{"A", 0}, {"B", 1}, {"C", 2}}));
    bool fileHeldItWhileDeleted = true;
    // Runs during the notification itself, so it sees the file as it stands when Deleted arrives.
    recorder.whileNotified([&](RFIDReaderEventE event, const RFIDCardData* card) {
        if (event == Event::Deleted && card != nullptr && text(card->uid.get()) == "B") {
            fileHeldItWhileDeleted = dir.read("rfid.conf").find("\"B\"") != std::string::npos;
        }
    });
    rigs::captureStdout([&] { EXPECT_EQ(manager.remove("B"), ErrorE::Ok); });
    ASSERT_EQ(recorder.kinds(), std::vector<Event>{Event::Deleted});
    EXPECT_EQ(recorder.events()[0].card->internalId.get(), 1u);
    EXPECT_FALSE(fileHeldItWhileDeleted) << "saved first: a removal the file does not hold ends no session";
    EXPECT_EQ(uids(manager.list()), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(dir.read("rfid.conf").find("\"B\""), std::string::npos);

    // Removing a second time, or by a uid in the wrong case, finds nothing.
    EXPECT_EQ(manager.remove("B"), ErrorE::ItemDoesNotExist);
    EXPECT_EQ(manager.remove("a"), ErrorE::ItemDoesNotExist);
    // Numbers freed by removal are reused, smallest first.
    ASSERT_EQ(manager.addProcesStart(), ErrorE::Ok);
    read("D");
    // B's number, 1, is the smallest free one, so the next enrolled card takes it.
    EXPECT_EQ(manager.list().back().internalId.get(), 1u);
}

TEST_F(RfidCardStore, EditingAndListing)
{
    store(cards({{"A", 0}, {"B", 1}}));
    RFIDCardConfig config;
    config.expireAt = stl::Int64T(1'900'000'000'000);
    config.name = stl::String("Fleet car");
    rigs::captureStdout([&] { EXPECT_EQ(manager.edit("B", config), ErrorE::Ok); });
    // Editing matches the uid exactly.
    EXPECT_EQ(manager.edit("b", config), ErrorE::ItemDoesNotExist);
    // An edit raises no event.
    EXPECT_TRUE(recorder.kinds().empty());

    RFIDCardList listed = manager.list();
    EXPECT_EQ(listed[1].expireAt.get(), 1'900'000'000'000);
    EXPECT_EQ(text(listed[1].name.get()), "Fleet car");
    EXPECT_TRUE(listed[1].name.updated());
    EXPECT_TRUE(manager.list()[1].name.updated()) << "list leaves the flags";

    // `listUpdate` returns the flags as they stand and then lowers them, so calling it a second
    // time shows none raised.
    const RFIDCardList update = manager.listUpdate();
    EXPECT_TRUE(update[1].expireAt.updated());
    int raised = 0;
    for (const RFIDCardData& card : manager.listUpdate()) {
        forEachField(card, [&raised](const char*, const auto& field) { raised += field.updated() ? 1 : 0; });
    }
    EXPECT_EQ(raised, 0) << "listUpdate cleared every flag";

    // The same name again raises nothing; the expiry comes with its own flag.
    RFIDCardConfig same;
    same.expireAt = stl::Int64T(1'900'000'000'000);
    (void)same.expireAt.updated();
    same.name = stl::String("Fleet car");
    rigs::captureStdout([&] { EXPECT_EQ(manager.edit("B", same), ErrorE::Ok); });
    // Edited to the values it already holds, B shows neither flag raised.
    const RFIDCardList after = manager.listUpdate();
    EXPECT_FALSE(after[1].name.updated());
    EXPECT_FALSE(after[1].expireAt.updated());
    EXPECT_NE(dir.read("rfid.conf").find("Fleet car"), std::string::npos);
}

TEST_F(RfidCardStore, HandingBackTheListReplacesItInPlace)
{
    store(cards({{"A", 0}, {"B", 1}, {"C", 2}}));
    // Each card's file as it stood when its Deleted came.
    std::vector<std::string> fileWhileDeleted;
    recorder.whileNotified([&](RFIDReaderEventE event, const RFIDCardData*) {
        if (event == Event::Deleted) {
            fileWhileDeleted.push_back(dir.read("rfid.conf"));
        }
    });
    struct Row {
        const char* what;
        std::function<void(RFIDCardList&)> patch;
        std::vector<std::string> leaving;
        std::vector<std::string> stored;
        const char* inFile;
    };
    // The rows run in order on one manager, each starting from the store the row before left. The
    // patch works on a copy of the list, and cards that are marked or erased leave with a Deleted
    // event.
    const std::vector<Row> rows = {
        // The data model's apply step: a name changed, one card marked, one gone, one new.
        {"marked, gone and new", [](RFIDCardList& back) {
             back[0].name = stl::String("renamed");
             back[1].remove = true;
             back.erase(back.begin() + 2);
             back.push_back(rigs::storedCard("NEW", 7));
         }, {"B", "C"}, {"A", "NEW"}, "\"renamed\""},
        {"a name only", [](RFIDCardList& back) { back[1].name = stl::String("xyz"); }, {}, {"A", "NEW"}, "\"xyz\""},
        {"the whole list", [](RFIDCardList& back) { back = cards({{"Q", 0}}); }, {"A", "NEW"}, {"Q"}, "\"Q\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        recorder.clear();
        fileWhileDeleted.clear();
        rigs::captureStdout([&] { EXPECT_EQ(manager.cardsPatch(row.patch), ErrorE::Ok); });
        std::vector<std::string> leaving;
        for (const rigs::RfidEvent& event : recorder.of(Event::Deleted)) {
            leaving.push_back(text(event.card->uid.get()));
        }
        EXPECT_EQ(leaving, row.leaving);
        EXPECT_EQ(recorder.kinds().size(), row.leaving.size()) << "no other event";
        EXPECT_EQ(uids(manager.list()), row.stored);
        // Saved before it replaced the store, whatever it changed.
        for (const std::string& file : fileWhileDeleted) {
            for (const std::string& uid : row.leaving) {
                // Each Deleted comes only after the new list is saved, so no leaving uid can still
                // be in the file.
                EXPECT_EQ(file.find("\"" + uid + "\""), std::string::npos) << uid << " was in the file while it left";
            }
        }
        const std::string saved = dir.read("rfid.conf");
        EXPECT_NE(saved.find(row.inFile), std::string::npos) << saved;
        for (const std::string& uid : row.stored) {
            EXPECT_NE(saved.find("\"" + uid + "\""), std::string::npos) << uid;
        }
    }
    recorder.clear();
    // B and A have left and Q was stored by the last row, so only Q authorizes.
    read("B");
    read("A");
    read("Q");
    EXPECT_EQ(recorder.kinds(), (std::vector<Event>{Event::Rejected, Event::Rejected, Event::Accepted}));
}

TEST_F(RfidCardStore, CardEnergyLandsInTheCardByItsNumberAndIdentifier)
{
    store(cards({{"A", 4}, {"B", 9}}));
    // Energy lands only where both the number and the uid match. The calls below with number 77
    // and with uid OLD change nothing, so B has 1500 + 250 = 1750.
    manager.addEnergy(9, "B", 1500);
    manager.addEnergy(9, "B", 250);
    manager.addEnergy(4, "A", 10);
    manager.addEnergy(77, "B", 1000);
    // The number of a removed card that a new card has come to carry.
    manager.addEnergy(9, "OLD", 1000);
    RFIDCardList listed = manager.list();
    EXPECT_EQ(listed[1].lastSessionEnergy.get(), 1750u);
    EXPECT_EQ(listed[1].overallEnergy.get(), 1750u);
    EXPECT_EQ(listed[0].overallEnergy.get(), 10u);
    manager.resetLastSessionEnergy(9, "B");
    manager.resetLastSessionEnergy(77, "B");
    // The number and uid do not match, so A's session energy stays at 10.
    manager.resetLastSessionEnergy(4, "B");
    // B's session energy restarts at 5 after its reset, while its overall energy goes on from 1750
    // to 1755.
    manager.addEnergy(9, "B", 5);
    listed = manager.list();
    EXPECT_EQ(listed[1].lastSessionEnergy.get(), 5u);
    EXPECT_EQ(listed[1].overallEnergy.get(), 1755u);
    EXPECT_EQ(listed[0].lastSessionEnergy.get(), 10u);
    EXPECT_TRUE(recorder.kinds().empty());
}

} // namespace
