/*
 * Keeps the contact and LED pins of a left and a right button and loads them from a JSON file at
 * m_configPath. The public methods take m_lock before touching either button, and
 * configLoadInternal runs under configLoad's lock. Loading reads both buttons' pins before
 * applying any, then sets the left button before the right.
 */
#include "vesk/vesk_button_manager.h"

#include "log/log.h"
#include "parsers/json.h"
#include "parsers/json_config.h"
#include "parsers/json_number.h"

#include <nlohmann/json.hpp>


namespace vesk {

namespace {

using nlohmann::json;

// The pins of one button's object; false, quietly, when the object or one
// of its keys is missing. A top level that is no object throws.
bool readPins(const json& document, const char* key, ButtonConfig& config)
{
    // A top level that is not an object falls through to at(), which throws for non-objects;
    // configLoadInternal catches that.
    if (document.is_object() && !document.contains(key)) {
        return false;
    }
    const json& button = document.at(key);
    if (!button.is_object() || !button.contains("gpio_contact") || !button.contains("gpio_led")) {
        return false;
    }
    config.contactGPIO = stl::parser::JSON_wholeNumber<stl::UInt16T>(button.at("gpio_contact"));
    config.ledGPIO = stl::parser::JSON_wholeNumber<stl::UInt16T>(button.at("gpio_led"));
    return true;
}

json pins(const ButtonConfig& config)
{
    return json{{"gpio_contact", config.contactGPIO}, {"gpio_led", config.ledGPIO}};
}

json fileDocument(const ButtonConfig& left, const ButtonConfig& right)
{
    return json{{"button_left", pins(left)}, {"button_right", pins(right)}};
}

} // namespace

ButtonManager::ButtonManager(std::filesystem::path configPath)
    : m_lock(stl::String("ButtonManager")), m_configPath(stl::move(configPath))
{
}

stl::ErrorE ButtonManager::configLoad()
{
    stl::LockGuard<> lock(m_lock);
    return configLoadInternal();
}

stl::ErrorE ButtonManager::setConfig(ButtonE button, const ButtonConfig& config)
{
    stl::LockGuard<> lock(m_lock);
    switch (button) {
    case ButtonE::Left:
        return m_buttonLeft.setConfig(config);
    case ButtonE::Right:
        return m_buttonRight.setConfig(config);
    // _Count names no button and so gets InvalidArgument.
    case ButtonE::_Count:
        break;
    }
    return stl::ErrorE::InvalidArgument;
}

ButtonConfig ButtonManager::getConfig(ButtonE button)
{
    stl::LockGuard<> lock(m_lock);
    switch (button) {
    case ButtonE::Left:
        return m_buttonLeft.getConfig();
    case ButtonE::Right:
        return m_buttonRight.getConfig();
    case ButtonE::_Count:
        break;
    }
    // An unknown button yields a default ButtonConfig.
    return ButtonConfig{};
}

stl::ErrorE ButtonManager::configLoadInternal()
{
    json document;
    const stl::ErrorE loaded =
        stl::parser::JSON_loadConfig(m_configPath, document, [this] {
            return fileDocument(m_buttonLeft.getConfig(), m_buttonRight.getConfig());
        });
    if (loaded != stl::ErrorE::Ok) {
        return loaded;
    }

    try {
        ButtonConfig left;
        ButtonConfig right;
        // Both objects are read before either button changes, so a missing key leaves both configs
        // as they were. The file is marked invalid, just as when parsing throws.
        if (!readPins(document, "button_left", left) || !readPins(document, "button_right", right)) {
            stl::parser::JSON_markInvalid(m_configPath);
            return stl::ErrorE::InvalidConfig;
        }
        stl::ErrorE result = m_buttonLeft.setConfig(left);
        if (result != stl::ErrorE::Ok) {
            LOG_AT(Error) << "Could not SET left button config" << stl::endl;
            return result;
        }
        // If the right button's config is refused, the left button keeps the new pins it was
        // already given.
        result = m_buttonRight.setConfig(right);
        if (result != stl::ErrorE::Ok) {
            LOG_AT(Error) << "Could not SET right button config" << stl::endl;
            return result;
        }
        LOG_AT(Success) << "Button config SET" << stl::endl;
        return stl::ErrorE::Ok;
    } catch (const std::exception& e) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. Exception occured: " << e.what()
                          << stl::endl;
    } catch (...) {
        LOG_AT(Exception) << "Config \"" << m_configPath << "\" is not valid. " << stl::endl;
    }
    // Reached only after an exception; a missing key returns earlier with the same mark.
    stl::parser::JSON_markInvalid(m_configPath);
    return stl::ErrorE::InvalidConfig;
}

stl::ErrorE ButtonManager::configSaveInternal()
{
    json document;
    try {
        // Like configLoadInternal, this takes no lock of its own.
        document = fileDocument(m_buttonLeft.getConfig(), m_buttonRight.getConfig());
    } catch (...) {
        LOG_AT(Error) << "Config \"" << m_configPath << "\" is not valid." << stl::endl;
        return stl::ErrorE::InvalidConfig;
    }
    // Any JSON_save result other than Ok becomes WriteError.
    if (stl::parser::JSON_save(m_configPath, document) != stl::parser::JSONError::Ok) {
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

} // namespace vesk
