/*
 * Checks DeviceManager on its own, each test in a fresh temporary working directory. configLoad
 * reads device.conf. It writes creation values when the file is missing, falls back to
 * device.conf.backup when the file is broken or gone, and refuses invalid files without touching
 * them. infoLoad looks for config.json here, then in the parent. Sets answer WriteError when a
 * save fails and keep the hardware code and current limits that other threads wrote meanwhile.
 * Update snapshots, the pairing window and the full and delta documents are checked with a manual
 * clock, and threaded tests check consistent saves and readers that do not wait for a set blocked
 * on the EVSE manager.
 */
#include "vesk/vesk_device_manager.h"

#include "log/log.h"
#include "rigs/evse_manager_bench.h"
#include "rigs/log_lines.h"
#include "rigs/manual_clock.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_evse_manager.h"
#include "vesk/vesk_evse_observer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using PairE = vesk::network::protocol::VESKPairResponseE;

// A device manager in a working directory of its own. Nothing here starts
// it: a start opens the station's serial port, which only whole-process
// tests (with a pseudo-terminal in its place) may do.
class DeviceManagerTest : public ::testing::Test {
protected:
    // The logger's maximum level is restored after each test, since loading device.conf can set it
    // through log_level_max.
    void SetUp() override { m_savedLevel = logging::log.maxLevel(); }
    void TearDown() override { logging::log.setMaxLevel(m_savedLevel); }

    // Reads a file of the temporary directory, which is where the manager's relative paths land.
    json file(const std::string& name) const { return json::parse(m_dir.read(name)); }

    rigs::TempDir m_dir{true};
    logging::LvlE m_savedLevel = logging::LvlE::Info;
};

// Returns the key only when the file spells it charging_stratgy, as device.conf does; otherwise
// returns an empty string.
std::string strategyKey(const json& conf)
{
    return conf.contains("charging_stratgy") ? "charging_stratgy" : "";
}

TEST_F(DeviceManagerTest, AMissingFileIsWrittenWithItsCreationValuesThenLoadedAndRewritten)
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok);

    // The file as it was made is the backup of the loaded one: the records'
    // own defaults (32 A, one phase) are in neither.
    EXPECT_EQ(file("device.conf.backup"), json::parse(R"({"hardware": "Quorra", "input_phase_count": 3,
        "main_circuit_breaker_current_max": 10, "charger_circuit_breaker_current_max": 10,
        "auto_authorize": false, "charging_current_user": 10, "charging_stratgy": 1})"));
    // The loaded file is rewritten with log_level_max added, 1 here, which the creation file
    // lacks.
    const json conf = file("device.conf");
    EXPECT_EQ(strategyKey(conf), "charging_stratgy");
    EXPECT_EQ(conf, json::parse(R"({"hardware": "Quorra", "input_phase_count": 3,
        "main_circuit_breaker_current_max": 10, "charger_circuit_breaker_current_max": 10,
        "auto_authorize": false, "charging_current_user": 10, "charging_stratgy": 1,
        "log_level_max": 1})"));

    const auto internal = manager.deviceInternalGet().configInternal;
    EXPECT_EQ(internal.inputPhaseCount.get(), 3u);
    EXPECT_EQ(internal.mainCBCurrentMax.get(), 10u);
    EXPECT_EQ(manager.deviceGet().config.chargingCurrentUser.get(), 10u);
    // And the EVSE manager has them too.
    EXPECT_EQ(manager.evseManager().phaseCount(), 3u);
}

