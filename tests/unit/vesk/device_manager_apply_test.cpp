/*
 * Checks the data-document path in three layers. apply::parse turns a JSON document into a Request
 * of optional sections; on a wrongly typed value it refuses the whole document and puts that
 * value's path in where. applyLed, timerEdit, applyMeters, applyEvse and applyCards then lay those
 * patches over records, matching items by internal id. DeviceManager::applyDataJSON is run against
 * a furnished station, comparing its managers and its config files in a temporary directory before
 * and after, including a refused document that must change nothing. ApplyRaceTest holds the RS485
 * worker in a poll, so a document stalls in its reader section while cards and meters change
 * beside it.
 */
#include "vesk/vesk_device_manager_apply.h"

#include "log/log.h"
#include "drivers/board/rs485.h"
#include "rigs/energymeter_bench.h"
#include "rigs/evse_bench.h"
#include "rigs/fake_bus_device.h"
#include "rigs/furnished_station.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/pty_pair.h"
#include "rigs/temp_dir.h"
#include "rigs/wait_until.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_energymeter_manager.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_led_strip_manager.h"
#include "vesk/vesk_rfid_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using stl::ErrorE;
namespace apply = vesk::apply;
using stl::color::RGB;

// Parses the text through apply::parse and records a test failure, naming the text and the path in
// where, when the result is not Ok. The request is returned either way, so callers assert on the
// sections they need before reading them.
apply::Request parsed(const std::string& text)
{
    apply::Request request;
    std::string where;
    EXPECT_EQ(apply::parse(json::parse(text), request, where), ErrorE::Ok) << text << " at " << where;
    return request;
}

// ---- Reading the document --------------------------------------------------

TEST(ApplyDocumentParse, AValueOfTheWrongTypeAnywhereRefusesTheDocumentAndNamesIt)
{
    // Each row pairs a document with the path parse must report: keys joined by dots, array
    // elements as [index], and "document" when the top level is not an object, as the first two
    // rows show.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"([])", "document"},
        {R"("config")", "document"},
        {R"({"config": []})", "config"},
        {R"({"config": {"charging_current_user": "16"}})", "config.charging_current_user"},
        {R"({"config": {"auto_authorize": "yes"}})", "config.auto_authorize"},
        {R"({"config": {"input_phase_count": null}})", "config.input_phase_count"},
        // No integer holds it, so it has no low bits to keep.
        {R"({"config": {"main_circuit_breaker_current_max": 1e30}})", "config.main_circuit_breaker_current_max"},
        {R"({"evse": {"internal_id": 0}})", "evse"},
        {R"({"evse": [{"internal_id": 0}, 5]})", "evse[1]"},
        {R"({"evse": [{"internal_id": 0, "config": 3}]})", "evse[0].config"},
        // Checked even where no charging point would match.
        {R"({"evse": [{"config": {"enable": 1}}]})", "evse[0].config.enable"},
        {R"({"evse": [{"internal_id": [0]}]})", "evse[0].internal_id"},
        {R"({"timer": [{"internal_id": "1"}]})", "timer[0].internal_id"},
        {R"({"timer": [{"internal_id": 1, "day_of_week": [1, "2"]}]})", "timer[0].day_of_week[1]"},
        {R"({"timer": [{"internal_id": 1, "day_of_week": 3}]})", "timer[0].day_of_week"},
        {R"({"timer": [{"internal_id": 1, "start_time": "08:00"}]})", "timer[0].start_time"},
        {R"({"led": [1]})", "led"},
        {R"({"led": {"led_color_idle": "red"}})", "led.led_color_idle"},
        {R"({"led": {"led_color_charging": [1, 2, null]}})", "led.led_color_charging[2]"},
        // An element of a colour of the wrong length is still a value read.
        {R"({"led": {"led_color_idle": [1, {}]}})", "led.led_color_idle[1]"},
        {R"({"led": {"brightness_auto": 1}})", "led.brightness_auto"},
        {R"({"rfid_reader": [{"internal_id": 0, "config": {"volume": "loud"}}]})", "rfid_reader[0].config.volume"},
        {R"({"rfid_card": [{"internal_id": 0, "name": 5}]})", "rfid_card[0].name"},
        {R"({"rfid_card": [{"internal_id": 0, "action": "remove"}]})", "rfid_card[0].action"},
        {R"({"energymeter": [{"internal_id": 0, "config": {"ip": 10}}]})", "energymeter[0].config.ip"},
        {R"({"energymeter": null})", "energymeter"},
    };
    for (const auto& [text, expected] : cases) {
        apply::Request request;
        // The request is seeded with an LED patch and no config before each parse. The checks
        // below can then tell that a refused document writes no section into it, not even one read
        // before the bad value.
        request.led = apply::LedPatch{};
        std::string where;
        EXPECT_EQ(apply::parse(json::parse(text), request, where), ErrorE::InvalidDataType) << text;
        EXPECT_EQ(where, expected) << text;
        // Left as it was.
        EXPECT_TRUE(request.led.has_value()) << text;
        EXPECT_FALSE(request.config.has_value()) << text;
    }
}

