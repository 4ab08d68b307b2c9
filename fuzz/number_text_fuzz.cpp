// Decimal number texts against a plain reference reading: an optional "-",
// then digits up to the length, a NUL or another character, wrapping modulo
// the type's width.
#include "stl/convert.h"
#include "stl/string.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const stl::SizeT length = static_cast<stl::SizeT>(size);
    check<stl::UInt8T>(text, length);
    check<stl::Int32T>(text, length);
    check<stl::UInt64T>(text, length);
    check<stl::Int64T>(text, length);
    return 0;
}
