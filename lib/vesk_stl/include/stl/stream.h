#ifndef STL_STREAM_H
#define STL_STREAM_H

#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/types.h"
#include "stl/version.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

namespace stl {

enum class IntegerModeE : UInt32T { Dec = 0, Hex = 1, Oct = 2 };
enum class FmtE : UInt32T { Normal = 0, Hex = 1 };
enum class OutputE : UInt32T { File = 0, Terminal = 1 };

// Foreground colours. A light colour is written with the code of its base
// colour: the terminal sequences carry no bold or bright attribute.
enum class ClrE : UInt32T {
    Black = 0,
    Gray = 1,
    Blue = 2,
    LightBlue = 3,
    Green = 4,
    LightGreen = 5,
    Aqua = 6,
    LightAqua = 7,
    Red = 8,
    LightRed = 9,
    Purple = 10,
    LightPurple = 11,
    Yellow = 12,
    LightYellow = 13,
    White = 14,
    BrightWhite = 15,
    _Count = 16 // no colour selected
};

// The ANSI foreground code of a colour; 0 for _Count and any other value.
UInt32T colorToCode(ClrE colour);

// Manipulators: empty tags whose insertion changes the stream's state.
struct EndLineT {};
struct HexT {};
struct DecT {};
struct OctT {};

struct Precision {
    explicit Precision(SizeT floatPrecision) : m_floatPrecision(floatPrecision) {}
    SizeT m_floatPrecision;
};

extern const EndLineT endl;
extern const HexT hex;
extern const DecT dec;
extern const OctT oct;

namespace stream {

inline constexpr char g_eol[] = "\r\n";
inline constexpr char g_trueString[] = "true";
inline constexpr char g_falseString[] = "false";
inline constexpr char g_nullString[] = "<null>";

class StreamBase {
public:
    enum class SeekModeE : UInt32T { Beg = 0, Set = 1, End = 2 };

    virtual ~StreamBase();
    virtual void flush() = 0;
    virtual bool seek(SizeT offset, SeekModeE seekMode) = 0;
    virtual SizeT position() = 0;
    virtual SizeT size() = 0;
};

class IStreamBase : public virtual StreamBase {
public:
    ~IStreamBase() override;
    // Count of bytes read into data, at most maxSize.
    virtual SizeT read(UInt8T* data, SizeT maxSize) = 0;
};

// The output side with the formatting that every output stream shares. Every
// insertion ends in the virtual write, which is all a derived stream supplies.
// A derived stream that overrides write hides the text forms of write below;
// it brings them back with `using OStreamBase::write;`.
class OStreamBase : public virtual StreamBase {
public:
    static constexpr SizeT FLOAT_PRECISION_DEFAULT = 10;

    OStreamBase();
    ~OStreamBase() override;
    OStreamBase(const OStreamBase&) = delete;
    OStreamBase& operator=(const OStreamBase&) = delete;

    // Count of bytes written.
    virtual SizeT write(const UInt8T* data, SizeT size) = 0;

    // A null str is a broken contract (assertion).
    OStreamBase& write(const char* str, SizeT length);
    OStreamBase& write(char* str, SizeT length);

    // Up to the NUL; a null pointer writes "<null>".
    OStreamBase& operator<<(const char* str);
    OStreamBase& operator<<(char* str);
    OStreamBase& operator<<(char c);
    OStreamBase& operator<<(bool value);

    // Decimal whatever the integer mode: the modes are recorded for the
    // manipulators' sake only, nothing in the station prints other bases.
    OStreamBase& operator<<(unsigned char value);
    OStreamBase& operator<<(short value);
    OStreamBase& operator<<(unsigned short value);
    OStreamBase& operator<<(int value);
    OStreamBase& operator<<(unsigned int value);
    OStreamBase& operator<<(long value);
    OStreamBase& operator<<(unsigned long value);
    OStreamBase& operator<<(long long value);
    OStreamBase& operator<<(unsigned long long value);

    // Six decimals ("%f") whatever the precision, as every reader of the
    // station's texts expects. A double gets the same text, so that it never
    // has to be narrowed to float by the caller to be written.
    OStreamBase& operator<<(float value);
    OStreamBase& operator<<(double value);

    // Both text types by their length, NUL bytes included.
    OStreamBase& operator<<(const String& text);
    OStreamBase& operator<<(const std::string& text);

    OStreamBase& operator<<(const EndLineT&);
    OStreamBase& operator<<(const HexT&);
    OStreamBase& operator<<(const DecT&);
    OStreamBase& operator<<(const OctT&);
    OStreamBase& operator<<(const Precision& precision);

