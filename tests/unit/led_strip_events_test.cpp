/*
 * Checks how the LED strip manager turns charging point, card reader and energy meter events into
 * each zone's persistent and temporary effects. Before each test the fixture loads the default
 * configuration with three zones. Helpers build the event snapshots, capture the log and read back
 * each zone's pair of effects as Shown. Earlier events set station-wide state, such as timers
 * enabled or active and card readers enabled, and that state decides which persistent effect a
 * later event chooses. Many checks therefore send a sequence and look at the last result. A manual
 * clock and rendered frames show whether an effect restarted or ran on.
 */
#include "vesk/vesk_led_strip_manager.h"

#include "rigs/led_strip_recorder.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stl::ErrorE;
using vesk::EVSEEventE;
using vesk::LEDStripManager;
using vesk::PersistentEffectE;
using vesk::TemporaryEffectE;
using E = EVSEEventE;
using P = PersistentEffectE;
using T = TemporaryEffectE;

// Pairs a zone's two effects, so whole zones compare and print at once in expectations.
struct Shown {
    PersistentEffectE persistent;
    TemporaryEffectE temporary;
    bool operator==(const Shown& other) const
    {
        return persistent == other.persistent && temporary == other.temporary;
    }
};

// Prints both enums as integers so a failed comparison shows readable values.
std::ostream& operator<<(std::ostream& out, const Shown& shown)
{
    return out << "persistent " << static_cast<int>(shown.persistent) << ", temporary "
               << static_cast<int>(shown.temporary);
}

// Stands for the registration with an energy meter manager, which meter
// events require and which is no part of these tests.
class RegisteredManager : public LEDStripManager {
public:
    using LEDStripManager::LEDStripManager;
    // Sets the pointer the meter handlers check; the death test at the end shows a meter event on
    // a manager without it is a broken contract.
    void registerWithMeters() { EnergymeterObserver::m_managerPtr = reinterpret_cast<vesk::EnergymeterManager*>(this); }
};

// The station's default layout: zone 0 the whole strip, zones 1 and 2 above.
class LedStripEvents : public ::testing::Test {
protected:
    // Registration happens in the constructor, before SetUp loads, so every test's meter events
    // are accepted.
    LedStripEvents() : m_dir(true), m_manager("./ledstrip.conf", m_strips) { m_manager.registerWithMeters(); }

    // No file exists in the new directory, so this writes and applies the defaults: one 29-LED
    // strip and zones 0 to 2.
    void SetUp() override
    {
        ErrorE loaded = ErrorE::UnknownError;
        rigs::captureStdout([&] { loaded = m_manager.configLoad(); });
        ASSERT_EQ(loaded, ErrorE::Ok);
    }

    // Only the zone index in the charging point's settings matters to these tests; the other
    // arguments are left empty.
    void send(EVSEEventE event, stl::UInt32T zone)
    {
        vesk::EVSEInternalConfig point;
        point.ledZoneIndex = zone;
        m_manager.handleEVSEEvent(event, {}, {}, point, {}, {});
    }

    std::string sendCaptured(EVSEEventE event, stl::UInt32T zone)
    {
        return rigs::captureStdout([&] { send(event, zone); });
    }

    // The status defaults to Offline and matters only for StatusUpdate events.
    std::string reader(vesk::RFIDReaderEventE event, stl::UInt64T zone,
                       stl::driver::rfid::RFIDConnectionStatusE status = stl::driver::rfid::RFIDConnectionStatusE::Offline)
    {
        vesk::RFIDGet snapshot;
        snapshot.config.ledZoneIndex = zone;
        snapshot.status.connectionStatus = status;
        return rigs::captureStdout([&] { m_manager.handleRFIDReaderEvent(event, snapshot, nullptr); });
    }

    std::string meter(bool enabled, stl::driver::energymeter::ConnectionStatusE status, stl::UInt32T zone)
    {
        vesk::EnergymeterGet snapshot;
        snapshot.config.enable = enabled;
        snapshot.config.ledZoneIndex = zone;
        snapshot.status.connectionStatus = status;
        return rigs::captureStdout([&] { m_manager.handleEnergymeterStatusUpdateEvent(snapshot); });
    }