TEST(ApplyDocumentParse, NumbersTakeBooleansAndKeepTheirLowBits)
{
    struct Row {
        const char* value;
        stl::UInt32T expected;
    };
    // Worked cases: 16.9 loses its fraction to 16, and true and false count as 1 and 0. -1 wraps
    // to 4294967295 (2^32 - 1), and 4294967297 (2^32 + 1) keeps only its low 32 bits, giving 1.
    const std::vector<Row> rows = {
        {"16", 16u}, {"16.9", 16u}, {"true", 1u}, {"false", 0u}, {"-1", 4294967295u}, {"4294967297", 1u},
    };
    for (const Row& row : rows) {
        // Each value is spliced into an otherwise fixed document, so only the reading of the
        // number varies between rows.
        const auto request = parsed(std::string(R"({"config": {"charging_current_user": )") + row.value + "}}");
        ASSERT_TRUE(request.config && request.config->chargingCurrentUser) << row.value;
        EXPECT_EQ(*request.config->chargingCurrentUser, row.expected) << row.value;
    }

    // The automatic flag is a number too: anything but zero switches it on.
    const std::vector<std::pair<const char*, bool>> flags = {{"true", true}, {"1", true}, {"7", true},
                                                             {"false", false}, {"0", false}};
    for (const auto& [value, on] : flags) {
        const auto request = parsed(std::string(R"({"config": {"auto_authorize": )") + value + "}}");
        ASSERT_TRUE(request.config->autoAuthorize) << value;
        EXPECT_EQ(*request.config->autoAuthorize, on) << value;
    }
}

TEST(ApplyDocumentParse, OnlyTheListedKeysAreReadAndAbsentSectionsStayEmpty)
{
    // Top-level internal_id, update_scope, info and status carry wrong types here yet cause no
    // refusal. So do an unknown key inside a timer, a status inside an evse item and an id inside
    // its config: only the listed keys are type-checked.
    const auto request = parsed(R"({"internal_id": "x", "update_scope": [1], "info": {"serial_number": 5},
        "status": null, "timer": [{"internal_id": 2, "unknown": "x"}],
        "evse": [{"internal_id": 1, "status": "bad"}, {"internal_id": 0, "config": {"priority": 3, "id": "z"}}]})");
    EXPECT_FALSE(request.config);
    EXPECT_FALSE(request.led);
    EXPECT_FALSE(request.rfidCard);
    ASSERT_TRUE(request.timer);
    ASSERT_EQ(request.timer->size(), 1u);
    EXPECT_EQ((*request.timer)[0].action, 1u); // editing unless told otherwise
    ASSERT_EQ(request.evse->size(), 2u);
    // The first evse item has no config key, so hasConfig stays false; its stray status is not
    // read at all.
    EXPECT_FALSE((*request.evse)[0].hasConfig);
    EXPECT_EQ((*request.evse)[1].priority, 3u);
}

// ---- Laying the patches over the records -------------------------------------

TEST(ApplyDocumentRecords, ColoursNeedExactlyThreeElementsOfWhichTheLowByteCounts)
{
    vesk::LEDStripCommonConfig config;
    // The record's idle colour is taken before the patch, to show that a two-element colour leaves
    // it unchanged.
    const RGB idle = config.colorIdle.get();
    const auto request = parsed(R"({"led": {"led_color_idle": [10, 20], "led_color_charging": [1, 2, 3, 4],
        "led_color_charging_done": [300, 2, 3], "brightness_max": 40}})");
    apply::applyLed(*request.led, config);
    EXPECT_EQ(config.colorIdle.get(), idle);
    // The four-element charging colour is dropped as well, so the charging colour keeps the
    // record's initial value, asserted here as RGB(0, 255, 20).
    EXPECT_EQ(config.colorCharging.get(), RGB(0, 255, 20));
    // A three-element colour is taken with each element cut to its low byte: 300 is 256 + 44, so
    // red becomes 44.
    EXPECT_EQ(config.colorChargingDone.get(), RGB(44, 2, 3));
    EXPECT_EQ(config.brightnessMax.get(), 40u);
    // brightness_auto is absent from the patch, so the record's own flag, true, is untouched.
    EXPECT_TRUE(config.brightnessAuto.get());
}

