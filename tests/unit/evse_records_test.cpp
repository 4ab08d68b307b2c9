/*
 * Checks the default values of the charging point's records, how their parameter fields carry
 * "updated" flags through copies, assignments and moves, that the measurement record's equality
 * looks at every field with exact float comparison, and that moving an observer hands over its
 * manager and tag. Reading a field's updated() clears its flag, which several checks below rely
 * on. A record's own assignment takes the source's flags as they are, while a single parameter
 * raises its flag only when the stored value compares unequal to the new one.
 */
#include "vesk/vesk_evse.h"
#include "vesk/vesk_evse_observer.h"
#include "vesk/vesk_evse_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vesk::hardware::evse;

TEST(EvseRecords, DefaultsAllowNoChargingAndReportNothingYet)
{
    // A default configuration has id 0, no currents and mode Off, yet it is enabled.
    const vesk::EVSEInternalConfig config;
    EXPECT_EQ(config.id.get(), 0u);
    EXPECT_EQ(config.pulsesPerKwh.get(), 0u);
    EXPECT_EQ(config.ledZoneIndex.get(), 0u);
    EXPECT_EQ(config.chargingMode.get(), EVSEChargingModeE::Off);
    EXPECT_EQ(config.chargingModeDefault.get(), EVSEChargingModeE::Off);
    EXPECT_EQ(config.chargingCurrentDefault.get(), 0u);
    EXPECT_EQ(config.chargingCurrentMaxCustom.get(), 0u);
    EXPECT_EQ(config.outletType.get(), EVSEOutletTypeE::Unknown);
    EXPECT_EQ(config.priority.get(), 0u);
    EXPECT_EQ(config.gridType.get(), GridTNS);
    EXPECT_EQ(config.evCommunication.get(), NoChange);
    EXPECT_TRUE(config.enable.get());
    EXPECT_EQ(config.internalId.get(), 0u);
    EXPECT_EQ(config.lastSessionStart.get(), 0);
    EXPECT_EQ(config.lastSessionEnd.get(), 0);

    // The minimum current defaults to 6 while the maximum stays 0, so a default info offers no
    // charging range.
    const vesk::EVSEInfo info;
    EXPECT_EQ(info.chargingCurrentMin.get(), 6u);
    EXPECT_EQ(info.chargingCurrentMax.get(), 0u);
    EXPECT_EQ(info.gridType.get(), GridTNS);
    EXPECT_TRUE(info.featureList.get().empty());
    EXPECT_FALSE(info.currentMeasurement.get());

    EXPECT_TRUE(vesk::EVSEInternalInfo().chargingModeList.get().empty());

    // A fresh status reports a point that is offline, has no vehicle, is not authorized and
    // carries no token or card.
    const vesk::EVSEStatus status;
    EXPECT_EQ(status.chargingState.get(), EVSEChargingStateE::NotCharging);
    EXPECT_EQ(status.socketState.get(), EVSESocketStateE::Unknown);
    EXPECT_EQ(status.connectionStatus.get(), Offline);
    EXPECT_EQ(status.vehicleState.get(), EVSEVehicleStateE::NotConnected);
    EXPECT_TRUE(status.warningList.get().empty());
    EXPECT_TRUE(status.errorList.get().empty());
    EXPECT_EQ(status.chargingCurrent.get(), 0u);
    EXPECT_FALSE(status.authorized.get());
    EXPECT_TRUE(status.token.get().empty());
    EXPECT_EQ(status.authorizedBy.get(), EVSEAuthorizedByE::NotCharging);
    EXPECT_EQ(status.rfidId.get(), 0u);
    EXPECT_EQ(status.timerId.get(), 0u);

    // Two default measurements compare equal; the measurement tests below use a default one as
    // their baseline.
    EXPECT_TRUE(vesk::EVSEMeasurement() == vesk::EVSEMeasurement());
}