    std::vector<Shown> shown()
    {
        std::vector<Shown> result;
        const vesk::LEDStripConfigGet config = m_manager.get();
        for (const vesk::LEDZone& zone : config.config.ledZoneList.get()) {
            result.push_back({zone.persistentEffect(), zone.temporaryEffect()});
        }
        return result;
    }

    // Advanced before a frame so effect durations grow by exact amounts, as 1000 ms giving a
    // duration of 1.0.
    rigs::ManualClock m_clock;
    rigs::TempDir m_dir;
    rigs::LedStripRecorder m_strips;
    // Declared after m_strips, which the manager is built with, so the recorder exists first and
    // outlives it.
    RegisteredManager m_manager;
};

struct Sent {
    EVSEEventE event;
    stl::UInt32T zone;
};

TEST_F(LedStripEvents, ChargingPointEventsSwitchTheirZonesEffect)
{
    struct Row {
        const char* name;
        std::vector<Sent> before;
        Sent event;
        Shown expected; // on the event's zone; every other zone keeps its effects
    };
    // before builds the state the event meets. A connected vehicle shows Idle when nothing asks
    // for authorization, AuthorizationRequired once timers are enabled, and TimerIdle while a
    // timer's window is open. Charging lets a running RFIDAccepted blink finish, while Init,
    // VehicleDisconnected, Error and ChargingDone clear a blink. None, Warning and a value past
    // the event table leave both effects as they were.
    const Row rows[] = {
        {"init clears a blink", {{E::Authorized, 1}}, {E::Init, 1}, {P::Init, T::None}},
        {"vehicle connected, no authorization", {}, {E::VehicleConnected, 1}, {P::Idle, T::None}},
        {"vehicle disconnected, no authorization", {{E::Charging, 1}}, {E::VehicleDisconnected, 1},
         {P::Idle, T::None}},
        {"vehicle connected, timers on", {{E::TimerEnabled, 0}}, {E::VehicleConnected, 1},
         {P::AuthorizationRequired, T::None}},
        {"vehicle connected, a timer's window open", {{E::TimerEnabled, 0}, {E::TimerActive, 0}},
         {E::VehicleConnected, 1}, {P::TimerIdle, T::None}},
        {"vehicle disconnected clears a blink", {{E::TimerEnabled, 0}, {E::NotAuthorized, 2}},
         {E::VehicleDisconnected, 2}, {P::AuthorizationRequired, T::None}},
        {"error clears a blink", {{E::Authorized, 1}}, {E::Error, 1}, {P::GeneralError, T::None}},
        {"charging lets a blink finish", {{E::Authorized, 1}}, {E::Charging, 1}, {P::Charging, T::RFIDAccepted}},
        {"charging done clears a blink", {{E::Charging, 1}, {E::NotAuthorized, 1}}, {E::ChargingDone, 1},
         {P::ChargingDone, T::None}},
        {"warning changes nothing", {{E::Charging, 1}, {E::Authorized, 1}}, {E::Warning, 1},
         {P::Charging, T::RFIDAccepted}},
        {"too many points ready", {{E::Authorized, 0}}, {E::CannotAuthorizeTooMuchDevicesReady, 0},
         {P::CannotAuthorizeError, T::None}},
        {"timers enabled over idle", {{E::VehicleConnected, 0}}, {E::TimerEnabled, 0},
         {P::AuthorizationRequired, T::None}},
        {"timers enabled over nothing", {}, {E::TimerEnabled, 0}, {P::AuthorizationRequired, T::None}},
        {"timers enabled while charging", {{E::Charging, 0}}, {E::TimerEnabled, 0}, {P::Charging, T::None}},
        {"timers disabled, no cards, over waiting", {{E::TimerEnabled, 0}}, {E::TimerDisabled, 0},
         {P::Idle, T::None}},
        {"timers disabled over timer idle", {{E::TimerEnabled, 0}, {E::TimerActive, 0}}, {E::TimerDisabled, 0},
         {P::Idle, T::None}},
        {"timers disabled over nothing", {}, {E::TimerDisabled, 0}, {P::Idle, T::None}},
        {"timers disabled while charging", {{E::Charging, 0}}, {E::TimerDisabled, 0}, {P::Charging, T::None}},
        {"timer window opens over waiting", {{E::TimerEnabled, 0}}, {E::TimerActive, 0}, {P::TimerIdle, T::None}},
        {"timer window opens over idle", {{E::VehicleConnected, 0}}, {E::TimerActive, 0}, {P::TimerIdle, T::None}},
        {"timer window opens over nothing", {}, {E::TimerActive, 0}, {P::TimerIdle, T::None}},
        {"timer window opens when done", {{E::ChargingDone, 0}}, {E::TimerActive, 0}, {P::ChargingDone, T::None}},
        {"timer window closes over timer idle", {{E::TimerActive, 0}}, {E::TimerInactive, 0},
         {P::AuthorizationRequired, T::None}},
        {"timer window closes over idle", {{E::VehicleConnected, 0}}, {E::TimerInactive, 0},
         {P::AuthorizationRequired, T::None}},
        {"timer window closes over nothing", {}, {E::TimerInactive, 0}, {P::AuthorizationRequired, T::None}},
        {"timer window closes on an error", {{E::Error, 0}}, {E::TimerInactive, 0}, {P::GeneralError, T::None}},
        {"authorized blinks over charging", {{E::Charging, 2}}, {E::Authorized, 2}, {P::Charging, T::RFIDAccepted}},
        {"not authorized blinks", {{E::Init, 2}}, {E::NotAuthorized, 2}, {P::Init, T::RFIDRejected}},
        {"none changes nothing", {{E::Charging, 1}}, {E::None, 1}, {P::Charging, T::None}},
        {"beyond the table changes nothing", {{E::Charging, 1}}, {static_cast<EVSEEventE>(15), 1},
         {P::Charging, T::None}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own directory, recorder and manager, so station-wide flags from one
        // row cannot reach the next.
        rigs::TempDir dir(true);
        rigs::LedStripRecorder strips;
        LEDStripManager manager("./ledstrip.conf", strips);
        ErrorE loaded = ErrorE::UnknownError;
        rigs::captureStdout([&] { loaded = manager.configLoad(); });
        ASSERT_EQ(loaded, ErrorE::Ok);
        const auto send = [&manager](const Sent& sent) {
            vesk::EVSEInternalConfig point;
            point.ledZoneIndex = sent.zone;
            manager.handleEVSEEvent(sent.event, {}, {}, point, {}, {});
        };
        const auto zones = [&manager] {
            std::vector<Shown> result;
            const vesk::LEDStripConfigGet config = manager.get();
            for (const vesk::LEDZone& zone : config.config.ledZoneList.get()) {
                result.push_back({zone.persistentEffect(), zone.temporaryEffect()});
            }
            return result;
        };
        std::string out = rigs::captureStdout([&] {
            for (const Sent& sent : row.before) {
                send(sent);
            }
        });
        // Taken after the lead-up events, so only the event's own zone is expected to change.
        std::vector<Shown> expected = zones();
        expected[row.event.zone] = row.expected;
        // The lead-up log is discarded, and only the row's own event's lines are checked below.
        out = rigs::captureStdout([&] { send(row.event); });
        EXPECT_EQ(zones(), expected);

        // Every event is announced and closed, whatever it did.
        const std::vector<std::string> lines = rigs::plainLogLines(out);
        // Events are logged by their integer value, which also covers the value past the table.
        const std::string number = std::to_string(static_cast<int>(row.event.event));
        // The announcing and the closing line must both be there, whatever lines fall between.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(rigs::afterPrefix(lines.front(), "vesk_led_strip_manager.cpp"),
                  "[Info] Handling EVSE event by LED strip " + number);
        EXPECT_EQ(rigs::afterPrefix(lines.back(), "vesk_led_strip_manager.cpp"),
                  "[Info] LED strip effect updated by EVSE event " + number);
    }
}

