/*
 * Checks the supported-hardware lists vesk::http builds, entry by entry and in order, and the text
 * their log functions print. The lists cover meters for users, meters for service and RFID
 * readers. expectMeters compares each built meter entry field by field with a row of expected
 * values. bodies turns captured output into comparable lines: it keeps what follows the service
 * file's prefix and marks lines without it with a leading bar.
 */
#include "http/vesk_http_supported.h"

#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace em = stl::driver::energymeter;
namespace rf = stl::driver::rfid;
using vesk::http::SupportedEnergymeterInfo;
using vesk::http::SupportedRFIDInfo;

// One expected meter entry, its fields in the order expectMeters compares them. Both alias fields
// are Unknown in every service row.
struct MeterRow {
    em::ManufacturerE manufacturer;
    em::ModelE model;
    em::ManufacturerE manufacturerAliasFor;
    em::ModelE modelAliasFor;
    em::ConnectionTypeListT connections;
    em::UsageListT usages;
    bool userAccessible;
};

// Sizes are asserted first, so a list of another length stops before indexing past its end;
// SCOPED_TRACE tags every failure with the entry's index.
void expectMeters(const std::vector<SupportedEnergymeterInfo>& list, const std::vector<MeterRow>& rows)
{
    ASSERT_EQ(list.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(list[i].manufacturer, rows[i].manufacturer);
        EXPECT_EQ(list[i].model, rows[i].model);
        EXPECT_EQ(list[i].manufacturerAliasFor, rows[i].manufacturerAliasFor);
        EXPECT_EQ(list[i].modelAliasFor, rows[i].modelAliasFor);
        EXPECT_EQ(list[i].connectionTypeList, rows[i].connections);
        EXPECT_EQ(list[i].usageList, rows[i].usages);
        EXPECT_EQ(list[i].userAccessible, rows[i].userAccessible);
    }
}

TEST(HttpSupportedHardware, UsersAreOfferedOnlyTheMakersMeterWhichIsAShelly3EMUnderItsOwnName)
{
    // The one user entry carries alias fields naming the network meter that the service list also
    // holds. It is the only user-accessible entry in any of the three lists.
    expectMeters(vesk::http::makeUserSupportedEnergymeters(),
                 {{em::ManufacturerE::Calvorin, em::ModelE::VESKmeter, em::ManufacturerE::Shelly, em::ModelE::_3EM,
                   {em::ConnectionTypeE::Network}, {em::UsageE::ElectricalNetworkMonitor}, true}});
}

TEST(HttpSupportedHardware, TheServiceListHoldsEveryDrivenMeterInOrderNoneOfThemForUsers)
{
    // The three bus meters share these connection and usage lists; the network meter has a single
    // connection and a single usage.
    const em::ConnectionTypeListT wired{em::ConnectionTypeE::RS485, em::ConnectionTypeE::EVSE};
    const em::UsageListT both{em::UsageE::ElectricalNetworkMonitor, em::UsageE::EVSEMonitor};
    expectMeters(vesk::http::makeServiceSupportedEnergymeters(),
                 {{em::ManufacturerE::Eastron, em::ModelE::SDM320C, em::ManufacturerE::Unknown, em::ModelE::Unknown,
                   wired, both, false},
                  {em::ManufacturerE::Eastron, em::ModelE::SDM630, em::ManufacturerE::Unknown, em::ModelE::Unknown,
                   wired, both, false},
                  {em::ManufacturerE::CarloGavazzi, em::ModelE::EM340, em::ManufacturerE::Unknown,
                   em::ModelE::Unknown, wired, both, false},
                  {em::ManufacturerE::Shelly, em::ModelE::_3EM, em::ManufacturerE::Unknown, em::ModelE::Unknown,
                   {em::ConnectionTypeE::Network}, {em::UsageE::ElectricalNetworkMonitor}, false}});
}

