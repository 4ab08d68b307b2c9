/*
 * Exercises the energy meter side of the program against fakes: the factory that turns
 * configuration numbers into a driver, a single Energymeter, and EnergymeterManager as it loads,
 * sets and saves ./energymeter.conf and notifies its observers. The fixture builds a manager
 * inside a temporary directory, gives it an RS485 bus that is not running, and registers a
 * recording observer. Network meters poll a FakeEnergymeter on a local port whenever the manual
 * clock is advanced. Results are read from the captured log lines, filtered by the source file
 * that wrote them. Later groups cover a running bus, prompt stopping while a poll hangs,
 * concurrent sets with a locking observer, and a worker thread that cannot start.
 */
#include "vesk/vesk_energymeter_manager.h"

#include "drivers/energymeter/eastron_sdm630.h"
#include "drivers/energymeter/network/base.h"
#include "drivers/energymeter/rs485/base.h"
#include "drivers/energymeter/shelly_3em.h"
#include "parsers/json.h"
#include "rigs/energymeter_bench.h"
#include "rigs/evse_bench.h"
#include "rigs/fake_bus_device.h"
#include "rigs/fake_energymeter.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "rigs/test_capture.h"
#include "rigs/tls_server.h"
#include "rigs/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace stl::driver::energymeter;
using stl::ErrorE;
using vesk::Energymeter;
using vesk::EnergymeterManager;

// A relative path. The tests reach the same file through dir as "energymeter.conf", and the
// manager's backup is that name with ".backup" appended.
constexpr const char* kPath = "./energymeter.conf";

// The numbers of the configuration file.
constexpr int Eastron = 1, CarloGavazzi = 2, Shelly = 3, Calvorin = 4;
// The tables stop here. The rows below also use numbers outside them (0, 7, 9, 77 and others) to
// show what happens to unknown values.
constexpr int SDM320C = 1, SDM630 = 2, EM3 = 3, EM340 = 4, VESKmeter = 5;
constexpr int Network = 1, RS485 = 2, Pulse = 3, EVSE = 4;
constexpr int EVSEMonitor = 1, ENetMonitor = 2;

// The lines logged from `file`, each after its prefix.
std::vector<std::string> messages(const std::string& out, const char* file)
{
    std::vector<std::string> result;
    // Keeps only lines whose prefix names `file`, so callers asking for the manager's file never
    // see lines from rs485.cpp or thread.h.
    for (const std::string& line : rigs::plainLogLines(out)) {
        if (const auto message = rigs::afterPrefix(line, file)) {
            result.push_back(*message);
        }
    }
    return result;
}

std::vector<std::string> errorLines(const std::string& out)
{
    std::vector<std::string> errors;
    for (const std::string& line : messages(out, "vesk_energymeter_manager.cpp")) {
        // rfind with a start position of 0 is a starts-with test: a line counts only if "[Error] "
        // begins it.
        if (line.rfind("[Error] ", 0) == 0) {
            errors.push_back(line);
        }
    }
    return errors;
}

int countOf(const std::vector<std::string>& lines, const std::string& text)
{
    // Counts exact matches only, so a line with more text after `text` is not counted.
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

vesk::EnergymeterSetList setList(const std::vector<vesk::EnergymeterConfig>& configs)
{
    vesk::EnergymeterSetList list;
    for (const auto& config : configs) {
        // Keeps the order of the configs. After a set, each meter's position becomes its internal
        // id, as the renumbering tests show.
        list.push_back(vesk::EnergymeterSet{config});
    }
    return list;
}

nlohmann::json savedFile()
{
    nlohmann::json root;
    // A file that fails to parse counts as a test failure, and the caller then gets an empty json.
    EXPECT_EQ(stl::parser::JSON_load_internal(kPath, root), stl::parser::JSONError::Ok);
    return root;
}

// --- The factories, one row per combination --------------------------------

struct FactoryRow {
    int manufacturer;
    int model;
    int communication;
    // The driver built, or none.
    std::optional<ManufacturerE> driverManufacturer;
    std::optional<ModelE> driverModel;
    // The exact "[Error]" lines from the manager's file, in order. When both the connection and
    // the model are refused, the connection line comes first.
    std::vector<std::string> errors;
};

TEST(EnergymeterFactories, EachCombinationGivesItsDriverOrTheErrorLines)
{
    const std::string model = "[Error] Unsupported energymeter model ";
    const std::string connection = "[Error] Unsupported energymeter connection type ";
    // Manufacturer 4 with model 5 over the network is served by the same driver as manufacturer 3
    // with model 3. Manufacturers 0, 5 and -1 build nothing and log no error line.
    const std::vector<FactoryRow> rows = {
        {Eastron, SDM320C, RS485, ManufacturerE::Eastron, ModelE::SDM320C, {}},
        {Eastron, SDM320C, EVSE, ManufacturerE::Eastron, ModelE::SDM320C, {}},
        {Eastron, SDM630, RS485, ManufacturerE::Eastron, ModelE::SDM630, {}},
        {Eastron, SDM630, EVSE, ManufacturerE::Eastron, ModelE::SDM630, {}},
        {Eastron, SDM630, Network, {}, {}, {connection + "1"}},
        {Eastron, SDM320C, Pulse, {}, {}, {connection + "3"}},
        {Eastron, EM340, RS485, {}, {}, {model + "4"}},
        {Eastron, 77, RS485, {}, {}, {model + "77"}},
        {CarloGavazzi, EM340, RS485, ManufacturerE::CarloGavazzi, ModelE::EM340, {}},
        {CarloGavazzi, EM340, EVSE, ManufacturerE::CarloGavazzi, ModelE::EM340, {}},
        {CarloGavazzi, EM340, Pulse, {}, {}, {connection + "3", model + "4"}},
        {CarloGavazzi, EM340, Network, {}, {}, {connection + "1", model + "4"}},
        {CarloGavazzi, SDM630, RS485, {}, {}, {model + "2"}},
        {Shelly, EM3, Network, ManufacturerE::Shelly, ModelE::_3EM, {}},
        {Shelly, EM3, RS485, {}, {}, {connection + "2", model + "3"}},
        {Shelly, EM3, 0, {}, {}, {connection + "0", model + "3"}},
        {Shelly, VESKmeter, Network, {}, {}, {model + "5"}},
        {Calvorin, VESKmeter, Network, ManufacturerE::Shelly, ModelE::_3EM, {}},
        {Calvorin, VESKmeter, EVSE, {}, {}, {connection + "4", model + "5"}},
        {Calvorin, EM3, Network, {}, {}, {model + "3"}},
        {0, EM3, Network, {}, {}, {}},
        {5, SDM630, RS485, {}, {}, {}},
        {-1, SDM630, RS485, {}, {}, {}},
    };
    stl::driver::board::RS485 bus;
    for (const FactoryRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.manufacturer) + " " + std::to_string(row.model) + " " +
                     std::to_string(row.communication));
        // ip and rs485Iid are filled in so that the network and bus rows have an address to check.
        vesk::EnergymeterConfig config = rigs::meterConfig(row.manufacturer, row.model, row.communication, EVSEMonitor);
        config.ip = stl::String("127.0.0.1");
        config.rs485Iid = 300u;
        Energymeter::DeviceT device;
        // createDevice reports refusals on stdout, which is captured so that each row's error
        // lines can be compared.
        const std::string out = rigs::captureStdout([&] { device = Energymeter::createDevice(config, bus); });
        EXPECT_EQ(errorLines(out), row.errors);
        // ASSERT stops the row before a null device is dereferenced.
        ASSERT_EQ(static_cast<bool>(device), row.driverManufacturer.has_value());
        if (!device) {
            continue;
        }
        EXPECT_EQ(device->manufacturer(), *row.driverManufacturer);
        EXPECT_EQ(device->model(), *row.driverModel);
        // For every row that builds a driver, the configured connection number converts directly
        // to ConnectionTypeE.
        EXPECT_EQ(device->connectionType(), static_cast<ConnectionTypeE>(row.communication));
        EXPECT_EQ(device->usage(), UsageE::EVSEMonitor) << "the usage passes on as configured";
        if (row.communication == RS485) {
            auto* onBus = dynamic_cast<stl::driver::board::RS485SlaveBase*>(device.get());
            ASSERT_NE(onBus, nullptr);
            // Attaching the driver to the bus is left to the caller: Energymeter::set does it, as
            // the next group shows.
            EXPECT_TRUE(onBus->detachedSet()) << "the factory leaves it off the bus";
        }
        if (row.communication == Network) {
            auto* network = dynamic_cast<Shelly3EM_Network*>(device.get());
            ASSERT_NE(network, nullptr);
            EXPECT_EQ(std::string(network->address().getIPStr().c_str()), "127.0.0.1");
            // No port was configured, and setNetworkMeterPort has not been called, so the driver
            // falls back to 80.
            EXPECT_EQ(network->address().getPort(), 80);
            EXPECT_FALSE(network->running());
        }
    }
}

