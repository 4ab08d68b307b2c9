/*
 * Implements String, a byte string that owns a heap buffer one byte longer than its reserved
 * count, along with free helpers for characters, hex, reversal, prefixes, bounded copies, UTF-8
 * repair and log escaping. Copies, inserts, appends, removals and resizes all go through assign or
 * splice, which build a complete new buffer and only then swap it in, so a failed allocation
 * leaves the old text and the source bytes may come from the string itself. The UTF-8 helpers
 * share utf8SequenceAt: replaceInvalidUtf8 substitutes kReplacement for each broken part, while
 * printable and printableLines escape whatever a log line should not show raw.
 */
#include "stl/string.h"
#include "stl/printable.h"

#include "stl/error.h"

#include <cstddef>
#include <limits>
#include <new>

namespace stl {

namespace {

// A zero-filled buffer for `textBytes` bytes and the NUL after them. Counts
// are 64-bit also on the 32-bit board, where a count the address space cannot
// hold must fail like any other allocation instead of being truncated.
UniquePtr<char[]> allocateText(SizeT textBytes)
{
    // Rejects a count of size_t's maximum or more before the +1 below; with a 64-bit size_t, a
    // count equal to that maximum would otherwise wrap to a one-byte request.
    if (textBytes >= static_cast<SizeT>(std::numeric_limits<std::size_t>::max())) {
        throw std::bad_alloc();
    }
    return makeUnique<char[]>(textBytes + 1);
}

// Copies exactly count bytes, NULs included; every caller copies into a freshly allocated buffer,
// so the ranges never overlap.
void copyBytes(const char* from, SizeT count, char* to)
{
    for (SizeT i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

// Folds only ASCII capitals, and it returns the byte as unsigned so folded bytes compare as values
// 0 to 255.
unsigned char fold(char c, bool ignoreCase)
{
    return static_cast<unsigned char>(ignoreCase ? string::toLower(c) : c);
}

} // namespace

// Even the empty string owns a one-byte buffer, so m_ptr is never null once a constructor has
// finished.
String::String() : m_ptr(allocateText(0)), m_size(0), m_reserved(0) {}

// A copy keeps the other's reserved count and allocates that much room.
String::String(const String& other) : m_size(0), m_reserved(0)
{
    assign(other.m_ptr.get(), other.m_size, other.m_reserved);
}

// Starts empty; move assignment then takes over the other's buffer and leaves the other with a
// fresh empty one.
String::String(String&& other) : m_size(0), m_reserved(0)
{
    *this = stl::move(other);
}

String::String(const char* str) : m_size(0), m_reserved(0)
{
    STL_ASSERT(str != nullptr);
    const SizeT length = string::length(str);
    assign(str, length, length);
}

String::String(const char* str, SizeT length) : m_size(0), m_reserved(0)
{
    STL_ASSERT(str != nullptr);
    assign(str, length, length);
}

// The offset is added to str without a check against its length; substr asserts its range before
// calling this.
String::String(const char* str, SizeT offset, SizeT length) : m_size(0), m_reserved(0)
{
    STL_ASSERT(str != nullptr);
    assign(str + offset, length, length);
}

String::String(char c, SizeT count) : m_ptr(allocateText(count)), m_size(count), m_reserved(count)
{
    for (SizeT i = 0; i < count; ++i) {
        m_ptr[i] = c;
    }
}

String::~String() = default;

char& String::operator[](SizeT index)
{
    STL_ASSERT(index < m_size);
    return m_ptr[index];
}

const char& String::operator[](SizeT index) const
{
    STL_ASSERT(index < m_size);
    return m_ptr[index];
}

// Allocates room for max(reserved, count) and copies before m_ptr is replaced, so `bytes` may
// point into this string's own buffer and a throwing allocation leaves the string as it was.
void String::assign(const char* bytes, SizeT count, SizeT reserved)
{
    BufferT buffer = allocateText(reserved > count ? reserved : count);
    copyBytes(bytes, count, buffer.get());
    m_ptr = stl::move(buffer);
    m_size = count;
    m_reserved = reserved > count ? reserved : count;
}

// Replaces `removed` bytes at `at` with `count` new bytes; when `bytes` is null, the new bytes are
// whatever the fresh buffer holds. Callers must keep at + removed <= m_size. For "hello",
// splice(1, 3, "XY", 2) copies "h", then "XY", then the 1 byte from index 4, giving "hXYo" of size
// 4. Each call reallocates and sets reserved to the new size, dropping any extra room from
// reserve().
void String::splice(SizeT at, SizeT removed, const char* bytes, SizeT count)
{
    const SizeT newSize = m_size - removed + count;
    BufferT buffer = allocateText(newSize);
    copyBytes(m_ptr.get(), at, buffer.get());
    if (bytes != nullptr) {
        copyBytes(bytes, count, buffer.get() + at);
    }
    copyBytes(m_ptr.get() + at + removed, m_size - at - removed, buffer.get() + at + count);
    m_ptr = stl::move(buffer);
    m_size = newSize;
    m_reserved = newSize;
}

// Only grows: a request at or below the current room returns at once, and the size and text never
// change.
void String::reserve(SizeT toReserve)
{
    if (m_reserved >= toReserve) {
        return;
    }
    BufferT buffer = allocateText(toReserve);
    copyBytes(m_ptr.get(), m_size, buffer.get());
    m_ptr = stl::move(buffer);
    m_reserved = toReserve;
}

// Shrinking cuts off the tail. Growing appends newSize - m_size bytes that splice leaves as
// allocated, since no source bytes are passed.
void String::resize(SizeT newSize)
{
    if (newSize < m_size) {
        splice(newSize, m_size - newSize, nullptr, 0);
    } else {
        splice(m_size, 0, nullptr, newSize - m_size);
    }
}

// A zero length returns before splice, so an empty insert neither allocates nor looks at rOffset.
// Otherwise the bytes at what + rOffset must exist; only the String overloads check that range.
void String::insert(SizeT lOffset, const char* what, SizeT rOffset, SizeT length)
{
    STL_ASSERT(what != nullptr);
    STL_ASSERT(lOffset <= m_size);
    if (length == 0) {
        return;
    }
    splice(lOffset, 0, what + rOffset, length);
}

void String::insert(const char* what, SizeT rOffset, SizeT length)
{
    insert(0, what, rOffset, length);
}

void String::insert(const char* what, SizeT length)
{
    insert(0, what, 0, length);
}

void String::insert(const char* what)
{
    STL_ASSERT(what != nullptr);
    insert(0, what, 0, string::length(what));
}

// Checks rOffset and length against the source string's size, so the slice cannot run past it.
void String::insert(SizeT lOffset, const String& what, SizeT rOffset, SizeT length)
{
    STL_ASSERT(rOffset <= what.m_size && length <= what.m_size - rOffset);
    insert(lOffset, what.m_ptr.get(), rOffset, length);
}

void String::insert(const String& what, SizeT rOffset, SizeT length)
{
    insert(0, what, rOffset, length);
}

void String::insert(const String& what, SizeT length)
{
    insert(0, what, 0, length);
}

void String::insert(const String& what)
{
    insert(0, what, 0, what.m_size);
}

void String::append(const char* what, SizeT rOffset, SizeT length)
{
    insert(m_size, what, rOffset, length);
}

void String::append(const char* what, SizeT length)
{
    insert(m_size, what, 0, length);
}

void String::append(const char* what)
{
    STL_ASSERT(what != nullptr);
    insert(m_size, what, 0, string::length(what));
}

// Inserts the single byte found at the parameter's own address, so even a '\0' is appended.
void String::append(char what)
{
    insert(m_size, &what, 0, 1);
}

void String::append(const String& what, SizeT rOffset, SizeT length)
{
    insert(m_size, what, rOffset, length);
}

void String::append(const String& what, SizeT length)
{
    insert(m_size, what, 0, length);
}

void String::append(const String& what)
{
    insert(m_size, what, 0, what.m_size);
}

void String::append(String&& what)
{
    append(static_cast<const String&>(what));
}

// The range must lie inside the text; removing 0 bytes still reallocates through splice.
void String::remove(SizeT offset, SizeT length)
{
    STL_ASSERT(offset <= m_size && length <= m_size - offset);
    splice(offset, length, nullptr, 0);
}

// Always returns true; the old buffer is released and the reserved room drops to 0.
bool String::clear()
{
    m_ptr = allocateText(0);
    m_size = 0;
    m_reserved = 0;
    return true;
}

// Changes bytes in place without reallocating and returns how many changed: "a.b.c" with '.' to
// '/' becomes "a/b/c" and returns 2.
SizeT String::replace(char what, char with)
{
    SizeT replaced = 0;
    for (SizeT i = 0; i < m_size; ++i) {
        if (m_ptr[i] == what) {
            m_ptr[i] = with;
            ++replaced;
        }
    }
    return replaced;
}

String& String::operator=(const String& other)
{
    if (this != &other) {
        // The reserved count travels with the copy; the buffer is made to match
        // it so that reserved() never claims room that is not there.
        assign(other.m_ptr.get(), other.m_size, other.m_reserved);
    }
    return *this;
}

String& String::operator=(String&& other)
{
    if (this != &other) {
        // The other's fresh buffer comes first: if it cannot be had, neither
        // text has changed.
        BufferT fresh = allocateText(0);
        m_ptr = stl::move(other.m_ptr);
        m_size = other.m_size;
        m_reserved = other.m_reserved;
        other.m_ptr = stl::move(fresh);
        other.m_size = 0;
        other.m_reserved = 0;
    }
    return *this;
}

String& String::operator=(const char* str)
{
    STL_ASSERT(str != nullptr);
    const SizeT length = string::length(str);
    assign(str, length, length);
    return *this;
}

// The result starts as a copy with room for exactly m_size bytes, so the append that follows
// allocates a second buffer.
String String::operator+(char c) const
{
    String result(m_ptr.get(), m_size);
    result.append(c);
    return result;
}

String String::operator+(const char* str) const
{
    STL_ASSERT(str != nullptr);
    String result(m_ptr.get(), m_size);
    result.append(str);
    return result;
}

String String::operator+(const String& string) const
{
    String result(m_ptr.get(), m_size);
    result.append(string);
    return result;
}

String String::operator+(String&& string) const
{
    return *this + static_cast<const String&>(string);
}

String& String::operator+=(char c)
{
    append(c);
    return *this;
}

String& String::operator+=(const char* str)
{
    append(str);
    return *this;
}

String& String::operator+=(const String& string)
{
    append(string);
    return *this;
}

String& String::operator+=(String&& string)
{
    append(static_cast<const String&>(string));
    return *this;
}

// Walks at most toCompare bytes and stops at the first difference or the first NUL on either side,
// returning the raw byte difference there. Equal texts stop on their shared NUL with 0; "abc"
// against "abcd" stops at index 3 with 0 - 'd', a negative result.
int String::compare(SizeT offset, const char* str, SizeT toCompare, bool ignoreCase) const
{
    STL_ASSERT(str != nullptr);
    STL_ASSERT(offset <= m_size);
    const char* own = m_ptr.get() + offset;
    for (SizeT i = 0; i < toCompare; ++i) {
        const unsigned char a = static_cast<unsigned char>(own[i]);
        const unsigned char b = static_cast<unsigned char>(str[i]);
        if (a == 0 || b == 0 || fold(own[i], ignoreCase) != fold(str[i], ignoreCase)) {
            return static_cast<int>(a) - static_cast<int>(b);
        }
    }
    return 0;
}

// Passing nPos as the count lets the comparison run until a NUL or a difference ends it.
int String::csCompare(const char* str) const
{
    return compare(0, str, nPos, false);
}

int String::csCompare(SizeT offset, const char* str) const
{
    return compare(offset, str, nPos, false);
}

int String::csCompare(SizeT offset, const char* str, SizeT toCompare) const
{
    return compare(offset, str, toCompare, false);
}

int String::csCompare(const String& str) const
{
    return compare(0, str.c_str(), nPos, false);
}

int String::csCompare(SizeT offset, const String& str) const
{
    return compare(offset, str.c_str(), nPos, false);
}

int String::csCompare(SizeT offset, const String& str, SizeT toCompare) const
{
    return compare(offset, str.c_str(), toCompare, false);
}

int String::ciCompare(const char* str) const
{
    return compare(0, str, nPos, true);
}

int String::ciCompare(SizeT offset, const char* str) const
{
    return compare(offset, str, nPos, true);
}

int String::ciCompare(SizeT offset, const char* str, SizeT toCompare) const
{
    return compare(offset, str, toCompare, true);
}

int String::ciCompare(const String& str) const
{
    return compare(0, str.c_str(), nPos, true);
}

int String::ciCompare(SizeT offset, const String& str) const
{
    return compare(offset, str.c_str(), nPos, true);
}

int String::ciCompare(SizeT offset, const String& str, SizeT toCompare) const
{
    return compare(offset, str.c_str(), toCompare, true);
}

// Looks at all m_size bytes, embedded NULs included, unlike search, which stops at the first NUL
// of either text.
SizeT String::find(char c) const
{
    for (SizeT i = 0; i < m_size; ++i) {
        if (m_ptr[i] == c) {
            return i;
        }
    }
    return nPos;
}

// The needle's length is the smaller of `length` and its NUL-terminated length, and an empty
// needle is never found. Each start is tried in turn: in "aab", the needle "ab" fails at 0 after
// one matching byte and matches fully at 1, which is returned.
SizeT String::search(const char* needle, SizeT length, bool ignoreCase) const
{
    STL_ASSERT(needle != nullptr);
    SizeT needleLength = 0;
    while (needleLength < length && needle[needleLength] != '\0') {
        ++needleLength;
    }
    if (needleLength == 0) {
        return nPos;
    }
    const char* text = m_ptr.get();
    for (SizeT start = 0; text[start] != '\0'; ++start) {
        SizeT matched = 0;
        while (matched < needleLength && text[start + matched] != '\0' &&
               fold(text[start + matched], ignoreCase) == fold(needle[matched], ignoreCase)) {
            ++matched;
        }
        if (matched == needleLength) {
            return start;
        }
        if (text[start + matched] == '\0') {
            // The rest of the text is shorter than the needle from here on.
            return nPos;
        }
    }
    return nPos;
}

SizeT String::csFind(const char* str, SizeT length) const
{
    return search(str, length, false);
}

SizeT String::ciFind(const char* str, SizeT length) const
{
    return search(str, length, true);
}

// Both overloads assert that the range lies within the text before copying it into a new String.
String String::substr(SizeT offset, SizeT length) const
{
    STL_ASSERT(offset <= m_size && length <= m_size - offset);
    return String(m_ptr.get(), offset, length);
}

String String::substr(SizeT offset) const
{
    STL_ASSERT(offset <= m_size);
    return String(m_ptr.get(), offset, m_size - offset);
}

// Equality runs through the case-sensitive compare, which stops at a NUL, so a String holding
// "ab", a NUL and "c" equals "ab".
bool operator==(const String& string, const char* str)
{
    return string.csCompare(str) == 0;
}

bool operator==(const char* str, const String& string)
{
    return string.csCompare(str) == 0;
}

bool operator!=(const String& string, const char* str)
{
    return string.csCompare(str) != 0;
}

bool operator!=(const char* str, const String& string)
{
    return string.csCompare(str) != 0;
}

namespace string {

// These character tests know only ASCII: isPrint accepts 32 to 126, and toLower leaves every byte
// outside 'A' to 'Z' as it is.
bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isPrint(unsigned char c)
{
    return c >= 32 && c <= 126;
}

char toLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

SizeT length(const char* str)
{
    STL_ASSERT(str != nullptr);
    SizeT n = 0;
    while (str[n] != '\0') {
        ++n;
    }
    return n;
}

// Masks to the low four bits, so a whole byte may be passed for its low digit: 0xAB gives 'b', or
// 'B' with upperCase.
char nibbleToHex(unsigned char nibble, bool upperCase)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    return (upperCase ? upper : lower)[nibble & 0x0F];
}

// Writes two digits per byte, high nibble first: {0x0F, 0xA0} becomes "0fa0".
String toHex(const unsigned char* data, SizeT size, bool upperCase)
{
    STL_ASSERT(data != nullptr);
    String text('\0', size * 2);
    for (SizeT i = 0; i < size; ++i) {
        text[2 * i] = nibbleToHex(static_cast<unsigned char>(data[i] >> 4), upperCase);
        text[2 * i + 1] = nibbleToHex(data[i], upperCase);
    }
    return text;
}

// Both ends are inclusive and move inward until they meet, so the middle byte of an odd length
// stays in place.
void reverse(char* strFront, char* strBack)
{
    STL_ASSERT(strFront != nullptr);
    STL_ASSERT(strBack != nullptr);
    while (strFront < strBack) {
        const char c = *strFront;
        *strFront++ = *strBack;
        *strBack-- = c;
    }
}

// A zero length returns before str + (length - 1) could point before the text.
void reverse(char* str, SizeT length)
{
    STL_ASSERT(str != nullptr);
    if (length == 0) {
        return;
    }
    reverse(str, str + (length - 1));
}

void reverse(char* str)
{
    reverse(str, length(str));
}

namespace {
bool sameBytes(const char* a, const char* b, SizeT count, bool ignoreCase)
{
    for (SizeT i = 0; i < count; ++i) {
        if (fold(a[i], ignoreCase) != fold(b[i], ignoreCase)) {
            return false;
        }
    }
    return true;
}
} // namespace

// startsWith compares ignoring ASCII case, while endsWith below matches bytes exactly; both return
// false when `with` is longer than the input.
bool startsWith(const String& input, const char* with)
{
    STL_ASSERT(with != nullptr);
    const SizeT n = length(with);
    return input.length() >= n && sameBytes(input.data(), with, n, true);
}

bool startsWith(const String& input, const String& with)
{
    return input.length() >= with.length() && sameBytes(input.data(), with.data(), with.length(), true);
}

bool endsWith(const String& input, const char* with)
{
    STL_ASSERT(with != nullptr);
    const SizeT n = length(with);
    return input.length() >= n && sameBytes(input.data() + (input.length() - n), with, n, false);
}

bool endsWith(const String& input, const String& with)
{
    const SizeT n = with.length();
    return input.length() >= n && sameBytes(input.data() + (input.length() - n), with.data(), n, false);
}

// Needs room for the range plus a NUL, or else returns nullptr with nothing written: a 5-byte
// range fits a destination of 6 but not one of 5. Copying also stops at a NUL inside the range,
// and the output is always terminated.
char* copy(const char* begin, const char* end, char* destination, SizeT destinationLength)
{
    STL_ASSERT(begin != nullptr);
    STL_ASSERT(end != nullptr);
    STL_ASSERT(destination != nullptr);
    STL_ASSERT(end >= begin);
    if (static_cast<SizeT>(end - begin) >= destinationLength) {
        return nullptr;
    }
    char* out = destination;
    for (const char* in = begin; in != end && *in != '\0'; ++in) {
        *out++ = *in;
    }
    *out = '\0';
    return destination;
}

namespace {

// The length of the UTF-8 sequence of two or more bytes that starts at `i`,
// or 0 when the bytes there are not one. The ranges after E0, ED, F0 and F4
// shut out overlong forms, surrogates and code points above U+10FFFF.
size_t utf8SequenceAt(const std::string& text, size_t i)
{
    const size_t size = text.size();
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int expected = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The lead byte sets how many continuation bytes follow and the range the first of them must
    // fall in; bytes 0x80 to 0xC1 and those above 0xF4 cannot start a sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 1;
    } else if (lead == 0xE0) {
        expected = 2;
        low = 0xA0;
    } else if (lead == 0xED) {
        expected = 2;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        expected = 2;
    } else if (lead == 0xF0) {
        expected = 3;
        low = 0x90;
    } else if (lead == 0xF4) {
        expected = 3;
        high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        expected = 3;
    } else {
        return 0;
    }
    size_t end = i + 1;
    // Only the first continuation byte has the narrowed range; later ones take 0x80 to 0xBF. E0 A0
    // 80 gives 3, while E0 80 80 stops at once and gives 0, as does a sequence cut off by the end
    // of the text.
    while (expected > 0 && end < size) {
        const unsigned char next = static_cast<unsigned char>(text[end]);
        if (next < low || next > high) {
            break;
        }
        low = 0x80;
        high = 0xBF;
        --expected;
        ++end;
    }
    return expected == 0 ? end - i : 0;
}

// Where a maximal invalid part that starts at `i` ends: the byte that broke
// a sequence starts the next part.
size_t invalidPartEnd(const std::string& text, size_t i)
{
    const size_t size = text.size();
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t end = i + 1;
    // A byte that cannot lead a sequence is a one-byte part. Otherwise the part runs over the
    // continuation bytes in range: a truncated E0 A0 at the end is one part of 2 bytes, while C3
    // 41 ends after C3 and leaves 41 to be read next.
    if (lead < 0xC2 || lead > 0xF4) {
        return end;
    }
    unsigned char low = lead == 0xE0 ? 0xA0 : (lead == 0xF0 ? 0x90 : 0x80);
    unsigned char high = lead == 0xED ? 0x9F : (lead == 0xF4 ? 0x8F : 0xBF);
    while (end < size) {
        const unsigned char next = static_cast<unsigned char>(text[end]);
        if (next < low || next > high) {
            break;
        }
        low = 0x80;
        high = 0xBF;
        ++end;
    }
    return end;
}

} // namespace

// ASCII bytes and valid sequences are copied as they are. Each maximal invalid part becomes one
// 3-byte kReplacement, so the result can outgrow the size reserved for it.
std::string replaceInvalidUtf8(const std::string& text)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string valid;
    valid.reserve(text.size());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            valid.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        const size_t sequence = utf8SequenceAt(text, i);
        if (sequence > 0) {
            valid.append(text, i, sequence);
            i += sequence;
        } else {
            valid += kReplacement;
            i = invalidPartEnd(text, i);
        }
    }
    return valid;
}