TEST_F(LedStripEvents, ARepeatedEventLeavesTheRunningEffectAlone)
{
    send(E::Charging, 1);
    // One second on the clock and a frame give the charging effect a duration of 1.0 before the
    // repeat.
    m_clock.advance(1000ms);
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    const std::string out = sendCaptured(E::Charging, 1);
    const vesk::LEDZone zone = m_manager.get().config.ledZoneList.get()[1];
    // A restart would have reset the duration, but it stays at 1.0 and the effect keeps running.
    EXPECT_FLOAT_EQ(zone.m_effectCharging.effectDuration(), 1.0f);
    EXPECT_TRUE(zone.m_effectCharging.running());
    // A restarted effect would be in its first cycle at duration zero.
    EXPECT_FALSE(zone.m_effectCharging.firstCycle() && zone.m_effectCharging.effectDuration() == 0.0f);
    // Asked for and logged, but not restarted.
    EXPECT_EQ(rigs::afterPrefix(rigs::plainLogLines(out).at(1), "vesk_led_strip_manager.cpp"),
              "[Info] Setting persistent effect 4 for 1");
}

TEST_F(LedStripEvents, ZoneIndexBeyondTheZonesIsLoggedAndChangesNothing)
{
    const std::vector<Shown> before = shown();
    // Zone 5 is past the three zones, so both effect setters log an error, temporary first, and no
    // zone changes.
    const std::vector<std::string> lines = rigs::plainLogLines(sendCaptured(E::Error, 5));
    EXPECT_EQ(shown(), before);
    std::vector<std::string> errors;
    for (const std::string& line : lines) {
        if (line.find("[Error]") != std::string::npos) {
            errors.push_back(rigs::afterPrefix(line, "vesk_led_strip_manager.cpp").value_or(line));
        }
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"[Error] Cannot set temporary effect 0 for 5 Led zone count: 3",
                                                "[Error] Cannot set persistent effect 8 for 5 Led zone count: 3"}));
}

