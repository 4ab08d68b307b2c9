/*
 * Tests the builders that turn a station read-out into cloud documents. A full document carries
 * every section; a delta carries only fields whose change flags are set, plus a history array and
 * its count. Two helpers those documents use are tested as well: the charging current bounds and
 * the hardware configuration code. station() builds one richly filled read-out. Delta tests first
 * pass it through consumeFlags, which runs one delta to clear all flags; they then change a few
 * fields and check that only those fields come out. Building a full document leaves the flags set.
 */
#include "vesk/vesk_data_document.h"

#include "parsers/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;
using namespace vesk;
namespace evse = vesk::hardware::evse;
namespace em = stl::driver::energymeter;

stl::String text(const char* value)
{
    // Wraps a literal in the project's string type, keeping the many text assignments short.
    return stl::String(value);
}

// A station with two charging points, a reader, two cards, a meter and a
// timer, every value distinct enough to be told apart in a document.
document::StationReadout station()
{
    // Fields not set here keep their defaults, which the golden text records, such as the second
    // point's zero currents.
    document::StationReadout r;
    r.device.info.serialNumber = text("VESK-0001");
    r.device.info.hwConfig = text("QRA2Z");
    r.device.config.chargingStrategy = device::ChargingStrategyE::Eko;
    r.device.config.chargingCurrentUser = 16u;
    r.device.status.deviceStatus = device::StateE::Ready;
    r.device.status.runtime = stl::time::Sec(42);
    r.deviceInternal.configInternal.mainCBCurrentMax = 25u;
    // These breakers set the document's current range. The maximum is min(16+32, 40, 25) = 25 and
    // the minimum is min(6, 8) = 6, matching FULL's config.
    r.deviceInternal.configInternal.chargerCBCurrentMax = 40u;
    r.deviceInternal.configInternal.inputPhaseCount = 3u;

    EVSEGet p0;
    p0.info.chargingCurrentMin = 6u;
    p0.info.chargingCurrentMax = 16u;
    p0.info.featureList = evse::EVSEFeatureListT{evse::EVSEFeatureE::CurrentMeasurement,
                                                 evse::EVSEFeatureE::EnergyMeasurement};
    p0.status.chargingState = evse::EVSEChargingStateE::Charging3F;
    p0.status.socketState = evse::EVSESocketStateE::Locked;
    p0.status.connectionStatus = evse::Online;
    p0.status.vehicleState = evse::EVSEVehicleStateE::Charging;
    p0.status.errorList = evse::EVSEErrorListT{evse::Ok};
    p0.status.chargingCurrent = 16u;
    p0.status.token = text("tok-1");
    p0.status.authorizedBy = evse::EVSEAuthorizedByE::RFID;
    EVSEMeasurement m;
    // 230.1f has no exact float value, so the golden text carries its widened double.
    m.voltage[0] = 230.1f;
    m.voltage[1] = 230.0f;
    m.voltage[2] = 229.5f;
    m.current[0] = m.current[1] = m.current[2] = 16.0f;
    m.lineFrequency[0] = m.lineFrequency[1] = m.lineFrequency[2] = 50.0f;
    m.lastSessionEnergy = 1200;
    m.overallEnergy = 34000;
    m.evseTemperature = 35;
    // A negative ambient temperature checks that signed values come through.
    m.ambientTemperature = -3;
    p0.measurement = m;
    EVSEInternalGet i0;
    i0.infoInternal.chargingModeList =
        evse::EVSEChargingModeListT{evse::EVSEChargingModeE::Mode1F, evse::EVSEChargingModeE::Mode3F};
    // id is 1 here while the point's place in the list is 0. The golden text shows both, under
    // config and at item level.
    i0.configInternal.id = 1u;
    i0.configInternal.chargingModeDefault = evse::EVSEChargingModeE::Mode3F;
    i0.configInternal.chargingMode = evse::EVSEChargingModeE::Mode3F;
    i0.configInternal.chargingCurrentMaxCustom = 16u;
    i0.configInternal.chargingCurrentDefault = 10u;
    i0.configInternal.priority = 1u;
    i0.configInternal.outletType = evse::EVSEOutletTypeE::Socket;
    // A millisecond-sized timestamp that needs more than 32 bits.
    i0.configInternal.lastSessionStart = stl::Int64T(1700000000000);

    EVSEGet p1;
    p1.info.chargingCurrentMin = 8u;
    p1.info.chargingCurrentMax = 32u;
    EVSEInternalGet i1;
    i1.configInternal.id = 2u;
    i1.configInternal.internalId = 1u;
    i1.configInternal.outletType = evse::EVSEOutletTypeE::CableT2;
    // Points and their internal parts sit in parallel lists, matched by position.
    r.evse = {p0, p1};
    r.evseInternal = {i0, i1};

    AuthTimer timer;
    timer.id = 3u;
    // Start 450 and stop 960, in minutes, for days 0 to 4; the golden text carries these numbers
    // unchanged.
    timer.interval = stl::timer::TimeInterval(stl::time::Mins(450), stl::time::Mins(960), {0, 1, 2, 3, 4});
    r.timers = {timer};

    RFIDGet reader;
    reader.config.communication = stl::driver::rfid::ConnectionTypeE::RS485;
    reader.config.speakerVolume = 40u;
    r.readers = {reader};

    // The first card has no internal id set and the second has 1. After a removal, the second card
    // must keep 1 rather than take its new place.
    RFIDCardData van;
    van.uid = text("ADBEEF");
    van.addedAt = stl::Int64T(1700000000000);
    van.name = text("van");
    van.overallEnergy = stl::UInt64T(3400);
    RFIDCardData car;
    car.uid = text("C0FFEE");
    // A multi-byte UTF-8 name that must pass through unchanged.
    car.name = text("Zo\xc3\xab");
    car.internalId = 1u;
    car.expireAt = stl::Int64T(1800000000000);
    r.cards = {van, car};

    EnergymeterGet meter;
    meter.config.usage = em::UsageE::ElectricalNetworkMonitor;
    meter.config.communication = em::ConnectionTypeE::Network;
    meter.config.enable = true;
    meter.config.ip = text("127.0.0.2");
    em::Measurement reading;
    // All three lines get the same reading, so each per-line array in the golden text holds three
    // equal values.
    for (auto& line : reading.lineMeasurement) {
        line.voltage = 230.5f;
        line.current = 10.25f;
        line.powerFactor = 0.5f;
    }
    reading.power = 7000.0f;
    meter.status.lastMeasurement = reading;
    r.meters = {meter};

    r.strategyList = std::vector<stl::UInt32T>{1, 2, 3};
    return r;
}

