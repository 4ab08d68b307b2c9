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

struct Shown {
    PersistentEffectE persistent;
    TemporaryEffectE temporary;
    bool operator==(const Shown& other) const
    {
        return persistent == other.persistent && temporary == other.temporary;
    }
};

std::ostream& operator<<(std::ostream& out, const Shown& shown)
{
    return out << "persistent " << static_cast<int>(shown.persistent) << ", temporary "
               << static_cast<int>(shown.temporary);
}

// The station's default layout: zone 0 the whole strip, zones 1 and 2 above.
class LedStripEvents : public ::testing::Test {
protected:
    LedStripEvents() : m_dir(true), m_manager("./ledstrip.conf", m_strips) {}

    void SetUp() override
    {
        ErrorE loaded = ErrorE::UnknownError;
        rigs::captureStdout([&] { loaded = m_manager.configLoad(); });
        ASSERT_EQ(loaded, ErrorE::Ok);
    }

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

    std::vector<Shown> shown()
    {
        std::vector<Shown> result;
        const vesk::LEDStripConfigGet config = m_manager.get();
        for (const vesk::LEDZone& zone : config.config.ledZoneList.get()) {
            result.push_back({zone.persistentEffect(), zone.temporaryEffect()});
        }
        return result;
    }

    rigs::ManualClock m_clock;
    rigs::TempDir m_dir;
    rigs::LedStripRecorder m_strips;
    LEDStripManager m_manager;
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
        std::vector<Shown> expected = zones();
        expected[row.event.zone] = row.expected;
        out = rigs::captureStdout([&] { send(row.event); });
        EXPECT_EQ(zones(), expected);

        // Every event is announced and closed, whatever it did.
        const std::vector<std::string> lines = rigs::plainLogLines(out);
        const std::string number = std::to_string(static_cast<int>(row.event.event));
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
    m_clock.advance(1000ms);
    m_manager.renderFrame(stl::time::DateTime::fromLocal(2024, 6, 21, 12, 0));
    const std::string out = sendCaptured(E::Charging, 1);
    const vesk::LEDZone zone = m_manager.get().config.ledZoneList.get()[1];
    EXPECT_FLOAT_EQ(zone.m_effectCharging.effectDuration(), 1.0f);
    EXPECT_TRUE(zone.m_effectCharging.running());
    EXPECT_FALSE(zone.m_effectCharging.firstCycle() && zone.m_effectCharging.effectDuration() == 0.0f);
    // Asked for and logged, but not restarted.
    EXPECT_EQ(rigs::afterPrefix(rigs::plainLogLines(out).at(1), "vesk_led_strip_manager.cpp"),
              "[Info] Setting persistent effect 4 for 1");
}

TEST_F(LedStripEvents, ZoneIndexBeyondTheZonesIsLoggedAndChangesNothing)
{
    const std::vector<Shown> before = shown();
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
    rigs::captureStdout([&] { ASSERT_EQ(m_manager.set(empty), ErrorE::Ok); });

    EXPECT_EQ(sendCaptured(E::TimerEnabled, 0).find("[Warning]"), std::string::npos);
    const std::vector<std::string> lines = rigs::plainLogLines(sendCaptured(E::TimerActive, 0));
    EXPECT_EQ(rigs::afterPrefix(rigs::lineEndingWith(lines, "out of range 0/0"), "vesk_led_strip_manager.cpp"),
              "[Warning] LED zone index out of range 0/0");

    // Zones arrive later; the station-wide flags were kept.
    vesk::LEDStripConfigSet zones;
    zones.config.ledZoneList.change().emplace_back(0, 5, 0);
    rigs::captureStdout([&] { ASSERT_EQ(m_manager.set(zones), ErrorE::Ok); });
    send(E::VehicleConnected, 0);
    EXPECT_EQ(shown()[0], (Shown{P::TimerIdle, T::None}));
}

} // namespace