namespace {

// Characters that are valid UTF-8 and still act on what reads the log: the
// C1 controls (CSI and NEL among them), the line and paragraph separators,
// and every bidirectional control, the marks too: invisible, they make a
// line read otherwise than its bytes.
struct CodePoints {
    char32_t first;
    char32_t last;
};
const CodePoints ACTED_ON[] = {
    {0x0080, 0x009F}, {0x061C, 0x061C}, {0x200E, 0x200F}, {0x2028, 0x202E}, {0x2066, 0x2069},
};

char32_t codePointOf(const std::string& text, size_t i, size_t sequence)
{
    // Indexed by sequence length, which is only 2 to 4 here, and each continuation byte adds 6
    // bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    static const unsigned char LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t point = static_cast<unsigned char>(text[i]) & LEAD_BITS[sequence];
    for (size_t k = 1; k < sequence; ++k) {
        point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return point;
}

// The character at `i`: its length in bytes, and whether a log line may
// show it as it is. Not shown: C0 controls, DEL, the characters above, and
// any byte that is not part of valid UTF-8 (a length of 1).
struct Character {
    size_t length;
    bool shown;
};

Character characterAt(const std::string& text, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        return {1, c >= 0x20 && c < 0x7F};
    }
    const size_t sequence = utf8SequenceAt(text, i);
    if (sequence == 0) {
        return {1, false};
    }
    const char32_t point = codePointOf(text, i, sequence);
    for (const CodePoints& range : ACTED_ON) {
        if (point >= range.first && point <= range.last) {
            return {sequence, false};
        }
    }
    return {sequence, true};
}

// The ASCII bytes that go into the log as they are, by byte value: on one
// line, and over lines of their own.
struct PlainAscii {
    bool oneLine[256];
    bool lines[256];