TEST(ApplyDocumentRecords, ATimerEditReplacesOnlyTheFieldsGiven)
{
    // Base timer: start 60 min, stop 300 min, weekdays 1 and 4, disabled.
    vesk::AuthTimer timer;
    timer.id = 3u;
    timer.interval = stl::timer::TimeInterval(stl::time::Mins(60), stl::time::Mins(300), {1, 4});
    timer.enable = false;

    // timerEdit builds an edit from the patch and the timer, taking each field the patch lacks
    // from the timer. Here only the start changes, to 480.
    auto edit = apply::timerEdit((*parsed(R"({"timer": [{"internal_id": 3, "start_time": 480}]})").timer)[0], timer);
    EXPECT_EQ(edit.start.value(), 480);
    EXPECT_EQ(edit.stop.value(), 300);
    EXPECT_EQ(edit.dayOfWeek, (std::vector<stl::UInt32T>{1, 4}));
    EXPECT_FALSE(edit.enable);

    // The second edit starts again from the same timer; its start of 60 shows the first call did
    // not write 480 back into it. The weekdays arrive in the order given, 6 before 0.
    edit = apply::timerEdit(
        (*parsed(R"({"timer": [{"internal_id": 3, "day_of_week": [6, 0], "enable": true, "stop_time": 1439}]})")
              .timer)[0],
        timer);
    EXPECT_EQ(edit.start.value(), 60);
    EXPECT_EQ(edit.stop.value(), 1439);
    EXPECT_EQ(edit.dayOfWeek, (std::vector<stl::UInt32T>{6, 0}));
    EXPECT_TRUE(edit.enable);
}

TEST(ApplyDocumentRecords, ItemsFindTheirRecordByInternalIdWhereverItStands)
{
    // Three meters with internal ids 5, 2 and 2; items are matched by internal id, not by position
    // in either list.
    vesk::EnergymeterSetList meters(3);
    meters[0].config.internalId = 5u;
    meters[1].config.internalId = 2u;
    meters[2].config.internalId = 2u; // only the first match changes
    const auto request = parsed(R"({"energymeter": [
        {"internal_id": 2, "config": {"pulses_per_kwh": 500, "enable": false, "ip": "10.0.0.7"}},
        {"internal_id": 9, "config": {"pulses_per_kwh": 1}},
        {"config": {"pulses_per_kwh": 2}}]})");
    // Item id 2 lands on meters[1] only. Id 9 matches no meter and the item without internal_id
    // matches none, so pulses of 1 and 2 never land.
    apply::applyMeters(*request.energymeter, meters);
    EXPECT_EQ(meters[1].config.pulsesPerKwh.get(), 500u);
    EXPECT_FALSE(meters[1].config.enable.get());
    EXPECT_EQ(std::string(meters[1].config.ip.get().c_str()), "10.0.0.7");
    for (const std::size_t untouched : {std::size_t(0), std::size_t(2)}) {
        // 1000 pulses per kWh and enable true are the records' own values, which the untouched
        // meters still hold.
        EXPECT_EQ(meters[untouched].config.pulsesPerKwh.get(), 1000u) << untouched;
        EXPECT_TRUE(meters[untouched].config.enable.get()) << untouched;
    }

    vesk::EVSEInternalSetList points(2);
    points[0].configInternal.internalId = 1u;
    points[1].configInternal.internalId = 0u;
    // Item id 0 lands on points[1], the record holding that id, and charging_mode 2 is read as
    // Mode1F. Id 7 matches no point and id 1 comes without config, so points[0] keeps priority 0.
    apply::applyEvse(*parsed(R"({"evse": [{"internal_id": 0, "config": {"priority": 4, "charging_mode": 2}},
        {"internal_id": 7, "config": {"priority": 9}}, {"internal_id": 1}]})").evse,
                     points);
    EXPECT_EQ(points[1].configInternal.priority.get(), 4u);
    EXPECT_EQ(points[1].configInternal.chargingMode.get(), vesk::hardware::evse::EVSEChargingModeE::Mode1F);
    EXPECT_EQ(points[0].configInternal.priority.get(), 0u);
}