TEST(EnergymeterFactories, OnlyTheLowEightBitsOfTheBusAddressReachTheDriver)
{
    stl::driver::board::RS485 bus;
    // Only the low eight bits reach the driver: 300 = 256 + 44 gives 44, 256 gives 0, and 7 stays
    // 7.
    for (const auto& [configured, address] : std::vector<std::pair<stl::UInt32T, int>>{{300, 44}, {7, 7}, {256, 0}}) {
        vesk::EnergymeterConfig config = rigs::meterConfig(Eastron, SDM630, RS485, ENetMonitor);
        config.rs485Iid = configured;
        const auto device = Energymeter::createDevice(config, bus);
        auto* meter = dynamic_cast<EastronSDM630_RS485*>(device.get());
        ASSERT_NE(meter, nullptr);
        EXPECT_EQ(meter->busId(), address) << configured;
    }
}

// --- One meter on its own -----------------------------------------------------

void ignoreSnapshot(vesk::EnergymeterGet, void*) {}

TEST(EnergymeterOnItsOwn, SetReplacesTheDriverAndPutsABusMeterOnTheBus)
{
    stl::driver::board::RS485 bus;
    Energymeter meter;
    // The bus has to be given before set, because set attaches a bus driver to it.
    meter.setBus(bus);
    int arg = 0;
    meter.setArg(&arg);
    meter.setStatusUpdateCb(&ignoreSnapshot);
    rigs::TestCapture capture;

    vesk::EnergymeterConfig config = rigs::meterConfig(Eastron, SDM320C, RS485, EVSEMonitor);
    config.internalId = 3u;
    EXPECT_EQ(meter.set(vesk::EnergymeterSet{config}), ErrorE::Ok);
    EXPECT_EQ(meter.get().config.internalId.get(), 3u) << "the request as given";
    // A successful set with an RS485 meter attaches the new driver to the bus, which rs485.cpp
    // logs exactly once.
    EXPECT_EQ(countOf(messages(capture.take(), "rs485.cpp"), "[Info] RS485 slave attached"), 1);

    // A combination that no driver serves is refused with UnsupportedDevice, and the meter keeps
    // the driver, information and configuration it had.
    EXPECT_EQ(meter.set(vesk::EnergymeterSet{rigs::meterConfig(Calvorin, VESKmeter, EVSE, ENetMonitor)}),
              ErrorE::UnsupportedDevice);
    EXPECT_EQ(meter.get().info.model.get(), ModelE::SDM320C) << "information and configuration stay";
    EXPECT_EQ(meter.get().config.communication.get(), ConnectionTypeE::RS485);

    // The EVSE connection builds a driver, and the meter's information switches to that driver.
    EXPECT_EQ(meter.set(vesk::EnergymeterSet{rigs::meterConfig(CarloGavazzi, EM340, EVSE, EVSEMonitor)}), ErrorE::Ok);
    EXPECT_EQ(meter.get().info.manufacturer.get(), ManufacturerE::CarloGavazzi);
    EXPECT_TRUE(meter.getUpdate().info.manufacturer.updated());
    // getUpdate hands out the raised flag and lowers it, so the second call sees it down.
    EXPECT_FALSE(meter.getUpdate().info.manufacturer.updated());
    meter.detach(); // a pulse meter is on no bus: nothing
    meter.reset();
}

// --- The manager --------------------------------------------------------------

class EnergymeterManagerTest : public ::testing::Test {
protected:
    EnergymeterManagerTest()
    {
        // The manager and the bus outlive nothing that refers to them. registerObserver's log line
        // is captured only to keep it out of the tests' output.
        manager = std::make_unique<EnergymeterManager>(kPath);
        manager->setBus(bus);
        rigs::captureStdout([&] { manager->registerObserver(recorder); });
    }
    ~EnergymeterManagerTest() override
    {
        // The manager goes first, so its workers are stopped before the port, the timeout and the
        // log level they may read are reset.
        manager.reset();
        logging::log.setMaxLevel(logging::LvlE::Info);
        vesk::resetNetworkMeterPort();
        resetNetworkRequestTimeout();
    }

    // Sets the list, its output captured.
    ErrorE set(const std::vector<vesk::EnergymeterConfig>& configs, std::string* out = nullptr)
    {
        // Replaced by the manager's result. The lambda runs synchronously inside captureStdout.
        ErrorE result = ErrorE::UnknownError;
        const std::string text = rigs::captureStdout([&] { result = manager->set(setList(configs)); });
        if (out != nullptr) {
            *out = text;
        }
        return result;
    }
    ErrorE load(std::string* out = nullptr)
    {
        ErrorE result = ErrorE::UnknownError;
        const std::string text = rigs::captureStdout([&] { result = manager->configLoad(); });
        if (out != nullptr) {
            *out = text;
        }
        return result;
    }

    rigs::ManualClock clock;
    rigs::TempDir dir{true};
    stl::driver::board::RS485 bus; // not running: bus drivers come and go at once
    rigs::EnergymeterEventRecorder recorder;
    std::unique_ptr<EnergymeterManager> manager;
};