    // Both tables start all false, so controls, DEL and every byte from 0x80 up fall through to
    // characterAt. The one-line table also leaves out the backslash, which is then escaped by
    // doubling.
    PlainAscii() : oneLine(), lines()
    {
        for (int c = 0x20; c < 0x7F; ++c) {
            oneLine[c] = c != '\\';
            lines[c] = true;
        }
        lines[static_cast<unsigned char>('\r')] = true;
        lines[static_cast<unsigned char>('\n')] = true;
        lines[static_cast<unsigned char>('\t')] = true;
    }
};
const PlainAscii PLAIN_ASCII;

// Where the text first holds what the log may not show as it is: its size
// when it holds nothing of that.
size_t firstEscaped(const std::string& text, bool lines)
{
    const bool* const plainByte = lines ? PLAIN_ASCII.lines : PLAIN_ASCII.oneLine;
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        if (plainByte[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        // In one-line mode a backslash is never plain and escapeForLog always doubles it, so it
        // marks the first escaped position; in lines mode the table has already let it through.
        if (text[i] == '\\' && !lines) {
            return i;
        }
        const Character character = characterAt(text, i);
        if (!character.shown) {
            return i;
        }
        i += character.length;
    }
    return size;
}

// Every character that may not be shown as the \xHH of each of its bytes;
// with `lines`, CR, LF and TAB stay as they are and a backslash is not
// doubled. The text up to `from` holds nothing to escape.
std::string escapeForLog(const std::string& text, bool lines, size_t from)
{
    std::string shown;
    shown.reserve(text.size());
    const bool* const plainByte = lines ? PLAIN_ASCII.lines : PLAIN_ASCII.oneLine;
    const size_t size = text.size();
    // The clean prefix is copied in one piece, so `from` must be 0 or a position firstEscaped
    // returned.
    shown.append(text, 0, from);
    size_t i = from;
    while (i < size) {
        // Plain text goes over in runs: most of a log's text is ASCII.
        size_t plain = i;
        while (plain < size && plainByte[static_cast<unsigned char>(text[plain])]) {
            ++plain;
        }
        shown.append(text, i, plain - i);
        i = plain;
        if (i == size) {
            break;
        }
        if (text[i] == '\\' && !lines) {
            shown += "\\\\";
            ++i;
            continue;
        }
        const Character character = characterAt(text, i);
        if (character.shown) {
            shown.append(text, i, character.length);
        } else {
            // Each byte of a hidden character becomes \x and two upper-case digits: in one-line
            // mode a tab becomes \x09 and byte FF becomes \xFF, and in lines mode U+2028 becomes
            // \xE2\x80\xA8 while a tab stays.
            for (size_t k = i; k < i + character.length; ++k) {
                const unsigned char byte = static_cast<unsigned char>(text[k]);
                shown += "\\x";
                shown.push_back(nibbleToHex(static_cast<unsigned char>(byte >> 4), true));
                shown.push_back(nibbleToHex(static_cast<unsigned char>(byte & 0x0F), true));
            }
        }
        i += character.length;
    }
    return shown;
}

} // namespace

std::string printable(const std::string& text)
{
    return escapeForLog(text, false, 0);
}

std::string printableLines(const std::string& text)
{
    return escapeForLog(text, true, 0);
}

std::string printableLines(std::string&& text)
{
    // Scans first and returns the caller's text by move, with no copy, when nothing needs
    // escaping; otherwise escaping starts at the first escaped position, so the clean prefix is
    // not scanned twice.
    const size_t from = firstEscaped(text, true);
    if (from == text.size()) {
        return std::move(text);
    }
    return escapeForLog(text, true, from);
}

} // namespace string

// Lowers ASCII capitals only; every other byte, UTF-8 bytes included, is copied unchanged.
std::string copyLower(const std::string& input)
{
    std::string output(input);
    for (char& c : output) {
        c = string::toLower(c);
    }
    return output;
}

} // namespace stl