TEST(ApplyDocumentRecords, AnIpIsStoredAsGivenUpToItsBoundHostNamesIncluded)
{
    // A host name's meter is Offline, not refused: its driver looks no name up.
    const std::vector<std::string> addresses = {"meter.local", "10.0.0", "10.0.0.256", "", " 10.0.0.1",
                                                std::string("10.0.0.1\0x", 10), std::string(253, 'h')};
    for (const std::string& ip : addresses) {
        vesk::EnergymeterSetList meters(1);
        const json document = {
            {"energymeter", {{{"internal_id", 0}, {"config", {{"ip", ip}, {"pulses_per_kwh", 750}}}}}}};
        apply::Request request;
        std::string where;
        ASSERT_EQ(apply::parse(document, request, where), ErrorE::Ok);
        apply::applyMeters(*request.energymeter, meters);
        const stl::String& stored = meters[0].config.ip.get();
        // Compared by data and size rather than by c_str, so the embedded NUL and the byte after
        // it must survive too.
        EXPECT_EQ(std::string(stored.data(), stored.size()), ip) << ip;
        EXPECT_EQ(meters[0].config.pulsesPerKwh.get(), 750u) << ip;
    }
}

TEST(ApplyDocumentRecords, CardsAreMarkedForRemovalOnlyByActionTwo)
{
    vesk::RFIDCardList cards{rigs::card(0, "AA"), rigs::card(1, "BB"), rigs::card(2, "CC")};
    // Action 2 marks card 1 for removal. Action 3 on card 2 does not mark it, yet its name and
    // negative expiry are still written. Action 1 leaves card 0 unmarked.
    apply::applyCards(*parsed(R"({"rfid_card": [{"internal_id": 1, "action": 2},
        {"internal_id": 2, "action": 3, "name": "Van", "expire_at": -5}, {"internal_id": 0, "action": 1}]})")
                           .rfidCard,
                      cards);
    EXPECT_FALSE(cards[0].remove.get());
    EXPECT_TRUE(cards[1].remove.get());
    EXPECT_FALSE(cards[2].remove.get());
    EXPECT_EQ(rigs::text(cards[2].name.get()), "Van");
    EXPECT_EQ(cards[2].expireAt.get(), -5);
}

// ---- Against the station's managers ------------------------------------------

std::string fileText(const rigs::TempDir& dir, const char* name)
{
    // A missing file reads as an empty string, so snapshots also capture a file's absence.
    return std::filesystem::exists(dir.file(name)) ? dir.read(name) : std::string();
}

json fileJson(const rigs::TempDir& dir, const char* name)
{
    return json::parse(dir.read(name));
}

// Each test gets a station furnished in a temporary directory, plus its DeviceManager. Stdout of
// the furnishing and of each apply is kept in m_out for log checks.
class ApplyDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger's maximum level is saved here and put back in TearDown, so a level changed
        // while the test runs does not reach the next test.
        m_savedLevel = logging::log.maxLevel();
        m_out = rigs::captureStdout([this] { ASSERT_EQ(m_station.furnish(), ErrorE::Ok); });
        m_manager = &m_station.manager();
    }
    void TearDown() override { logging::log.setMaxLevel(m_savedLevel); }

    stl::ErrorE applyText(const std::string& text)
    {
        stl::ErrorE result = ErrorE::Ok;
        // Only the last apply's output is kept, since each call overwrites m_out.
        m_out = rigs::captureStdout([&] { result = m_manager->applyDataJSON(json::parse(text)); });
        return result;
    }

    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> texts;
        // The five files a document can rewrite; each snapshot maps file name to text.
        for (const char* name : {"device.conf", "evse.conf", "ledstrip.conf", "rfid.conf", "energymeter.conf"}) {
            texts[name] = fileText(m_dir, name);
        }
        return texts;
    }

    // Declared before the station, so it is constructed first and destroyed last.
    rigs::TempDir m_dir{true};
    rigs::FurnishedStation m_station;
    vesk::DeviceManager* m_manager = nullptr;
    std::string m_out;
    logging::LvlE m_savedLevel = logging::LvlE::Info;
};

TEST_F(ApplyDataTest, AnEmptyDocumentRewritesTheDeviceFileAndChangesNothingElse)
{
    const auto before = files();
    // With device.conf removed, an equal snapshot afterwards shows the empty document wrote it
    // again with the same text, while the four others stayed as they were.
    std::filesystem::remove(m_dir.file("device.conf"));
    ASSERT_EQ(applyText("{}"), ErrorE::Ok);
    EXPECT_EQ(files(), before);
}

