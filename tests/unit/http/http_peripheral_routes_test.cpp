/*
 * Drives the energy meter, LED strip and button routes of the shared HTTP service singleton
 * against a device manager built for each test, capturing what the service prints to stdout. Each
 * test first puts state in place through a set route. It then reads that state back through get
 * routes, the manager's own getters and the configuration file in the temporary directory. This
 * lets a refused request be shown to leave all three as they were. Small helpers build the request
 * bodies, and each case is judged by the reply's status number and the captured log.
 */
#include "drivers/board/rs485.h"
#include "http/vesk_http_service.h"
#include "log/log.h"
#include "rigs/fake_energymeter.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_button_manager.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_led_strip_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The energy meter, LED strip and button routes answered in-process, as the
// server answers them, on a device manager in a working directory of its own.
namespace {

using nlohmann::json;

// Members are built in declaration order: the temporary directory first, then the bus, then the
// device manager whose configuration files the tests read back from that directory.
class PeripheralRoutesTest : public ::testing::Test {
protected:
    PeripheralRoutesTest()
    {
        m_device.energyMeterManager().setBus(m_bus);
        // The service is a singleton shared by every test, so each fixture points it at its own
        // device manager before any request.
        vesk::http::VESKHTTPService::instance()->useDeviceManager(m_device);
    }
    // Puts back the network meter port that a test may have redirected to a fake meter, so later
    // tests use the default.
    ~PeripheralRoutesTest() override { vesk::resetNetworkMeterPort(); }

    // The reply of one request; every request reaching a route gets HTTP 200.
    json post(const std::string& path, const std::string& body)
    {
        vesk::http::HTTPAnswer answer;
        // stdout is captured for this one request only. m_log is replaced on every call, so
        // logged() must be checked before the next post, including the one inside data().
        m_log = rigs::captureStdout(
            [&] { answer = vesk::http::VESKHTTPService::instance()->answer("POST", path, body); });
        // Refusals are also answered with HTTP 200; only the status member in the body tells them
        // apart.
        EXPECT_EQ(answer.httpStatus, 200) << path << " " << body;
        // json::parse throws on a body that is not JSON, and gtest reports that as a failure of
        // the running test.
        return json::parse(answer.body);
    }
    // at() throws when the reply has no status member.
    int status(const std::string& path, const std::string& body) { return post(path, body).at("status").get<int>(); }
    json data(const std::string& path, const std::string& body = "")
    {
        const json reply = post(path, body);
        EXPECT_EQ(reply.at("status"), 1) << path << " " << reply.dump();
        // The status must be 1; a reply with no data member gives null.
        return reply.value("data", json());
    }
    // Searches only the log of the latest request.
    bool logged(const std::string& text) const { return m_log.find(text) != std::string::npos; }

