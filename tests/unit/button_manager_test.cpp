/*
 * Checks the button manager against a simulated GPIO layer: loading a JSON config of contact and
 * LED pins for two buttons, using a backup file when the main file is missing, and writing
 * zero-pin defaults when neither loads. Each contact is expected to be watched for rising edges
 * with its LED set as an output. Invalid files arm nothing and are not rewritten, and setConfig
 * moves one button's interrupt without touching the file. The simulated GPIO state is reset around
 * every test, and the relative path "./button.conf" is read back through m_dir by bare name.
 */
#include "vesk/vesk_button_manager.h"

#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using stl::ErrorE;
using vesk::ButtonConfig;
using vesk::ButtonE;
using vesk::ButtonManager;

constexpr int kRising = 2; // the GPIO library's code for a rising edge

// Byte-for-byte what the manager is expected to write when it falls back to defaults, indentation
// and all.
const char* const kZeroFile = R"({
    "button_left": {
        "gpio_contact": 0,
        "gpio_led": 0
    },
    "button_right": {
        "gpio_contact": 0,
        "gpio_led": 0
    }
})";

// Both buttons on distinct pins, kept on one line so that any rewrite by the manager would show up
// as a changed file.
const char* const kStationFile =
    R"({"button_left": {"gpio_contact": 5, "gpio_led": 6}, "button_right": {"gpio_contact": 13, "gpio_led": 19}})";

class Buttons : public ::testing::Test {
protected:
    Buttons() : m_dir(true) {}
    void SetUp() override { gpio_sim::reset(); }
    void TearDown() override { gpio_sim::reset(); }

    // Runs configLoad with stdout captured, checks its result and returns the log lines; result
    // starts as UnknownError so a lambda that never ran would fail the check.
    std::vector<std::string> load(ButtonManager& manager, ErrorE expected) const
    {
        ErrorE result = ErrorE::UnknownError;
        const std::string out = rigs::captureStdout([&] { result = manager.configLoad(); });
        EXPECT_EQ(result, expected) << out;
        return rigs::plainLogLines(out);
    }

    // When contact and LED share a pin, only the LED's OUTPUT direction is checked, since both are
    // set on the same pin.
    static void expectArmed(int contact, int led)
    {
        EXPECT_EQ(gpio_sim::watchEdgeCode(contact), kRising) << contact;
        EXPECT_EQ(gpio_sim::direction(led), OUTPUT) << led;
        if (contact != led) {
            EXPECT_EQ(gpio_sim::direction(contact), INPUT) << contact;
        }
    }

    rigs::TempDir m_dir;
};

TEST_F(Buttons, FirstStartWritesPinsZeroAndArmsBothButtonsThere)
{
    // No file exists yet, so configLoad writes the defaults and arms pin 0 for both buttons.
    ButtonManager manager("./button.conf");
    const std::vector<std::string> lines = load(manager, ErrorE::Ok);
    EXPECT_EQ(m_dir.read("button.conf"), kZeroFile);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(rigs::afterPrefix(lines.back(), "vesk_button_manager.cpp"), "[Success] Button config SET");
    // Contact and LED alike on pin 0: the LED's output wins the direction.
    expectArmed(0, 0);
}

TEST_F(Buttons, FileArmsEachContactOnItsRisingEdge)
{
    m_dir.write("button.conf", kStationFile);
    ButtonManager manager("./button.conf");
    load(manager, ErrorE::Ok);
    expectArmed(5, 6);
    expectArmed(13, 19);
    // The LED pin is not watched; only contacts get an edge watch.
    EXPECT_FALSE(gpio_sim::isWatched(6));
    EXPECT_EQ(manager.getConfig(ButtonE::Left).contactGPIO, 5);
    EXPECT_EQ(manager.getConfig(ButtonE::Right).ledGPIO, 19);
    // Loading changes nothing in the file.
    EXPECT_EQ(m_dir.read("button.conf"), kStationFile);
}