TEST_F(ApplyDataTest, TheConfigSectionChangesOnlyTheValuesItGives)
{
    // Internal values are kept from before, to show that a user-level config section leaves them
    // alone.
    const auto before = m_manager->deviceInternalGet().configInternal;
    ASSERT_EQ(applyText(R"({"config": {"charging_current_user": 16, "auto_authorize": true}})"), ErrorE::Ok);
    const auto config = m_manager->deviceGet().config;
    EXPECT_EQ(config.chargingCurrentUser.get(), 16u);
    EXPECT_TRUE(config.autoAuthorize.get());
    // charging_strategy was not in the patch, so the strategy stays Normal.
    EXPECT_EQ(config.chargingStrategy.get(), vesk::device::ChargingStrategyE::Normal);
    EXPECT_EQ(m_manager->deviceInternalGet().configInternal.mainCBCurrentMax.get(), before.mainCBCurrentMax.get());
    const json conf = fileJson(m_dir, "device.conf");
    EXPECT_EQ(conf["charging_current_user"], 16);
    EXPECT_EQ(conf["auto_authorize"], true);

    // Internal values in the same section reach the EVSE manager: phase count 1, and strategy 3,
    // which is Boost. The user current of 16 from the first document stays.
    ASSERT_EQ(applyText(R"({"config": {"main_circuit_breaker_current_max": 25, "input_phase_count": 1,
        "charging_strategy": 3}})"),
              ErrorE::Ok);
    EXPECT_EQ(m_manager->deviceInternalGet().configInternal.mainCBCurrentMax.get(), 25u);
    EXPECT_EQ(m_manager->evseManager().phaseCount(), 1u);
    EXPECT_EQ(m_manager->evseManager().strategy(), vesk::device::ChargingStrategyE::Boost);
    EXPECT_EQ(m_manager->deviceGet().config.chargingCurrentUser.get(), 16u);
}

TEST_F(ApplyDataTest, ChargingPointsAreChangedByInternalIdAndHandedBackWhole)
{
    // Point id 1 gets three values. Id 8 matches no point and creates none, so the list stays at
    // two.
    ASSERT_EQ(applyText(R"({"evse": [{"internal_id": 1, "config": {"priority": 5, "charging_current_default": 10,
        "charging_mode_default": 2}}, {"internal_id": 8, "config": {"priority": 9}}]})"),
              ErrorE::Ok);
    const auto points = m_manager->evseManager().evseInternalGet();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].configInternal.priority.get(), 5u);
    EXPECT_EQ(points[1].configInternal.chargingCurrentDefault.get(), 10u);
    EXPECT_EQ(points[0].configInternal.priority.get(), 0u);
    // 16 is the untouched point's own default current.
    EXPECT_EQ(points[0].configInternal.chargingCurrentDefault.get(), 16u);
    const json conf = fileJson(m_dir, "evse.conf");
    // Searched in the compact dump, where no space follows the colon.
    EXPECT_NE(conf.dump().find("\"priority\":5"), std::string::npos) << conf.dump();
}

TEST_F(ApplyDataTest, TimersAreRemovedByActionTwoAndEditedByFieldsButNeverCreated)
{
    // The station holds timers 0 and 1. Timer 0 is removed and timer 1 gets a new start. Timer 7
    // is edited but does not exist and is not created, and removing 9 finds nothing.
    ASSERT_EQ(applyText(R"({"timer": [{"internal_id": 0, "action": 2}, {"internal_id": 1, "start_time": 480},
        {"internal_id": 7, "start_time": 1, "stop_time": 2}, {"internal_id": 9, "action": 2}]})"),
              ErrorE::Ok);
    const auto timers = m_manager->evseManager().timerGet();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].id.get(), 1u);
    EXPECT_EQ(stl::time::Mins(timers[0].interval.get().startTime()).value(), 480);
    // Stop 600, weekdays 0 and 2 and enable are timer 1's own values, kept because the edit gave
    // only a start.
    EXPECT_EQ(stl::time::Mins(timers[0].interval.get().stopTime()).value(), 600);
    EXPECT_EQ(timers[0].interval.get().dayOfWeek(), (std::vector<stl::UInt32T>{0, 2}));
    EXPECT_TRUE(timers[0].enable.get());
    const std::string conf = m_dir.read("evse.conf");
    EXPECT_NE(conf.find("480"), std::string::npos) << conf;
}