TEST_F(DeviceManagerTest, LoadedValuesReachTheRecordsTheLoggerAndTheEVSEManager)
{
    // Lower-case hardware name and log level 3; both are read, and the name is saved in its own
    // spelling.
    const char* const installed = R"({"hardware": "vantrix", "input_phase_count": 1,
        "main_circuit_breaker_current_max": 63, "charger_circuit_breaker_current_max": 40,
        "auto_authorize": true, "charging_current_user": 20, "charging_stratgy": 3, "log_level_max": 3})";
    m_dir.write("device.conf", installed);
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok);
    // Saved with every loaded value in place: the backup is the installer's
    // file, not a mix of it and the records' defaults.
    EXPECT_EQ(file("device.conf.backup"), json::parse(installed));
    json saved = json::parse(installed);
    // Only the hardware name changes on the rewrite, to Vantrix.
    saved["hardware"] = "Vantrix";
    EXPECT_EQ(file("device.conf"), saved);

    const auto get = manager.deviceGet();
    EXPECT_EQ(get.info.hardware.get(), vesk::hardware::Vantrix);
    EXPECT_EQ(get.config.chargingStrategy.get(), vesk::device::ChargingStrategyE::Boost);
    EXPECT_TRUE(get.config.autoAuthorize.get());
    EXPECT_EQ(get.config.chargingCurrentUser.get(), 20u);
    EXPECT_EQ(manager.deviceInternalGet().configInternal.mainCBCurrentMax.get(), 63u);
    // log_level_max 3 sets the logger to Warning, and charging_stratgy 3 is Boost, both in the
    // records and in the EVSE manager.
    EXPECT_EQ(logging::log.maxLevel(), logging::LvlE::Warning);
    EXPECT_EQ(manager.evseManager().strategy(), vesk::device::ChargingStrategyE::Boost);
    EXPECT_EQ(file("device.conf")["hardware"], "Vantrix");
}

TEST_F(DeviceManagerTest, InvalidFilesAreRefusedWithoutTouchingAnything)
{
    // Each text is refused whole: a misspelt key, a number for hardware, a string phase count, 0
    // for a boolean, and an array.
    const char* const cases[] = {
        // the data documents' spelling is not the file's
        R"({"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 10,
            "charger_circuit_breaker_current_max": 10, "auto_authorize": false, "charging_current_user": 10,
            "charging_strategy": 1})",
        R"({"hardware": 1, "input_phase_count": 3, "main_circuit_breaker_current_max": 10,
            "charger_circuit_breaker_current_max": 10, "auto_authorize": false, "charging_current_user": 10,
            "charging_stratgy": 1})",
        R"({"hardware": "Quorra", "input_phase_count": "3", "main_circuit_breaker_current_max": 10,
            "charger_circuit_breaker_current_max": 10, "auto_authorize": false, "charging_current_user": 10,
            "charging_stratgy": 1})",
        R"({"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 10,
            "charger_circuit_breaker_current_max": 10, "auto_authorize": 0, "charging_current_user": 10,
            "charging_stratgy": 1})",
        R"([1, 2, 3])",
    };
    for (const char* text : cases) {
        m_dir.write("device.conf", text);
        vesk::DeviceManager manager(stl::Version(1, 0, 0));
        std::string out;
        stl::ErrorE result = stl::ErrorE::Ok;
        out = rigs::captureStdout([&] { result = manager.configLoad(); });
        EXPECT_EQ(result, stl::ErrorE::InvalidConfig) << text;
        EXPECT_NE(out.find("Config \"./device.conf\" is not valid. "), std::string::npos) << out;
        // The refused file stays on disk exactly as written.
        EXPECT_EQ(m_dir.read("device.conf"), text);
        // 16 is what the records hold before any load: nothing from the file, and no creation
        // values, reached them.
        EXPECT_EQ(manager.deviceGet().config.chargingCurrentUser.get(), 16u);
    }
}

TEST_F(DeviceManagerTest, ABrokenOrLostFileIsLoadedFromItsBackup)
{
    const std::string good = R"({"hardware": "Quill", "input_phase_count": 3, "main_circuit_breaker_current_max": 25,
        "charger_circuit_breaker_current_max": 20, "auto_authorize": false, "charging_current_user": 12,
        "charging_stratgy": 2})";
    // Both a truncated file and a missing one fall back to the backup.
    for (const bool lost : {false, true}) {
        m_dir.write("device.conf.backup", good);
        if (lost) {
            std::filesystem::remove(m_dir.file("device.conf"));
        } else {
            m_dir.write("device.conf", "{\"hardware\": ");
        }
        vesk::DeviceManager manager(stl::Version(1, 0, 0));
        ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok) << lost;
        EXPECT_EQ(manager.deviceGet().config.chargingCurrentUser.get(), 12u) << lost;
        // The file is rewritten from the backup's values.
        EXPECT_EQ(file("device.conf")["main_circuit_breaker_current_max"], 25) << lost;
    }
}