TEST_F(EnergymeterManagerTest, RegisteringAnObserverNamesTheManagerAndLogsALine)
{
    rigs::EnergymeterEventRecorder other("LEDStripManager");
    const std::string out = rigs::captureStdout([&] { manager->registerObserver(other); });
    // Registration logs exactly one line from the manager's file.
    EXPECT_EQ(messages(out, "vesk_energymeter_manager.cpp"), std::vector<std::string>{"Registering observer .. "});
    // Registering sets the observer's back pointer to the manager.
    EXPECT_EQ(other.energymeterManager(), manager.get());
    EXPECT_TRUE(manager->observerRegistered(other));
    manager->unregisterObserver(other);
    EXPECT_FALSE(manager->observerRegistered(other));
    EXPECT_EQ(other.energymeterManager(), manager.get()) << "kept after unregistration";
    manager->unregisterObserver(other); // not there: nothing
}

TEST_F(EnergymeterManagerTest, AMissingFileIsWrittenEmptyAndLoadedWithTwoNoGridMonitorEvents)
{
    // With no file and no backup, loading writes an empty list and then loads it.
    EXPECT_EQ(load(), ErrorE::Ok);
    EXPECT_EQ(dir.read("energymeter.conf"), "{\n    \"energymeter\": []\n}");
    EXPECT_TRUE(manager->get().empty());
    // Two false events. When a backup is loaded instead, there is only one.
    EXPECT_EQ(recorder.gridMonitorEvents(), (std::vector<bool>{false, false}));
    EXPECT_TRUE(manager->chargingStrategyList().get().empty()) << "loading computes no strategies";
}

TEST_F(EnergymeterManagerTest, AMissingFileWhoseBackupLoadsIsLoadedFromIt)
{
    // Only the backup exists, so loading has to fall back to it.
    dir.write("energymeter.conf.backup", rigs::meterFile({rigs::meterFileItem(rigs::meterConfig(CarloGavazzi, EM340, EVSE, EVSEMonitor))}));
    EXPECT_EQ(load(), ErrorE::Ok);
    ASSERT_EQ(manager->get().size(), 1u);
    EXPECT_EQ(manager->get()[0].info.model.get(), ModelE::EM340);
    EXPECT_EQ(recorder.gridMonitorEvents(), std::vector<bool>{false}) << "no empty list generated first";
    // Loading from the backup also writes the main file, holding the one meter.
    EXPECT_EQ(savedFile()["energymeter"].size(), 1u);
}

TEST_F(EnergymeterManagerTest, AFileThatDoesNotLoadWithABackupThatDoesNotEitherIsAReadError)
{
    // Neither file parses: the main file is cut short and the backup is not JSON at all.
    dir.write("energymeter.conf", "{\"energymeter\": [");
    dir.write("energymeter.conf.backup", "not json");
    EXPECT_EQ(load(), ErrorE::ReadError);
    // A read error leaves the main file untouched and sends no events.
    EXPECT_EQ(dir.read("energymeter.conf"), "{\"energymeter\": [") << "left as it was";
    EXPECT_TRUE(recorder.gridMonitorEvents().empty());
}

TEST_F(EnergymeterManagerTest, LoadingRenumbersTheMetersStartsThemAndTellsOfTheGridMonitor)
{
    rigs::FakeEnergymeter fake;
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    // Ids 7 and 9 are replaced by each meter's position, 0 and 1, both in memory and in the saved
    // file.
    shelly.internalId = 7u;
    vesk::EnergymeterConfig em340 = rigs::meterConfig(CarloGavazzi, EM340, EVSE, EVSEMonitor);
    em340.internalId = 9u;
    em340.evseIid = 2u;
    em340.pulsesPerKwh = 500u;
    em340.userAdded = true;
    dir.write("energymeter.conf", rigs::meterFile({rigs::meterFileItem(shelly), rigs::meterFileItem(em340)}));

    rigs::TestCapture capture;
    EXPECT_EQ(manager->configLoad(), ErrorE::Ok);
    const auto meters = manager->get();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0].config.internalId.get(), 0u);
    EXPECT_EQ(meters[1].config.internalId.get(), 1u);
    EXPECT_EQ(meters[1].config.evseIid.get(), 2u);
    EXPECT_EQ(meters[1].config.pulsesPerKwh.get(), 500u);
    EXPECT_TRUE(meters[1].config.userAdded.get());
    EXPECT_EQ(meters[0].info.manufacturer.get(), ManufacturerE::Shelly);
    // The only event is true, because the first meter is an enabled grid monitor (usage
    // ENetMonitor).
    EXPECT_EQ(recorder.gridMonitorEvents(), std::vector<bool>{true});

    const nlohmann::json saved = savedFile();
    ASSERT_EQ(saved["energymeter"].size(), 2u);
    EXPECT_EQ(saved["energymeter"][0]["internal_id"], 0);
    EXPECT_EQ(saved["energymeter"][1]["internal_id"], 1);
    EXPECT_EQ(saved["energymeter"][1]["pulses_per_kwh"], 500);
    EXPECT_EQ(saved["energymeter"][0]["ip"], "127.0.0.1");
    // Twelve keys per saved item: the same twelve that the invalid-file test removes one by one.
    EXPECT_EQ(saved["energymeter"][0].size(), 12u);

    // The network meter polls: its report reaches the observers.
    clock.advance(1500ms);
    // The first report is numbered by position, so internalId 0 is the network meter.
    ASSERT_TRUE(recorder.waitForStatusUpdates(1));
    const vesk::EnergymeterGet report = recorder.statusUpdates()[0];
    EXPECT_EQ(report.status.connectionStatus.get(), ConnectionStatusE::Online);
    EXPECT_EQ(report.status.lastMeasurement.get().power, 1035.0f);
    EXPECT_EQ(report.config.internalId.get(), 0u);
    EXPECT_EQ(manager->get()[0].status.connectionStatus.get(), ConnectionStatusE::Online);
    EXPECT_EQ(manager->get()[1].status.connectionStatus.get(), ConnectionStatusE::Offline) << "a pulse meter never reports";
}