    rigs::TempDir m_dir{true};
    stl::driver::board::RS485 m_bus;
    vesk::DeviceManager m_device{stl::Version(1, 0, 0)};
    std::string m_log;
};

// ---------------------------------------------------------------------------
// Energy meters

const char* const kFeatures =
    R"(["voltage_measurement", "current_measurement", "active_power_measurement", "line_frequency_measurement"])";

json meterSet(const json& entries)
{
    // Takes a list for the private route or a single object for the public one.
    return json{{"args", {{"energymeter", entries}}}};
}

// A Shelly 3EM grid monitor on the loopback address, as the service sets one.
json shellyEntry(const std::string& ip = "127.0.0.1")
{
    // Sits in zone 0 and defaults to the loopback address, where the status test runs a fake
    // meter.
    return json{{"communication", "IP"}, {"manufacturer", "Shelly"}, {"model", "3EM"},
                {"usage", "ENet Monitor"}, {"led_zone_index", 0},    {"ip", ip}};
}

json em340Entry()
{
    // An RS485 meter on bus id 7 in zone 1, paired with the network meter in most of the set
    // tests.
    return json{{"communication", "RS485"}, {"manufacturer", "Carlo Gavazzi"}, {"model", "EM340"},
                {"usage", "EVSE Monitor"},  {"led_zone_index", 1},            {"rs485_id", 7}};
}

TEST_F(PeripheralRoutesTest, TheCataloguesAnswerWhateverTheBody)
{
    // Three bodies: empty, not JSON, and args of the wrong type. The info routes answer the same
    // for each.
    for (const char* body : {"", "not json", "{\"args\": 1}"}) {
        const json service = data("/private/energymeter/info/get", body).at("supported_hardware");
        // The private catalogue lists four models. Entries 0 and 3 are compared whole, and entry 2
        // by maker only.
        ASSERT_EQ(service.size(), 4u) << body;
        EXPECT_EQ(service[0], json::parse(std::string(R"({"manufacturer": "Eastron", "model": "SDM320C",
            "communication": ["RS485", "Pulse EVSE"], "usage": ["ENet Monitor", "EVSE Monitor"], "features": )") +
                                          kFeatures + "}"));
        EXPECT_EQ(service[2]["manufacturer"], "Carlo Gavazzi");
        EXPECT_EQ(service[3], json::parse(std::string(R"({"manufacturer": "Shelly", "model": "3EM",
            "communication": ["IP"], "usage": ["ENet Monitor"], "features": )") + kFeatures + "}"));

        // The user sees the maker's own meter, never the model it stands for.
        EXPECT_EQ(data("/public/energymeter/info/get", body),
                  json::parse(std::string(R"({"supported_hardware": [{"manufacturer": "Calvorin",
                      "model": "VESK meter", "communication": ["IP"], "usage": ["ENet Monitor"], "features": )") +
                              kFeatures + "}]}"));
    }
}

TEST_F(PeripheralRoutesTest, AStationWithoutMetersAnswersEmptyListsAndNoUserMeter)
{
    // With no meters, both lists are empty. The public get answers null because there is no first
    // meter to show.
    EXPECT_EQ(data("/public/energymeter/status/get"), json::parse(R"({"energymeter": []})"));
    EXPECT_EQ(data("/private/energymeter/config/get"), json::parse(R"({"energymeter": []})"));
    EXPECT_EQ(data("/public/energymeter/config/get"), json::parse(R"({"energymeter": null})"));
}

TEST_F(PeripheralRoutesTest, ThePrivateSetReplacesTheListAndReadsOnlyWhatEachConnectionUses)
{
    json shelly = shellyEntry("127.0.0.2");
    // Names are given in lower case, and the get shows them in the catalogue's spelling, so
    // matching ignores case.
    shelly["communication"] = "ip";
    shelly["manufacturer"] = "shelly";
    shelly["model"] = "3em";
    shelly["led_zone_index"] = 2;
    // Keys the route never reads.
    shelly["id"] = 9;
    shelly["enable"] = false;
    json em340 = em340Entry();
    // The RS485 meter is sent an address and a pulse count it does not use, and the get shows the
    // defaults in their place.
    em340["ip"] = "127.0.0.9";
    em340["pulses_per_kwh"] = 5;
    // A pulse meter keeps evse_id 1 and 800 pulses per kWh, the two fields its connection reads.
    json pulse = {{"communication", "Pulse EVSE"}, {"manufacturer", "Eastron"}, {"model", "SDM630"},
                  {"usage", "EVSE Monitor"},       {"led_zone_index", 3},      {"pulses_per_kwh", 800},
                  {"evse_id", 1}};
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({shelly, em340, pulse})).dump()), 1) << m_log;

    // Ids follow list position 0, 1, 2. Each field a connection does not use is filled with its
    // default: the network meter shows rs485_id 0 and 1000 pulses per kWh, and both other meters
    // show the default address.
    EXPECT_EQ(data("/private/energymeter/config/get"), json::parse(R"({"energymeter": [
        {"id": 0, "manufacturer": "Shelly", "model": "3EM", "communication": "IP", "usage": "ENet Monitor",
         "led_zone_index": 2, "ip": "127.0.0.2", "rs485_id": 0, "evse_id": 0, "pulses_per_kwh": 1000},
        {"id": 1, "manufacturer": "Carlo Gavazzi", "model": "EM340", "communication": "RS485",
         "usage": "EVSE Monitor", "led_zone_index": 1, "ip": "192.168.1.100", "rs485_id": 7, "evse_id": 0,
         "pulses_per_kwh": 1000},
        {"id": 2, "manufacturer": "Eastron", "model": "SDM630", "communication": "Pulse EVSE",
         "usage": "EVSE Monitor", "led_zone_index": 3, "ip": "192.168.1.100", "rs485_id": 0, "evse_id": 1,
         "pulses_per_kwh": 800}]})"));
    // The list is also written to energymeter.conf, where the new address is looked for.
    const json file = json::parse(m_dir.read("energymeter.conf"));
    EXPECT_NE(file.dump().find("127.0.0.2"), std::string::npos) << file.dump();
    // Meters set through this route come out enabled and not user-added, even though the network
    // entry was sent with enable false.
    for (const vesk::EnergymeterGet& meter : m_device.energyMeterManager().get()) {
        EXPECT_TRUE(meter.config.enable.get());
        EXPECT_FALSE(meter.config.userAdded.get());
    }

    // A shorter list drops the rest; an explicit empty list drops them all.
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({em340})).dump()), 1);
    // Only the one RS485 meter is left.
    EXPECT_EQ(data("/private/energymeter/config/get")["energymeter"].size(), 1u);
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array()).dump()), 1);
    EXPECT_EQ(data("/private/energymeter/config/get"), json::parse(R"({"energymeter": []})"));
}