TEST_F(DeviceManagerTest, DeviceInformationFileIsLookedForHereThenInTheParent)
{
    std::filesystem::create_directory(m_dir.file("work"));
    // The test moves into a subdirectory; Back returns to the temporary directory when the scope
    // ends, also after a failed check.
    ASSERT_EQ(::chdir(m_dir.file("work").c_str()), 0);
    struct Back {
        std::string to;
        ~Back() { (void)::chdir(to.c_str()); }
    } back{m_dir.path()};

    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    // There is no config.json here or in the parent yet.
    EXPECT_EQ(manager.infoLoad(), stl::ErrorE::NotFound);

    m_dir.write("config.json", R"({"id": "PARENT-1"})");
    // The parent's file is found, and its id becomes the serial number.
    const auto out = rigs::captureStdout([&] { EXPECT_EQ(manager.infoLoad(), stl::ErrorE::Ok); });
    EXPECT_NE(out.find("Device serial number: \"PARENT-1\""), std::string::npos);
    EXPECT_STREQ(manager.deviceGet().info.serialNumber.get().c_str(), "PARENT-1");

    m_dir.write("work/config.json", R"({"id": "HERE-2"})");
    // A file here wins over the parent's.
    EXPECT_EQ(manager.infoLoad(), stl::ErrorE::Ok);
    EXPECT_STREQ(manager.deviceGet().info.serialNumber.get().c_str(), "HERE-2");

    m_dir.write("work/config.json", R"({"id": 17})");
    // A non-string id is InvalidConfig, while text that is not JSON is ReadError.
    const auto bad = rigs::captureStdout([&] { EXPECT_EQ(manager.infoLoad(), stl::ErrorE::InvalidConfig); });
    EXPECT_NE(bad.find("Info file \"./config.json\" is not valid. Exception occured: "), std::string::npos) << bad;

    m_dir.write("work/config.json", "not json");
    EXPECT_EQ(manager.infoLoad(), stl::ErrorE::ReadError);

    // A load keeps the serial number: the internal set starts from the
    // information in force.
    m_dir.write("work/config.json", R"({"id": "HERE-3"})");
    ASSERT_EQ(manager.infoLoad(), stl::ErrorE::Ok);
    ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok);
    EXPECT_STREQ(manager.deviceGet().info.serialNumber.get().c_str(), "HERE-3");
}

TEST_F(DeviceManagerTest, SetsThatCannotBeSavedChangeNothing)
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    // A directory where the file belongs: every save fails.
    std::filesystem::create_directory(m_dir.file("device.conf"));
    const vesk::DeviceGet before = manager.deviceGet();
    const vesk::DeviceInternalGet internalBefore = manager.deviceInternalGet();
    const auto strategy = manager.evseManager().strategy();
    const stl::SizeT phases = manager.evseManager().phaseCount();

    // The user set differs in strategy and current, so an unchanged record shows it was not
    // stored.
    vesk::DeviceSet set{before.config};
    set.config.chargingStrategy = vesk::device::ChargingStrategyE::Eko;
    set.config.chargingCurrentUser = 7u;
    // The failed save leaves the records and the EVSE manager as before.
    EXPECT_EQ(manager.deviceSet(set), stl::ErrorE::WriteError);
    EXPECT_EQ(manager.deviceGet().config.chargingCurrentUser.get(), before.config.chargingCurrentUser.get());
    EXPECT_EQ(manager.deviceGet().config.chargingStrategy.get(), before.config.chargingStrategy.get());
    EXPECT_EQ(manager.evseManager().strategy(), strategy) << "nothing reached the EVSE manager";

    vesk::DeviceInternalSet internal{internalBefore.configInternal, before.info};
    internal.configInternal.inputPhaseCount = 3u;
    internal.info.hardware = vesk::hardware::Quill;
    EXPECT_EQ(manager.deviceInternalSet(internal), stl::ErrorE::WriteError);
    EXPECT_EQ(manager.deviceInternalGet().configInternal.inputPhaseCount.get(),
              internalBefore.configInternal.inputPhaseCount.get());
    EXPECT_EQ(manager.deviceGet().info.hardware.get(), before.info.hardware.get());
    EXPECT_EQ(manager.evseManager().phaseCount(), phases);
    // The set asked for 3 phases; were the count already 3, the unchanged check above would prove
    // nothing.
    ASSERT_NE(phases, 3u);
}