TEST_F(LedStripEvents, TimerFlagsHoldEvenWithoutAZoneToShowThem)
{
    vesk::LEDStripConfigSet empty;
    // An empty set removes every zone.
    rigs::captureStdout([&] { ASSERT_EQ(m_manager.set(empty), ErrorE::Ok); });

    // Enabling timers touches no zone and logs no warning, while opening a window warns that zone
    // 0 is out of range of zero zones.
    EXPECT_EQ(sendCaptured(E::TimerEnabled, 0).find("[Warning]"), std::string::npos);
    const std::vector<std::string> lines = rigs::plainLogLines(sendCaptured(E::TimerActive, 0));
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "out of range 0/0"), "vesk_led_strip_manager.cpp"),
              "[Warning] LED zone index out of range 0/0");

    // Zones arrive later; the station-wide flags were kept.
    vesk::LEDStripConfigSet zones;
    // One zone comes back, and the vehicle event then shows TimerIdle, so both timer flags
    // survived the time without zones.
    zones.config.ledZoneList.change().emplace_back(0, 5, 0);
    rigs::captureStdout([&] { ASSERT_EQ(m_manager.set(zones), ErrorE::Ok); });
    send(E::VehicleConnected, 0);
    EXPECT_EQ(shown()[0], (Shown{P::TimerIdle, T::None}));
}

using R = vesk::RFIDReaderEventE;
using Reader = stl::driver::rfid::RFIDConnectionStatusE;
using Meter = stl::driver::energymeter::ConnectionStatusE;