TEST_F(PeripheralRoutesTest, ARefusedPrivateSetChangesNoMeter)
{
    // Two meters are stored first, so each refusal can be compared against a full list and its
    // file.
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({shellyEntry(), em340Entry()})).dump()), 1);
    const json before = data("/private/energymeter/config/get");
    const std::string fileBefore = m_dir.read("energymeter.conf");

    json unknownSecond = em340Entry();
    unknownSecond["communication"] = "Unknown";
    json namesNothing = em340Entry();
    namesNothing["communication"] = "carrier pigeon";
    json noUsage = em340Entry();
    noUsage.erase("usage");
    json textZone = em340Entry();
    textZone["led_zone_index"] = "1";
    json noAddress = shellyEntry();
    noAddress.erase("ip");
    const struct {
        const char* what;
        std::string body;
        bool catchAll;
    } cases[] = {
        {"unknown connection in the second entry", meterSet(json::array({shellyEntry("127.0.0.3"), unknownSecond})).dump(), true},
        {"a connection text naming nothing", meterSet(json::array({namesNothing})).dump(), true},
        {"no usage", meterSet(json::array({noUsage})).dump(), false},
        {"a zone given as text", meterSet(json::array({textZone})).dump(), false},
        {"a network meter without address", meterSet(json::array({noAddress})).dump(), false},
        {"an address beyond its bound", meterSet(json::array({shellyEntry(std::string(254, 'h'))})).dump(), false},
        {"an entry that is no object", meterSet(json::array({1})).dump(), false},
        {"a list that is an object with keys", meterSet(json::object({{"a", shellyEntry()}})).dump(), false},
        {"a list that is text", meterSet("all").dump(), false},
        {"a null list", meterSet(nullptr).dump(), false},
        {"no list", R"({"args": {}})", false},
        {"null args", R"({"args": null})", false},
        {"no args", "{}", false},
        {"a null body", "null", false},
        {"an array body", "[]", false},
        {"an empty body", "", false},
        {"no JSON", "{\"args\"", false},
    };
    // Every case gets status 9. An unknown connection text ends in the catch-all handler, and
    // every other case in the handler that logs a line number.
    for (const auto& c : cases) {
        EXPECT_EQ(status("/private/energymeter/config/set", c.body), 9) << c.what;
        if (c.catchAll) {
            EXPECT_TRUE(logged("] Unknown exception")) << c.what << m_log;
        } else {
            // Checked before data() below, because that call replaces m_log.
            EXPECT_TRUE(logged("Exception caught on line ")) << c.what << m_log;
        }
        // In the first case, only the second entry is bad, so this also shows that a valid earlier
        // entry is not stored on its own.
        EXPECT_EQ(data("/private/energymeter/config/get"), before) << c.what;
        // The file is compared byte for byte, so a refused set must not rewrite it either.
        EXPECT_EQ(m_dir.read("energymeter.conf"), fileBefore) << c.what;
    }

    // Within its bound an address is stored as given: whether it names a
    // meter the station can reach is the installer's business (the driver
    // looks no name up, and such a meter is Offline).
    for (const std::string& ip : {std::string("meter.local"), std::string("127.0.0.300"),
                                  std::string("127.0.0.1/x"), std::string(253, 'h')}) {
        // 254 characters are refused above and 253 accepted here, which puts the bound at 253.
        EXPECT_EQ(status("/private/energymeter/config/set", meterSet(json::array({shellyEntry(ip)})).dump()), 1)
            << ip;
        EXPECT_EQ(data("/private/energymeter/config/get")["energymeter"][0]["ip"], ip);
        // The address goes into the file unchanged as well.
        EXPECT_EQ(json::parse(m_dir.read("energymeter.conf"))["energymeter"][0]["ip"], ip);
    }
}