// Each of the twelve keys is required; a wrong type is as bad as a missing
// key. Nothing of such a file is applied.
TEST_F(EnergymeterManagerTest, AnInvalidFileIsRefusedWithTheLibrarysTextAndNothingChanges)
{
    // A known list is set first, so each refused load can be shown to keep it.
    ASSERT_EQ(set({rigs::meterConfig(Eastron, SDM630, EVSE, EVSEMonitor)}), ErrorE::Ok);
    const std::string before = dir.read("energymeter.conf");
    // Clearing the recorder ensures that only events from the refused loads would count.
    recorder.clear();

    const vesk::EnergymeterConfig valid = rigs::meterConfig(CarloGavazzi, EM340, EVSE, EVSEMonitor);
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* key : {"manufacturer", "model", "communication", "usage", "enable", "user_added", "evse_id", "ip",
                            "pulses_per_kwh", "rs485_id", "led_zone_index", "internal_id"}) {
        // The second argument of meterFileItem is the key to leave out of the item.
        files.emplace_back(std::string("without ") + key, rigs::meterFile({rigs::meterFileItem(valid, key)}));
    }
    std::string item = rigs::meterFileItem(valid);
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string copy = item;
        // `from` must appear in the item exactly as meterFileItem writes it. Otherwise find
        // returns npos and replace throws.
        copy.replace(copy.find(from), from.size(), to);
        return rigs::meterFile({copy});
    };
    files.emplace_back("enable as a number", replaced("\"enable\": true", "\"enable\": 1"));
    files.emplace_back("ip as a number", replaced("\"ip\": \"192.168.1.100\"", "\"ip\": 3232235876"));
    files.emplace_back("model as a text", replaced("\"model\": 4", "\"model\": \"EM340\""));
    files.emplace_back("model as a fraction", replaced("\"model\": 4", "\"model\": 4.5"));
    // 1e300 is larger than any integer type, so reading it as a number fails.
    files.emplace_back("pulses beyond every number", replaced("\"pulses_per_kwh\": 1000", "\"pulses_per_kwh\": 1e300"));
    files.emplace_back("no list", "{\"meters\": []}");
    files.emplace_back("list of numbers", "{\"energymeter\": [1]}");
    files.emplace_back("list an object", "{\"energymeter\": {\"a\": " + item + "}}");
    files.emplace_back("root an array", "[" + item + "]");

    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        dir.write("energymeter.conf", file);
        std::string out;
        EXPECT_EQ(load(&out), ErrorE::InvalidConfig);
        const auto lines = messages(out, "vesk_energymeter_manager.cpp");
        ASSERT_EQ(lines.size(), 1u) << out;
        EXPECT_EQ(lines[0].rfind("[Exception] Config \"./energymeter.conf\" is not valid. Exception occured: "
                                 "[json.exception.",
                                 0),
                  0u)
            << lines[0];
        // A refused file is neither rewritten nor replaced by its backup.
        EXPECT_EQ(dir.read("energymeter.conf"), file) << "not rewritten";
        const auto meters = manager->get();
        ASSERT_EQ(meters.size(), 1u);
        EXPECT_EQ(meters[0].config.model.get(), ModelE::SDM630);
    }
    EXPECT_TRUE(recorder.gridMonitorEvents().empty());
    // Puts back the file that matches the manager's list.
    dir.write("energymeter.conf", before);
}

TEST_F(EnergymeterManagerTest, TheMissingKeyIsNamedInTheLine)
{
    dir.write("energymeter.conf",
              rigs::meterFile({rigs::meterFileItem(rigs::meterConfig(Shelly, EM3, Network, ENetMonitor), "user_added")}));
    std::string out;
    EXPECT_EQ(load(&out), ErrorE::InvalidConfig);
    // The text after the prefix is the JSON library's own message, naming the missing key.
    EXPECT_EQ(messages(out, "vesk_energymeter_manager.cpp"),
              std::vector<std::string>{"[Exception] Config \"./energymeter.conf\" is not valid. Exception occured: "
                                       "[json.exception.out_of_range.403] key 'user_added' not found"});
    // The list is empty because nothing had been loaded before.
    EXPECT_TRUE(manager->get().empty());
}

TEST_F(EnergymeterManagerTest, NumbersBeyondTheTablesAreTakenAsTheyStand)
{
    std::string file = rigs::meterFile({rigs::meterFileItem(rigs::meterConfig(Eastron, SDM630, EVSE, 7))});
    // The 10 characters replaced are exactly "\"usage\": 7" (7 for the quoted key, then the colon,
    // the space and the digit). 4294967295 is 2^32 - 1.
    dir.write("energymeter.conf", file.replace(file.find("\"usage\": 7"), 10, "\"usage\": 4294967295"));
    EXPECT_EQ(load(), ErrorE::Ok);
    auto meters = manager->get();
    ASSERT_EQ(meters.size(), 1u);
    // The 32 bits are kept as they stand, so the value reads as -1 once cast to a signed type.
    EXPECT_EQ(static_cast<stl::Int32T>(meters[0].config.usage.get()), -1);
    EXPECT_EQ(std::string(emUsageToString(meters[0].config.usage.get()).c_str()), "Unknown");
    // The event is false because this usage is not ENetMonitor.
    EXPECT_EQ(recorder.gridMonitorEvents(), std::vector<bool>{false});
    // Written back as the unsigned number it was read from, and read again.
    EXPECT_EQ(savedFile()["energymeter"][0]["usage"], 4294967295u);
    EXPECT_EQ(load(), ErrorE::Ok);
    meters = manager->get();
    EXPECT_EQ(static_cast<stl::Int32T>(meters[0].config.usage.get()), -1);

    // A maker beyond the table names no driver: the meter keeps what it had.
    file = rigs::meterFile({rigs::meterFileItem(rigs::meterConfig(9, SDM630, EVSE, EVSEMonitor))});
    dir.write("energymeter.conf", file);
    EXPECT_EQ(load(), ErrorE::Ok);
    // Eastron here is left over from the previous load of the same position.
    EXPECT_EQ(manager->get()[0].config.manufacturer.get(), ManufacturerE::Eastron);
}

struct StrategyRow {
    std::string name;
    std::vector<vesk::EnergymeterConfig> list;
    // The expected strategy numbers, in order.
    std::vector<stl::UInt32T> strategies;
    // The expected value of the single grid monitor event.
    bool gridMonitor;
};

// An ENetMonitor meter in the list widens the strategies to {3, 2, 1} whether or not it is
// enabled. The event, however, is true only for an enabled one.
TEST_F(EnergymeterManagerTest, TheStrategiesFollowAGridMonitorInTheListTheEventAnEnabledOne)
{
    vesk::EnergymeterConfig disabled = rigs::meterConfig(Eastron, SDM630, EVSE, ENetMonitor);
    disabled.enable = false;
    const vesk::EnergymeterConfig grid = rigs::meterConfig(Eastron, SDM630, EVSE, ENetMonitor);
    const vesk::EnergymeterConfig point = rigs::meterConfig(CarloGavazzi, EM340, EVSE, EVSEMonitor);
    const vesk::EnergymeterConfig unbuildable = rigs::meterConfig(Shelly, EM3, RS485, ENetMonitor);
    const std::vector<StrategyRow> rows = {
        {"nothing", {}, {3}, false},
        {"a charging point meter", {point}, {3}, false},
        {"a disabled grid monitor", {disabled}, {3, 2, 1}, false},
        {"a grid monitor", {point, grid}, {3, 2, 1}, true},
        // A new meter whose driver cannot be built keeps the defaults, enable true.
        {"an unbuildable grid monitor", {unbuildable}, {3, 2, 1}, true},
    };
    for (const StrategyRow& row : rows) {
        SCOPED_TRACE(row.name);
        recorder.clear();
        EXPECT_EQ(set(row.list), ErrorE::Ok);
        EXPECT_EQ(manager->chargingStrategyList().get(), row.strategies);
        EXPECT_TRUE(manager->chargingStrategyList().updated()) << "raised once, it stays raised";
        EXPECT_EQ(recorder.gridMonitorEvents(), std::vector<bool>{row.gridMonitor});
        set({}); // the next row starts from no meter
    }
}