TEST_F(LedStripEvents, CardReaderEventsShowCardsReadersAndWhetherCardsAreNeeded)
{
    // Cards being enrolled blink on the reader's zone.
    reader(R::Added, 1);
    // Enrolment results only blink, and the zones keep no persistent effect.
    reader(R::AddRejected, 2);
    EXPECT_EQ(shown()[1], (Shown{P::None, T::RFIDAccepted}));
    EXPECT_EQ(shown()[2], (Shown{P::None, T::RFIDRejected}));

    // Enabling a reader turns waiting zones to authorization required; a
    // vehicle arriving later waits for a card too.
    send(E::VehicleConnected, 0);
    send(E::Charging, 1);
    // Enabling readers moves zone 0 from Idle to AuthorizationRequired, leaves the charging zone 1
    // alone and logs a single line.
    const std::vector<std::string> lines = rigs::plainLogLines(reader(R::Enabled, 0));
    EXPECT_EQ(shown()[0].persistent, P::AuthorizationRequired);
    EXPECT_EQ(shown()[1].persistent, P::Charging);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(rigs::afterPrefix(lines[0], "vesk_led_strip_manager.cpp"),
              "[Info] LED strip effect updated by RFID Card event 7");
    // A vehicle that arrives after readers were enabled waits for a card too.
    send(E::VehicleConnected, 2);
    EXPECT_EQ(shown()[2].persistent, P::AuthorizationRequired);

    // Cards on and timers switched off: still waiting for a card.
    send(E::TimerEnabled, 0);
    send(E::TimerActive, 0);
    ASSERT_EQ(shown()[0].persistent, P::TimerIdle);
    // With readers on, disabling timers still leaves authorization required rather than Idle.
    send(E::TimerDisabled, 0);
    EXPECT_EQ(shown()[0].persistent, P::AuthorizationRequired);

    // With a timer enabled, disabling the readers leaves the zones waiting.
    send(E::TimerEnabled, 0);
    // Zones go back to Idle only once both timers and readers are off, and the charging zone 1 is
    // untouched.
    reader(R::Disabled, 0);
    EXPECT_EQ(shown()[0].persistent, P::AuthorizationRequired);
    send(E::TimerDisabled, 0);
    reader(R::Disabled, 0);
    EXPECT_EQ(shown()[0].persistent, P::Idle);
    EXPECT_EQ(shown()[2].persistent, P::Idle);
    EXPECT_EQ(shown()[1].persistent, P::Charging);

    // Events that concern cards only change nothing here.
    const std::vector<Shown> before = shown();
    // Card-level events log their line and change no zone.
    for (R event : {R::None, R::Deleted, R::Removed, R::Accepted, R::Rejected}) {
        const std::vector<std::string> logged = rigs::plainLogLines(reader(event, 1));
        EXPECT_EQ(shown(), before);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(rigs::afterPrefix(logged[0], "vesk_led_strip_manager.cpp"),
                  "[Info] LED strip effect updated by RFID Card event " + std::to_string(static_cast<int>(event)));
    }
}

TEST_F(LedStripEvents, ASwitchInPlaceShowsTheNewStateInsteadOfGoingDark)
{
    // The zone never showed AuthorizationRequired, so that effect never ran:
    // switched to it in place, it starts rather than ending the next frame.
    send(E::VehicleConnected, 1);
    // Idle runs for 300 ms on zone 1 before the readers switch it.
    m_clock.advance(300ms);
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    reader(R::Enabled, 0);
    m_clock.advance(25ms);
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    EXPECT_EQ(shown()[1].persistent, P::AuthorizationRequired);
    const std::vector<rigs::StripRecord> strips = m_strips.live();
    ASSERT_EQ(strips.size(), 1u);
    // LED 11 is zone 1's first LED in the default layout. It must carry the colour the newly
    // started effect draws, not a dark value.
    EXPECT_EQ(strips[0].frames.back().leds[11], stl::color::RGBA(0, 100, 255, 255));

    // The idle effect, which did run, goes on from where it stood.
    const float idleAt = m_manager.get().config.ledZoneList.get()[1].m_effectIdle.effectDuration();
    // Switching back to Idle continues the idle effect, so its duration grows past where it stood.
    reader(R::Disabled, 0);
    m_clock.advance(25ms);
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    const vesk::LEDZone zone = m_manager.get().config.ledZoneList.get()[1];
    EXPECT_EQ(zone.persistentEffect(), P::Idle);
    EXPECT_GT(zone.m_effectIdle.effectDuration(), idleAt);
}

TEST_F(LedStripEvents, ReaderOnlineEndsOnlyItsOwnOfflineState)
{
    // A StatusUpdate with Offline shows RFIDReaderOffline, and Online ends it, leaving no
    // persistent effect.
    reader(R::StatusUpdate, 2, Reader::Offline);
    EXPECT_EQ(shown()[2].persistent, P::RFIDReaderOffline);
    reader(R::StatusUpdate, 2, Reader::Online);
    EXPECT_EQ(shown()[2].persistent, P::None);

    // The reader shares zone 0 with a charging point, which set its own
    // effect since: the reader's coming back leaves it.
    reader(R::StatusUpdate, 0, Reader::Offline);
    // The charging point sets its own effect on the shared zone in between. The reader coming back
    // must not replace it, and no setting line is logged.
    send(E::Charging, 0);
    const std::string out = reader(R::StatusUpdate, 0, Reader::Online);
    EXPECT_EQ(shown()[0].persistent, P::Charging);
    EXPECT_EQ(out.find("Setting persistent effect"), std::string::npos) << out;

    // A zone the strip does not have is refused as for any other event.
    const std::vector<std::string> lines = rigs::plainLogLines(reader(R::StatusUpdate, 7, Reader::Online));
    // Zone 7 is past the three zones and is refused with the same error as for other events.
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "Led zone count: 3"), "vesk_led_strip_manager.cpp"),
              "[Error] Cannot set persistent effect 0 for 7 Led zone count: 3");
}