TEST_F(DeviceManagerTest, APhaseCountWhoseChargingModesCannotBeSavedIsAnsweredAsAFileNotWritten)
{
    // A bus whose worker does not run: the points are attached, nothing asked.
    stl::driver::board::RS485 bus;
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok);
    // Two points attached on a bus whose worker never runs.
    manager.evseManager().setBus(bus);
    ASSERT_EQ(manager.evseManager().evseInternalSet(rigs::evseEntries({1, 2})), stl::ErrorE::Ok);
    // A directory where the points' file belongs; device.conf saves.
    std::filesystem::remove(m_dir.file("evse.conf"));
    std::filesystem::create_directory(m_dir.file("evse.conf"));
    vesk::DeviceInternalSet internal{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
    // Picks a phase count other than the current one: 1 becomes 3, anything else becomes 1.
    const stl::UInt32T other = internal.configInternal.inputPhaseCount.get() == 1u ? 3u : 1u;
    internal.configInternal.inputPhaseCount = other;
    // device.conf saves but the points' modes cannot. So the set answers WriteError while the new
    // count is in force in the records and the EVSE manager.
    rigs::captureStdout([&] { EXPECT_EQ(manager.deviceInternalSet(internal), stl::ErrorE::WriteError); });
    EXPECT_EQ(manager.deviceInternalGet().configInternal.inputPhaseCount.get(), other);
    EXPECT_EQ(manager.evseManager().phaseCount(), other);

    // Until the modes are on disk every set saves them again, and says so
    // while it cannot; the set itself is in force.
    vesk::DeviceSet user{manager.deviceGet().config};
    user.config.chargingCurrentUser = 7u;
    stl::ErrorE answered = stl::ErrorE::Ok;
    // A user set with no phase change retries the pending mode save and answers WriteError, while
    // its own current still reaches the records and the file.
    rigs::captureStdout([&] { answered = manager.deviceSet(user); });
    EXPECT_EQ(answered, stl::ErrorE::WriteError);
    EXPECT_EQ(manager.deviceGet().config.chargingCurrentUser.get(), 7u);
    EXPECT_EQ(file("device.conf")["charging_current_user"], 7u);

    std::filesystem::remove(m_dir.file("evse.conf"));
    // With the directory gone the retry succeeds.
    EXPECT_EQ(manager.deviceInternalSet(internal), stl::ErrorE::Ok);
    ASSERT_TRUE(std::filesystem::is_regular_file(m_dir.file("evse.conf")));
    const json points = file("evse.conf")["evse"];
    ASSERT_EQ(points.size(), 2u);
    for (const json& point : points) {
        // Each point's mode follows the count: 2 for one phase, 3 for three, as other picks.
        EXPECT_EQ(point["charging_mode"], other == 1u ? 2 : 3);
    }

    // On disk now: a set that changes no point's mode has nothing more to
    // save.
    std::filesystem::remove(m_dir.file("evse.conf"));
    EXPECT_EQ(manager.deviceSet(user), stl::ErrorE::Ok);
    // Nothing was pending, so no evse.conf is written.
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("evse.conf")));
}

