// "./button.conf" and its backup against a reference reading of the file:
// which copy is read, whether it is valid, and which pins are armed.
#include "log/log.h"
#include "vesk/vesk_button_manager.h"

#include "fuzz_files.h"

#include "rigs/config_fuzz_input.h"

#include "gpio/gpio_sim.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using nlohmann::json;

constexpr const char* kZeroFile = "{\n    \"button_left\": {\n        \"gpio_contact\": 0,\n        \"gpio_led\": 0\n    },\n"
                                  "    \"button_right\": {\n        \"gpio_contact\": 0,\n        \"gpio_led\": 0\n    }\n}";

using rigs::require;

// A pin as the file format reads it: a whole number of 16 bits.
std::optional<std::uint16_t> pin(const json& value)
{
    const std::optional<std::uint64_t> number = fuzz::whole(value, 0, fuzz::kU16);
    return number ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*number)) : std::nullopt;
}

std::optional<vesk::ButtonConfig> button(const json& document, const char* key)
{
    if (!document.contains(key) || !document[key].is_object() || !document[key].contains("gpio_contact") ||
        !document[key].contains("gpio_led")) {
        return std::nullopt;
    }
    const std::optional<std::uint16_t> contact = pin(document[key]["gpio_contact"]);
    const std::optional<std::uint16_t> led = pin(document[key]["gpio_led"]);
    if (!contact || !led) {
        return std::nullopt;
    }
    return vesk::ButtonConfig{*contact, *led};
}

void expectArmed(const vesk::ButtonConfig& config)
{
    if (config.contactGPIO <= stl::driver::board::GPIO_PIN_MAX) {
        require(gpio_sim::watchEdgeCode(config.contactGPIO) == INT_EDGE_RISING);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = [] {
        logging::log.setMaxLevel(logging::LvlE::_Count);
        return rigs::fuzzDirectory() + "/button.conf";
    }();

    const rigs::ConfigFuzzInput input = rigs::splitConfigFuzzInput(data, size);
    rigs::layOutConfig(input, path);
    gpio_sim::reset();

    vesk::ButtonManager manager(path);
    const stl::ErrorE result = manager.configLoad();

    // The copy the load reads: the file if it parses, else the backup; with
    // neither, a missing file is written from pins 0.
    std::optional<json> source = rigs::parsedConfig(input.file);
    if (!source) {
        source = rigs::parsedConfig(input.backup);
    }
    if (!source && !input.file) {
        require(result == stl::ErrorE::Ok);
        require(rigs::readConfigFile(path) == std::string(kZeroFile));
        source = json::parse(kZeroFile);
    } else if (!source) {
        require(result == stl::ErrorE::ReadError);
    }

    if (source) {
        const std::optional<vesk::ButtonConfig> left =
            source->is_object() ? button(*source, "button_left") : std::nullopt;
        const std::optional<vesk::ButtonConfig> right =
            source->is_object() ? button(*source, "button_right") : std::nullopt;
        if (!left || !right) {
            require(result == stl::ErrorE::InvalidConfig);
            require(!manager.getConfig(vesk::ButtonE::Left).contactGPIO);
            require(gpio_sim::callCount(gpio_sim::CallE::Isr) == 0);
        } else {
            require(result == stl::ErrorE::Ok);
            const vesk::ButtonConfig gotLeft = manager.getConfig(vesk::ButtonE::Left);
            const vesk::ButtonConfig gotRight = manager.getConfig(vesk::ButtonE::Right);
            require(gotLeft.contactGPIO == left->contactGPIO && gotLeft.ledGPIO == left->ledGPIO);
            require(gotRight.contactGPIO == right->contactGPIO && gotRight.ledGPIO == right->ledGPIO);
            // The right button's pins are armed last and win any shared pin.
            expectArmed(*right);
            if (left->contactGPIO != right->contactGPIO) {
                expectArmed(*left);
            }
        }
    }
    // A load never writes over a file that exists.
    if (input.file) {
        require(rigs::readConfigFile(path) == input.file);
    }
    gpio_sim::reset();
    return 0;
}