    OStreamBase& operator<<(const ErrorE& error);
    OStreamBase& operator<<(const Version& version);

    // The date-and-time text that opens every log line.
    OStreamBase& operator<<(const time::DateTime& dateTime);
    // The nanosecond count, no suffix.
    OStreamBase& operator<<(const time::TimeValue& timeValue);
    // value() in the view's unit and its suffix ("1500 ms").
    OStreamBase& operator<<(const time::Nanos& value);
    OStreamBase& operator<<(const time::Micros& value);
    OStreamBase& operator<<(const time::Millis& value);
    OStreamBase& operator<<(const time::Sec& value);
    OStreamBase& operator<<(const time::Mins& value);
    OStreamBase& operator<<(const time::Hours& value);

    OStreamBase& operator<<(const std::filesystem::path& path);

    // "Data dump [size]:", then rows of bytesPerLine bytes as hex digits, a
    // filler that aligns the " | " of a short last row, and the printable
    // bytes ("." for the others). bytesPerLine must be at least 1.
    void dump(const UInt8T* data, SizeT size, SizeT bytesPerLine, bool upperCase);
    void fill(char c, SizeT count);

    OutputE output() const { return m_output; }
    ClrE fgColor() const { return m_fgColor.load(std::memory_order_relaxed); }
    void fgColor(ClrE colour) { m_fgColor.store(colour, std::memory_order_relaxed); }
    IntegerModeE integerMode() const { return m_integerMode.load(std::memory_order_relaxed); }
    SizeT floatPrecision() const { return m_floatPrecision.load(std::memory_order_relaxed); }
    FmtE currentFormat() const { return m_currentFormat; }

private:
    template <class View>
    OStreamBase& writeView(const View& value);

    // The logger is one stream written by every thread: the state that
    // insertions change is kept in values that are safe to share, without a
    // lock (32 bits wide, which the board reads and writes whole).
    std::atomic<IntegerModeE> m_integerMode;
    std::atomic<UInt32T> m_floatPrecision;
    FmtE m_currentFormat = FmtE::Normal;
    OutputE m_output = OutputE::Terminal;
    std::atomic<ClrE> m_fgColor;
};

// Present exactly when OStreamBase has an insertion for T: derived streams
// offer those insertions as members returning themselves, so that chains keep
// the derived type, and stay out of the way of free operators for other types.
template <class T>
using OStreamBaseInsertionT = decltype(std::declval<OStreamBase&>().OStreamBase::operator<<(std::declval<const T&>()));

class IStream : public IStreamBase {
public:
    ~IStream() override;
    void flush() override;
    bool seek(SizeT offset, SeekModeE seekMode) override;
    SizeT position() override;
    SizeT size() override;
    SizeT read(UInt8T* data, SizeT maxSize) override;
};

// The console output: bytes go to the process's standard output as they come,
// buffered only by the C library's stream.
class OStream : public OStreamBase {
public:
    OStream();
    ~OStream() override;

    using OStreamBase::write;
    SizeT write(const UInt8T* data, SizeT size) override;
    void flush() override;
    bool seek(SizeT offset, SeekModeE seekMode) override;
    SizeT position() override;
    SizeT size() override;

    template <class T, class = OStreamBaseInsertionT<T>>
    OStream& operator<<(const T& value)
    {
        OStreamBase::operator<<(value);
        return *this;
    }

protected:
    Mutex m_lock;
};

// Free forms. They are templates so that the members above win every plain
// `stream << value`; a caller that wants one of these names it explicitly.

// A stl::String up to its first NUL byte, as a C interface would see it.
template <class Text, std::enable_if_t<std::is_same_v<Text, String>, int> = 0>
OStreamBase& operator<<(OStreamBase& stream, const Text& text)
{
    return stream << text.c_str();
}

// The same text as the member insertion of a time value.
template <class Time, std::enable_if_t<std::is_base_of_v<time::TimeValue, Time>, int> = 0>
OStreamBase& operator<<(OStreamBase& stream, const Time& value)
{
    return stream.OStreamBase::operator<<(value);
}

// The date-and-time text followed by " U:" and the instant in seconds.
template <class Date, std::enable_if_t<std::is_same_v<Date, time::DateTime>, int> = 0>
OStreamBase& operator<<(OStreamBase& stream, const Date& dateTime)
{
    return stream.OStreamBase::operator<<(dateTime) << " U:" << dateTime.utcTimestamp();
}

} // namespace stream

extern stream::IStream cin;
extern stream::OStream cout;

} // namespace stl

#endif