TEST_F(EnergymeterManagerTest, SetRenumbersTheMetersAndSavesThem)
{
    vesk::EnergymeterConfig first = rigs::meterConfig(Eastron, SDM320C, RS485, ENetMonitor);
    first.internalId = 7u;
    first.rs485Iid = 12u;
    vesk::EnergymeterConfig second = rigs::meterConfig(CarloGavazzi, EM340, EVSE, EVSEMonitor);
    second.internalId = 9u;
    std::string out;
    // The meters are numbered 7 and 9 on the way in, to show that set renumbers them as load does.
    EXPECT_EQ(set({first, second}, &out), ErrorE::Ok);
    const auto meters = manager->get();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0].config.internalId.get(), 0u);
    EXPECT_EQ(meters[1].config.internalId.get(), 1u);
    EXPECT_EQ(meters[0].info.model.get(), ModelE::SDM320C);
    EXPECT_EQ(savedFile()["energymeter"][0]["rs485_id"], 12);
    EXPECT_EQ(savedFile()["energymeter"][1]["internal_id"], 1);
    const auto lines = messages(out, "vesk_energymeter_manager.cpp");
    // Each created device logs its connection and usage numbers. Here that is RS485 (2) with
    // ENetMonitor (2), and below EVSE (4) with EVSEMonitor (1).
    EXPECT_EQ(countOf(lines, "[Info] Creating energymeter device .. communication type: 2Usage: 2"), 1);
    EXPECT_EQ(countOf(lines, "[Info] Creating energymeter device .. communication type: 4Usage: 1"), 1);
}

TEST_F(EnergymeterManagerTest, AnEntryWithoutADriverKeepsTheMetersEarlierConfiguration)
{
    // Debug level is needed for the "Energymeter set." and "Clearing" lines counted below.
    logging::log.setMaxLevel(logging::LvlE::Debug);
    vesk::EnergymeterConfig earlier = rigs::meterConfig(Eastron, SDM630, EVSE, EVSEMonitor);
    earlier.ledZoneIndex = 4u;
    ASSERT_EQ(set({earlier}), ErrorE::Ok);

    std::string out;
    vesk::EnergymeterConfig shellyOnBus = rigs::meterConfig(Shelly, EM3, RS485, ENetMonitor);
    // Neither entry can be built, yet set still returns Ok, which is the result of the save.
    EXPECT_EQ(set({shellyOnBus, shellyOnBus}, &out), ErrorE::Ok) << "the save's result";
    const auto lines = messages(out, "vesk_energymeter_manager.cpp");
    // Each of the two entries logs its own pair of error lines.
    EXPECT_EQ(countOf(lines, "[Error] Unsupported energymeter connection type 2"), 2);
    EXPECT_EQ(countOf(lines, "[Error] Unsupported energymeter model 3"), 2);
    EXPECT_EQ(countOf(lines, "[Debug] Energymeter set. 19"), 2);
    // Clearing is logged once per set, not once per meter.
    EXPECT_EQ(countOf(lines, "[Debug] Clearing energymeters.."), 1);
    EXPECT_EQ(countOf(lines, "[Debug] Clearing energymeters done."), 1);

    const auto meters = manager->get();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0].config.model.get(), ModelE::SDM630) << "the earlier configuration stays";
    EXPECT_EQ(meters[0].config.ledZoneIndex.get(), 4u);
    EXPECT_EQ(meters[0].info.model.get(), ModelE::SDM630);
    EXPECT_EQ(meters[1].config.model.get(), ModelE::Unknown) << "a new position keeps the defaults";
    EXPECT_EQ(meters[1].info.model.get(), ModelE::Unknown);
    EXPECT_EQ(meters[1].config.internalId.get(), 1u) << "but is numbered by its position, never twice 0";
    EXPECT_EQ(savedFile()["energymeter"][1]["internal_id"], 1);
    EXPECT_EQ(savedFile()["energymeter"][0]["model"], SDM630);
    // The saved file mirrors memory: position 0 keeps its earlier model, and position 1 has the
    // default 0.
    EXPECT_EQ(savedFile()["energymeter"][1]["model"], 0);
}

TEST_F(EnergymeterManagerTest, SnapshotFlagsAreClearedByGetUpdateOnly)
{
    ASSERT_EQ(set({rigs::meterConfig(Eastron, SDM630, EVSE, ENetMonitor)}), ErrorE::Ok);
    const auto first = manager->get();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].config.manufacturer.updated());
    EXPECT_TRUE(first[0].info.model.updated());
    // get returns copies and leaves the manager's flags raised.
    const auto again = manager->get();
    EXPECT_TRUE(again[0].config.manufacturer.updated()) << "get leaves the flags";

    auto update = manager->getUpdate();
    EXPECT_TRUE(update[0].config.manufacturer.updated());
    EXPECT_TRUE(update[0].info.model.updated());
    // The first getUpdate lowered every flag, so the second returns none raised.
    update = manager->getUpdate();
    int raised = 0;
    // The two-argument lambda form of forEachField also receives each field's name, which is
    // unused here.
    vesk::forEachField(update[0].config, [&](const char*, const auto& field) { raised += field.updated(); });
    raised += update[0].info.manufacturer.updated() + update[0].info.model.updated();
    raised += update[0].status.connectionStatus.updated() + update[0].status.lastMeasurement.updated();
    EXPECT_EQ(raised, 0);
}

TEST_F(EnergymeterManagerTest, TheSameSetTwiceRebuildsEveryDriver)
{
    rigs::FakeEnergymeter fake;
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    std::string out;
    ASSERT_EQ(set({shelly}, &out), ErrorE::Ok);
    // `out` holds only the second set's output, where the old worker stops once and the new one
    // starts once.
    ASSERT_EQ(set({shelly}, &out), ErrorE::Ok);
    const auto lines = messages(out, "thread.h");
    EXPECT_EQ(countOf(lines, "[Warning] Thread \"EnergymeterNetworkBase\" stopped."), 1) << out;
    EXPECT_EQ(countOf(lines, "[Info] Thread EnergymeterNetworkBase created!"), 1) << out;
    // Rebuilding keeps the grid monitor's strategies.
    EXPECT_EQ(manager->chargingStrategyList().get(), (std::vector<stl::UInt32T>{3, 2, 1}));
}