TEST_F(PeripheralRoutesTest, TheStatusListsEveryMeterWithItsConnection)
{
    rigs::FakeEnergymeter meter;
    // Network meters are sent to the fake meter's port until the fixture's destructor resets it.
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(meter.port()));
    // Nothing answers on the bus, whose worker does not run.
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({shellyEntry(), em340Entry()})).dump()), 1);

    // The network meter is reached in the background, so its status is polled until it reports 2
    // rather than read once.
    ASSERT_TRUE(rigs::waitUntil([&] {
        return data("/public/energymeter/status/get")["energymeter"][0]["connection_status"] == 2;
    })) << m_log;
    // The RS485 meter, with nothing on the bus, stays at 1. This get ignores its body, even one
    // that is not JSON.
    EXPECT_EQ(data("/public/energymeter/status/get", "not json"),
              json::parse(R"({"energymeter": [{"connection_status": 2, "id": 0}, {"connection_status": 1, "id": 1}]})"));

    // A disabled meter is listed like any other.
    const json user = {{"manufacturer", "Calvorin"}, {"model", "VESK meter"}, {"communication", "IP"},
                       {"enable", false}, {"ip", "127.0.0.1"}};
    // The public set disables the first network meter, which still appears in the status list.
    ASSERT_EQ(status("/public/energymeter/config/set", meterSet(user).dump()), 1) << m_log;
    const json listed = data("/public/energymeter/status/get")["energymeter"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], 0);
}

TEST_F(PeripheralRoutesTest, ThePublicGetShowsTheFirstMeterItsDriverServesAsTheUsersMeter)
{
    // The RS485 meter comes first, so the network meter at id 1 is the one shown, under the
    // maker's own model name with enable and address.
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({em340Entry(), shellyEntry()})).dump()), 1);
    EXPECT_EQ(data("/public/energymeter/config/get"), json::parse(R"({"energymeter": {"id": 1,
        "manufacturer": "Calvorin", "model": "VESK meter", "communication": "IP", "enable": true,
        "ip": "127.0.0.1"}})"));

    // The maker's own model is served by the same driver: shown here, yet the
    // public set (which matches the configured model) cannot find it.
    json own = shellyEntry();
    own["manufacturer"] = "Calvorin";
    own["model"] = "VESK meter";
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({own})).dump()), 1);
    // With the maker's own model configured, meter 0 is the one shown.
    EXPECT_EQ(data("/public/energymeter/config/get")["energymeter"]["id"], 0);
    json user = {{"manufacturer", "Calvorin"}, {"model", "VESK meter"}, {"communication", "IP"},
                 {"enable", false}, {"ip", "127.0.0.1"}};
    // Status 19, and the meter stays enabled: nothing was changed.
    EXPECT_EQ(status("/public/energymeter/config/set", meterSet(user).dump()), 19);
    EXPECT_TRUE(m_device.energyMeterManager().get()[0].config.enable.get());
}

TEST_F(PeripheralRoutesTest, ThePublicSetChangesOnlyTheFirstUserMeterAndTellsWhoHasAGridMonitor)
{
    json second = shellyEntry("127.0.0.4");
    // The second network meter, in zone 5, is there to show that only the first is touched.
    second["led_zone_index"] = 5;
    ASSERT_EQ(status("/private/energymeter/config/set",
                     meterSet(json::array({shellyEntry("127.0.0.3"), em340Entry(), second})).dump()),
              1);
    // With an enabled network monitor, the device offers strategies 3, 2 and 1.
    EXPECT_EQ(data("/device/info/get")["charging_strategy_list"], json::parse("[3, 2, 1]"));
    const json before = data("/private/energymeter/config/get");

    const json user = {{"manufacturer", "Calvorin"}, {"model", "VESK meter"}, {"communication", "IP"},
                       {"enable", false}, {"ip", "127.0.0.5"}};
    ASSERT_EQ(status("/public/energymeter/config/set", meterSet(user).dump()), 1) << m_log;

    // Only the first meter's address changes in the stored list. That get carries no enable flag,
    // so enable is checked through the manager.
    json expected = before;
    expected["energymeter"][0]["ip"] = "127.0.0.5";
    EXPECT_EQ(data("/private/energymeter/config/get"), expected);
    const vesk::EnergymeterGetList meters = m_device.energyMeterManager().get();
    EXPECT_FALSE(meters[0].config.enable.get());
    // Meter 2, the second network meter, stays enabled.
    EXPECT_TRUE(meters[2].config.enable.get());
    EXPECT_EQ(data("/public/energymeter/config/get")["energymeter"]["enable"], false);

    // With the only grid monitor disabled only the boost strategy is left.
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({shellyEntry("127.0.0.3")})).dump()), 1);
    ASSERT_EQ(status("/public/energymeter/config/set", meterSet(user).dump()), 1);
    EXPECT_EQ(data("/device/info/get")["charging_strategy_list"], json::parse("[3]"));
}

