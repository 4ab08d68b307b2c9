// Text made valid for JSON documents: the result is UTF-8, valid text comes
// back as it was, and invalid parts are replaced exactly as the JSON
// library's own replacing serialiser replaces them, which JSON_dump uses.
#include "parsers/json.h"
#include "stl/string.h"

#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::text(data, size);
    const std::string valid = stl::string::replaceInvalidUtf8(text);

    FUZZ_CHECK(fuzz::isUtf8(valid));
    FUZZ_CHECK(!fuzz::isUtf8(text) || valid == text);
    FUZZ_CHECK(stl::string::replaceInvalidUtf8(valid) == valid);

    const nlohmann::json raw(text);
    const std::string replaced = raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    FUZZ_CHECK(nlohmann::json(valid).dump() == replaced);
    FUZZ_CHECK(stl::parser::JSON_dump(raw) == replaced);
    // Keys are texts of the document too.
    const nlohmann::json keyed = {{text, 1}};
    FUZZ_CHECK(stl::parser::JSON_dump(keyed, 2) == nlohmann::json({{valid, 1}}).dump(2));
    return 0;
}