TEST_F(ApplyDataTest, TheLedSectionReachesTheStripManagerAndItsFile)
{
    ASSERT_EQ(applyText(R"({"led": {"brightness_max": 30, "brightness_auto": false,
        "led_color_idle": [1, 2, 3], "led_color_charging": [9, 9]}})"),
              ErrorE::Ok);
    const auto config = m_manager->ledStripManager().get().config;
    EXPECT_EQ(config.brightnessMax.get(), 30u);
    EXPECT_FALSE(config.brightnessAuto.get());
    EXPECT_EQ(config.colorIdle.get(), RGB(1, 2, 3));
    // The two-element colour is dropped, leaving the charging colour as it was.
    EXPECT_EQ(config.colorCharging.get(), RGB(0, 255, 20));
    EXPECT_NE(m_dir.read("ledstrip.conf").find("30"), std::string::npos);
}

TEST_F(ApplyDataTest, TheReaderSectionChangesEnableAndVolume)
{
    ASSERT_EQ(applyText(R"({"rfid_reader": [{"internal_id": 0, "config": {"volume": 40}}]})"), ErrorE::Ok);
    const auto readers = m_manager->rfidManager().get();
    ASSERT_EQ(readers.size(), 1u);
    // Only volume was given: enable and RS485 id 3 keep the furnished reader's values.
    EXPECT_EQ(readers[0].config.speakerVolume.get(), 40u);
    EXPECT_FALSE(readers[0].config.enable.get());
    EXPECT_EQ(readers[0].config.rs485Id.get(), 3u);
}

TEST_F(ApplyDataTest, ACardWithActionTwoLeavesTheStoreAndTheFileTheOthersAreEdited)
{
    ASSERT_EQ(applyText(R"({"rfid_card": [{"internal_id": 1, "action": 2},
        {"internal_id": 2, "name": "Van", "expire_at": 1700000000000}]})"),
              ErrorE::Ok);
    const auto cards = m_manager->rfidManager().list();
    // Card B2, internal id 1, is gone from the list, and A1 and C3 keep their order. C3, id 2,
    // holds the edits given without an action, which default to editing.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(rigs::text(cards[0].uid.get()), "A1");
    EXPECT_EQ(rigs::text(cards[1].uid.get()), "C3");
    EXPECT_EQ(rigs::text(cards[1].name.get()), "Van");
    EXPECT_EQ(cards[1].expireAt.get(), 1700000000000);
    const std::string conf = m_dir.read("rfid.conf");
    // The removed card is absent from the file too, while the others are still written.
    EXPECT_EQ(conf.find("B2"), std::string::npos) << conf;
    EXPECT_NE(conf.find("A1"), std::string::npos) << conf;
}

TEST_F(ApplyDataTest, MetersAreChangedByInternalId)
{
    ASSERT_EQ(applyText(R"({"energymeter": [{"internal_id": 1, "config": {"pulses_per_kwh": 250,
        "ip": "10.1.2.3"}}]})"),
              ErrorE::Ok);
    const auto meters = m_manager->energyMeterManager().get();
    ASSERT_EQ(meters.size(), 2u);
    // Only the meter with internal id 1 changes, and its RS485 id 12 stays.
    EXPECT_EQ(meters[1].config.pulsesPerKwh.get(), 250u);
    EXPECT_EQ(std::string(meters[1].config.ip.get().c_str()), "10.1.2.3");
    EXPECT_EQ(meters[1].config.rs485Iid.get(), 12u);
    EXPECT_EQ(meters[0].config.pulsesPerKwh.get(), 1000u);
    EXPECT_NE(m_dir.read("energymeter.conf").find("10.1.2.3"), std::string::npos);
}