TEST_F(PeripheralRoutesTest, ARefusedPublicSetChangesNoMeter)
{
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({shellyEntry()})).dump()), 1);
    const json before = data("/private/energymeter/config/get");
    const std::string fileBefore = m_dir.read("energymeter.conf");
    const json user = {{"manufacturer", "Calvorin"}, {"model", "VESK meter"}, {"communication", "IP"},
                       {"enable", false}, {"ip", "127.0.0.5"}};

    // Builds the user body with one key replaced, or removed when the value passed is discarded.
    auto with = [&](const char* key, const json& value) {
        json changed = user;
        if (value.is_discarded()) {
            changed.erase(key);
        } else {
            changed[key] = value;
        }
        return meterSet(changed).dump();
    };
    // A discarded value is used here only as the removal marker for with().
    const json gone = json(json::value_t::discarded);
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"no communication", with("communication", gone)},
        {"enable as a number", with("enable", 0)},
        {"no enable", with("enable", gone)},
        {"an address beyond its bound", with("ip", std::string(254, 'h'))},
        {"no meter object", R"({"args": {}})"},
        {"a meter list", meterSet(json::array({user})).dump()},
        {"no args", "{}"},
        {"an empty body", ""},
    };
    // Each refusal gets status 9 and leaves the list, the file and the first meter's enable flag
    // as they were.
    for (const auto& c : cases) {
        EXPECT_EQ(status("/public/energymeter/config/set", c.body), 9) << c.what;
        EXPECT_EQ(data("/private/energymeter/config/get"), before) << c.what;
        EXPECT_EQ(m_dir.read("energymeter.conf"), fileBefore) << c.what;
        EXPECT_TRUE(m_device.energyMeterManager().get()[0].config.enable.get()) << c.what;
    }

    // The Shelly 3EM is offered to users only as the maker's own meter.
    json shelly = user;
    shelly["manufacturer"] = "Shelly";
    shelly["model"] = "3EM";
    // This refusal gets 19 rather than the 9 of the shape errors above, and logs a service error
    // line.
    EXPECT_EQ(status("/public/energymeter/config/set", meterSet(shelly).dump()), 19);
    EXPECT_TRUE(logged("HTTP service error [")) << m_log;
    EXPECT_EQ(m_dir.read("energymeter.conf"), fileBefore);

    // No meter configured as the model the row stands for.
    ASSERT_EQ(status("/private/energymeter/config/set", meterSet(json::array({em340Entry()})).dump()), 1);
    const std::string emFile = m_dir.read("energymeter.conf");
    const logging::LvlE level = logging::log.maxLevel();
    // The messages checked below are Debug lines, so the level is raised for this one request and
    // put back before the checks.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    EXPECT_EQ(status("/public/energymeter/config/set", meterSet(user).dump()), 19);
    logging::log.setMaxLevel(level);
    EXPECT_TRUE(logged("HTTP ENet monitor not supported, add it using developer/service mode")) << m_log;
    // The parsed arguments are logged too, and their exact text is checked.
    EXPECT_TRUE(logged("HTTP args parsed false true")) << m_log;
    EXPECT_EQ(m_dir.read("energymeter.conf"), emFile);
}

// ---------------------------------------------------------------------------
// LED strip

json ledColors(const json& idle, const json& charging, const json& done, const json& brightnessMax = 60)
{
    // Body of the public LED set. brightness_max defaults to 60 and may be any JSON, so type
    // errors can be sent.
    return json{{"args",
                 {{"brightness_auto", false},
                  {"brightness_max", brightnessMax},
                  {"led_color_idle", idle},
                  {"led_color_charging", charging},
                  {"led_color_charging_done", done}}}};
}

// hardware and inverse are JSON values, so tests can pass odd spellings, numbers or text.
json strip(int count, const json& hardware = "sk9822", const json& inverse = false, int clk = 27)
{
    return json{{"hardware", hardware}, {"led_count", count}, {"gpio_clk", clk}, {"gpio_data", 22},
                {"inverse", inverse}};
}

// The direction is nested under effect, where the route reads it.
json zone(int offset, int count, int zIndex, const std::string& direction)
{
    return json{{"led_offset", offset}, {"led_count", count}, {"z_index", zIndex},
                {"effect", {{"direction", direction}}}};
}

json ledLayout(const json& strips, const json& zones)
{
    return json{{"args", {{"led_strip", strips}, {"led_zone", zones}}}};
}

TEST_F(PeripheralRoutesTest, TheLEDInformationIsFixed)
{
    // An empty body and one that is not JSON get the same fixed answer.
    for (const char* body : {"", "]["}) {
        EXPECT_EQ(data("/private/led/info/get", body),
                  json::parse(R"({"supported_hardware": ["sk9822"], "effect": {"direction": ["forward", "backward"]}})"));
    }
}

