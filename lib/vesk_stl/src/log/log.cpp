#include "log/log.h"

#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/time.h"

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

void emit(std::string& pending)
{
    if (pending.empty()) {
        return;
    }
    {
        stl::LockGuard<stl::Mutex> guard(g_outputLock);
        stl::cout.write(reinterpret_cast<const stl::UInt8T*>(pending.data()), pending.size());
    }
    pending.clear();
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

stl::UInt64T takeLoggerId()
{
    stl::LockGuard<stl::Mutex> guard(g_outputLock);
    return g_nextLoggerId++;
}

} // namespace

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
    *this << "[" << file << " #" << line << ": " << stl::time::DateTime() << "] ";
}

void Logger::writeMarker(LvlE level)
{
    const char* const name = levelToString(level);
    const stl::ClrE colour = levelToColor(level);
    *this << stl::ClrE::White << "[" << colour << name << stl::ClrE::White << "] ";
}

Logger& operator<<(Logger& logger, const LvlE& level)
{
    Frame& frame = t_tracks.of(logger.m_id).top();
    // Whatever the thread left without a line end belongs to what came
    // before this message.
    emit(frame.pending);
    frame.gateOpen = logger.shows(level);
    logger.writeMarker(level);
    return logger;
}

Logger& operator<<(Logger& logger, const stl::ClrE& colour)
{
    if (colour != stl::ClrE::_Count && logger.output() == stl::OutputE::Terminal) {
        if (logger.fgColor() != stl::ClrE::_Count) {
            logger << "\033[0m";
        }
        logger << "\033[" << stl::colorToCode(colour) << "m";
    }
    logger.fgColor(colour);
    logger.m_colourSelected.store(colour != stl::ClrE::_Count, std::memory_order_relaxed);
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
    if (file != nullptr) {
        logger.writePrefix(file, line);
    }
    logger.writeMarker(level);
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
