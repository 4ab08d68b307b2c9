/*
 * Checks rfidConfKeepWithinBounds against a table of card lists and reader lists. The call trims
 * an RFIDConf in place and returns each entry it left out, in order, with the bound that entry
 * broke. Each row gives the input, the expected left-out entries with their bounds, the first and
 * last identifiers that must remain, and how many cards and readers must remain. A final pass
 * checks each kept card against the given ones byte for byte, so entries may be dropped but are
 * never shortened.
 */
#include "rigs/rfid_bench.h"
#include "vesk/vesk_rfid_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk;

std::string text(const stl::String& value)
{
    // Copies by data and size in both directions, so tabs, control bytes, NULs and UTF-8 survive
    // the round trip unchanged.
    return std::string(value.data(), value.size());
}

stl::String bytes(const std::string& value)
{
    return stl::String(value.data(), value.size());
}

RFIDCardData card(const std::string& uid, const std::string& name = "")
{
    // Starts from the bench's stored card so the other fields hold its defaults; only the
    // identifier and the name are set here.
    RFIDCardData data = rigs::storedCard("", 0);
    data.uid = bytes(uid);
    data.name = bytes(name);
    return data;
}

RFIDCardList numbered(std::size_t count)
{
    RFIDCardList list;
    for (std::size_t i = 0; i < count; ++i) {
        // Identifiers run C1 to C<count>, so the first and last kept show where the list was cut.
        list.push_back(card("C" + std::to_string(i + 1)));
    }
    return list;
}

RFIDSet reader(const std::string& serial)
{
    RFIDSet set = rigs::elatecReader(false);
    set.config.serial = bytes(serial);
    return set;
}

std::string cyrillic(std::size_t letters)
{
    // Each letter is two UTF-8 bytes. 33 letters make 66 bytes, within the 255-byte name bound,
    // and 128 letters make 256 bytes, one past it.
    std::string out;
    for (std::size_t i = 0; i < letters; ++i) {
        out += "\xD0\x96"; // Ж
    }
    return out;
}

TEST(RfidConf, WhatTheStationKeepsOfAFile)
{
    const std::string name = "a card name is at most 255 bytes long";
    const std::string uid = "a card identifier is at most 64 bytes long";
    const std::string path = "a serial device path is at most 128 bytes long";
    const std::string count = "the store keeps at most 100 cards";

    RFIDCardList longNameThird = numbered(101);
    // The third of 101 cards gets a 256-byte name, and leaving it out lets C101 become the
    // hundredth card kept.
    longNameThird[2].name = bytes(std::string(256, 'n'));
    RFIDCardList longUidLast = numbered(100);
    // The 65-byte identifier sits on the 101st card, so its row expects it to be reported against
    // the count bound rather than against its length.
    longUidLast.push_back(card(std::string(65, 'U')));
    // Only length bounds an identifier. A tab with UTF-8 bytes, an empty identifier and 64 control
    // bytes are all kept.
    RFIDCardList odd = {card("AD\tBE\xC3\xA9" "EF"), card(""), card(std::string(64, '\x01'))};

    struct Row {
        const char* what;
        RFIDCardList cards;
        RFIDSetList readers;
        std::vector<RFIDConfLeftOut> leftOut;
        // The identifiers kept, first and last, and how many.
        std::string first;
        std::string last;
        std::size_t kept;
        std::size_t readersKept;
    };
    const std::vector<Row> rows = {
        {"a name of 33 Cyrillic letters", {card("A1", cyrillic(33))}, {}, {}, "A1", "A1", 1, 0},
        {"a name at its bound", {card("A1", std::string(255, 'n')), card("A2")}, {}, {}, "A1", "A2", 2, 0},
        {"a name one byte past it", {card("A1"), card("A2", cyrillic(128)), card("A3")}, {},
         {{"card 2", name}}, "A1", "A3", 2, 0},
        {"identifiers no reader hands over", odd, {}, {}, text(odd[0].uid.get()), text(odd[2].uid.get()), 3, 0},
        {"an identifier past its length", {card(std::string(65, 'U')), card("A2")}, {}, {{"card 1", uid}}, "A2",
         "A2", 1, 0},
        {"a hundred cards", numbered(100), {}, {}, "C1", "C100", 100, 0},
        {"a hundred and one", numbered(101), {}, {{"card 101", count}}, "C1", "C100", 100, 0},
        {"a hundred and forty", numbered(140), {}, {{"cards 101 to 140", count}}, "C1", "C100", 100, 0},
        // A card left out for its text makes room for the next.
        {"101 with a long name among them", longNameThird, {}, {{"card 3", name}}, "C1", "C101", 100, 0},
        {"101 with a long identifier last", longUidLast, {}, {{"card 101", count}}, "C1", "C100", 100, 0},
        {"readers within and past their path", {card("A1")},
         {reader(std::string(129, 'p')), reader(std::string(128, 'p')), reader("/dev/ttyACM0")},
         {{"reader 1", path}}, "A1", "A1", 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RFIDConf conf{row.readers, row.cards};
        const std::vector<RFIDConfLeftOut> leftOut = rfidConfKeepWithinBounds(conf);
        // The ASSERT stops the row before the loop indexes past a shorter result. The 140-card row
        // expects one entry covering the whole run from 101 to 140.
        ASSERT_EQ(leftOut.size(), row.leftOut.size());
        for (std::size_t i = 0; i < leftOut.size(); ++i) {
            EXPECT_EQ(leftOut[i].entry, row.leftOut[i].entry);
            EXPECT_EQ(leftOut[i].bound, row.leftOut[i].bound);
        }
        // Every row keeps at least one card, so front and back are defined once this count
        // matches.
        ASSERT_EQ(conf.cards.size(), row.kept);
        EXPECT_EQ(text(conf.cards.front().uid.get()), row.first);
        EXPECT_EQ(text(conf.cards.back().uid.get()), row.last);
        EXPECT_EQ(conf.readers.size(), row.readersKept);
        // What is kept is kept whole: names and identifiers byte for byte.
        for (const RFIDCardData& kept : conf.cards) {
            bool found = false;
            for (const RFIDCardData& given : row.cards) {
                found = found || (given.uid.get() == kept.uid.get() && given.name.get() == kept.name.get());
            }
            EXPECT_TRUE(found) << text(kept.uid.get());
        }
    }
}

} // namespace
