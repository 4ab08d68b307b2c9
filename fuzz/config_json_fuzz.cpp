// "config.json": its "id" is the serial number when it is a text of at most
// 64 bytes, left out (none) when it is a longer text; every other document
// is refused, none ends the process.
#include "vesk/vesk_device_conf.h"

#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) {
        return 0;
    }
    bool refused = false;
    std::optional<std::string> serial;
    try {
        const std::optional<stl::String> read = vesk::deviceconf::serialNumber(doc);
        if (read) {
            serial = std::string(read->data(), read->size());
        }
    } catch (const std::exception&) {
        refused = true;
    }
    const bool valid = doc.is_object() && doc.contains("id") && doc["id"].is_string();
    FUZZ_CHECK(refused == !valid);
    if (valid) {
        const std::string& id = doc["id"].get_ref<const std::string&>();
        FUZZ_CHECK(serial.has_value() == (id.size() <= 64));
        // Whole, NUL bytes included.
        FUZZ_CHECK(!serial || *serial == id);
    }
    return 0;
}