TEST_F(EnergymeterManagerTest, AnUnreachableMeterReportsOfflineAfterEveryPollItsFlagsRisingOnChangeOnly)
{
    // A short timeout makes each failed poll end quickly.
    setNetworkRequestTimeout(100ms);
    rigs::FakeEnergymeter fake;
    fake.play(rigs::MeterScenario::NotFound);
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Calvorin, VESKmeter, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    rigs::TestCapture capture;
    ASSERT_EQ(manager->set(setList({shelly})), ErrorE::Ok);
    // Lowers the flags raised by set, so reports show only later changes.
    manager->getUpdate();

    // Polls until the next report, stepping the clock: the worker restarts
    // its countdown after each poll.
    const auto poll = [&](std::size_t n) {
        // At most 100 steps of 100 ms, each followed by a short wait for the report to arrive.
        for (int step = 0; step < 100 && recorder.statusUpdateCount() < n; ++step) {
            clock.advance(100ms);
            recorder.waitForStatusUpdates(n, 20ms);
        }
        EXPECT_EQ(recorder.statusUpdateCount(), n);
        const auto updates = recorder.statusUpdates();
        // Returns an empty record when the report never came, and the EXPECT above has already
        // failed.
        return updates.size() >= n ? updates[n - 1] : vesk::EnergymeterGet();
    };
    vesk::EnergymeterGet report = poll(1);
    EXPECT_EQ(report.status.connectionStatus.get(), ConnectionStatusE::Offline);
    EXPECT_FALSE(report.status.connectionStatus.updated()) << "Offline from the start: no change";
    EXPECT_FALSE(report.status.lastMeasurement.updated());
    EXPECT_EQ(report.info.manufacturer.get(), ManufacturerE::Shelly) << "served by the Shelly driver";
    EXPECT_EQ(report.config.manufacturer.get(), ManufacturerE::Calvorin);
    report = poll(2);
    EXPECT_EQ(report.status.connectionStatus.get(), ConnectionStatusE::Offline);

    // From now on the fake answers, so the next report changes the state to Online.
    fake.play(rigs::MeterScenario::Good);
    report = poll(3);
    EXPECT_EQ(report.status.connectionStatus.get(), ConnectionStatusE::Online);
    EXPECT_TRUE(report.status.connectionStatus.updated());
    EXPECT_TRUE(report.status.lastMeasurement.updated());
    report = poll(4);
    EXPECT_TRUE(report.status.connectionStatus.updated()) << "a report clears no flag";
    // Lowers the flags, so the next report shows only new changes.
    manager->getUpdate();
    report = poll(5);
    EXPECT_FALSE(report.status.connectionStatus.updated());
    EXPECT_FALSE(report.status.lastMeasurement.updated()) << "the same reading";
}

TEST_F(EnergymeterManagerTest, FewerEntriesStopTheSurplusMeters)
{
    rigs::FakeEnergymeter fake;
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    const vesk::EnergymeterConfig bus485 = rigs::meterConfig(Eastron, SDM630, RS485, EVSEMonitor);
    rigs::TestCapture capture;
    // Three meters, then one. The network meter at position 1 is stopped.
    ASSERT_EQ(manager->set(setList({bus485, shelly, bus485})), ErrorE::Ok);
    ASSERT_EQ(manager->set(setList({bus485})), ErrorE::Ok);
    EXPECT_EQ(manager->get().size(), 1u);
    const std::size_t before = fake.requestCount();
    clock.advance(3000ms);
    // Leaves any worker time to poll after the clock jump.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(fake.requestCount(), before) << "the network meter no longer polls";
    // The remaining meter is on a bus that is not running, so it reports nothing either.
    EXPECT_EQ(recorder.statusUpdateCount(), 0u);
    EXPECT_EQ(savedFile()["energymeter"].size(), 1u);
}

TEST_F(EnergymeterManagerTest, ConfigGenWritesAnEmptyList)
{
    ASSERT_EQ(set({rigs::meterConfig(Eastron, SDM630, EVSE, EVSEMonitor)}), ErrorE::Ok);
    recorder.clear();
    ErrorE result = ErrorE::UnknownError;
    // configGen clears the list, writes an empty file and tells of no grid monitor.
    rigs::captureStdout([&] { result = manager->configGen(); });
    EXPECT_EQ(result, ErrorE::Ok);
    EXPECT_TRUE(manager->get().empty());
    EXPECT_EQ(recorder.gridMonitorEvents(), std::vector<bool>{false});
    EXPECT_EQ(dir.read("energymeter.conf"), "{\n    \"energymeter\": []\n}");
}

TEST_F(EnergymeterManagerTest, RefusedSetsChangeNothing)
{
    // The most meters that a single set may carry.
    constexpr std::size_t kMost = static_cast<std::size_t>(EnergymeterManager::METER_COUNT_MAX);
    rigs::FakeEnergymeter fake;
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    const vesk::EnergymeterConfig pulses = rigs::meterConfig(Eastron, SDM630, EVSE, EVSEMonitor);
    rigs::TestCapture capture;
    ASSERT_EQ(manager->set(setList({pulses})), ErrorE::Ok);
    const std::string saved = dir.read("energymeter.conf");
    recorder.clear();

    struct Case {
        const char* what;
        std::vector<vesk::EnergymeterConfig> list;
        ErrorE result;
        bool unwritable; // a directory where the file belongs
    };
    const Case cases[] = {
        {"a file that cannot be written", {shelly, shelly}, ErrorE::WriteError, true},
        {"more meters than a set may carry",
         std::vector<vesk::EnergymeterConfig>(kMost + 1, shelly),
         ErrorE::MaximumItemCountReached, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unwritable) {
            // A directory standing where the file belongs makes writing it fail.
            std::filesystem::remove(dir.file("energymeter.conf"));
            std::filesystem::create_directory(dir.file("energymeter.conf"));
        }
        EXPECT_EQ(manager->set(setList(c.list)), c.result);
        if (c.unwritable) {
            std::filesystem::remove(dir.file("energymeter.conf"));
            dir.write("energymeter.conf", saved);
        }
        const auto meters = manager->get();
        ASSERT_EQ(meters.size(), 1u);
        EXPECT_EQ(meters[0].config.model.get(), ModelE::SDM630);
        EXPECT_EQ(meters[0].info.model.get(), ModelE::SDM630);
        // The pulse meter's list, {3}, stays in place after each refusal.
        EXPECT_EQ(manager->chargingStrategyList().get(), std::vector<stl::UInt32T>{3});
        EXPECT_TRUE(recorder.gridMonitorEvents().empty()) << "nothing to tell";
        EXPECT_EQ(dir.read("energymeter.conf"), saved);
    }
    // The workers of the drivers built for the refused list are gone.
    const std::size_t polled = fake.requestCount();
    clock.advance(3000ms);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(fake.requestCount(), polled);
    const auto lines = messages(capture.take(), "thread.h");
    // Two workers created and two stopped, both from the two network meters of the unwritable
    // case. The over-long list is therefore refused before any driver is built.
    EXPECT_EQ(countOf(lines, "[Info] Thread EnergymeterNetworkBase created!"), 2);
    EXPECT_EQ(countOf(lines, "[Warning] Thread \"EnergymeterNetworkBase\" stopped."), 2);

    // The most a set may carry is taken.
    EXPECT_EQ(manager->set(setList(std::vector<vesk::EnergymeterConfig>(kMost, pulses))), ErrorE::Ok);
    EXPECT_EQ(manager->get().size(), kMost);
}

