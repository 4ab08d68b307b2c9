// Version texts against a plain reference reading of "major.minor.revision":
// each number an optional "-" and at least one digit, wrapping modulo 256,
// the first two followed by "."; whatever follows the third is ignored.
#include "stl/string.h"
#include "stl/version.h"

#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace {

struct Numbers {
    unsigned major, minor, revision;
};

std::optional<Numbers> reference(const std::string& text)
{
    unsigned numbers[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const bool negative = pos < text.size() && text[pos] == '-';
        std::size_t p = pos + (negative ? 1 : 0);
        const std::size_t first = p;
        unsigned value = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            value = (value * 10u + static_cast<unsigned>(text[p] - '0')) % 256u;
            ++p;
        }
        if (p == first) {
            return std::nullopt;
        }
        numbers[i] = negative ? (256u - value) % 256u : value;
        pos = p;
        if (i < 2) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
    }
    return Numbers{numbers[0], numbers[1], numbers[2]};
}

bool equals(const stl::Version& version, const Numbers& numbers)
{
    return version.major() == numbers.major && version.minor() == numbers.minor &&
           version.revision() == numbers.revision;
}

stl::String toString(const std::string& text)
{
    return stl::String(text.data(), text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string first = input.ConsumeRandomLengthString(64);
    const std::string second = input.ConsumeRemainingBytesAsString();

    const std::optional<Numbers> expected = reference(first);
    stl::Version parsed(9, 8, 7);
    FUZZ_CHECK(parsed.parse(toString(first)) == expected.has_value());
    FUZZ_CHECK(equals(parsed, expected.value_or(Numbers{9, 8, 7})));
    // Built from malformed text: 0.0.0, below every real version.
    const stl::Version built(toString(first));
    FUZZ_CHECK(equals(built, expected.value_or(Numbers{0, 0, 0})));

    // The text form reads back as the same version.
    const stl::Version again(built.toString());
    FUZZ_CHECK(again == built);
    const stl::String shown = built.toString();
    FUZZ_CHECK(std::string(shown.c_str()) == std::to_string(built.major()) + "." + std::to_string(built.minor()) +
                                                  "." + std::to_string(built.revision()));

    // Ordering is that of the three numbers, most significant first.
    const stl::Version other(toString(second));
    const auto key = [](const stl::Version& v) { return std::make_tuple(v.major(), v.minor(), v.revision()); };
    FUZZ_CHECK((built < other) == (key(built) < key(other)));
    FUZZ_CHECK((built == other) == (key(built) == key(other)));
    FUZZ_CHECK((built >= other) == !(built < other));
    return 0;
}