TEST_F(LedStripEvents, MeterOfflineShowsOnItsZoneUntilItsBack)
{
    struct Step {
        const char* name;
        bool enabled;
        Meter status;
        stl::UInt32T zone;
        PersistentEffectE zoneShows;
    };
    // Steps run in sequence on one manager, each meeting the state the step before left. A
    // repeated Offline keeps the effect and Online clears it. A disabled meter shows nothing even
    // when offline, and it clears an offline effect it set while enabled.
    const Step steps[] = {
        {"enabled meter goes offline", true, Meter::Offline, 1, P::EnergymeterOffline},
        {"and reports it again", true, Meter::Offline, 1, P::EnergymeterOffline},
        {"comes back", true, Meter::Online, 1, P::None},
        {"disabled and offline shows nothing", false, Meter::Offline, 1, P::None},
        {"offline again", true, Meter::Offline, 1, P::EnergymeterOffline},
        {"then disabled", false, Meter::Offline, 1, P::None},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::vector<std::string> lines = rigs::plainLogLines(meter(step.enabled, step.status, step.zone));
        EXPECT_EQ(shown()[step.zone].persistent, step.zoneShows);
        // The closing log line names the reported status as its integer value.
        EXPECT_EQ(rigs::afterPrefix(lines.back(), "vesk_led_strip_manager.cpp"),
                  "[Info] LED strip effect updated by Energymanager status event " +
                      std::to_string(static_cast<int>(step.status)));
    }
    // An offline effect restarts only when it was not already showing.
    meter(true, Meter::Offline, 1);
    // 400 ms and a frame before the repeat, so a restart would show as the duration falling from
    // 0.4.
    m_clock.advance(400ms);
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    meter(true, Meter::Offline, 1);
    EXPECT_FLOAT_EQ(m_manager.get().config.ledZoneList.get()[1].m_effectEnergymeterOffline.effectDuration(), 0.4f);
}

TEST_F(LedStripEvents, AMeterReportingOnlineKeepsTheChargingPointsEffect)
{
    // The grid meter reports every 1.5 s on zone 0, which a charging point
    // shows its state on.
    send(E::Charging, 0);
    // Repeated Online reports, and ENet monitor events in both states, leave zone 0 showing
    // Charging.
    for (int report = 0; report < 3; ++report) {
        meter(true, Meter::Online, 0);
    }
    EXPECT_EQ(shown()[0].persistent, P::Charging);
    m_manager.handleEnergymeterENetMonitorEvent(true);
    m_manager.handleEnergymeterENetMonitorEvent(false);
    EXPECT_EQ(shown()[0].persistent, P::Charging);
}

TEST(LedStripEventsDeathTest, ImpossibleReportsAreBrokenContracts)
{
    const testing::ExitedWithCode assertion(255);
    rigs::TempDir dir(true);
    rigs::LedStripRecorder strips;
    LEDStripManager manager("./ledstrip.conf", strips);
    // This manager was never registered, so a meter event is a broken contract, as is a reader
    // status past the named values.
    vesk::EnergymeterGet meterSnapshot;
    // Meter events come only from the manager the observer is registered with.
    EXPECT_EXIT(manager.handleEnergymeterStatusUpdateEvent(meterSnapshot), assertion, "");
    vesk::RFIDGet readerSnapshot;
    readerSnapshot.status.connectionStatus = static_cast<Reader>(3);
    EXPECT_EXIT(manager.handleRFIDReaderEvent(R::StatusUpdate, readerSnapshot, nullptr), assertion, "");
}

} // namespace