// A meter whose driver cannot serve the request at all, or not the same meter
// as before, shows no reading of the meter it had: its status starts over.
TEST_F(EnergymeterManagerTest, AReplacedMeterStartsFromTheStatusOfAFreshStart)
{
    rigs::FakeEnergymeter fake;
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    vesk::EnergymeterConfig otherZone = shelly;
    otherZone.ledZoneIndex = 3u;
    vesk::EnergymeterConfig otherAddress = shelly;
    otherAddress.ip = stl::String("127.0.0.9");
    const vesk::EnergymeterConfig onBus = rigs::meterConfig(Eastron, SDM630, RS485, ENetMonitor);
    const vesk::EnergymeterConfig unserved = rigs::meterConfig(Shelly, EM3, RS485, ENetMonitor);
    struct Case {
        const char* what;
        vesk::EnergymeterConfig config;
        ConnectionStatusE status;
    };
    // Only a change of LED zone keeps the same meter and its reading. A new address, a bus driver
    // or no driver starts over Offline.
    const Case cases[] = {
        {"the same meter, another zone", otherZone, ConnectionStatusE::Online},
        {"the same maker at another address", otherAddress, ConnectionStatusE::Offline},
        {"a bus meter in its place", onBus, ConnectionStatusE::Offline},
        {"a meter no driver serves", unserved, ConnectionStatusE::Offline},
    };
    rigs::TestCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        ASSERT_EQ(manager->set(setList({shelly})), ErrorE::Ok);
        // Steps the clock until the first report arrives, or gives up after 100 steps.
        for (int step = 0; step < 100 && recorder.statusUpdateCount() == 0; ++step) {
            clock.advance(100ms);
            recorder.waitForStatusUpdates(1, 20ms);
        }
        ASSERT_EQ(manager->get()[0].status.connectionStatus.get(), ConnectionStatusE::Online);
        const Measurement read = manager->get()[0].status.lastMeasurement.get();
        // A real reading exists, so a fresh status can be told apart from a kept one.
        ASSERT_FALSE(read == Measurement());
        manager->getUpdate();

        ASSERT_EQ(manager->set(setList({c.config})), ErrorE::Ok);
        const vesk::EnergymeterGet meter = manager->getUpdate()[0];
        EXPECT_EQ(meter.status.connectionStatus.get(), c.status);
        // Offline marks a fresh start, which also clears the reading and raises both flags.
        const bool fresh = c.status == ConnectionStatusE::Offline;
        EXPECT_EQ(meter.status.lastMeasurement.get() == Measurement(), fresh);
        // The cloud hears of it like of any change.
        EXPECT_EQ(meter.status.connectionStatus.updated(), fresh);
        EXPECT_EQ(meter.status.lastMeasurement.updated(), fresh);
    }
}

// --- Bus meters on a running bus ----------------------------------------------

TEST(EnergymeterManagerOnTheBus, AReconfiguredBusMeterLeavesTheBusBeforeItsSuccessorJoins)
{
    rigs::BoardBench bench;
    rigs::TempDir dir(true);
    // The pacer is attached before the bus starts, so waitPasses can tell when the bus worker has
    // gone round.
    rigs::FakeBusDevice pacer(bench.bus, 0ms);
    ASSERT_TRUE(bench.bus.attachSlave(&pacer));
    rigs::TestCapture capture;
    bench.startBus();
    {
        EnergymeterManager manager(kPath);
        manager.setBus(bench.bus);
        vesk::EnergymeterConfig meter = rigs::meterConfig(Eastron, SDM630, RS485, ENetMonitor);
        ASSERT_EQ(manager.set(setList({meter})), ErrorE::Ok);
        bench.clock.advance(1000ms);
        ASSERT_TRUE(pacer.waitPasses(1));
        capture.take();

        meter.rs485Iid = 5u;
        // A new bus address and a second meter: both new drivers attach, with no refused
        // attachment.
        ASSERT_EQ(manager.set(setList({meter, meter})), ErrorE::Ok);
        ASSERT_TRUE(pacer.waitPasses(1));
        const auto lines = messages(capture.take(), "rs485.cpp");
        EXPECT_EQ(countOf(lines, "[Info] RS485 slave attached"), 2);
        EXPECT_EQ(countOf(lines, "[Error] RS485 slave NOT attached (2)"), 0);
        bench.clock.advance(1000ms);
        ASSERT_TRUE(pacer.waitPasses(1));
        EXPECT_EQ(countOf(messages(capture.take(), "rs485.cpp"), "[Info] Device not configured yet. Configuring.."), 2)
            << "the two new meters only";

        // Gone from the bus before they are destroyed: the bus worker goes on
        // visiting what is left (any use of a destroyed meter shows under the
        // address sanitizer).
        ASSERT_EQ(manager.set(setList({meter})), ErrorE::Ok);
        bench.clock.advance(1000ms);
        ASSERT_TRUE(pacer.waitPasses(2));
        EXPECT_EQ(countOf(messages(capture.take(), "rs485.cpp"), "[Info] Device not configured yet. Configuring.."), 1);
        // With the list empty, the bus worker finds no meter left to configure.
        ASSERT_EQ(manager.set(setList({})), ErrorE::Ok);
        bench.clock.advance(1000ms);
        ASSERT_TRUE(pacer.waitPasses(2));
        EXPECT_EQ(countOf(messages(capture.take(), "rs485.cpp"), "[Info] Device not configured yet. Configuring.."), 0);
    }
    bench.stopBus();
}

TEST(EnergymeterManagerOnTheBus, BusMetersComeAndGoWhileTheBusDoesNotRun)
{
    stl::driver::board::RS485 bus;
    rigs::TempDir dir(true);
    rigs::TestCapture capture;
    EnergymeterManager manager(kPath);
    manager.setBus(bus);
    const vesk::EnergymeterConfig meter = rigs::meterConfig(CarloGavazzi, EM340, RS485, EVSEMonitor);
    // Three rounds of growing to two meters and shrinking to one, attaching and detaching each
    // time.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(manager.set(setList({meter, meter})), ErrorE::Ok);
        ASSERT_EQ(manager.set(setList({meter})), ErrorE::Ok);
    }
    // Resets the meter at index 0.
    manager.reset(0);
    manager.reset(5); // no such meter: nothing
}

// --- Stopping never waits out the request time-outs -------------------------

class EnergymeterManagerSilentMeter : public EnergymeterManagerTest {
protected:
    void startSilentMeter()
    {
        // A two-minute timeout, so a stop that waited for the request would fail promptly()'s
        // five-second limit.
        setNetworkRequestTimeout(120s);
        fake.play(rigs::MeterScenario::Silent);
        vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
        shelly.ip = stl::String("127.0.0.1");
        ASSERT_EQ(manager->set(setList({shelly})), ErrorE::Ok);
        clock.advance(1500ms);
        // Waits until the fake holds the request, so the poll is surely in progress.
        ASSERT_TRUE(fake.waitForHeld(1, 5s));
    }

    rigs::FakeEnergymeter fake;
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
};

template <class Operation>
bool promptly(Operation&& operation)
{
    // Runs the operation on a thread of its own and reports whether it finished within five
    // seconds. It then waits for it regardless, so the test never ends with the operation still
    // running.
    auto done = std::async(std::launch::async, std::forward<Operation>(operation));
    const bool prompt = done.wait_for(5s) == std::future_status::ready;
    done.wait();
    return prompt;
}

TEST_F(EnergymeterManagerSilentMeter, ReconfiguringReturnsPromptly)
{
    rigs::TestCapture capture;
    startSilentMeter();
    EXPECT_TRUE(promptly([&] { EXPECT_EQ(manager->set(setList({})), ErrorE::Ok); }));
    // The meter is taken out while its poll hangs, and the poll's eventual result is not
    // delivered.
    EXPECT_EQ(recorder.statusUpdateCount(), 0u) << "the abandoned poll of a meter taken out reaches nobody";
}