TEST_F(ApplyDataTest, AWrongTypeInTheMiddleAppliesNothingAtAll)
{
    const auto before = files();
    const auto device = m_manager->deviceGet().config;
    // Every section here is valid except timer[1].enable. The config, evse, timer removal, led and
    // card removal must all stay unapplied.
    ASSERT_EQ(applyText(R"({"config": {"charging_current_user": 6}, "evse": [{"internal_id": 0,
        "config": {"priority": 7}}], "timer": [{"internal_id": 0, "action": 2}, {"internal_id": 1,
        "enable": "no"}], "led": {"brightness_max": 5}, "rfid_card": [{"internal_id": 0, "action": 2}]})"),
              ErrorE::InvalidDataType);
    // No file, record or store was touched: two timers and three cards remain.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(m_manager->deviceGet().config.chargingCurrentUser.get(), device.chargingCurrentUser.get());
    EXPECT_EQ(m_manager->evseManager().timerGet().size(), 2u);
    EXPECT_EQ(m_manager->rfidManager().list().size(), 3u);
    EXPECT_EQ(m_manager->evseManager().evseInternalGet()[0].configInternal.priority.get(), 0u);
    const auto lines = rigs::plainLogLines(m_out);
    // The refusal is logged with the path of the bad value.
    EXPECT_NE(rigs::lineEndingWith(lines, "Data document not applied: timer[1].enable has the wrong type"), "");

    // A value beyond a bound is named with the bound's sentence.
    const struct {
        json document;
        const char* line;
    } beyond[] = {
        {{{"timer", {{{"internal_id", 0}, {"day_of_week", {0, 1, 2, 3, 4, 5, 6, 7}}}}}},
         "timer[0].day_of_week is beyond its bound: a timer names at most 7 weekdays"},
        {{{"energymeter", {{{"internal_id", 0}, {"config", {{"ip", std::string(254, 'h')}}}}}}},
         "energymeter[0].config.ip is beyond its bound: an address is at most 253 bytes long"},
    };
    for (const auto& row : beyond) {
        // Each bound row is refused the same way and logged with its own sentence.
        EXPECT_EQ(applyText(row.document.dump()), ErrorE::InvalidDataType) << row.line;
        EXPECT_NE(rigs::lineEndingWith(rigs::plainLogLines(m_out),
                                       std::string("Data document not applied: ") + row.line),
                  "");
    }
    EXPECT_EQ(files(), before);
}

} // namespace

// ---- Changes made while a document is applied ----------------------------------

// A station whose RS485 worker runs on a pseudo-terminal and can be held in
// a poll, as a silent board holds it in a reply wait: an enabled RS485 card
// reader then cannot leave the bus, so the document's reader section waits
// in its set for as long as the test likes.
class ApplyRaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bus runs on the slave end of the pseudo-terminal, where only the pacer answers.
        ASSERT_TRUE(m_bus.start(m_pty.slavePath(), stl::driver::board::UARTConfig()));
        // The pacer's poll sets m_inPoll, then spins while m_hold is set, keeping the bus worker
        // inside that poll.
        m_pacer.setPollAction([this](rigs::FakeBusDevice&) {
            m_inPoll = true;
            while (m_hold) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m_inPoll = false;
            return ErrorE::Ok;
        });
        ASSERT_TRUE(m_bus.attachSlave(&m_pacer));

        m_out = rigs::captureStdout([this] {
            // Managers get the bus before their configuration loads; then the reader, the cards
            // and the meters are set.
            m_manager.evseManager().setBus(m_bus);
            m_manager.rfidManager().setBus(m_bus);
            m_manager.energyMeterManager().setBus(m_bus);
            ASSERT_EQ(m_manager.configLoad(), ErrorE::Ok);
            ASSERT_EQ(m_manager.rfidManager().configLoad(), ErrorE::Ok);
            vesk::RFIDSet reader;
            reader.config.manufacturer = stl::driver::rfid::ManufacturerE::Netronix;
            reader.config.model = stl::driver::rfid::ModelE::D4R;
            reader.config.communication = stl::driver::rfid::ConnectionTypeE::RS485;
            reader.config.rs485Id = 3u;
            // One reader on RS485 id 3, then three cards A1, B2 and C3, then two meters at 1000
            // pulses each.
            ASSERT_EQ(m_manager.rfidManager().set({reader}), ErrorE::Ok);
            ASSERT_EQ(m_manager.rfidManager().add({rigs::card(0, "A1"), rigs::card(1, "B2"), rigs::card(2, "C3")}),
                      ErrorE::Ok);
            ASSERT_EQ(m_manager.energyMeterManager().set(pulseMeters(1000, 1000)), ErrorE::Ok);
        });
    }
    void TearDown() override
    {
        // The hold is released first, so the poll loop ends and the worker can return before the
        // bus stops.
        m_hold = false;
        rigs::captureStdout([this] { m_bus.stop(); });
    }

    // Two meters sharing one base configuration and differing only in pulses per kWh.
    static vesk::EnergymeterSetList pulseMeters(stl::UInt32T first, stl::UInt32T second)
    {
        vesk::EnergymeterSetList meters;
        for (const stl::UInt32T pulses : {first, second}) {
            vesk::EnergymeterConfig config = rigs::meterConfig(1, 2, 4, 1);
            config.pulsesPerKwh = pulses;
            meters.push_back(vesk::EnergymeterSet{config});
        }
        return meters;
    }

    // Finds a stored card by its uid text; returns nullptr when none matches.
    const vesk::RFIDCardData* card(const vesk::RFIDCardList& cards, const char* uid)
    {
        for (const vesk::RFIDCardData& stored : cards) {
            if (rigs::text(stored.uid.get()) == uid) {
                return &stored;
            }
        }
        return nullptr;
    }

    rigs::TempDir m_dir{true};
    rigs::PtyPair m_pty;
    stl::driver::board::RS485 m_bus;
    // Constructed after m_bus, which it is given.
    rigs::FakeBusDevice m_pacer{m_bus, std::chrono::milliseconds(0)};
    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_inPoll{false};
    // Declared after the bus, so it is destroyed before the bus.
    vesk::DeviceManager m_manager{stl::Version(1, 0, 0)};
    std::string m_out;
};

