// The log's masking of pairing codes against a plain reference reading: a
// text that is a JSON document comes out as the same document with the
// value of every member named "pair_code" or "pairing_code", at any depth,
// made the text "******"; masking again changes nothing; any other text
// merely comes out.
#include "http/vesk_http_mask.h"
#include "parsers/json.h"

#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Deeper documents are no concern of the masking, and the library's reading
// recurses per level.
constexpr std::size_t DEPTH_MAX = 64;

void maskReference(nlohmann::json& value)
{
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (member.key() == "pair_code" || member.key() == "pairing_code") {
                member.value() = "******";
            } else {
                maskReference(member.value());
            }
        }
    } else if (value.is_array()) {
        for (nlohmann::json& element : value) {
            maskReference(element);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string masked = vesk::http::maskPairingCode(text);
    if (stl::parser::JSON_nestsDeeperThan(text.data(), text.size(), DEPTH_MAX)) {
        return 0;
    }
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    maskReference(document);
    const nlohmann::json got = nlohmann::json::parse(masked, nullptr, false);
    FUZZ_CHECK(!got.is_discarded());
    FUZZ_CHECK(got == document);
    FUZZ_CHECK(vesk::http::maskPairingCode(masked) == masked);
    return 0;
}
