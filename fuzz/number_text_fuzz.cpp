// Decimal number texts against a plain reference reading: an optional "-",
// then digits up to the length, a NUL or another character, wrapping modulo
// the type's width. And the first eight bytes read as a double, whose fixed
// text must be the C library's "%f" of it.
#include "stl/convert.h"
#include "stl/string.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
void check(const char* text, stl::SizeT length)
{
    bool ok = false;
    stl::SizeT used = 0;
    const T value = stl::string::stringTo<T>(text, length, ok, used);

    if (length == 0) {
        if (!ok || used != 0 || value != 0) {
            std::abort();
        }
        return;
    }
    stl::SizeT pos = 0;
    const bool negative = text[0] == '-';
    if (negative) {
        ++pos;
    }
    std::uint64_t reference = 0;
    stl::SizeT digits = 0;
    while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
        reference = reference * 10u + static_cast<std::uint64_t>(text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (negative) {
        reference = 0u - reference;
    }
    const bool expectOk = digits > 0;
    const stl::SizeT expectUsed = (negative ? 1 : 0) + digits;
    const T expectValue = expectOk ? static_cast<T>(reference) : T(0);
    if (ok != expectOk || used != expectUsed || value != expectValue) {
        std::abort();
    }
}

void checkFixed(const std::uint8_t* data, std::size_t size)
{
    double value = 0;
    if (size < sizeof value) {
        return;
    }
    std::memcpy(&value, data, sizeof value);
    char expected[stl::string::FIXED_TEXT_CAPACITY];
    char actual[stl::string::FIXED_TEXT_CAPACITY];
    const int written = std::snprintf(expected, sizeof expected, "%f", value);
    const stl::SizeT length = stl::string::fixedChars(value, actual);
    if (written < 0 || length != static_cast<stl::SizeT>(written) || std::strcmp(expected, actual) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const stl::SizeT length = static_cast<stl::SizeT>(size);
    check<stl::UInt8T>(text, length);
    check<stl::Int32T>(text, length);
    check<stl::UInt64T>(text, length);
    check<stl::Int64T>(text, length);
    checkFixed(data, size);
    return 0;
}