TEST_F(PeripheralRoutesTest, ThePublicLEDSetStoresBrightnessAndColoursButNotTheEVConnectedColour)
{
    // Loaded before the EV-connected colour is read, so that colour can be compared after the set.
    ASSERT_EQ(m_device.ledStripManager().configLoad(), stl::ErrorE::Ok);
    const stl::color::RGB evConnected = m_device.ledStripManager().get().config.colorEVConnected.get();

    // Odd values show how each is stored. 300 becomes 44 (300 - 256), a fourth element is dropped,
    // 4.9 becomes 4, true becomes 1 and -1 becomes 255. Brightness 150 is answered as 100.
    ASSERT_EQ(status("/public/led/config/set", ledColors({300, 20, 0, 9}, {1, 2, 3}, {4.9, true, -1}, 150).dump()),
              1)
        << m_log;
    // Gets ignore whatever body they are sent.
    EXPECT_EQ(data("/public/led/config/get", "no json"), json::parse(R"({"brightness_auto": false,
        "brightness_max": 100, "led_color_idle": [44, 20, 0], "led_color_charging": [1, 2, 3],
        "led_color_charging_done": [4, 1, 255]})"));
    const json file = json::parse(m_dir.read("ledstrip.conf"));
    // The idle colour reaches ledstrip.conf in its stored form, 44 rather than 300.
    EXPECT_EQ(file.dump().find("[44,20,0]") != std::string::npos, true) << file.dump();
    // The public set leaves the EV-connected colour as it was.
    EXPECT_EQ(m_device.ledStripManager().get().config.colorEVConnected.get(), evConnected);
}

TEST_F(PeripheralRoutesTest, ARefusedPublicLEDSetChangesNothing)
{
    ASSERT_EQ(m_device.ledStripManager().configLoad(), stl::ErrorE::Ok);
    const json before = data("/public/led/config/get");
    const std::string fileBefore = m_dir.read("ledstrip.conf");
    json noAuto = ledColors({1, 1, 1}, {2, 2, 2}, {3, 3, 3});
    noAuto["args"].erase("brightness_auto");
    // brightness_auto must be present and a boolean; these two bodies break each rule.
    json numberAuto = ledColors({1, 1, 1}, {2, 2, 2}, {3, 3, 3});
    numberAuto["args"]["brightness_auto"] = 1;
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"a colour of two", ledColors({1, 1, 1}, {0, 255}, {3, 3, 3}).dump()},
        {"a colour as an object", ledColors({1, 1, 1}, {2, 2, 2}, {{"r", 1}, {"g", 2}, {"b", 3}}).dump()},
        {"a colour of texts", ledColors({"1", 1, 1}, {2, 2, 2}, {3, 3, 3}).dump()},
        {"brightness as text", ledColors({1, 1, 1}, {2, 2, 2}, {3, 3, 3}, "50").dump()},
        {"no brightness_auto", noAuto.dump()},
        {"brightness_auto as a number", numberAuto.dump()},
        {"no args", "{}"},
        {"an empty body", ""},
    };
    // Each refusal gets 9, with the get and the file unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(status("/public/led/config/set", c.body), 9) << c.what;
        EXPECT_EQ(data("/public/led/config/get"), before) << c.what;
        EXPECT_EQ(m_dir.read("ledstrip.conf"), fileBefore) << c.what;
    }
}

TEST_F(PeripheralRoutesTest, TheColourResetRestoresTheThreeUserColours)
{
    ASSERT_EQ(m_device.ledStripManager().configLoad(), stl::ErrorE::Ok);
    const json defaults = data("/public/led/config/get");
    // Colours and brightness 40 are set, so the reset can be seen to change only the colours.
    ASSERT_EQ(status("/public/led/config/set", ledColors({1, 1, 1}, {2, 2, 2}, {3, 3, 3}, 40).dump()), 1);
    const stl::color::RGB evConnected = m_device.ledStripManager().get().config.colorEVConnected.get();

    // An empty body is refused with 9, and the colours stay as set.
    EXPECT_EQ(status("/public/led/config/color/reset", ""), 9);
    EXPECT_EQ(data("/public/led/config/get")["led_color_idle"], json::parse("[1, 1, 1]"));

    // With an empty object, the three colours return to their loaded values. brightness_auto and
    // brightness_max keep what the set wrote, and the EV-connected colour is not reset.
    EXPECT_EQ(status("/public/led/config/color/reset", "{}"), 1);
    json expected = defaults;
    expected["brightness_auto"] = false;
    expected["brightness_max"] = 40;
    EXPECT_EQ(data("/public/led/config/get"), expected);
    EXPECT_EQ(m_device.ledStripManager().get().config.colorEVConnected.get(), evConnected);
}

