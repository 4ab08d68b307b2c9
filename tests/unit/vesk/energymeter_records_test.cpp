/*
 * Checks the energymeter record types and the observer base class. A new configuration and a new
 * info record hold fixed defaults with every updated flag down. forEachField visits each
 * configuration member once, in a fixed order, under its file key. Copying or moving a record
 * carries each field's flag with its value, and clearFlags lowers the flags but keeps the values.
 * Moving an observer hands over its tag and manager pointer and leaves the source with a null
 * manager. The tests depend on assignment to a field raising that field's flag, which the helper
 * raisedFlags counts through forEachField.
 */
#include "vesk/vesk_energymeter_observer.h"
#include "vesk/vesk_energymeter_structs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace stl::driver::energymeter;

// Counts the raised flags of a configuration, clearing them.
int raisedFlags(const vesk::EnergymeterConfig& config)
{
    int raised = 0;
    // forEachField hands over each member with its key. The key is ignored here, and each field
    // whose updated() is true adds one. A fresh configuration gives 0; one with only ip and enable
    // assigned gives 2.
    vesk::forEachField(config, [&](const char*, const auto& field) { raised += field.updated() ? 1 : 0; });
    return raised;
}

TEST(EnergymeterRecords, ANewConfigurationHoldsItsDefaultsWithEveryFlagDown)
{
    const vesk::EnergymeterConfig config;
    EXPECT_EQ(config.manufacturer.get(), ManufacturerE::Unknown);
    EXPECT_EQ(config.model.get(), ModelE::Unknown);
    EXPECT_EQ(config.usage.get(), UsageE::ElectricalNetworkMonitor);
    EXPECT_EQ(config.communication.get(), ConnectionTypeE::Network);
    EXPECT_EQ(config.ledZoneIndex.get(), 0u);
    // ip holds an stl::String, so it is compared through c_str() as a std::string.
    EXPECT_EQ(std::string(config.ip.get().c_str()), vesk::EnergymeterConfig::DEFAULT_IP);
    EXPECT_EQ(config.rs485Iid.get(), 0u);
    EXPECT_EQ(config.evseIid.get(), 0u);
    EXPECT_EQ(config.pulsesPerKwh.get(), 1000u);
    EXPECT_EQ(config.internalId.get(), 0u);
    EXPECT_TRUE(config.enable.get());
    EXPECT_FALSE(config.userAdded.get());
    // Construction with the defaults must raise no flag, or every new record would look changed.
    EXPECT_EQ(raisedFlags(config), 0);

    const vesk::EnergymeterInfo info;
    EXPECT_EQ(info.manufacturer.get(), ManufacturerE::Unknown);
    EXPECT_EQ(info.model.get(), ModelE::Unknown);
    EXPECT_FALSE(info.manufacturer.updated());
    EXPECT_FALSE(info.model.updated());
}