TEST_F(Buttons, InvalidFilesArmNothing)
{
    struct Case {
        const char* name;
        std::string file;
        ErrorE result;
        std::string exceptionText; // "" when nothing is logged
    };
    // Missing keys or a wrong shape fail without a log line from the manager; a JSON type error
    // logs one exception line with the library's message. Unparsable text with no backup gives
    // ReadError.
    const Case cases[] = {
        {"right without its LED", R"({"button_left": {"gpio_contact": 5, "gpio_led": 6},
            "button_right": {"gpio_contact": 13}})", ErrorE::InvalidConfig, ""},
        {"left missing", R"({"button_right": {"gpio_contact": 13, "gpio_led": 19}})", ErrorE::InvalidConfig, ""},
        {"left not an object", R"({"button_left": 5, "button_right": {"gpio_contact": 13, "gpio_led": 19}})",
         ErrorE::InvalidConfig, ""},
        {"a pin as text", R"({"button_left": {"gpio_contact": "5", "gpio_led": 6},
            "button_right": {"gpio_contact": 13, "gpio_led": 19}})", ErrorE::InvalidConfig,
         "type must be number, but is string"},
        {"top level a list", R"([1, 2])", ErrorE::InvalidConfig, "cannot use at() with array"},
        {"not JSON, no backup", R"({"button_left": )", ErrorE::ReadError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpio_sim::reset();
        m_dir.write("button.conf", c.file);
        ButtonManager manager("./button.conf");
        // The manager's own lines (the file functions log their own).
        std::vector<std::string> lines;
        // Keeps only lines whose prefix names the manager's source file, dropping those logged by
        // the file functions.
        for (const std::string& line : load(manager, c.result)) {
            if (rigs::afterPrefix(line, "vesk_button_manager.cpp")) {
                lines.push_back(line);
            }
        }
        for (int pin : {5, 13}) {
            EXPECT_FALSE(gpio_sim::isWatched(pin));
        }
        // For ReadError, only the unwatched pins are checked.
        if (c.result == ErrorE::ReadError) {
            continue;
        }
        if (c.exceptionText.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(rigs::afterPrefix(lines[0], "vesk_button_manager.cpp")
                          ->rfind("[Exception] Config \"./button.conf\" is not valid. Exception occured: ", 0),
                      0u)
                << lines[0];
            EXPECT_NE(lines[0].find(c.exceptionText), std::string::npos) << lines[0];
        }
        // A rejected file is left exactly as it was.
        EXPECT_EQ(m_dir.read("button.conf"), c.file);
    }
}

TEST_F(Buttons, ALostFileIsTakenFromItsBackup)
{
    m_dir.write("button.conf.backup", kStationFile);
    ButtonManager manager("./button.conf");
    load(manager, ErrorE::Ok);
    expectArmed(5, 6);
    expectArmed(13, 19);
    // The backup is loaded without restoring the main file from it.
    EXPECT_FALSE(m_dir.exists("button.conf"));

    // Neither file nor backup loads: the defaults after all.
    m_dir.write("button.conf.backup", "garbage");
    ButtonManager fresh("./button.conf");
    load(fresh, ErrorE::Ok);
    EXPECT_EQ(m_dir.read("button.conf"), kZeroFile);
}

TEST_F(Buttons, DefaultsThatCannotBeWrittenAreInForceAllTheSame)
{
    // A full or read-only disk never keeps the station from its buttons.
    ButtonManager manager("./missing-directory/button.conf");
    const std::vector<std::string> lines = load(manager, ErrorE::Ok);
    expectArmed(0, 0);
    EXPECT_FALSE(m_dir.exists("missing-directory/button.conf"));
    EXPECT_EQ(rigs::lineEndingWith(lines, "\"./missing-directory/button.conf\" could not be written (WriteError), "
                                          "its defaults are in force.")
                  .find("[Error] Config "),
              0u);
}

TEST_F(Buttons, ReArmingMovesOneButtonsInterrupt)
{
    m_dir.write("button.conf", kStationFile);
    ButtonManager manager("./button.conf");
    load(manager, ErrorE::Ok);

    // Setting one button re-arms only that button: the old contact's watch is removed and the
    // other button's stays in place.
    EXPECT_EQ(manager.setConfig(ButtonE::Left, ButtonConfig{20, 21}), ErrorE::Ok);
    expectArmed(20, 21);
    EXPECT_FALSE(gpio_sim::isWatched(5));
    // The old contact raises nothing any more.
    EXPECT_FALSE(gpio_sim::raiseEdge(5, gpio_sim::EdgeE::Rising));
    EXPECT_EQ(manager.getConfig(ButtonE::Left).contactGPIO, 20);
    EXPECT_EQ(manager.getConfig(ButtonE::Right).contactGPIO, 13);
    EXPECT_TRUE(gpio_sim::isWatched(13));
    // The file keeps the pins of the next start.
    EXPECT_EQ(m_dir.read("button.conf"), kStationFile);

    // A pin the board lacks: no interrupt, still Ok.
    EXPECT_EQ(manager.setConfig(ButtonE::Right, ButtonConfig{40, 41}), ErrorE::Ok);
    EXPECT_FALSE(gpio_sim::isWatched(13));
    EXPECT_EQ(manager.getConfig(ButtonE::Right).ledGPIO, 41);

    // An out-of-range button value is refused with InvalidArgument, arms nothing and reads back as
    // zero pins.
    const ButtonE third = static_cast<ButtonE>(2);
    EXPECT_EQ(manager.setConfig(third, ButtonConfig{7, 8}), ErrorE::InvalidArgument);
    EXPECT_FALSE(gpio_sim::isWatched(7));
    EXPECT_EQ(manager.getConfig(third).contactGPIO, 0);
    EXPECT_EQ(manager.getConfig(third).ledGPIO, 0);
}

} // namespace
