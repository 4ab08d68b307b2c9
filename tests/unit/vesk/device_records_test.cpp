/*
 * Checks the device record types: the numbers behind their enumerations, their default values and
 * the "updated" flag that each field carries. Each record is walked with vesk::forEachField, and
 * the two helpers either count the raised flags or list them in field order. A new record starts
 * with every flag raised, and clearFlags lowers them. Assigning a different value raises a flag,
 * while assigning the value already held does not. The flags survive a copy, a move and the
 * building of a DeviceInternalGet from a configInternal.
 */
#include "vesk/vesk_device_structs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vesk::device::ChargingStrategyE;
using vesk::device::StateE;

// Counts the fields whose updated() is true. For example, on a cleared DeviceStatus whose two
// fields are then assigned new values, it returns 2.
template <class Record>
int raisedFlags(const Record& record)
{
    int raised = 0;
    vesk::forEachField(record, [&](const auto& field) { raised += field.updated() ? 1 : 0; });
    return raised;
}

// Pins each enumerator to its stored number, starting from 1, so any renumbering of either
// enumeration fails here.
TEST(DeviceRecords, EnumerationNumbersAreTheStoredOnes)
{
    EXPECT_EQ(static_cast<stl::UInt32T>(ChargingStrategyE::Normal), 1u);
    EXPECT_EQ(static_cast<stl::UInt32T>(ChargingStrategyE::Eko), 2u);
    EXPECT_EQ(static_cast<stl::UInt32T>(ChargingStrategyE::Boost), 3u);
    EXPECT_EQ(static_cast<stl::UInt32T>(StateE::Init), 1u);
    EXPECT_EQ(static_cast<stl::UInt32T>(StateE::Ready), 2u);
    EXPECT_EQ(static_cast<stl::UInt32T>(StateE::Busy), 3u);
    EXPECT_EQ(static_cast<stl::UInt32T>(StateE::Error), 4u);
}

// The flags as a delta reads them (and so lowers them), in field order.
template <class Record>
std::vector<bool> flags(const Record& record)
{
    std::vector<bool> raised;
    vesk::forEachField(record, [&](const auto& field) { raised.push_back(field.updated()); });
    return raised;
}

TEST(DeviceRecords, NewRecordsHoldTheirDefaultsWithEveryFlagRaised)
{
    const vesk::DeviceGet get;
    EXPECT_EQ(get.info.version.get(), stl::Version(1, 0, 0));
    EXPECT_EQ(get.info.hardware.get(), vesk::hardware::Quorra);
    EXPECT_TRUE(get.info.serialNumber.get().empty());
    EXPECT_TRUE(get.info.hwConfig.get().empty());
    EXPECT_EQ(get.info.timerMaxCount.get(), 32u);
    EXPECT_EQ(get.info.chargingCurrentMax.get(), 0u);
    EXPECT_EQ(get.info.chargingCurrentMin.get(), 0u);
    EXPECT_EQ(get.config.chargingStrategy.get(), ChargingStrategyE::Normal);
    EXPECT_EQ(get.config.chargingCurrentUser.get(), 16u);
    EXPECT_FALSE(get.config.autoAuthorize.get());
    EXPECT_EQ(get.status.deviceStatus.get(), StateE::Init);
    EXPECT_EQ(get.status.runtime.get().value(), 0);
    // Field counts per record: info 7, config 3, status 2. A field added to a record changes these
    // sizes.
    EXPECT_EQ(flags(get.info), std::vector<bool>(7, true));
    EXPECT_EQ(flags(get.config), std::vector<bool>(3, true));
    EXPECT_EQ(flags(get.status), std::vector<bool>(2, true));

    // DeviceInternalSet carries an info record of its own, with the same seven fields as the one
    // in DeviceGet.
    const vesk::DeviceInternalSet internal;
    EXPECT_EQ(internal.configInternal.mainCBCurrentMax.get(), 32u);
    EXPECT_EQ(internal.configInternal.chargerCBCurrentMax.get(), 32u);
    EXPECT_EQ(internal.configInternal.inputPhaseCount.get(), 1u);
    EXPECT_EQ(flags(internal.configInternal), std::vector<bool>(3, true));
    EXPECT_EQ(flags(internal.info), std::vector<bool>(7, true));
}

TEST(DeviceRecords, ASetValueRaisesItsFlagAndCopiesCarryIt)
{
    vesk::DeviceInternalSet set;
    // The flags are lowered first so that only the assignments below can raise them.
    vesk::clearFlags(set.configInternal);
    vesk::clearFlags(set.info);
    set.configInternal.inputPhaseCount = 3u;
    set.info.serialNumber = stl::String("VK-0042");
    set.configInternal.mainCBCurrentMax = 32u; // the value it holds: no change

    vesk::DeviceInternalSet copy = set;
    // Built from the copy's configInternal, so a flag seen here has survived both the copy and
    // this construction.
    vesk::DeviceInternalGet get{copy.configInternal};
    EXPECT_TRUE(get.configInternal.inputPhaseCount.updated());
    // 32 equals the default checked in the previous test, so this assignment left the flag down.
    EXPECT_FALSE(get.configInternal.mainCBCurrentMax.updated());
    // In info only serialNumber was assigned, so exactly one flag is up.
    EXPECT_EQ(raisedFlags(copy.info), 1);

    vesk::DeviceSet user;
    user.config.chargingStrategy = ChargingStrategyE::Boost;
    vesk::DeviceSet moved(std::move(user));
    EXPECT_EQ(moved.config.chargingStrategy.get(), ChargingStrategyE::Boost);

    vesk::clearFlags(moved.config);
    vesk::clearFlags(set.configInternal);
    vesk::clearFlags(set.info);
    EXPECT_EQ(raisedFlags(moved.config), 0);
    EXPECT_EQ(raisedFlags(set.configInternal), 0);
    EXPECT_EQ(raisedFlags(set.info), 0);
    // Lowering the flags leaves the values as they were.
    EXPECT_EQ(set.configInternal.inputPhaseCount.get(), 3u);

    vesk::DeviceStatus status;
    vesk::clearFlags(status);
    status.runtime = stl::time::Sec(90);
    status.deviceStatus = StateE::Ready;
    // Both new values differ from the defaults (Init and 0), so both flags rise.
    EXPECT_EQ(raisedFlags(status), 2);
}

} // namespace
