// A press on a button's contact reaches the display service (127.0.0.1:5006).
#include "vesk/vesk_button_manager.h"

#include "rigs/fake_display_service.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(ButtonPresses, EachRisingEdgePostsTheButtonToTheDisplay)
{
    // The simulated pins are reset before and after the test, so edges from other tests cannot
    // leak into this one.
    gpio_sim::reset();
    rigs::TempDir dir(true);
    // The left contact is on pin 5 and the right one on pin 13. The LED pins are never driven
    // here.
    dir.write("button.conf",
              R"({"button_left": {"gpio_contact": 5, "gpio_led": 6}, "button_right": {"gpio_contact": 13, "gpio_led": 19}})");
    rigs::FakeDisplayService display;
    vesk::ButtonManager manager("./button.conf");
    // configLoad runs inside its own capture, so its output stays out of out.
    rigs::captureStdout([&] { ASSERT_EQ(manager.configLoad(), stl::ErrorE::Ok); });

    const std::string out = rigs::captureStdout([&] {
        // Releasing a button is a falling edge: nothing.
        EXPECT_FALSE(gpio_sim::raiseEdge(5, gpio_sim::EdgeE::Falling));
        ASSERT_TRUE(gpio_sim::raiseEdgeAndWait(5, gpio_sim::EdgeE::Rising, 5000ms));
        gpio_sim::raiseEdge(13, gpio_sim::EdgeE::Falling);
        ASSERT_TRUE(gpio_sim::raiseEdgeAndWait(13, gpio_sim::EdgeE::Rising, 5000ms));
        // Bounce: every edge is a press.
        gpio_sim::raiseEdge(5, gpio_sim::EdgeE::Falling);
        ASSERT_TRUE(gpio_sim::raiseEdgeAndWait(5, gpio_sim::EdgeE::Rising, 5000ms));
    });
    // The posts may arrive after the edges return, so the test waits for three requests.
    ASSERT_TRUE(display.waitForRequests(3, 5000ms));
    const std::vector<rigs::DisplayRequest> requests = display.requests();
    ASSERT_EQ(requests.size(), 3u) << out;
    // The left button posts 0 and the right posts 1, in the order of the rising edges. The falling
    // edges post nothing.
    const char* const bodies[] = {R"({"args":{"button":0}})", R"({"args":{"button":1}})", R"({"args":{"button":0}})"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, "/button");
        EXPECT_EQ(requests[i].body, bodies[i]);
    }
    gpio_sim::reset();
}

} // namespace