// Reads every flag of the read-out once, as a delta does.
void consumeFlags(document::StationReadout& r)
{
    json out;
    stl::UInt64T count = 0;
    (void)document::deltaDocument(r, json::array(), out, count);
}

// Golden full document for station(). Values station() does not set appear as their defaults
// produce them.
const char* const FULL = R"({
 "config": {"auto_authorize": false, "charger_circuit_breaker_current_max": 40, "charging_current_max": 25,
            "charging_current_min": 6, "charging_current_user": 16, "charging_strategy": 2, "hw_type": 1,
            "input_phase_count": 3, "main_circuit_breaker_current_max": 25},
 "energymeter": [{"action": 1, "internal_id": 0,
   "config": {"communication": "IP", "enable": true, "internal_id_evse": 0, "ip": "127.0.0.2", "pulses_per_kwh": 1000,
              "usage": "ENet Monitor"},
   "last_measurement": {"active_power": 7000.0, "current": [10.25, 10.25, 10.25], "line_frequency": [0.0, 0.0, 0.0],
                        "power_factor": [0.5, 0.5, 0.5], "total_active_power": 0.0,
                        "voltage": [230.5, 230.5, 230.5]}}],
 "evse": [
  {"action": 1, "internal_id": 0,
   "config": {"charging_current_default": 10, "charging_current_max_custom": 16, "charging_mode": 3,
              "charging_mode_default": 3, "enable": true, "internal_id": 1, "last_session_end": 0,
              "last_session_start": 1700000000000, "outlet_type": 1, "priority": 1},
   "info": {"charging_current_max": 16, "charging_current_min": 6, "charging_mode_list": [2, 3],
            "features": ["current_measurement", "energy_measurement"]},
   "last_measurement": {"ambient_temperature": -3, "charger_temperature": 35, "current": [16.0, 16.0, 16.0],
                        "last_session_energy": 1200, "line_frequency": [50.0, 50.0, 50.0], "overall_energy": 34000,
                        "voltage": [230.100006103515625, 230.0, 229.5]},
   "status": {"authorized_by": 2, "charging_current": 16, "charging_state": 3, "connection_status": 2,
              "error_list": [1], "rfid_id": 0, "socket_state": 3, "timer_id": 0, "token": "tok-1",
              "vehicle_state": 6, "warning_list": []}},
  {"action": 1, "internal_id": 1,
   "config": {"charging_current_default": 0, "charging_current_max_custom": 0, "charging_mode": 1,
              "charging_mode_default": 1, "enable": true, "internal_id": 2, "last_session_end": 0,
              "last_session_start": 0, "outlet_type": 4, "priority": 0},
   "info": {"charging_current_max": 32, "charging_current_min": 8, "charging_mode_list": [], "features": []},
   "last_measurement": {"ambient_temperature": 0, "charger_temperature": 0, "current": [0.0, 0.0, 0.0],
                        "last_session_energy": 0, "line_frequency": [0.0, 0.0, 0.0], "overall_energy": 0,
                        "voltage": [0.0, 0.0, 0.0]},
   "status": {"authorized_by": 1, "charging_current": 0, "charging_state": 1, "connection_status": 1,
              "error_list": [], "rfid_id": 0, "socket_state": 6, "timer_id": 0, "token": "",
              "vehicle_state": 1, "warning_list": []}}],
 "info": {"charging_strategy_list": [1, 2, 3], "fw_version": "1.0.0", "hw_config": "QRA2Z", "rfid_card_max_count": 100,
          "timer_max_count": 32},
 "internal_id": "VESK-0001",
 "led": {"brightness_auto": true, "brightness_max": 100, "led_color_charging": [0, 255, 20],
         "led_color_charging_done": [255, 255, 255], "led_color_idle": [0, 255, 20]},
 "rfid_card": [
  {"action": 1, "added_at": 1700000000000, "expire_at": 0, "internal_id": 0, "last_session_energy": 0,
   "last_use_at": 0, "name": "van", "overall_energy": 3400, "uid": "ADBEEF"},
  {"action": 1, "added_at": 0, "expire_at": 1800000000000, "internal_id": 1, "last_session_energy": 0,
   "last_use_at": 0, "name": "Zoë", "overall_energy": 0, "uid": "C0FFEE"}],
 "rfid_reader": [{"action": 1, "config": {"communication": "RS485", "enable": true, "volume": 40}, "internal_id": 0}],
 "status": {"error_list": [], "runtime": 42, "status": 2, "warning_list": []},
 "timer": [{"action": 1, "day_of_week": [0, 1, 2, 3, 4], "enable": true, "internal_id": 3, "start_time": 450,
            "stop_time": 960}],
 "update_scope": "full"
})";

