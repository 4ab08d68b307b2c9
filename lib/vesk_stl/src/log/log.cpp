#include "log/log.h"

#include "stl/convert.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/time.h"

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace logging {

namespace {

constexpr stl::UInt64T LEVEL_COUNT = static_cast<stl::UInt64T>(LvlE::_Count);

const char* const strLUT[LEVEL_COUNT] = {"Debug", "Info", "Success", "Warning", "Fail", "Error", "Exception"};
const stl::ClrE clrLUT[LEVEL_COUNT] = {stl::ClrE::Blue,     stl::ClrE::White, stl::ClrE::LightGreen,
                                       stl::ClrE::Yellow,   stl::ClrE::LightRed, stl::ClrE::Red,
                                       stl::ClrE::LightPurple};

stl::UInt64T levelIndex(LvlE level)
{
    const stl::UInt64T index = static_cast<stl::UInt64T>(level);
    STL_ASSERT(index < LEVEL_COUNT);
    return index;
}

// Serialises the hand-over of collected text to standard output, for every
// logger and every thread, so that no two messages mix.
__attribute__((init_priority(201))) stl::Mutex g_outputLock(stl::String("log"));
stl::UInt64T g_nextLoggerId = 1;

// What a thread's buffer keeps for its next messages.
constexpr std::string::size_type KEPT_BUFFER_BYTES = 16u * 1024u;

void emit(std::string& pending)
{
    if (pending.empty()) {
        return;
    }
    {
        stl::LockGuard<stl::Mutex> guard(g_outputLock);
        stl::cout.write(reinterpret_cast<const stl::UInt8T*>(pending.data()), pending.size());
    }
    if (pending.capacity() > KEPT_BUFFER_BYTES) {
        // A rare long message (a request body, say) leaves no megabytes behind
        // with every thread that wrote one.
        std::string().swap(pending);
    } else {
        pending.clear();
    }
}

bool endsLine(const std::string& text)
{
    return !text.empty() && text.back() == '\n';
}

// What one thread has collected for one logger. frames[0] holds output
// without a message of its own; each live Message adds a frame on top, and
// writes always go to the top frame. Frames above the top are kept with their
// buffers, so that a thread's messages reuse the memory of those before.
struct Frame {
    bool gateOpen = true;
    std::string pending;
};

struct Track {
    explicit Track(stl::UInt64T id) : loggerId(id), frames(1) {}
    stl::UInt64T loggerId;
    std::vector<Frame> frames;
    // Live messages: frames[depth] is the top.
    stl::SizeT depth = 0;
    stl::SizeT dumpDepth = 0;

    Frame& top() { return frames[depth]; }
};

class ThreadTracks {
public:
    ThreadTracks() = default;
    ThreadTracks(const ThreadTracks&) = delete;
    ThreadTracks& operator=(const ThreadTracks&) = delete;

    // Text left without a line end is shown when its thread ends, not lost.
    ~ThreadTracks()
    {
        for (Track& track : m_tracks) {
            for (Frame& frame : track.frames) {
                emit(frame.pending);
            }
        }
    }

    Track& of(stl::UInt64T loggerId)
    {
        for (Track& track : m_tracks) {
            if (track.loggerId == loggerId) {
                return track;
            }
        }
        m_tracks.emplace_back(loggerId);
        return m_tracks.back();
    }

private:
    // A deque keeps the tracks in place when another logger's is added while
    // a caller still holds one.
    std::deque<Track> m_tracks;
};

thread_local ThreadTracks t_tracks;

// The date's text in the last prefix the thread wrote, and the fields it was
// made from: the text shows nothing finer than the minute.
struct DateText {
    STimeT minute = -1;
    STimeT hour = -1;
    STimeT monthDay = -1;
    STimeT month = -1;
    STimeT year = -1;
    char text[stl::time::DateTime::TEXT_CAPACITY] = {};
    stl::SizeT size = 0;

    bool shows(const stl::time::DateTime& date) const
    {
        return date.minutes() == minute && date.hours() == hour && date.monthDay() == monthDay &&
               date.month() == month && date.year() == year;
    }
};

thread_local DateText t_dateText;

stl::UInt64T takeLoggerId()
{
    stl::LockGuard<stl::Mutex> guard(g_outputLock);
    return g_nextLoggerId++;
}

} // namespace

// A logging statement opens its line with up to nine pieces (prefix, colour
// sequences, level name); each write of the logger looks up the thread's
// collection, so they are collected here and written in one.
class Logger::Gather {
public:
    explicit Gather(Logger& logger) : m_logger(logger) {}
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;

    void add(const char* text, stl::SizeT size)
    {
        if (size > CAPACITY - m_size) {
            flush();
            if (size > CAPACITY) {
                m_logger.write(reinterpret_cast<const stl::UInt8T*>(text), size);
                return;
            }
        }
        std::memcpy(m_text + m_size, text, static_cast<std::size_t>(size));
        m_size += size;
    }

    void add(const char* text)
    {
        const char* const shown = text != nullptr ? text : stl::stream::g_nullString;
        add(shown, static_cast<stl::SizeT>(std::strlen(shown)));
    }

    template <class T>
    void addNumber(T value)
    {
        char digits[stl::string::integerTextCapacityV<T>];
        add(digits, stl::string::toChars<T>(value, static_cast<T>(10), digits));
    }

    // Hands what was collected to the logger.
    void flush()
    {
        if (m_size != 0) {
            m_logger.write(reinterpret_cast<const stl::UInt8T*>(m_text), m_size);
            m_size = 0;
        }
    }

private:
    static constexpr stl::SizeT CAPACITY = 256;

    Logger& m_logger;
    char m_text[CAPACITY];
    stl::SizeT m_size = 0;
};

// The console stream is built first (priority 200), so the logger may write
// from the constructor of any other static object.
__attribute__((init_priority(202))) Logger log;

const char* levelToString(LvlE level)
{
    return strLUT[levelIndex(level)];
}

stl::ClrE levelToColor(LvlE level)
{
    return clrLUT[levelIndex(level)];
}

LvlE strToLvl(const std::string& text)
{
    const std::string lower = stl::copyLower(text);
    for (stl::UInt64T index = 0; index < LEVEL_COUNT; ++index) {
        if (lower == stl::copyLower(strLUT[index])) {
            return static_cast<LvlE>(index);
        }
    }
    return LvlE::Debug;
}

Logger::Logger()
    : m_lvlMax(LvlE::Info), m_lvlGate(static_cast<stl::UInt32T>(LvlE::Info)), m_id(takeLoggerId())
{
}

Logger::~Logger() = default;

stl::SizeT Logger::write(const stl::UInt8T* data, stl::SizeT size)
{
    Track& track = t_tracks.of(m_id);
    Frame& frame = track.top();
    if (!frame.gateOpen) {
        return 0;
    }
    frame.pending.append(reinterpret_cast<const char*>(data), static_cast<std::string::size_type>(size));
    if (track.dumpDepth == 0 && endsLine(frame.pending)) {
        emit(frame.pending);
    }
    return size;
}

void Logger::flush()
{
    emit(t_tracks.of(m_id).top().pending);
    OStream::flush();
}

Logger& Logger::operator<<(const stl::String& text)
{
    OStreamBase::operator<<(text);
    return *this;
}

void Logger::dump(const stl::UInt8T* data, stl::SizeT size, stl::SizeT bytesPerLine, bool upperCase)
{
    Track& track = t_tracks.of(m_id);
    if (!track.top().gateOpen) {
        return;
    }
    struct Depth {
        explicit Depth(stl::SizeT& depth) : m_depth(depth) { ++m_depth; }
        ~Depth() { --m_depth; }
        stl::SizeT& m_depth;
    };
    {
        Depth depth(track.dumpDepth);
        OStreamBase::dump(data, size, bytesPerLine, upperCase);
    }
    Frame& frame = track.top();
    if (track.dumpDepth == 0 && endsLine(frame.pending)) {
        emit(frame.pending);
    }
}

void Logger::setMaxLevel(LvlE level)
{
    m_lvlMax.store(level);
    const stl::UInt64T value = static_cast<stl::UInt64T>(level);
    const stl::UInt64T silent = static_cast<stl::UInt64T>(LvlE::_Count);
    m_lvlGate.store(static_cast<stl::UInt32T>(value < silent ? value : silent), std::memory_order_relaxed);
}

LvlE Logger::maxLevel() const
{
    return m_lvlMax.load();
}

bool Logger::gateOpen() const
{
    return t_tracks.of(m_id).top().gateOpen;
}

void Logger::dropped()
{
    Track& track = t_tracks.of(m_id);
    // Inside another message's insertions a dropped message leaves the outer
    // one alone. Outside it ends what the thread left unfinished, as a
    // message that is shown does: an open line goes out now, not with the
    // next message shown, however late that comes.
    if (track.depth == 0) {
        Frame& base = track.frames.front();
        emit(base.pending);
        base.gateOpen = false;
    }
    // Its marker would have selected colours (the last one white), and a
    // colour once selected puts the reset sequence before every later one.
    if (!m_colourSelected.load(std::memory_order_relaxed)) {
        fgColor(stl::ClrE::White);
        m_colourSelected.store(true, std::memory_order_relaxed);
    }
}

void Logger::writePrefix(const char* file, stl::SizeT line)
{
    Gather out(*this);
    writePrefix(out, file, line);
    out.flush();
}

void Logger::writePrefix(Gather& out, const char* file, stl::SizeT line)
{
    out.add("[");
    out.add(file);
    out.add(" #");
    out.addNumber(line);
    out.add(": ");
    const stl::time::DateTime now;
    DateText& date = t_dateText;
    if (!date.shows(now)) {
        const stl::SizeT length = now.text(date.text, sizeof date.text);
        date.size = length < sizeof date.text ? length : sizeof date.text - 1;
        date.minute = now.minutes();
        date.hour = now.hours();
        date.monthDay = now.monthDay();
        date.month = now.month();
        date.year = now.year();
    }
    out.add(date.text, date.size);
    out.add("] ");
}

void Logger::writeMarker(Gather& out, LvlE level)
{
    const char* const name = levelToString(level);
    const stl::ClrE colour = levelToColor(level);
    selectColour(out, stl::ClrE::White);
    out.add("[");
    selectColour(out, colour);
    out.add(name);
    selectColour(out, stl::ClrE::White);
    out.add("] ");
}

void Logger::selectColour(Gather& out, stl::ClrE colour)
{
    if (colour != stl::ClrE::_Count && output() == stl::OutputE::Terminal) {
        if (fgColor() != stl::ClrE::_Count) {
            out.add("\033[0m");
        }
        out.add("\033[");
        out.addNumber(stl::colorToCode(colour));
        out.add("m");
    }
    fgColor(colour);
    m_colourSelected.store(colour != stl::ClrE::_Count, std::memory_order_relaxed);
}

Logger& operator<<(Logger& logger, const LvlE& level)
{
    Frame& frame = t_tracks.of(logger.m_id).top();
    // Whatever the thread left without a line end belongs to what came
    // before this message.
    emit(frame.pending);
    frame.gateOpen = logger.shows(level);
    Logger::Gather out(logger);
    logger.writeMarker(out, level);
    out.flush();
    return logger;
}

Logger& operator<<(Logger& logger, const stl::ClrE& colour)
{
    Logger::Gather out(logger);
    logger.selectColour(out, colour);
    out.flush();
    return logger;
}

Logger& operator<<(Logger& logger, const std::string& text)
{
    return logger << text.c_str();
}

Message::Message(Logger& logger, LvlE level) : Message(logger, level, nullptr, 0)
{
}

Message::Message(Logger& logger, LvlE level, const char* file, stl::SizeT line) : m_logger(logger)
{
    Track& track = t_tracks.of(logger.m_id);
    if (track.depth == 0) {
        emit(track.frames.front().pending);
    }
    // A message begun inside another one's insertions leaves the outer text
    // where it is, to be continued when this one is over.
    ++track.depth;
    if (track.frames.size() <= track.depth) {
        track.frames.emplace_back();
    }
    Frame& frame = track.top();
    frame.gateOpen = logger.shows(level);
    frame.pending.clear();
    if (!frame.gateOpen) {
        // Colour selections are kept even while the gate is closed.
        logger.dropped();
        return;
    }
    Logger::Gather out(logger);
    if (file != nullptr) {
        logger.writePrefix(out, file, line);
    }
    logger.writeMarker(out, level);
    out.flush();
}

Message::~Message()
{
    Track& track = t_tracks.of(m_logger.m_id);
    Frame& done = track.top();
    --track.depth;
    if (track.depth == 0) {
        // Its gate stays in force for what the thread writes next without a
        // message of its own, and an unfinished line waits for it.
        Frame& base = track.frames.front();
        base.gateOpen = done.gateOpen;
        base.pending += done.pending;
        done.pending.clear();
        if (endsLine(base.pending)) {
            emit(base.pending);
        }
    } else {
        emit(done.pending);
    }
}

} // namespace logging