TEST_F(EnergymeterManagerSilentMeter, DestroyingTheManagerReturnsPromptly)
{
    rigs::TestCapture capture;
    startSilentMeter();
    EXPECT_TRUE(promptly([&] { manager.reset(); }));
}

TEST_F(EnergymeterManagerSilentMeter, SnapshotsAreAnsweredWhileAPollWaits)
{
    rigs::TestCapture capture;
    startSilentMeter();
    EXPECT_TRUE(promptly([&] {
        EXPECT_EQ(manager->get().size(), 1u);
        EXPECT_EQ(manager->chargingStrategyList().get().size(), 3u);
    }));
}

// --- Threads ------------------------------------------------------------------

// Runs the manual clock fast on a thread of its own, so that the network
// meters poll all the time.
class FastClock {
public:
    // Moves the clock 500 ms every 2 ms until stopped.
    explicit FastClock(rigs::ManualClock& clock)
        : m_thread([this, &clock] {
              while (!m_done) {
                  clock.advance(500ms);
                  std::this_thread::sleep_for(2ms);
              }
          })
    {
    }
    ~FastClock() { stop(); }
    // Can be called twice: the destructor calls it after the test already has.
    void stop()
    {
        m_done = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    // Declared before m_thread, so it is set up before the thread starts reading it.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// An observer that takes a lock of its own, as the EVSE manager does, whose
// owner reads the meters while holding that lock: a set on another thread
// must neither deadlock with it nor with the meters' workers reporting.
class LockingObserver : public vesk::EnergymeterObserver {
public:
    LockingObserver() : vesk::EnergymeterObserver(stl::String("EVSEManager")) {}
    void handleEnergymeterStatusUpdateEvent(const vesk::EnergymeterGet& meter) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastPower = meter.status.lastMeasurement.get().power;
        ++reports;
    }
    void handleEnergymeterENetMonitorEvent(bool present) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        gridMonitor = present;
    }

    // Guards the three fields below, both in the handlers and in the test's reader.
    std::mutex mutex;
    float lastPower = 0.0f;
    int reports = 0;
    bool gridMonitor = false;
};

TEST_F(EnergymeterManagerTest, SetWhileMetersReportToAnObserverThatTakesItsOwnLock)
{
    rigs::FakeEnergymeter fake;
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    LockingObserver observer;
    rigs::TestCapture capture;
    manager->registerObserver(observer);

    std::atomic<bool> done{false};
    FastClock ticker(clock);
    // The observer's owner reads the meters under its own lock.
    std::thread reader([&] {
        while (!done) {
            std::lock_guard<std::mutex> lock(observer.mutex);
            manager->get();
            manager->chargingStrategyList();
        }
    });
    // Twenty rounds of setting two meters. Every fourth round also lowers the flags and shrinks
    // the list to one.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(manager->set(setList({shelly, shelly})), ErrorE::Ok);
        std::this_thread::sleep_for(20ms);
        if (round % 4 == 0) {
            manager->getUpdate();
            ASSERT_EQ(manager->set(setList({shelly})), ErrorE::Ok);
        }
    }
    // Requires at least one report to have reached the observer through all of this.
    ASSERT_TRUE(rigs::waitUntil([&] {
        std::lock_guard<std::mutex> lock(observer.mutex);
        return observer.reports > 0;
    }));
    // The reader and the ticker are stopped before the observer is unregistered, so nothing
    // touches it while the result is checked.
    done = true;
    ticker.stop();
    reader.join();
    manager->unregisterObserver(observer);
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_EQ(observer.lastPower, 1035.0f);
    EXPECT_TRUE(observer.gridMonitor);
}

TEST_F(EnergymeterManagerTest, AnUnregisteredObserverHearsNothingMore)
{
    rigs::FakeEnergymeter fake;
    vesk::setNetworkMeterPort(static_cast<stl::UInt16T>(fake.port()));
    vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
    shelly.ip = stl::String("127.0.0.1");
    rigs::TestCapture capture;
    auto leaving = std::make_unique<rigs::EnergymeterEventRecorder>("LEDStripManager");
    manager->registerObserver(*leaving);
    std::atomic<int> late{0};
    std::atomic<bool> unregistered{false};
    // Counts the notifications that arrive after `unregistered` is set.
    leaving->whileNotified([&] { late += unregistered ? 1 : 0; });
    ASSERT_EQ(manager->set(setList({shelly, shelly, shelly})), ErrorE::Ok);
    FastClock ticker(clock);
    ASSERT_TRUE(leaving->waitForStatusUpdates(3));
    manager->unregisterObserver(*leaving);
    unregistered = true;
    leaving.reset(); // a report still walking the list would use it now
    const std::size_t seen = recorder.statusUpdateCount();
    // Three more reports reach the remaining recorder, so the meters kept polling after the
    // unregistration.
    ASSERT_TRUE(recorder.waitForStatusUpdates(seen + 3));
    ticker.stop();
    EXPECT_EQ(late, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers handle huge stacks their own way; the plain build shows it.
TEST(EnergymeterManagerDeathTest, AMeterWhoseWorkerCannotStartKeepsWhatItHadAndTheProcessGoesOn)
{
    // The threadsafe style re-runs the test binary for the child, so state from other tests does
    // not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            logging::log.setMaxLevel(logging::LvlE::Debug);
            bool kept = false;
            {
                rigs::TempDir dir(true);
                stl::driver::board::RS485 bus;
                EnergymeterManager manager(kPath);
                manager.setBus(bus);
                const bool first = manager.set(setList({rigs::meterConfig(Eastron, SDM630, EVSE, EVSEMonitor)})) ==
                                   ErrorE::Ok;
                // From now on no thread can be made: its stack would be larger
                // than any address space, 32 bits or 64.
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setstacksize(&attr, (SIZE_MAX / 4 * 3) & ~static_cast<size_t>(0xFFFF));
                pthread_setattr_default_np(&attr);
                vesk::EnergymeterConfig shelly = rigs::meterConfig(Shelly, EM3, Network, ENetMonitor);
                shelly.ip = stl::String("127.0.0.1");
                const bool second = manager.set(setList({shelly, shelly})) == ErrorE::Ok;
                const auto meters = manager.get();
                kept = first && second && meters.size() == 2 && meters[0].config.model.get() == ModelE::SDM630 &&
                       meters[1].config.model.get() == ModelE::Unknown &&
                       savedFile()["energymeter"][0]["model"] == SDM630;
            }
            std::printf("%s\n", kept ? "each meter as it was" : "changed");
            std::fflush(stdout);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "Thread EnergymeterNetworkBase cannot be started!.*Energymeter set\\. 9.*each meter as it was");
}
#endif

TEST(EnergymeterManagerDeathTest, AnObserverIsRegisteredOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EnergymeterManager manager(kPath);
    rigs::EnergymeterEventRecorder observer;
    rigs::captureStdout([&] { manager.registerObserver(observer); });
    // A second registration of the same observer ends the process with code 255.
    EXPECT_EXIT(manager.registerObserver(observer), testing::ExitedWithCode(255), "");
}

} // namespace