TEST(DataDocument, FullDocumentOfAStationMatchesItsGoldenText)
{
    const json full = document::fullDocument(station());
    // Compared as text: key order, number forms and the float widening all
    // show there.
    EXPECT_EQ(stl::parser::JSON_dump(full), stl::parser::JSON_dump(json::parse(FULL)));
    const std::string text = stl::parser::JSON_dump(full);
    EXPECT_EQ(text.rfind("{\"config\":{", 0), 0u);
    const std::string end = "\"update_scope\":\"full\"}";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // The float is widened, not rounded to its decimal text: the number read
    // back is the float's exact value (230.100006103515625).
    EXPECT_EQ(json::parse(text)["evse"][0]["last_measurement"]["voltage"][0].get<double>(),
              static_cast<double>(230.1f));
}

TEST(DataDocument, FullDocumentReadsNoFlagAndCardsKeepTheirOwnIds)
{
    document::StationReadout r = station();
    // A store with a removal: the second card's id is no longer its place.
    r.cards.pop_front();
    (void)document::fullDocument(r);
    const json full = document::fullDocument(r);
    ASSERT_EQ(full["rfid_card"].size(), 1u);
    EXPECT_EQ(full["rfid_card"][0]["internal_id"], 1);
    EXPECT_EQ(full["rfid_card"][0]["uid"], "C0FFEE");
    // Everything is still flagged for the delta.
    json delta;
    stl::UInt64T count = 7;
    ASSERT_TRUE(document::deltaDocument(r, json::array(), delta, count));
    // Fields set in station() still come out of the delta after two full documents.
    EXPECT_EQ(delta["config"]["charging_strategy"], 2);
    EXPECT_EQ(delta["rfid_card"][0]["uid"], "C0FFEE");
}

