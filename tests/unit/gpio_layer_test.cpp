/*
 * Checks that the board GPIO layer turns its enums into the GPIO library's own codes, rejects
 * out-of-range pins before calling the library and reports library failures as return codes. The
 * library underneath is simulated by gpio_sim, which lets tests read pins back, raise edges and
 * count calls. The GpioLayer fixture resets gpio_sim before and after each test, so pin states,
 * watches, failure switches and call counts never carry over. Death tests cover the contracts
 * whose breach ends the process with code 255.
 */
#include "drivers/board/gpio.h"

#include "gpio/gpio_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace {

using namespace std::chrono_literals;
using namespace stl::driver::board;
using gpio_sim::CallE;

// Atomic because the simulated library runs callbacks on its own thread.
std::atomic<int> g_edges{0};
void countEdge() { ++g_edges; }

class GpioLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpio_sim::reset();
        g_edges = 0;
    }
    void TearDown() override { gpio_sim::reset(); }
};

// Sum of every library call the layer could make, used to show that a rejected pin never reached
// the library.
std::uint64_t libraryCalls()
{
    std::uint64_t calls = 0;
    for (CallE call : {CallE::Setup, CallE::PinMode, CallE::DigitalWrite, CallE::Isr, CallE::IsrStop}) {
        calls += gpio_sim::callCount(call);
    }
    return calls;
}

TEST_F(GpioLayer, InitReportsWhetherTheLibraryCameUp)
{
    EXPECT_TRUE(GPIO_init());
    EXPECT_TRUE(gpio_sim::isSetUp());

    // Reset drops the earlier successful setup before the next init is made to fail.
    gpio_sim::reset();
    gpio_sim::setFailing(CallE::Setup, true);
    EXPECT_FALSE(GPIO_init());
}

TEST_F(GpioLayer, PinsBeyondTheBoardAreRefusedBeforeTheLibraryIsCalled)
{
    // Both pins lie beyond the board, and every function returns IndexOutOfRange for each.
    for (GPIOT pin : {GPIOT(32), GPIOT(0xFFFF)}) {
        SCOPED_TRACE(pin);
        GPIODirE dir = GPIODirE::Input;
        GPIOLvlE lvl = GPIOLvlE::Low;
        unsigned func = 0;
        EXPECT_EQ(GPIO_setDir(pin, GPIODirE::Output), GPIORetvE::IndexOutOfRange);
        EXPECT_EQ(GPIO_setLvl(pin, GPIOLvlE::High), GPIORetvE::IndexOutOfRange);
        EXPECT_EQ(GPIO_watchISR(pin, GPIOEdgeE::Rising, &countEdge), GPIORetvE::IndexOutOfRange);
        EXPECT_EQ(GPIO_unwatchISR(pin), GPIORetvE::IndexOutOfRange);
        EXPECT_EQ(GPIO_getDir(pin, dir), GPIORetvE::IndexOutOfRange);
        EXPECT_EQ(GPIO_getLvl(pin, lvl), GPIORetvE::IndexOutOfRange);
        EXPECT_EQ(GPIO_setFunc(pin, 1), GPIORetvE::IndexOutOfRange);
        EXPECT_EQ(GPIO_getFunc(pin, func), GPIORetvE::IndexOutOfRange);
    }
    EXPECT_EQ(libraryCalls(), 0u);
}

TEST_F(GpioLayer, DirectionAndLevelReachThePin)
{
    // GPIO_PIN_MAX is itself a valid pin, so the upper bound is inclusive.
    const GPIOT pin = GPIO_PIN_MAX;
    ASSERT_EQ(GPIO_setDir(pin, GPIODirE::Output), GPIORetvE::Ok);
    EXPECT_EQ(gpio_sim::direction(pin), OUTPUT);

    struct Case {
        GPIOLvlE lvl;
        int level;
    };
    // High, then Low, then High shows that each write moves the level in both directions rather
    // than setting it only once.
    for (const Case& c : {Case{GPIOLvlE::High, HIGH}, Case{GPIOLvlE::Low, LOW}, Case{GPIOLvlE::High, HIGH}}) {
        EXPECT_EQ(GPIO_setLvl(pin, c.lvl), GPIORetvE::Ok);
        EXPECT_EQ(gpio_sim::level(pin), c.level);
    }

    ASSERT_EQ(GPIO_setDir(pin, GPIODirE::Input), GPIORetvE::Ok);
    EXPECT_EQ(gpio_sim::direction(pin), INPUT);
}

TEST_F(GpioLayer, EdgesAreHandedOverInTheLibrarysCodes)
{
    struct Case {
        GPIOEdgeE edge;
        int code;
    };
    const Case cases[] = {{GPIOEdgeE::Setup, INT_EDGE_SETUP},
                          {GPIOEdgeE::Rising, INT_EDGE_RISING},
                          {GPIOEdgeE::Falling, INT_EDGE_FALLING},
                          {GPIOEdgeE::Both, INT_EDGE_BOTH}};
    const GPIOT pin = 17;
    // Each edge is watched and then unwatched on the same pin, so every unwatch must leave the pin
    // free for the next watch.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.edge));
        ASSERT_EQ(GPIO_watchISR(pin, c.edge, &countEdge), GPIORetvE::Ok);
        EXPECT_EQ(gpio_sim::watchEdgeCode(pin), c.code);
        ASSERT_EQ(GPIO_unwatchISR(pin), GPIORetvE::Ok);
        EXPECT_FALSE(gpio_sim::isWatched(pin));
    }
}