TEST_F(DeviceManagerTest, AHardwareTypeWithoutANameIsSavedAsUnknown)
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    vesk::DeviceInternalSet set{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
    // 200 has no name among the hardware types, so the file gets "Unknown", which loads back as
    // Unknown.
    set.info.hardware = static_cast<vesk::hardware::VESKHardwareTypeE>(200);
    ASSERT_EQ(manager.deviceInternalSet(set), stl::ErrorE::Ok);
    EXPECT_EQ(file("device.conf")["hardware"], "Unknown");
    // The file loads back.
    vesk::DeviceManager next(stl::Version(1, 0, 0));
    ASSERT_EQ(next.configLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(next.deviceGet().info.hardware.get(), vesk::hardware::Unknown);
}

TEST_F(DeviceManagerTest, APatchOfTheConfigurationLeavesTheDeviceInformationAsItStands)
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    vesk::DeviceInternalSet quorra{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
    quorra.info.hardware = vesk::hardware::Quorra;
    ASSERT_EQ(manager.deviceInternalSet(quorra), stl::ErrorE::Ok);
    // With no points, the Quorra's code is QRA.
    manager.updateHwConfig({});
    ASSERT_STREQ(manager.deviceGet().info.hwConfig.get().c_str(), "QRA");

    vesk::EVSEInternalGet socket;
    socket.configInternal.outletType = vesk::hardware::evse::EVSEOutletTypeE::Socket;
    // The patch runs between the patch's read and its save: where a request
    // thread's hardware code would land meanwhile.
    ASSERT_EQ(manager.deviceConfigPatch([&manager, &socket](vesk::DeviceConfig& config, vesk::DeviceInternalConfig&) {
        // Two socket points refresh the code to QRA2Z inside the patch, and the patch's save keeps
        // it rather than writing back the information read before.
        manager.updateHwConfig({socket, socket});
        config.chargingCurrentUser = 9u;
    }),
              stl::ErrorE::Ok);
    EXPECT_STREQ(manager.deviceGet().info.hwConfig.get().c_str(), "QRA2Z");
    EXPECT_EQ(manager.deviceGet().config.chargingCurrentUser.get(), 9u);
    EXPECT_EQ(manager.deviceGet().info.hardware.get(), vesk::hardware::Quorra);
}

TEST_F(DeviceManagerTest, AnInstallerSetLeavesTheDeviceInformationAsItStands)
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    // The refresh and the snapshot leave no change flagged, so the flags checked below come only
    // from later changes.
    manager.updateHwConfig({});
    (void)manager.deviceGetUpdate();
    // The set is built from the information as it was read, as a request
    // thread builds it; another thread's hardware code and current bounds
    // land before the set is stored.
    vesk::DeviceInternalSet set{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
    set.configInternal.mainCBCurrentMax = 40u;
    set.info.hardware = vesk::hardware::Quill;

    vesk::EVSEInternalGet socket;
    socket.configInternal.outletType = vesk::hardware::evse::EVSEOutletTypeE::Socket;
    // Another thread's refresh and limits land after the set was built from the old information.
    manager.updateHwConfig({socket, socket});
    vesk::EVSEGet point;
    point.info.chargingCurrentMin = 6u;
    point.info.chargingCurrentMax = 16u;
    manager.updateCurrentLimits({point});

    ASSERT_EQ(manager.deviceInternalSet(set), stl::ErrorE::Ok);
    vesk::DeviceGet get = manager.deviceGetUpdate();
    EXPECT_EQ(get.info.hardware.get(), vesk::hardware::Quill);
    // The installer's hardware is stored and flagged.
    EXPECT_TRUE(get.info.hardware.updated());
    EXPECT_EQ(manager.deviceInternalGet().configInternal.mainCBCurrentMax.get(), 40u);
    // What the other thread wrote is still there, and still to be reported.
    EXPECT_STREQ(get.info.hwConfig.get().c_str(), "QRA2Z");
    EXPECT_TRUE(get.info.hwConfig.updated());
    EXPECT_EQ(get.info.chargingCurrentMax.get(), 16u);
    EXPECT_TRUE(get.info.chargingCurrentMax.updated());
    EXPECT_EQ(get.info.chargingCurrentMin.get(), 6u);
    EXPECT_TRUE(get.info.chargingCurrentMin.updated());
    EXPECT_EQ(json::parse(m_dir.read("device.conf"))["hardware"], "Quill");
}

TEST_F(DeviceManagerTest, UpdateSnapshotsReportEachChangeOnceAndTheRuntimeAlways)
{
    // The manual clock drives uptime: 5 s after construction reads 5.
    rigs::ManualClock clock;
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    clock.advance(5s);
    EXPECT_EQ(manager.uptime().value(), 5);

    vesk::DeviceInternalSet set{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
    set.configInternal.mainCBCurrentMax = 50u;
    ASSERT_EQ(manager.deviceInternalSet(set), stl::ErrorE::Ok);

    // A changed internal value is flagged in one update snapshot and no longer in the next.
    auto internal = manager.deviceInternalGetUpdate();
    EXPECT_TRUE(internal.configInternal.mainCBCurrentMax.updated());
    internal = manager.deviceInternalGetUpdate();
    EXPECT_FALSE(internal.configInternal.mainCBCurrentMax.updated());

    // The constructor set the state to Ready: reported once.
    auto get = manager.deviceGetUpdate();
    EXPECT_TRUE(get.status.deviceStatus.updated());
    EXPECT_TRUE(get.status.runtime.updated());
    EXPECT_EQ(get.status.runtime.get().value(), 5);
    clock.advance(1s);
    get = manager.deviceGetUpdate();
    EXPECT_FALSE(get.status.deviceStatus.updated());
    EXPECT_TRUE(get.status.runtime.updated());

    // A plain read leaves the flags for the next snapshot.
    vesk::EVSEGet point;
    point.info.chargingCurrentMin = 6u;
    point.info.chargingCurrentMax = 16u;
    // Two points of 6 to 16 A give a maximum of 32 and a minimum of 6.
    manager.updateCurrentLimits({point, point});
    // deviceGet only reads, so the flag survives for the snapshot that follows.
    EXPECT_TRUE(manager.deviceGet().info.chargingCurrentMax.updated());
    get = manager.deviceGetUpdate();
    EXPECT_TRUE(get.info.chargingCurrentMax.updated());
    EXPECT_EQ(get.info.chargingCurrentMax.get(), 32u);
    EXPECT_EQ(get.info.chargingCurrentMin.get(), 6u);
    // The same limits again change nothing, so nothing is flagged.
    manager.updateCurrentLimits({point, point});
    EXPECT_FALSE(manager.deviceGetUpdate().info.chargingCurrentMax.updated());
}

TEST_F(DeviceManagerTest, PairingWindowStatusAndAttempts)
{
    rigs::ManualClock clock;
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    EXPECT_EQ(manager.pairingStatus(), PairE::PairingNotPossible);
    // Before any start the code is six spaces and no attempt is possible.
    EXPECT_STREQ(manager.pairingCode().c_str(), "      ");
    EXPECT_EQ(manager.tryPair("123456"), PairE::PairingNotPossible);

    manager.pairingStart();
    EXPECT_EQ(manager.pairingStatus(), PairE::PairingInProgress);
    const std::string code = manager.pairingCode().c_str();
    // A five-digit and a seven-digit code are both wrong.
    EXPECT_EQ(manager.tryPair(code.substr(0, 5).c_str()), PairE::InvalidPairingCode);
    EXPECT_EQ(manager.tryPair((code + "0").c_str()), PairE::InvalidPairingCode);
    EXPECT_EQ(manager.tryPair(code.c_str()), PairE::PairingSuccessful);
    // A code that paired once cannot pair again, yet the window stays open.
    EXPECT_EQ(manager.tryPair(code.c_str()), PairE::PairingNotPossible);
    // Only start and stop change the state.
    EXPECT_EQ(manager.pairingStatus(), PairE::PairingInProgress);

    manager.pairingStart();
    const std::string second = manager.pairingCode().c_str();
    // After 121 s the code is refused once as invalid, and after that pairing is no longer
    // possible.
    clock.advance(121s);
    EXPECT_EQ(manager.tryPair(second.c_str()), PairE::InvalidPairingCode);
    EXPECT_EQ(manager.tryPair(second.c_str()), PairE::PairingNotPossible);

    manager.pairingStop();
    EXPECT_EQ(manager.pairingStatus(), PairE::PairingNotPossible);
    // Stopping keeps the last code.
    EXPECT_EQ(manager.pairingCode().c_str(), second);
}

TEST_F(DeviceManagerTest, FullDocumentIsAStringHoldingTheCompactText)
{
    m_dir.write("config.json", R"({"id": "DOC-1"})");
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    ASSERT_EQ(manager.infoLoad(), stl::ErrorE::Ok);
    // The full document comes back as a JSON string of compact text, which is parsed again to
    // check its keys.
    const json value = manager.getDataJSON();
    ASSERT_TRUE(value.is_string());
    const std::string text = value.get<std::string>();
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    const json doc = json::parse(text);
    // internal_id carries the serial number from config.json.
    EXPECT_EQ(doc["internal_id"], "DOC-1");
    EXPECT_EQ(doc["update_scope"], "full");
    // Already the first document carries the code of the charging points as
    // they are now (none on a Quorra).
    EXPECT_EQ(doc["info"]["hw_config"], "QRA");

    vesk::DeviceInternalSet internal{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
    internal.info.hardware = vesk::hardware::Quill;
    (void)manager.deviceInternalSet(internal);
    // Changing the hardware to Quill turns the code into QLL in the next full document.
    EXPECT_EQ(json::parse(manager.getDataJSON().get<std::string>())["info"]["hw_config"], "QLL");
}

TEST_F(DeviceManagerTest, DeltaAfterADeltaCarriesTheRuntimeAndTheRefreshedValues)
{
    rigs::ManualClock clock;
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    json out;
    // The count starts at 99 to show the call writes it, here 0.
    stl::UInt64T count = 99;
    clock.advance(3s);
    ASSERT_TRUE(manager.getDeltaDataJSON(out, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out["status"]["runtime"], 3);
    EXPECT_EQ(out["status"]["status"], 2);
    // Every device field is flagged since the records were made, also those
    // that hold what their type holds of its own.
    EXPECT_EQ(out["info"]["fw_version"], "1.0.0");
    EXPECT_EQ(out["info"]["timer_max_count"], 32);
    EXPECT_EQ(out["info"]["hw_config"], "") << "before the first refresh";
    EXPECT_EQ(out["config"]["auto_authorize"], false);
    EXPECT_EQ(out["config"]["charging_strategy"], 1);

    // The code refreshed by the first delta arrives with the second.
    clock.advance(1s);
    ASSERT_TRUE(manager.getDeltaDataJSON(out, count));
    // Only changes since the previous delta appear, plus the identity keys: the runtime and the
    // code QRA refreshed during the first delta. internal_id is empty, as no config.json was
    // loaded.
    EXPECT_EQ(out, json::parse(R"({"info": {"hw_config": "QRA"}, "internal_id": "", "status": {"runtime": 4},
                                   "update_scope": "delta"})"));
    clock.advance(1s);
    ASSERT_TRUE(manager.getDeltaDataJSON(out, count));
    EXPECT_EQ(out, json::parse(R"({"internal_id": "", "status": {"runtime": 5}, "update_scope": "delta"})"));
}

TEST_F(DeviceManagerTest, ConcurrentSetsDocumentsAndPairingLeaveOneConsistentFile)
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok);
    // User currents run from 6 to 25 A and breaker limits from 16 to 45 A. Meanwhile one thread
    // takes documents and tries pairing, and this thread opens and closes the window.
    constexpr int rounds = 30;
    std::thread user([&] {
        for (int i = 0; i < rounds; ++i) {
            vesk::DeviceSet set{manager.deviceGet().config};
            set.config.chargingCurrentUser = static_cast<stl::UInt32T>(6 + i % 20);
            (void)manager.deviceSet(set);
        }
    });
    std::thread installer([&] {
        for (int i = 0; i < rounds; ++i) {
            vesk::DeviceInternalSet set{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
            set.configInternal.mainCBCurrentMax = static_cast<stl::UInt32T>(16 + i % 30);
            (void)manager.deviceInternalSet(set);
        }
    });
    std::thread cloud([&] {
        for (int i = 0; i < rounds; ++i) {
            json out;
            stl::UInt64T count = 0;
            (void)manager.getDeltaDataJSON(out, count);
            (void)manager.getDataJSON();
            (void)manager.tryPair("000000");
        }
    });
    for (int i = 0; i < rounds; ++i) {
        manager.pairingStart();
        (void)manager.pairingCode();
        (void)manager.pairingStatus();
        manager.pairingStop();
    }
    user.join();
    installer.join();
    cloud.join();

    // The file holds what the records hold: no save overtook another.
    const json conf = file("device.conf");
    EXPECT_EQ(conf["charging_current_user"], manager.deviceGet().config.chargingCurrentUser.get());
    EXPECT_EQ(conf["main_circuit_breaker_current_max"],
              manager.deviceInternalGet().configInternal.mainCBCurrentMax.get());
}

// An EVSE observer that keeps the EVSE manager busy (its lock held) for as
// long as the test wants, from the first event it hears.
class HoldingObserver : public vesk::EVSEObserver {
public:
    HoldingObserver() : EVSEObserver(stl::String("HoldingObserver")) {}
    // Called with the EVSE manager's lock held; it flags that it holds, then blocks until release.
    void handleEVSEEvent(vesk::EVSEEventE, vesk::EVSEInfo, vesk::EVSEInternalInfo, vesk::EVSEInternalConfig,
                         vesk::EVSEStatus, vesk::EVSEMeasurement) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_holding = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }
    // Waits up to 10 s for the first event; returns false if none came.
    bool waitHolding()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_holding; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
};

TEST_F(DeviceManagerTest, ReadersNeverWaitForWhatASetHandsOnToTheEVSEManager)
{
    vesk::DeviceManager manager(stl::Version(1, 0, 0));
    ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok);
    vesk::EVSEManager& evse = manager.evseManager();
    HoldingObserver holder;
    evse.registerObserver(holder);
    // A timer change tells the observers with the EVSE manager's lock held.
    std::future<stl::ErrorE> timer = std::async(std::launch::async, [&] {
        stl::UInt32T id = 0;
        return evse.addTimer(stl::time::Mins(60), stl::time::Mins(120), {1}, id);
    });
    // From here the EVSE manager's lock stays held by the blocked timer add.
    ASSERT_TRUE(holder.waitHolding());

    vesk::DeviceInternalSet internal{manager.deviceInternalGet().configInternal, manager.deviceGet().info};
    internal.configInternal.mainCBCurrentMax = 25u;
    vesk::DeviceSet user{manager.deviceGet().config};
    user.config.chargingCurrentUser = 12u;
    std::future<stl::ErrorE> installerSet =
        std::async(std::launch::async, [&] { return manager.deviceInternalSet(internal); });
    std::future<stl::ErrorE> userSet = std::async(std::launch::async, [&] { return manager.deviceSet(user); });
    // Both sets wait for the EVSE manager; the records are read all the same.
    EXPECT_NE(installerSet.wait_for(1s), std::future_status::ready);
    std::future<void> reads = std::async(std::launch::async, [&] {
        (void)manager.deviceGet();
        (void)manager.deviceInternalGet();
        (void)manager.pairingStatus();
    });
    // Reads of the records and of the pairing status must finish within 10 s even though both sets
    // wait.
    EXPECT_EQ(reads.wait_for(10s), std::future_status::ready) << "a reader waited for the EVSE manager";

    // Releasing the observer lets the timer add and both sets finish.
    holder.release();
    EXPECT_EQ(timer.get(), stl::ErrorE::Ok);
    EXPECT_EQ(installerSet.get(), stl::ErrorE::Ok);
    EXPECT_EQ(userSet.get(), stl::ErrorE::Ok);
    reads.wait();
    // The observer is unregistered before it goes out of scope.
    evse.unregisterObserver(holder);
    EXPECT_EQ(manager.deviceInternalGet().configInternal.mainCBCurrentMax.get(), 25u);
    EXPECT_EQ(manager.deviceGet().config.chargingCurrentUser.get(), 12u);
}

} // namespace