TEST_F(ApplyRaceTest, CardsAndMetersChangedWhileTheDocumentWaitsForTheBusStayChanged)
{
    // Waits until the worker is inside the held poll, so the document's reader section meets a
    // busy bus.
    m_hold = true;
    ASSERT_TRUE(rigs::waitUntil([this] { return m_inPoll.load(); }));

    // Test messages are checked once the capture has ended, where they show.
    auto capture = std::make_unique<rigs::StdoutCapture>();
    ErrorE applied = ErrorE::UnknownError;
    // The document runs on its own thread, and its reader section blocks while the hold lasts.
    std::thread applier([this, &applied] {
        applied = m_manager.applyDataJSON(json::parse(R"({
            "rfid_reader": [{"internal_id": 0, "config": {"volume": 10}}],
            "rfid_card": [{"internal_id": 1, "name": "Van"}],
            "energymeter": [{"internal_id": 0, "config": {"pulses_per_kwh": 500}}]})"));
    });
    // The document has begun and waits in its reader section for the bus.
    const bool waiting = rigs::waitUntil([&] { return capture->text().find("Setting RFID config 1") != std::string::npos; });

    // Meanwhile a card is added, one charges, one is read, a meter is set.
    vesk::RFIDManager& rfid = m_manager.rfidManager();
    // The new card is given 0, which is already taken, and ends up with internal id 3, as checked
    // below.
    const ErrorE added = rfid.add({rigs::card(0, "NEW")});
    // 500 energy is counted on B2, the card the document renames.
    rfid.addEnergy(1, stl::String("B2"), 500);
    // A read of C3 stamps its last use.
    vesk::RFIDManager::cardReadCallback(stl::String("C3"), &rfid);
    // The second meter goes to 2000 pulses while the document edits the first.
    const ErrorE metersSet = m_manager.energyMeterManager().set(pulseMeters(1000, 2000));

    // Releasing the hold lets the reader section finish and the document end.
    m_hold = false;
    applier.join();
    capture.reset();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(added, ErrorE::Ok);
    EXPECT_EQ(metersSet, ErrorE::Ok);
    EXPECT_EQ(applied, ErrorE::Ok);

    const vesk::RFIDCardList cards = rfid.list();
    // Three furnished cards plus the one added meanwhile.
    EXPECT_EQ(cards.size(), 4u);
    EXPECT_EQ(card(cards, "B2")->overallEnergy.get(), 500u) << "energy counted meanwhile stays";
    EXPECT_EQ(rigs::text(card(cards, "B2")->name.get()), "Van") << "and the document's change is made";
    EXPECT_NE(card(cards, "C3")->lastUseAt.get(), 0) << "a use meanwhile stays";
    EXPECT_EQ(rfid.get()[0].config.speakerVolume.get(), 10u);
    const vesk::EnergymeterGetList meters = m_manager.energyMeterManager().get();
    ASSERT_EQ(meters.size(), 2u);
    // The document's edit and the concurrent set each keep their own meter.
    EXPECT_EQ(meters[0].config.pulsesPerKwh.get(), 500u);
    EXPECT_EQ(meters[1].config.pulsesPerKwh.get(), 2000u) << "a meter set meanwhile stays";
    ASSERT_NE(card(cards, "NEW"), nullptr) << "a card added meanwhile stays";
    EXPECT_EQ(card(cards, "NEW")->internalId.get(), 3u);
}