TEST_F(GpioLayer, WatchedPinCallsBackOnItsEdgeUntilUnwatched)
{
    const GPIOT pin = 5;
    ASSERT_EQ(GPIO_setDir(pin, GPIODirE::Input), GPIORetvE::Ok);
    ASSERT_EQ(GPIO_watchISR(pin, GPIOEdgeE::Rising, &countEdge), GPIORetvE::Ok);

    // The rising edge calls back once; the falling edge is not selected, so raiseEdge reports no
    // call.
    EXPECT_TRUE(gpio_sim::raiseEdgeAndWait(pin, gpio_sim::EdgeE::Rising, 5000ms));
    EXPECT_FALSE(gpio_sim::raiseEdge(pin, gpio_sim::EdgeE::Falling));
    EXPECT_EQ(g_edges.load(), 1);

    ASSERT_EQ(GPIO_unwatchISR(pin), GPIORetvE::Ok);
    // After unwatching, even a selected edge calls nothing.
    EXPECT_FALSE(gpio_sim::raiseEdge(pin, gpio_sim::EdgeE::Rising));
    EXPECT_EQ(g_edges.load(), 1);
}

TEST_F(GpioLayer, RefusedWatchIsAnErrorAndUnwatchingAnIdlePinIsNot)
{
    gpio_sim::setFailing(CallE::Isr, true);
    // When the library refuses the interrupt, the layer returns Error and leaves the pin
    // unwatched; unwatching that pin afterwards still returns Ok.
    EXPECT_EQ(GPIO_watchISR(6, GPIOEdgeE::Both, &countEdge), GPIORetvE::Error);
    EXPECT_FALSE(gpio_sim::isWatched(6));
    EXPECT_EQ(GPIO_unwatchISR(6), GPIORetvE::Ok);
}

// The numbers the board's GPIO library defines, spelled out: a swap of two
// constants in our declaration of the library would pass every test that
// compares the symbols with themselves, and a button would fire on release.
TEST_F(GpioLayer, HandsTheLibraryItsOwnNumbers)
{
    static_assert(INPUT == 0 && OUTPUT == 1, "pin modes");
    static_assert(LOW == 0 && HIGH == 1, "levels");
    static_assert(INT_EDGE_SETUP == 0 && INT_EDGE_FALLING == 1 && INT_EDGE_RISING == 2 && INT_EDGE_BOTH == 3,
                  "edge codes");

    const GPIOT pin = 12;
    ASSERT_EQ(GPIO_setDir(pin, GPIODirE::Output), GPIORetvE::Ok);
    EXPECT_EQ(gpio_sim::direction(pin), 1);
    ASSERT_EQ(GPIO_setLvl(pin, GPIOLvlE::High), GPIORetvE::Ok);
    EXPECT_EQ(gpio_sim::level(pin), 1);
    ASSERT_EQ(GPIO_setLvl(pin, GPIOLvlE::Low), GPIORetvE::Ok);
    EXPECT_EQ(gpio_sim::level(pin), 0);
    ASSERT_EQ(GPIO_setDir(pin, GPIODirE::Input), GPIORetvE::Ok);
    EXPECT_EQ(gpio_sim::direction(pin), 0);

    const std::pair<GPIOEdgeE, int> edges[] = {
        {GPIOEdgeE::Setup, 0}, {GPIOEdgeE::Falling, 1}, {GPIOEdgeE::Rising, 2}, {GPIOEdgeE::Both, 3}};
    for (const auto& [edge, code] : edges) {
        ASSERT_EQ(GPIO_watchISR(pin, edge, &countEdge), GPIORetvE::Ok);
        EXPECT_EQ(gpio_sim::watchEdgeCode(pin), code) << code;
        ASSERT_EQ(GPIO_unwatchISR(pin), GPIORetvE::Ok);
    }
}

TEST(GpioLayerDeathTest, BrokenContractsEndTheProcess)
{
    // Each broken contract fails an assertion, which exits with code 255.
    const testing::ExitedWithCode assertion(255);
    GPIODirE dir = GPIODirE::Input;
    GPIOLvlE lvl = GPIOLvlE::Low;
    unsigned func = 0;
    // The callback is checked before the pin.
    EXPECT_EXIT(GPIO_watchISR(32, GPIOEdgeE::Rising, nullptr), assertion, "");
    // Enum values cast from integers outside the enums end the process instead of being returned
    // as errors.
    EXPECT_EXIT(GPIO_watchISR(4, static_cast<GPIOEdgeE>(9), &countEdge), assertion, "");
    EXPECT_EXIT(GPIO_setDir(4, static_cast<GPIODirE>(2)), assertion, "");
    EXPECT_EXIT(GPIO_setLvl(4, static_cast<GPIOLvlE>(2)), assertion, "");
    // On a valid pin, GPIO_getDir, GPIO_getLvl, GPIO_setFunc and GPIO_getFunc end the process,
    // whereas for pins beyond the board they return IndexOutOfRange, as tested above.
    EXPECT_EXIT(GPIO_getDir(0, dir), assertion, "");
    EXPECT_EXIT(GPIO_getLvl(0, lvl), assertion, "");
    EXPECT_EXIT(GPIO_setFunc(0, 1), assertion, "");
    EXPECT_EXIT(GPIO_getFunc(GPIO_PIN_MAX, func), assertion, "");
}

} // namespace
