/*
 * Turns values into text for byte streams. OStreamBase formats strings, numbers, booleans, errors,
 * versions, times and paths into characters and hands every piece to the byte-level write, which
 * OStream sends to stdout; IStream reads nothing and reports position and size 0. The manipulator
 * objects endl, hex, dec, oct and Precision only change atomic state kept in the stream, and endl
 * also resets it. dump() and fill() build hex listings and padding out of the same write calls.
 */
#include "stl/stream.h"

#include "stl/convert.h"

#include <cstdio>
#include <string>
#include <type_traits>

namespace stl {

UInt32T colorToCode(ClrE colour)
{
    // In the order of ClrE: each light colour follows its base colour.
    static const UInt32T codes[] = {30, 37, 34, 34, 32, 32, 36, 36, 31, 31, 35, 35, 33, 33, 37, 37};
    // The static_assert ties the table length to ClrE::_Count, so adding a colour without a code
    // fails to compile; any index at or past _Count, _Count itself included, maps to 0.
    static_assert(sizeof codes / sizeof codes[0] == static_cast<UInt32T>(ClrE::_Count), "one code per colour");
    const UInt32T index = static_cast<UInt32T>(colour);
    return index < static_cast<UInt32T>(ClrE::_Count) ? codes[index] : 0;
}

const EndLineT endl{};
const HexT hex{};
const DecT dec{};
const OctT oct{};

// The console streams exist before any static object of the rest of the
// program is built (default priority is 65535), so a constructor elsewhere
// may already write to them.
__attribute__((init_priority(200))) stream::IStream cin;
__attribute__((init_priority(200))) stream::OStream cout;

namespace stream {

namespace {
// Formatted on the stack: a number costs no heap allocation.
template <class T>
OStreamBase& writeNumber(OStreamBase& stream, T value)
{
    // Floating values of either width are widened to double and written by fixedChars; integers
    // use a buffer sized for their own type and base 10. In both cases only the returned length is
    // written, so no NUL goes out.
    if constexpr (std::is_floating_point_v<T>) {
        char text[string::FIXED_TEXT_CAPACITY];
        return stream.write(text, string::fixedChars(static_cast<double>(value), text));
    } else {
        char text[string::integerTextCapacityV<T>];
        return stream.write(text, string::toChars<T>(value, static_cast<T>(10), text));
    }
}
} // namespace

StreamBase::~StreamBase() = default;
IStreamBase::~IStreamBase() = default;

// The foreground colour starts at ClrE::_Count, a value past every real colour that colorToCode
// turns into 0.
OStreamBase::OStreamBase()
    : m_integerMode(IntegerModeE::Dec), m_floatPrecision(UInt32T{FLOAT_PRECISION_DEFAULT}), m_fgColor(ClrE::_Count)
{
}

OStreamBase::~OStreamBase() = default;

OStreamBase& OStreamBase::write(const char* str, SizeT length)
{
    STL_ASSERT(str != nullptr);
    write(reinterpret_cast<const UInt8T*>(str), length);
    return *this;
}

OStreamBase& OStreamBase::write(char* str, SizeT length)
{
    return write(static_cast<const char*>(str), length);
}

OStreamBase& OStreamBase::operator<<(const char* str)
{
    // A null pointer prints the g_nullString text instead of failing; sizeof minus one drops the
    // array's terminator, as with g_eol below.
    if (str == nullptr) {
        return write(g_nullString, sizeof(g_nullString) - 1);
    }
    return write(str, string::length(str));
}

OStreamBase& OStreamBase::operator<<(char* str)
{
    return *this << static_cast<const char*>(str);
}

OStreamBase& OStreamBase::operator<<(char c)
{
    return write(&c, 1);
}

OStreamBase& OStreamBase::operator<<(bool value)
{
    return *this << (value ? g_trueString : g_falseString);
}

// An unsigned char is written as its number, so 65 gives "65", while the char overload writes the
// byte itself.
OStreamBase& OStreamBase::operator<<(unsigned char value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(short value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(unsigned short value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(int value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(unsigned int value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(long value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(unsigned long value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(long long value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(unsigned long long value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(float value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(double value)
{
    return writeNumber(*this, value);
}

OStreamBase& OStreamBase::operator<<(const String& text)
{
    return write(text.c_str(), text.length());
}

OStreamBase& OStreamBase::operator<<(const std::string& text)
{
    return write(text.data(), text.size());
}

// Besides the line end, endl puts precision and integer mode back to their defaults, so a hex or a
// Precision lasts only until the end of the line.
OStreamBase& OStreamBase::operator<<(const EndLineT&)
{
    write(g_eol, sizeof(g_eol) - 1);
    m_floatPrecision.store(UInt32T{FLOAT_PRECISION_DEFAULT}, std::memory_order_relaxed);
    m_integerMode.store(IntegerModeE::Dec, std::memory_order_relaxed);
    return *this;
}

OStreamBase& OStreamBase::operator<<(const HexT&)
{
    m_integerMode.store(IntegerModeE::Hex, std::memory_order_relaxed);
    return *this;
}

OStreamBase& OStreamBase::operator<<(const DecT&)
{
    m_integerMode.store(IntegerModeE::Dec, std::memory_order_relaxed);
    return *this;
}

OStreamBase& OStreamBase::operator<<(const OctT&)
{
    m_integerMode.store(IntegerModeE::Oct, std::memory_order_relaxed);
    return *this;
}

OStreamBase& OStreamBase::operator<<(const Precision& precision)
{
    // Nothing formats with the precision; a value past 32 bits is kept as the
    // largest that fits.
    const SizeT limit = 0xFFFFFFFFu;
    m_floatPrecision.store(static_cast<UInt32T>(precision.m_floatPrecision < limit ? precision.m_floatPrecision : limit),
                           std::memory_order_relaxed);
    return *this;
}

OStreamBase& OStreamBase::operator<<(const ErrorE& error)
{
    return *this << errorToString(error);
}

OStreamBase& OStreamBase::operator<<(const Version& version)
{
    return *this << version.toString();
}

OStreamBase& OStreamBase::operator<<(const time::DateTime& dateTime)
{
    char text[time::DateTime::TEXT_CAPACITY];
    const SizeT length = dateTime.text(text, sizeof text);
    // The length is kept below the buffer size, so write never reads past the array whatever
    // length text() reports.
    return write(text, length < sizeof text ? length : sizeof text - 1);
}

OStreamBase& OStreamBase::operator<<(const time::TimeValue& timeValue)
{
    return *this << timeValue.baseValue();
}

template <class View>
OStreamBase& OStreamBase::writeView(const View& value)
{
    // Writes the count and then the type's suffix, so each duration view prints as a number
    // followed by its unit text.
    return *this << value.value() << View::SUFFIX;
}

OStreamBase& OStreamBase::operator<<(const time::Nanos& value)
{
    return writeView(value);
}

OStreamBase& OStreamBase::operator<<(const time::Micros& value)
{
    return writeView(value);
}

OStreamBase& OStreamBase::operator<<(const time::Millis& value)
{
    return writeView(value);
}

OStreamBase& OStreamBase::operator<<(const time::Sec& value)
{
    return writeView(value);
}

OStreamBase& OStreamBase::operator<<(const time::Mins& value)
{
    return writeView(value);
}

OStreamBase& OStreamBase::operator<<(const time::Hours& value)
{
    return writeView(value);
}

OStreamBase& OStreamBase::operator<<(const std::filesystem::path& path)
{
    return *this << path.native();
}

// Each row holds up to bytesPerLine bytes as two hex digits apiece separated by spaces, then " | "
// and the bytes themselves with non-printable ones shown as '.'. The header and every row end with
// endl, which also resets integer mode and precision.
void OStreamBase::dump(const UInt8T* data, SizeT size, SizeT bytesPerLine, bool upperCase)
{
    STL_ASSERT(bytesPerLine >= 1);
    STL_ASSERT(data != nullptr || size == 0);
    *this << "Data dump [" << size << "]:" << endl;
    std::string hexPart;
    std::string textPart;
    for (SizeT offset = 0; offset < size; offset += bytesPerLine) {
        const SizeT count = size - offset < bytesPerLine ? size - offset : bytesPerLine;
        hexPart.clear();
        textPart.clear();
        for (SizeT i = 0; i < count; ++i) {
            const UInt8T byte = data[offset + i];
            if (i != 0) {
                hexPart += ' ';
            }
            hexPart += string::nibbleToHex(static_cast<unsigned char>(byte >> 4), upperCase);
            hexPart += string::nibbleToHex(byte, upperCase);
            textPart += string::isPrint(byte) ? static_cast<char>(byte) : '.';
        }
        *this << hexPart;
        // Pads a short last row so the text column lines up: with 16 per line a full row takes
        // 16*2+15 = 47 characters, a row of 5 takes 14, and 3*(16-5) = 33 spaces make up the
        // difference.
        fill(' ', 3 * (bytesPerLine - count));
        *this << " | " << textPart << endl;
    }
}

// Writes from a 64-byte stack buffer, so a count of 150 goes out as 64, 64 and 22 with no
// allocation; a count of 0 writes nothing.
void OStreamBase::fill(char c, SizeT count)
{
    char chunk[64];
    for (char& slot : chunk) {
        slot = c;
    }
    while (count > 0) {
        const SizeT piece = count < sizeof chunk ? count : sizeof chunk;
        write(chunk, piece);
        count -= piece;
    }
}

IStream::~IStream() = default;

void IStream::flush()
{
}

bool IStream::seek(SizeT, SeekModeE)
{
    return false;
}

SizeT IStream::position()
{
    return 0;
}

SizeT IStream::size()
{
    return 0;
}

SizeT IStream::read(UInt8T*, SizeT)
{
    return 0;
}

OStream::OStream() : m_lock(String("ostream"))
{
}

OStream::~OStream() = default;

// Goes through the C stdout stream and returns the size it was given; output may stay in stdout's
// buffer until flush() calls fflush.
SizeT OStream::write(const UInt8T* data, SizeT size)
{
    std::fwrite(data, 1, static_cast<std::size_t>(size), stdout);
    return size;
}

void OStream::flush()
{
    std::fflush(stdout);
}

bool OStream::seek(SizeT, SeekModeE)
{
    return false;
}

SizeT OStream::position()
{
    return 0;
}

SizeT OStream::size()
{
    return 0;
}

} // namespace stream
} // namespace stl
