// "config.json": its "id" is the serial number when it is a text of at most
// 64 bytes; every other document is refused, none ends the process.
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
    std::optional<std::string> serial;
    try {
        const stl::String read = vesk::deviceconf::serialNumber(doc);
        serial = std::string(read.data(), read.size());
    } catch (const std::exception&) {
    }
    const bool valid = doc.is_object() && doc.contains("id") && doc["id"].is_string()
                       && doc["id"].get_ref<const std::string&>().size() <= 64;
    FUZZ_CHECK(serial.has_value() == valid);
    if (valid) {
        // Whole, NUL bytes included.
        FUZZ_CHECK(*serial == doc["id"].get<std::string>());
    }
    return 0;
}