TEST_F(PeripheralRoutesTest, ThePrivateLEDSetReplacesStripsAndZonesWithTheirDirections)
{
    // gpio_clk 65563 is stored as 27 (65563 - 65536). inverse 1 and 0 become true and false, and
    // hardware in any case is stored in its catalogue spelling.
    const json layout = ledLayout(json::array({strip(10, "SK9822", true, 65536 + 27), strip(20, "sk9822", 1), strip(4, "Sk9822", 0)}),
                                  json::array({zone(0, 10, 1, "BACKWARD"), zone(10, 20, 0, "Forward"), zone(30, 4, 2, "sideways")}));
    ASSERT_EQ(status("/private/led/config/set", layout.dump()), 1) << m_log;
    // A direction other than forward, in any case, is stored reversed and reported as down, so
    // BACKWARD and sideways both read back as down.
    EXPECT_EQ(data("/private/led/config/get", ""), json::parse(R"({
        "led_strip": [
            {"hardware": "sk9822", "led_count": 10, "gpio_clk": 27, "gpio_data": 22, "inverse": true},
            {"hardware": "sk9822", "led_count": 20, "gpio_clk": 27, "gpio_data": 22, "inverse": true},
            {"hardware": "sk9822", "led_count": 4, "gpio_clk": 27, "gpio_data": 22, "inverse": false}],
        "led_zone": [
            {"led_offset": 0, "led_count": 10, "z_index": 1, "effect": {"direction": "down"}},
            {"led_offset": 10, "led_count": 20, "z_index": 0, "effect": {"direction": "forward"}},
            {"led_offset": 30, "led_count": 4, "z_index": 2, "effect": {"direction": "down"}}]})"));

    // Reversing leaves the reader-offline and timer-idle effects forward.
    const std::vector<vesk::LEDZone> zones = m_device.ledStripManager().get().config.ledZoneList.get();
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_TRUE(zones[0].m_effectIdle.snakeDirectionInvert());
    EXPECT_TRUE(zones[0].m_effectEnergymeterOffline.snakeDirectionInvert());
    EXPECT_FALSE(zones[0].m_effectRFIDReaderOffline.snakeDirectionInvert());
    EXPECT_FALSE(zones[0].m_effectTimerIdle.snakeDirectionInvert());

    // The user part is untouched by the installation set.
    ASSERT_EQ(status("/public/led/config/set", ledColors({9, 9, 9}, {2, 2, 2}, {3, 3, 3}).dump()), 1);
    // Empty lists remove every strip and zone but leave the colours set just before.
    ASSERT_EQ(status("/private/led/config/set", ledLayout(json::array(), json::array()).dump()), 1);
    EXPECT_EQ(data("/private/led/config/get"), json::parse(R"({"led_strip": [], "led_zone": []})"));
    EXPECT_EQ(data("/public/led/config/get")["led_color_idle"], json::parse("[9, 9, 9]"));
}

TEST_F(PeripheralRoutesTest, ThePrivateLEDSetAnswersTheManagersLimits)
{
    // 2000 + 48 = 2048 LEDs are accepted, with one zone spanning all of them.
    EXPECT_EQ(status("/private/led/config/set", ledLayout(json::array({strip(2000), strip(48)}), json::array({zone(0, 2048, 0, "forward")})).dump()),
              1);
    // 2000 + 49 = 2049 LEDs get status 7 and an error line.
    EXPECT_EQ(status("/private/led/config/set", ledLayout(json::array({strip(2000), strip(49)}), json::array()).dump()), 7);
    EXPECT_TRUE(logged("HTTP service error [")) << m_log;
    // Any hardware name outside the catalogue, known or not, gets 19.
    EXPECT_EQ(status("/private/led/config/set", ledLayout(json::array({strip(10, "ws2812")}), json::array()).dump()), 19);
    EXPECT_EQ(status("/private/led/config/set", ledLayout(json::array({strip(10, "unknown")}), json::array()).dump()), 19);
}

