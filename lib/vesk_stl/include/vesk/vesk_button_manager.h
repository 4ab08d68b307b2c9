#ifndef VESK_VESK_BUTTON_MANAGER_H
#define VESK_VESK_BUTTON_MANAGER_H

#include "drivers/board/gpio.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/types.h"
#include "vesk/display.h"

#include <filesystem>

namespace vesk {

// The pins of one push button, in Broadcom numbering.
struct ButtonConfig {
    stl::UInt16T contactGPIO = 0; // input: the button's contact
    stl::UInt16T ledGPIO = 0;     // output: the button's LED, never driven
};

// One push button: every rising edge on its contact tells the display
// service that it was pressed. Left and right are separate types of one
// shape, each with its own interrupt handler.
template <ButtonE Which>
class Button {
public:
    // Moves the interrupt to the new contact pin and sets the pins up. The
    // GPIO library's answers are not looked at: a pin the board does not
    // have leaves the button without an interrupt, and still Ok.
    stl::ErrorE setConfig(const ButtonConfig& config)
    {
        if (m_initialized) {
            (void)stl::driver::board::GPIO_unwatchISR(m_config.contactGPIO);
        }
        m_config = config;
        (void)stl::driver::board::GPIO_setDir(m_config.contactGPIO, stl::driver::board::GPIODirE::Input);
        (void)stl::driver::board::GPIO_setDir(m_config.ledGPIO, stl::driver::board::GPIODirE::Output);
        (void)stl::driver::board::GPIO_watchISR(m_config.contactGPIO, stl::driver::board::GPIOEdgeE::Rising,
                                                &Button::callback);
        m_initialized = true;
        return stl::ErrorE::Ok;
    }

    ButtonConfig getConfig() const { return m_config; }
    bool initialized() const { return m_initialized; }
    // Nothing drives the button's LED yet.
    bool ledStatus() const { return m_ledStatus; }

    // Runs on the GPIO library's interrupt thread of the contact pin, with no
    // lock: one notice per edge, no debouncing.
    static void callback() { (void)DISPLAY_sendButtonClick(Which); }

private:
    bool m_initialized = false;
    bool m_ledStatus = false;
    ButtonConfig m_config;
};

using ButtonLeft = Button<ButtonE::Left>;
using ButtonRight = Button<ButtonE::Right>;

// The station's two push buttons, their pins from "./button.conf". A button
// is armed from the first successful load on and never disarmed.
class ButtonManager {
public:
    explicit ButtonManager(std::filesystem::path configPath);

    ButtonManager(const ButtonManager&) = delete;
    ButtonManager& operator=(const ButtonManager&) = delete;

    // Loads the file and arms both buttons. A missing file whose backup
    // does not load either is first written from the current pins.
    stl::ErrorE configLoad();
    // Re-arms one button on new pins until the next start (the file is not
    // rewritten); InvalidArgument, and nothing changed, for any other value.
    stl::ErrorE setConfig(ButtonE button, const ButtonConfig& config);
    // Pins 0 and 0 for any other value.
    ButtonConfig getConfig(ButtonE button);

private:
    stl::ErrorE configLoadInternal();
    stl::ErrorE configSaveInternal();

    stl::Mutex m_lock;
    std::filesystem::path m_configPath;
    ButtonLeft m_buttonLeft;
    ButtonRight m_buttonRight;
};

} // namespace vesk

#endif