TEST(EvseRecords, ConfigAssignmentTakesTheSourceFlagsWithoutComparing)
{
    // Assigning a value to a field raises its flag, as the checks on the copy show.
    vesk::EVSEInternalConfig raised;
    raised.id = 3u;
    raised.chargingCurrentMaxCustom = 16u;
    raised.lastSessionEnd = stl::Int64T(1700000000000);

    vesk::EVSEInternalConfig clear = raised;
    for (const auto* p : {&clear.id, &clear.chargingCurrentMaxCustom}) {
        EXPECT_TRUE(p->updated()) << "a copy carries the raised flags";
    }
    EXPECT_TRUE(clear.lastSessionEnd.updated());
    // These reads are made for their effect: they clear any flag still raised on the copy, so that
    // the assignment below starts from a record whose every flag is down.
    clear.chargingMode.updated();
    clear.chargingModeDefault.updated();
    clear.enable.updated();

    // Same values, all flags clear, assigned onto raised flags: all clear.
    raised = clear;
    EXPECT_FALSE(raised.id.updated());
    EXPECT_FALSE(raised.chargingCurrentMaxCustom.updated());
    EXPECT_FALSE(raised.lastSessionEnd.updated());
    EXPECT_FALSE(raised.enable.updated());
    EXPECT_EQ(raised.id.get(), 3u);

    // A moved record keeps both the value and the raised flag of its source.
    vesk::EVSEInternalSet set;
    set.configInternal.outletType = EVSEOutletTypeE::Cable;
    vesk::EVSEInternalSet moved(std::move(set));
    EXPECT_EQ(moved.configInternal.outletType.get(), EVSEOutletTypeE::Cable);
    EXPECT_TRUE(moved.configInternal.outletType.updated());
}

TEST(EvseRecords, SnapshotCopiesCarryTheChangedFlags)
{
    vesk::EVSEGet get;
    get.status.token = stl::String("abc");
    // change() hands out the list for editing and raises its flag, as the copy's check on
    // featureList shows.
    get.info.featureList.change().push_back(EVSEFeatureE::SocketState);

    vesk::EVSEGet copy = get;
    EXPECT_TRUE(copy.status.token.updated());
    EXPECT_TRUE(copy.info.featureList.updated());
    EXPECT_FALSE(copy.status.rfidId.updated());
    // The whole measurement is one parameter, untouched here, so its flag stays down in the copy.
    EXPECT_FALSE(copy.measurement.updated());
    // The copy's flags are its own.
    EXPECT_TRUE(get.status.token.updated());

    vesk::EVSEInternalGet internal;
    internal.infoInternal.chargingModeList.change().push_back(EVSEChargingModeE::Mode3F);
    internal.configInternal.priority = 2u;
    // A list entry keeps the flags of its source whether it was pushed as a copy or moved in.
    vesk::EVSEInternalGetList list;
    list.push_back(internal);
    list.push_back(std::move(internal));
    for (const auto& entry : list) {
        EXPECT_TRUE(entry.infoInternal.chargingModeList.updated());
        EXPECT_TRUE(entry.configInternal.priority.updated());
        EXPECT_EQ(entry.configInternal.priority.get(), 2u);
    }
}

TEST(EvseMeasurement, EveryFieldTakesPartInTheComparison)
{
    using Edit = std::function<void(vesk::EVSEMeasurement&)>;
    // Each entry changes one field away from its default; since each one must make the record
    // unequal to a default one, a field left out of the comparison would fail by name.
    std::vector<std::pair<std::string, Edit>> edits;
    for (int phase = 0; phase < 3; ++phase) {
        const std::string p = std::to_string(phase);
        edits.emplace_back("voltage" + p, [phase](auto& m) { m.voltage[phase] = 230.25f; });
        edits.emplace_back("current" + p, [phase](auto& m) { m.current[phase] = 0.1f; });
        edits.emplace_back("externalCurrent" + p, [phase](auto& m) { m.externalCurrent[phase] = 1.0f; });
        edits.emplace_back("lineFrequency" + p, [phase](auto& m) { m.lineFrequency[phase] = 50.0f; });
    }
    edits.emplace_back("lastSessionEnergy", [](auto& m) { m.lastSessionEnergy = 1; });
    // A value above 32 bits, so a comparison on only the low 32 bits would miss the change.
    edits.emplace_back("overallEnergy", [](auto& m) { m.overallEnergy = 1ull << 40; });
    edits.emplace_back("evseTemperature", [](auto& m) { m.evseTemperature = -1; });
    edits.emplace_back("ambientTemperature", [](auto& m) { m.ambientTemperature = 20; });

    for (const auto& edit : edits) {
        vesk::EVSEMeasurement changed;
        edit.second(changed);
        EXPECT_FALSE(changed == vesk::EVSEMeasurement()) << edit.first;
        EXPECT_TRUE(changed != vesk::EVSEMeasurement()) << edit.first;

        // A copy and a move are equal to their source.
        vesk::EVSEMeasurement copy(changed);
        EXPECT_TRUE(copy == changed) << edit.first;
        vesk::EVSEMeasurement moved;
        moved = std::move(copy);
        EXPECT_TRUE(moved == changed) << edit.first;
    }
}

