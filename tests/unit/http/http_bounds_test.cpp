#include "rigs/http_station.h"
#include "rigs/pty_pair.h"
#include "rigs/rfid_bench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Every route that stores a text or a weekday list refuses one beyond the
// station's bounds with status 9 and changes nothing; one at the bound is
// taken.
namespace {

using nlohmann::json;

TEST(HttpBounds, ARouteRefusesATextBeyondItsBoundAndChangesNothing)
{
    rigs::HttpStation station;
    // The serial reader's device.
    rigs::UsbSerialDevices usb;
    rigs::PtyPair acm0;
    usb.plug(0, acm0);
    ASSERT_EQ(station.postArgs("/rfid/card/add", json{{"expire_at", 0}, {"rfid", {"A1"}}}).status(), 1u);

    const auto cardList = [&station] { return station.post("/rfid/card/list").body["data"]; };
    const auto readers = [&station] { return station.post("/private/rfid/config/get").body["data"]; };
    const auto points = [&station] { return station.post("/public/evse/status/get").body["data"]; };
    const auto meters = [&station] { return station.post("/private/energymeter/config/get").body["data"]; };
    const auto twn4 = [](const std::string& serial) {
        return json{{"rfid", {{{"manufacturer", "Elatec"}, {"model", "TWN4"}, {"communication", "Serial"},
                               {"serial", serial}, {"led_zone_index", 0}}}}};
    };
    const auto networkMeter = [](const std::string& ip) {
        return json{{"energymeter", {{{"communication", "IP"}, {"manufacturer", "Shelly"}, {"model", "3EM"},
                                      {"usage", "ENet Monitor"}, {"led_zone_index", 0}, {"ip", ip}}}}};
    };
    struct Row {
        const char* what;
        const char* route;
        json beyond;
        json within;
        unsigned withinStatus;
        std::function<json()> state;
    };
    const std::vector<Row> rows = {
        {"card identifier", "/rfid/card/add", json{{"expire_at", 0}, {"rfid", {"B2", std::string(65, 'C')}}},
         json{{"expire_at", 0}, {"rfid", {std::string(64, 'C')}}}, 1, cardList},
        {"card identifier not printable", "/rfid/card/add", json{{"expire_at", 0}, {"rfid", {"B2", "C\x01"}}},
         json{{"expire_at", 0}, {"rfid", {"C~"}}}, 1, cardList},
        {"card name", "/rfid/card/edit", json{{"uid", "A1"}, {"expire_at", 5}, {"name", std::string(256, 'n')}},
         json{{"uid", "A1"}, {"expire_at", 5}, {"name", std::string(255, 'n')}}, 1, cardList},
        {"reader serial path", "/private/rfid/config/set", twn4(std::string(129, 'p')), twn4(std::string(128, 'p')),
         1, readers},
        // No point is ready to charge: the token within its bound reaches the manager, which says so.
        {"token", "/public/device/charging/tryauth", json{{"token", std::string(65, 't')}},
         json{{"token", std::string(64, 't')}}, 32, points},
        {"meter address", "/private/energymeter/config/set", networkMeter(std::string(254, 'h')),
         networkMeter("255.255.255.255"), 1, meters},
        // A host name is an address too; its meter is Offline, never refused.
        {"meter host name", "/private/energymeter/config/set", networkMeter(std::string(254, 'h')),
         networkMeter(std::string(253, 'h')), 1, meters},
    };
    for (const Row& row : rows) {
        const json before = row.state();
        const rigs::HttpReply refused = station.postArgs(row.route, row.beyond);
        EXPECT_EQ(refused.status(), 9u) << row.what << ": " << refused.logText();
        EXPECT_EQ(row.state(), before) << row.what;
        const rigs::HttpReply taken = station.postArgs(row.route, row.within);
        EXPECT_EQ(taken.status(), row.withinStatus) << row.what << ": " << taken.logText();
    }

    // Only the identifiers within their bound were stored, each once.
    std::vector<std::string> uids;
    const json stored = cardList();
    for (const json& card : stored["rfid"]) {
        uids.push_back(card["uid"].get<std::string>());
    }
    EXPECT_EQ(uids, (std::vector<std::string>{"A1", std::string(64, 'C'), "C~"}));
}

} // namespace