TEST_F(PeripheralRoutesTest, ARefusedPrivateLEDSetChangesNothing)
{
    // A one-strip, one-zone layout is stored first, so each refusal has something to leave
    // unchanged.
    ASSERT_EQ(status("/private/led/config/set", ledLayout(json::array({strip(30)}), json::array({zone(0, 30, 0, "forward")})).dump()), 1);
    const json before = data("/private/led/config/get");
    const std::string fileBefore = m_dir.read("ledstrip.conf");
    // A zone needs effect.direction, and a strip needs inverse and a numeric led_count.
    json noDirection = zone(0, 1, 0, "forward");
    noDirection["effect"].erase("direction");
    json noInverse = strip(5);
    noInverse.erase("inverse");
    json textCount = strip(5);
    textCount["led_count"] = "5";
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty args", R"({"args": {}})"},
        {"no zone list", R"({"args": {"led_strip": []}})"},
        {"a null strip list", ledLayout(nullptr, json::array()).dump()},
        {"null args", R"({"args": null})"},
        {"no args", "{}"},
        {"a strip list that is a number", ledLayout(3, json::array()).dump()},
        {"a strip that is no object", ledLayout(json::array({1}), json::array()).dump()},
        {"a strip without inverse", ledLayout(json::array({noInverse}), json::array()).dump()},
        {"an effect that is text", ledLayout(json::array(), json::array({{{"led_offset", 0}, {"led_count", 1}, {"z_index", 0},
                                                              {"effect", "forward"}}}))
                                       .dump()},
        {"a zone without direction", ledLayout(json::array(), json::array({noDirection})).dump()},
        {"a count as text", ledLayout(json::array({textCount}), json::array({zone(0, 1, 0, "forward")})).dump()},
        {"an empty body", ""},
    };
    // A type or shape error anywhere in the body gets 9 and leaves the layout and its file
    // unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(status("/private/led/config/set", c.body), 9) << c.what << " " << c.body;
        EXPECT_EQ(data("/private/led/config/get"), before) << c.what;
        EXPECT_EQ(m_dir.read("ledstrip.conf"), fileBefore) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Buttons

json buttonSet(const json& buttons)
{
    // Wraps the button list under args.button.
    return json{{"args", {{"button", buttons}}}};
}

TEST_F(PeripheralRoutesTest, TheButtonSetMovesBothButtonsWithoutWritingTheFile)
{
    // The button file is loaded, so its bytes can be compared after the set.
    ASSERT_EQ(m_device.buttonManager().configLoad(), stl::ErrorE::Ok);
    const std::string fileBefore = m_dir.read("button.conf");

    // Extra keys such as colour are ignored, and gpio_led 65536 is stored as 0 (65536 - 65536).
    const json pins = json::parse(R"([{"gpio_contact": 5, "gpio_led": 6, "colour": "red"},
                                      {"gpio_contact": 13, "gpio_led": 65536}])");
    ASSERT_EQ(status("/private/button/set", buttonSet(pins).dump()), 1);
    EXPECT_EQ(data("/private/button/get", "{}"),
              json::parse(R"({"button": [{"gpio_contact": 5, "gpio_led": 6}, {"gpio_contact": 13, "gpio_led": 0}]})"));
    // The set changes the buttons in memory only, and button.conf keeps its bytes.
    EXPECT_EQ(m_dir.read("button.conf"), fileBefore);
    // The get parses its body too.
    EXPECT_EQ(status("/private/button/get", ""), 9);
}

TEST_F(PeripheralRoutesTest, ARefusedButtonSetLeavesBothButtons)
{
    ASSERT_EQ(m_device.buttonManager().configLoad(), stl::ErrorE::Ok);
    // Known pins are set, so each refusal can be compared with them.
    ASSERT_EQ(status("/private/button/set", buttonSet(json::parse(R"([{"gpio_contact": 5, "gpio_led": 6},
        {"gpio_contact": 13, "gpio_led": 19}])")).dump()),
              1);
    const json before = data("/private/button/get", "{}");
    const json left = json::parse(R"({"gpio_contact": 20, "gpio_led": 21})");
    const struct {
        const char* what;
        std::string body;
        // The status each case expects. A list that is missing, a number, text, or not exactly two
        // objects with both pins gets 36. A contact given as text, an object in place of the
        // array, or a body that does not parse gets 9.
        int status;
    } cases[] = {
        {"one button", buttonSet(json::array({left})).dump(), 36},
        {"three buttons", buttonSet(json::array({left, left, left})).dump(), 36},
        {"the right one without its LED", buttonSet(json::array({left, json::object({{"gpio_contact", 1}})})).dump(), 36},
        {"the right one no object", buttonSet(json::array({left, 4})).dump(), 36},
        {"a text for the list", buttonSet("ab").dump(), 36},
        {"no button", R"({"args": {}})", 36},
        {"no args", "{}", 36},
        {"a body that is a number", "7", 36},
        {"the right contact as text", buttonSet(json::array({left, json::object({{"gpio_contact", "13"}, {"gpio_led", 19}})})).dump(), 9},
        {"an object of two", buttonSet(json::object({{"a", left}, {"b", left}})).dump(), 9},
        {"no JSON", "{", 9},
    };
    // Every refusal, whatever its status, leaves both buttons as they were.
    for (const auto& c : cases) {
        EXPECT_EQ(status("/private/button/set", c.body), c.status) << c.what;
        EXPECT_EQ(data("/private/button/get", "{}"), before) << c.what;
    }
}

} // namespace