TEST(DataDocument, EmptyStationStillCarriesEverySection)
{
    document::StationReadout r;
    // A default read-out has no points, so the bounds are 0 to 0 and the texts are empty strings.
    const json full = document::fullDocument(r);
    for (const char* list : {"evse", "timer", "rfid_reader", "rfid_card", "energymeter"}) {
        EXPECT_EQ(full[list], json::array()) << list;
    }
    EXPECT_EQ(full["config"]["charging_current_min"], 0);
    EXPECT_EQ(full["config"]["charging_current_max"], 0);
    EXPECT_EQ(full["info"]["hw_config"], "");
    EXPECT_EQ(full["status"]["warning_list"], json::array());
}

TEST(DataDocument, TextsThatAreNotUtf8AndValuesOutsideTheirTablesStillSerialise)
{
    document::StationReadout r = station();
    // A name holding bytes that are not UTF-8, and a token cut off after a lead byte.
    r.cards[0].name = text("bad \xff\xfe name");
    r.evse[0].status.token = text("\xc3");
    // Out-of-range values: a feature becomes an empty string, reader and meter connections become
    // "Unknown", and the hardware type goes out as its raw number.
    r.evse[0].info.featureList = evse::EVSEFeatureListT{static_cast<evse::EVSEFeatureE>(99)};
    r.readers[0].config.communication = static_cast<stl::driver::rfid::ConnectionTypeE>(77);
    r.meters[0].config.usage = static_cast<em::UsageE>(-5);
    r.device.info.hardware = static_cast<hardware::VESKHardwareTypeE>(1000);
    EVSEMeasurement nan;
    // A NaN voltage, which JSON cannot hold, must come out as null.
    nan.voltage[1] = std::numeric_limits<float>::quiet_NaN();
    r.evse[1].measurement = nan;

    const json full = document::fullDocument(r);
    const std::string text = full.dump(); // the library's strict form: throws on bad UTF-8
    // The bad bytes are replaced rather than dropped, so the rest of the name survives.
    EXPECT_NE(text.find("bad \xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(full["evse"][0]["info"]["features"], json::array({""}));
    EXPECT_EQ(full["rfid_reader"][0]["config"]["communication"], "Unknown");
    EXPECT_EQ(full["energymeter"][0]["config"]["usage"], "Unknown");
    EXPECT_EQ(full["config"]["hw_type"], 1000);
    EXPECT_NE(text.find("[0.0,null,0.0]"), std::string::npos);

    json delta;
    stl::UInt64T count = 0;
    // The delta path converts the same values and must not throw either.
    ASSERT_TRUE(document::deltaDocument(r, json::array(), delta, count));
    EXPECT_NO_THROW((void)delta.dump());
}

struct BoundsCase {
    // Each point's minimum and maximum, then the two breaker limits and the expected bounds.
    std::vector<std::pair<stl::UInt32T, stl::UInt32T>> points; // min, max
    stl::UInt32T charger;
    stl::UInt32T main;
    stl::UInt32T min;
    stl::UInt32T max;
};

TEST(DataDocument, CurrentBoundsFollowThePointsAndBothBreakers)
{
    // The minimum is the smallest point minimum; the maximum is the sum of point maxima, capped by
    // each breaker. In row one, 16+32=48 is capped at 40 by the charger. Row five sums 6+16=22,
    // counting a maximum that sits below its own minimum.
    const BoundsCase cases[] = {
        {{{6, 16}, {10, 32}}, 40, 63, 6, 40},
        {{{6, 16}, {10, 32}}, 40, 25, 6, 25},
        {{}, 40, 63, 0, 0},
        {{{16, 20}}, 32, 10, 16, 10}, // the minimum may pass the maximum
        {{{8, 6}, {6, 16}}, 100, 100, 6, 22},
    };
    for (const auto& c : cases) {
        EVSEGetList list;
        for (const auto& [min, max] : c.points) {
            EVSEGet point;
            point.info.chargingCurrentMin = min;
            point.info.chargingCurrentMax = max;
            list.push_back(point);
        }
        DeviceInternalConfig internal;
        internal.chargerCBCurrentMax = c.charger;
        internal.mainCBCurrentMax = c.main;
        const auto bounds = document::currentBounds(list, internal);
        EXPECT_EQ(bounds.min, c.min) << c.points.size() << " points, main " << c.main;
        EXPECT_EQ(bounds.max, c.max) << c.points.size() << " points, main " << c.main;
    }
}

TEST(DataDocument, HardwareConfigurationCodes)
{
    using O = evse::EVSEOutletTypeE;
    struct Case {
        hardware::VESKHardwareTypeE hardware;
        std::vector<O> outlets;
        const char* code;
    };
    // A code is the hardware prefix, then each outlet kind present with its count when above one.
    // Socket and SocketWithLock count together as Z, Cable is T1 and CableT2 is T2, in that order.
    // Unknown or out-of-range outlets are skipped, and unknown hardware adds no prefix.
    const Case cases[] = {
        {hardware::Quorra, {O::Socket}, "QRAZ"},
        {hardware::Vantrix, {O::Socket, O::CableT2, O::SocketWithLock}, "VTX2ZT2"},
        {hardware::Pylora, {}, "PYL"},
        {hardware::Quorra, {O::Socket, O::Cable, O::CableT2}, "QRAZT1T2"},
        {hardware::Quorra, std::vector<O>(10, O::Socket), "QRA10Z"},
        {hardware::QuorraMax, {O::Cable, O::Cable}, "QRAX2T1"},
        {hardware::Quill, {O::Unknown, static_cast<O>(42), O::Socket}, "QLLZ"},
        {hardware::Unknown, {O::Socket}, "Z"},
        {static_cast<hardware::VESKHardwareTypeE>(77), {O::CableT2}, "T2"},
    };
    for (const auto& c : cases) {
        // Only outlet types affect the code; other point fields keep their defaults.
        EVSEInternalGetList list;
        for (const auto outlet : c.outlets) {
            EVSEInternalGet point;
            point.configInternal.outletType = outlet;
            list.push_back(point);
        }
        EXPECT_STREQ(document::hardwareConfigCode(c.hardware, list).c_str(), c.code);
    }
}

TEST(DataDocument, SecondDeltaWithoutChangesCarriesOnlyTheRuntime)
{
    document::StationReadout r = station();
    json first;
    // Starts at 9 to show that the call overwrites it with the history size, 0 here.
    stl::UInt64T count = 9;
    ASSERT_TRUE(document::deltaDocument(r, json::array(), first, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(first["update_scope"], "delta");
    EXPECT_EQ(first["internal_id"], "VESK-0001");

    // What a next snapshot holds: nothing changed but the runtime, which the
    // device snapshot raises in every call.
    r.device.status.runtime = stl::time::Sec(52);
    json second;
    // The second delta holds the runtime under status, plus the identifying fields every delta
    // carries.
    ASSERT_TRUE(document::deltaDocument(r, json::array(), second, count));
    EXPECT_EQ(second, json::parse(R"({"internal_id": "VESK-0001", "status": {"runtime": 52},
                                      "update_scope": "delta"})"));
}

TEST(DataDocument, DeltaWithNothingFlaggedIsFalseAndLeavesTheOutputAlone)
{
    document::StationReadout r = station();
    consumeFlags(r);
    json out = {{"kept", true}};
    stl::UInt64T count = 5;
    // With no flags and an empty history the call returns false and leaves out untouched, yet
    // still resets count from 5 to 0.
    EXPECT_FALSE(document::deltaDocument(r, json::array(), out, count));
    EXPECT_EQ(out, json({{"kept", true}}));
    EXPECT_EQ(count, 0u);
}

TEST(DataDocument, DeltaListItemsCarryOnlyWhatChanged)
{
    document::StationReadout r = station();
    consumeFlags(r);
    // The measurement is one value, so changing one field re-sends it whole, with the other fields
    // at zero.
    EVSEMeasurement m = r.evse[1].measurement.get();
    m.overallEnergy = 99;
    r.evse[1].measurement = m;
    r.evse[0].status.warningList.change().clear();
    // change() marks a field even when its value stays the same, so the emptied list and the
    // untouched ids all appear.
    r.evseInternal[0].configInternal.internalId.change();
    r.timers[0].id.change();
    r.meters[0].status.connectionStatus = em::ConnectionStatusE::Online;
    r.cards[1].name = text("new");
    r.led.config.colorIdle = stl::color::RGB(1, 2, 3);

    json delta;
    stl::UInt64T count = 0;
    ASSERT_TRUE(document::deltaDocument(r, json::array(), delta, count));
    // List items carry action 1 and their internal_id, plus only the changed sub-sections. The
    // timer's only change is its id, so its item is just that pair.
    const json expected = json::parse(R"({
      "evse": [
        {"action": 1, "internal_id": 0, "config": {"internal_id": 0}, "status": {"warning_list": []}},
        {"action": 1, "internal_id": 1,
         "last_measurement": {"ambient_temperature": 0, "charger_temperature": 0, "current": [0.0, 0.0, 0.0],
                              "last_session_energy": 0, "line_frequency": [0.0, 0.0, 0.0], "overall_energy": 99,
                              "voltage": [0.0, 0.0, 0.0]}}],
      "timer": [{"action": 1, "internal_id": 3}],
      "energymeter": [{"action": 1, "internal_id": 0, "status": {"connection_status": 2}}],
      "rfid_card": [{"action": 1, "internal_id": 1, "name": "new"}],
      "led": {"led_color_idle": [1, 2, 3]},
      "internal_id": "VESK-0001",
      "update_scope": "delta"})");
    EXPECT_EQ(delta, expected);
}

TEST(DataDocument, DeltaCarriesTheHistoryAndItsCount)
{
    document::StationReadout r = station();
    consumeFlags(r);
    const json history = json::array({{{"id", 1}}, {{"id", 2}}});
    json delta;
    stl::UInt64T count = 0;
    ASSERT_TRUE(document::deltaDocument(r, history, delta, count));
    // Two history entries come out under history and set count to 2, though no field changed.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(delta, json({{"history", history}, {"internal_id", "VESK-0001"}, {"update_scope", "delta"}}));
}

TEST(DataDocument, DeltaWindowFieldsTravelTogether)
{
    document::StationReadout r = station();
    consumeFlags(r);
    // Only the start changes, 450 to 480, yet the days and stop time come along; the timer's
    // enable flag does not.
    r.timers[0].interval = stl::timer::TimeInterval(stl::time::Mins(480), stl::time::Mins(960), {0, 1, 2, 3, 4});
    json delta;
    stl::UInt64T count = 0;
    ASSERT_TRUE(document::deltaDocument(r, json::array(), delta, count));
    EXPECT_EQ(delta["timer"], json::parse(R"([{"action": 1, "day_of_week": [0, 1, 2, 3, 4], "internal_id": 3,
                                                "start_time": 480, "stop_time": 960}])"));
}

} // namespace