TEST(HttpSupportedHardware, TheReaderListHoldsTheD4ROnTheBusAndTheTWN4OnASerialLine)
{
    const std::vector<SupportedRFIDInfo> list = vesk::http::makeSupportedRFIDReaders();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].manufacturer, rf::ManufacturerE::Netronix);
    EXPECT_EQ(list[0].model, rf::ModelE::D4R);
    EXPECT_EQ(list[0].connectionTypeList, rf::ConnectionTypeListT{rf::ConnectionTypeE::RS485});
    EXPECT_EQ(list[1].manufacturer, rf::ManufacturerE::Elatec);
    EXPECT_EQ(list[1].model, rf::ModelE::TWN4);
    EXPECT_EQ(list[1].connectionTypeList, rf::ConnectionTypeListT{rf::ConnectionTypeE::Serial});
    // Neither reader has an alias or is offered to users.
    for (const SupportedRFIDInfo& entry : list) {
        EXPECT_EQ(entry.manufacturerAliasFor, rf::ManufacturerE::Unknown);
        EXPECT_EQ(entry.modelAliasFor, rf::ModelE::Unknown);
        EXPECT_FALSE(entry.userAccessible);
    }
}

// What follows each line's prefix; lines that continue one statement carry
// none, and are kept whole.
std::vector<std::string> bodies(const std::string& captured)
{
    // A line with the prefix yields what follows it; one without it is kept whole behind a bar, so
    // the expected lists tell the two apart.
    std::vector<std::string> out;
    for (const std::string& line : rigs::plainLogLines(captured)) {
        const std::optional<std::string> body = rigs::afterPrefix(line, "vesk_http_service.cpp");
        out.push_back(body ? *body : "|" + line);
    }
    return out;
}

TEST(HttpSupportedHardware, TheMeterLogShowsEachEntryWithItsNamesThenItsUsagesAndConnections)
{
    // Both calls go into one capture; the service log is given only the first service entry.
    const std::string out = rigs::captureStdout([] {
        vesk::http::logSupportedEnergymeters("Supported user energymeters:",
                                             vesk::http::makeUserSupportedEnergymeters());
        vesk::http::logSupportedEnergymeters("Supported service energymeters:",
                                             {vesk::http::makeServiceSupportedEnergymeters()[0]});
    });
    // Name lines arrive without the prefix and list lines with it, each item indented under its
    // heading. The texts are not the enum names; the network connection, for one, shows as IP.
    const std::vector<std::string> expected{
        "[Info] Supported user energymeters:",
        "[Info]   Energymeter[0]",
        "|    Manufacturer: Calvorin",
        "|    Model: VESK meter",
        "|    Manufacturer alias: Shelly",
        "|    Model alias: 3EM",
        "|    User accessible: true",
        "    Usage list: ",
        "        ENet Monitor",
        "    Connection type list: ",
        "        IP",
        "[Info] Supported service energymeters:",
        "[Info]   Energymeter[0]",
        "|    Manufacturer: Eastron",
        "|    Model: SDM320C",
        "|    Manufacturer alias: Unknown",
        "|    Model alias: Unknown",
        "|    User accessible: false",
        "    Usage list: ",
        "        ENet Monitor",
        "        EVSE Monitor",
        "    Connection type list: ",
        "        RS485",
        "        Pulse EVSE",
    };
    EXPECT_EQ(bodies(out), expected);
}

TEST(HttpSupportedHardware, TheReaderLogHasNoUsageList)
{
    // Only the second reader is logged. The heading comes from the function, not from the caller
    // as for meters.
    const std::string out = rigs::captureStdout(
        [] { vesk::http::logSupportedRFIDReaders({vesk::http::makeSupportedRFIDReaders()[1]}); });
    // The connection types follow the names directly, with no usage list between them.
    const std::vector<std::string> expected{
        "[Info] Supported service RFID readers:",
        "[Info]   RFID reader[0]",
        "|    Manufacturer: Elatec",
        "|    Model: TWN4",
        "|    Manufacturer alias: Unknown",
        "|    Model alias: Unknown",
        "|    User accessible: false",
        "    Connection type list: ",
        "        Serial",
    };
    EXPECT_EQ(bodies(out), expected);
}

} // namespace