TEST(EvseMeasurement, FloatsCompareExactly)
{
    vesk::EVSEMeasurement negativeZero;
    // Negative zero compares equal to zero under float comparison, so it counts as no change.
    negativeZero.current[1] = -0.0f;
    EXPECT_TRUE(negativeZero == vesk::EVSEMeasurement());

    vesk::EVSEMeasurement nan;
    nan.lineFrequency[2] = std::numeric_limits<float>::quiet_NaN();
    const vesk::EVSEMeasurement& same = nan;
    // NaN compares unequal even to itself, here through a reference to the very same object.
    EXPECT_FALSE(nan == same);
    EXPECT_TRUE(nan != same);

    // So a parameter holding it sees a change every time it is stored.
    stl::Parameter<vesk::EVSEMeasurement> held(nan);
    EXPECT_TRUE(held.updated());
    // The read above cleared the flag; storing NaN again raises it, because the stored and the new
    // value never compare equal.
    held = nan;
    EXPECT_TRUE(held.updated());

    // Built from a value equal to the default, the parameter raises no flag, and storing an equal
    // value again raises none either.
    stl::Parameter<vesk::EVSEMeasurement> plain(vesk::EVSEMeasurement{});
    EXPECT_FALSE(plain.updated()) << "an all-zero measurement is the default";
    plain = vesk::EVSEMeasurement{};
    EXPECT_FALSE(plain.updated());
}

// Records every event it is handed; registerWith sets the base's manager pointer directly so that
// parent() can be checked without registering with a manager.
class RecordingObserver : public vesk::EVSEObserver {
public:
    using EVSEObserver::EVSEObserver;
    void registerWith(vesk::EVSEManager* manager) { m_managerPtr = manager; }
    void handleEVSEEvent(vesk::EVSEEventE event, vesk::EVSEInfo, vesk::EVSEInternalInfo, vesk::EVSEInternalConfig,
                         vesk::EVSEStatus, vesk::EVSEMeasurement) override
    {
        events.push_back(event);
    }
    std::vector<vesk::EVSEEventE> events;
};

TEST(EvseObserver, MovingLeavesTheSourceWithoutAManager)
{
    RecordingObserver first(stl::String("LEDStripManager"));
    EXPECT_EQ(first.parent(), nullptr);
    // The test only compares this address, so any non-null pointer serves as the manager.
    auto* manager = reinterpret_cast<vesk::EVSEManager*>(&first);
    first.registerWith(manager);

    RecordingObserver second(std::move(first));
    EXPECT_EQ(second.parent(), manager);
    EXPECT_STREQ(second.tag().c_str(), "LEDStripManager");
    // The moved-from observer reports no manager.
    EXPECT_EQ(first.parent(), nullptr);

    RecordingObserver third(stl::String("other"));
    third = std::move(second);
    EXPECT_EQ(third.parent(), manager);
    EXPECT_STREQ(third.tag().c_str(), "LEDStripManager");
    EXPECT_EQ(second.parent(), nullptr);

    vesk::EVSEObserver& base = third;
    // The call through the base reference reaches the override, which records the event.
    base.handleEVSEEvent(vesk::EVSEEventE::Init, {}, {}, {}, {}, {});
    EXPECT_EQ(third.events, std::vector<vesk::EVSEEventE>{vesk::EVSEEventE::Init});
}

} // namespace