TEST(EnergymeterRecords, TheFieldListNamesEveryFieldOnceWithItsFileKey)
{
    vesk::EnergymeterConfig config;
    std::vector<std::string> keys;
    std::set<const void*> fields;
    // The lambda takes auto& because the members have different value types. change() raises each
    // flag through the reference, so the flag checks below prove that the real members were
    // reached and not copies of them.
    vesk::forEachField(config, [&](const char* key, auto& field) {
        keys.emplace_back(key);
        // Collecting addresses catches a member visited twice under two keys: the set would then
        // be smaller than the key list.
        fields.insert(&field);
        field.change();
    });
    // The keys are the names written in the file, not the member names; for example, rs485Iid is
    // written as "rs485_id". The order counts because whole vectors are compared.
    const std::vector<std::string> expected = {"manufacturer", "model",   "usage",          "communication",
                                               "led_zone_index", "ip",    "rs485_id",       "evse_id",
                                               "pulses_per_kwh", "internal_id", "enable", "user_added"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(fields.size(), expected.size());
    // Every member was reached: each one's flag is up.
    EXPECT_TRUE(config.manufacturer.updated());
    EXPECT_TRUE(config.model.updated());
    EXPECT_TRUE(config.usage.updated());
    EXPECT_TRUE(config.communication.updated());
    EXPECT_TRUE(config.ledZoneIndex.updated());
    EXPECT_TRUE(config.ip.updated());
    EXPECT_TRUE(config.rs485Iid.updated());
    EXPECT_TRUE(config.evseIid.updated());
    EXPECT_TRUE(config.pulsesPerKwh.updated());
    EXPECT_TRUE(config.internalId.updated());
    EXPECT_TRUE(config.enable.updated());
    EXPECT_TRUE(config.userAdded.updated());
}

TEST(EnergymeterRecords, CopiesCarryTheFlagsAndClearFlagsLowersThemAll)
{
    vesk::EnergymeterGet get;
    // Each assignment raises only its own field's flag. usage is never assigned, so it shows that
    // an untouched field stays down after a copy.
    get.config.ip = stl::String("10.0.0.7");
    get.config.enable = false;
    get.info.model = ModelE::_3EM;
    get.status.connectionStatus = ConnectionStatusE::Online;
    Measurement m;
    m.power = 5.0f;
    get.status.lastMeasurement = m;

    vesk::EnergymeterGetList list;
    list.push_back(get);
    vesk::EnergymeterSet set{get.config};
    // set is copied once and then moved, so the copy path and the move path must both keep the
    // value and the two raised flags.
    vesk::EnergymeterSetList sets{set, std::move(set)};

    for (const auto& entry : list) {
        EXPECT_TRUE(entry.config.ip.updated());
        EXPECT_TRUE(entry.config.enable.updated());
        EXPECT_FALSE(entry.config.usage.updated());
        EXPECT_TRUE(entry.info.model.updated());
        EXPECT_TRUE(entry.status.connectionStatus.updated());
        EXPECT_TRUE(entry.status.lastMeasurement.updated());
    }
    for (const auto& entry : sets) {
        EXPECT_EQ(std::string(entry.config.ip.get().c_str()), "10.0.0.7");
        EXPECT_EQ(raisedFlags(entry.config), 2);
    }

    // clearFlags reaches into all three parts of the record: config, info and status.
    vesk::clearFlags(get);
    EXPECT_EQ(raisedFlags(get.config), 0);
    EXPECT_FALSE(get.info.model.updated());
    EXPECT_FALSE(get.status.connectionStatus.updated());
    EXPECT_FALSE(get.status.lastMeasurement.updated());
    EXPECT_EQ(get.info.model.get(), ModelE::_3EM) << "values stay";
}

// The empty overrides make the abstract base constructible. pretendRegistered writes the protected
// m_managerPtr directly, without any manager registering the observer.
class RecordingObserver : public vesk::EnergymeterObserver {
public:
    using vesk::EnergymeterObserver::EnergymeterObserver;
    void handleEnergymeterStatusUpdateEvent(const vesk::EnergymeterGet&) override {}
    void handleEnergymeterENetMonitorEvent(bool) override {}
    void pretendRegistered(vesk::EnergymeterManager* manager) { m_managerPtr = manager; }
};

TEST(EnergymeterObserver, MovingTakesTheTagAndTheManagerAndLeavesTheSourceWithout)
{
    RecordingObserver first(stl::String("LEDStripManager"));
    EXPECT_EQ(std::string(first.tag().c_str()), "LEDStripManager");
    EXPECT_EQ(first.energymeterManager(), nullptr);

    // The pointer is only compared, never dereferenced, so the observer's own address
    // reinterpreted gives a usable non-null value.
    auto* manager = reinterpret_cast<vesk::EnergymeterManager*>(&first);
    first.pretendRegistered(manager);
    RecordingObserver second(std::move(first));
    EXPECT_EQ(std::string(second.tag().c_str()), "LEDStripManager");
    EXPECT_EQ(second.energymeterManager(), manager);
    // After the move, the source must hold no manager, so it can no longer reach one.
    EXPECT_EQ(first.energymeterManager(), nullptr);

    RecordingObserver third(stl::String("EVSEManager"));
    // Move assignment must overwrite third's own tag, "EVSEManager", with the moved one and take
    // over the manager pointer.
    third = std::move(second);
    EXPECT_EQ(std::string(third.tag().c_str()), "LEDStripManager");
    EXPECT_EQ(third.energymeterManager(), manager);
    EXPECT_EQ(second.energymeterManager(), nullptr);
}

} // namespace
