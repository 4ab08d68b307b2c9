#ifndef LOG_LOG_H
#define LOG_LOG_H

#include "stl/atomic.h"
#include "stl/stream.h"
#include "stl/string.h"
#include "stl/types.h"

#include <atomic>
#include <string>
#include <type_traits>

namespace logging {

enum class LvlE : stl::UInt64T {
    Debug = 0,
    Info = 1,
    Success = 2,
    Warning = 3,
    Fail = 4,
    Error = 5,
    Exception = 6,
    _Count = 7
};

// Name and colour of a level; a value outside Debug to Exception is a broken
// contract (assertion).
const char* levelToString(LvlE level);
stl::ClrE levelToColor(LvlE level);

// The level named by text, ignoring ASCII case; Debug for any other text.
LvlE strToLvl(const std::string& text);

// The process's log: an output stream whose every line goes to standard
// output, dropped or shown message by message against a threshold.
//
// Every thread logs through the one logger, so a message is collected on its
// own thread and handed to standard output whole, in one write under one
// lock, when its line ends. Each thread keeps its own gate, decided by the
// level of its own current message, so that no thread's level can drop or
// show another thread's text. Collecting per thread rather than holding a
// lock from a message's start to its line end means that a message whose
// insertions log on their own (a function called for a value, which logs a
// line of its own) cannot deadlock, and that a message which never ends its
// line cannot stall the other threads.
//
// A message begun through Message (the LOG_AT and LOG_MARK statements) owns
// its own collection for the statement's duration: a message logged by one of
// its insertions is collected and shown apart, and the outer one carries on
// under its own level. A message that ends without a line end leaves its text
// pending on its thread and its gate in force, so that a dump written next
// continues its line and is shown or dropped with it; the text goes out with
// the dump, with the thread's next message, or when the thread ends.
// Output written without a message of its own (a banner, a dump) follows the
// gate that the thread's last message left, open before the first one.
class Logger : public stl::stream::OStream {
public:
    Logger();
    ~Logger() override;

    using OStream::write;
    // Collects the bytes while the calling thread's gate is open and hands the
    // collection to standard output when the bytes end a line; writes nothing
    // while the gate is closed (and returns 0).
    stl::SizeT write(const stl::UInt8T* data, stl::SizeT size) override;
    // Hands out what the calling thread has collected, an unended line
    // included, then flushes standard output.
    void flush() override;

    template <class T, class = stl::stream::OStreamBaseInsertionT<T>>
    Logger& operator<<(const T& value)
    {
        OStreamBase::operator<<(value);
        return *this;
    }
    // Whole, by its length, NUL bytes included.
    Logger& operator<<(const stl::String& text);

    // The dump of output streams, kept whole: its rows go out together with
    // the line it continues.
    void dump(const stl::UInt8T* data, stl::SizeT size, stl::SizeT bytesPerLine, bool upperCase);

    // Any value is taken: one above Exception silences every message. The
    // new threshold applies from the next message on.
    void setMaxLevel(LvlE level);
    LvlE maxLevel() const;

    // Whether a message of this level is shown. Read without a lock: every
    // logging statement asks it first.
    bool shows(LvlE level) const
    {
        return static_cast<stl::UInt32T>(level) >= m_lvlGate.load(std::memory_order_relaxed);
    }
    // The statements' first question, before anything of their message is
    // built: true when a message of this level is shown. A message that is
    // not leaves the calling thread's gate closed, as writing it would have.
    bool opens(LvlE level)
    {
        if (shows(level)) {
            return true;
        }
        dropped();
        return false;
    }
    // Whether what the calling thread writes now reaches the output; output
    // without a level of its own (a trace, a dump) asks before it is built.
    bool gateOpen() const;

    // "[" file " #" line ": " the date "] ", which opens a message's line
    // and a trace's: one write, the date's text made again only when its
    // minute changes.
    void writePrefix(const char* file, stl::SizeT line);

private:
    friend class Message;
    friend Logger& operator<<(Logger& logger, const LvlE& level);
    friend Logger& operator<<(Logger& logger, const stl::ClrE& colour);

    // A line's opening collected on the stack and written at once.
    class Gather;

    // What a dropped message leaves behind: the gate closed for what follows
    // it on its thread, and the colour its level marker would have selected.
    void dropped();
    void writePrefix(Gather& out, const char* file, stl::SizeT line);
    void writeMarker(Gather& out, LvlE level);
    // Records the colour as selected and adds the sequences that select it.
    void selectColour(Gather& out, stl::ClrE colour);

    stl::Atomic<LvlE> m_lvlMax;
    // The threshold as the statements compare it, 32 bits wide so that the
    // board reads it without a lock: any threshold above Exception is the
    // same to them.
    std::atomic<stl::UInt32T> m_lvlGate;
    // A colour has been selected on the logger, by a marker written or dropped.
    std::atomic<bool> m_colourSelected{false};
    // Tells this logger's collections apart from those of a logger that lived
    // at the same address before.
    const stl::UInt64T m_id;
};

// The level marker: begins a message of that level on the calling thread,
// deciding its gate, then writes "[" and the coloured level name and "] ".
Logger& operator<<(Logger& logger, const LvlE& level);

// Selects a colour for what follows: the reset sequence when a colour was
// selected before, then the colour's sequence. _Count selects none and writes
// nothing. Recorded also while the gate is closed.
Logger& operator<<(Logger& logger, const stl::ClrE& colour);

// The standard library's text up to its first NUL byte.
Logger& operator<<(Logger& logger, const std::string& text);

// A stl::String up to its first NUL byte. A template so that the member
// insertion, which writes the whole text, wins every plain `log << text`.
template <class Text, std::enable_if_t<std::is_same_v<Text, stl::String>, int> = 0>
Logger& operator<<(Logger& logger, const Text& text)
{
    return logger << text.c_str();
}

// One logging statement: begins a message of the given level on the calling
// thread (with the file-and-line prefix when a file is given, the gate being
// decided from the level before the prefix is written) and ends it with the
// statement. Used through LOG_AT and LOG_MARK.
class Message {
public:
    Message(Logger& logger, LvlE level);
    Message(Logger& logger, LvlE level, const char* file, stl::SizeT line);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    Logger& stream() { return m_logger; }

private:
    Logger& m_logger;
};

// Turns a statement's chain of insertions into a void expression, so that a
// statement whose level is not shown can skip the whole chain.
struct Voidify {
    void operator&(Logger&) const {}
};

extern Logger log;

} // namespace logging

// The statements decide from their level first: a message that is not shown
// builds nothing, its insertions not even evaluated.

// A log line with the file-and-line prefix:
//   LOG_AT(Error) << "Could not init GPIO library" << stl::endl;
#define LOG_AT(level)                                                                                            \
    !::logging::log.opens(::logging::LvlE::level)                                                                \
        ? (void)0                                                                                                \
        : ::logging::Voidify() & ::logging::Message(::logging::log, ::logging::LvlE::level, __FILE_NAME__, __LINE__) \
                                     .stream()

// A log line that begins with the level marker only:
//   LOG_MARK(Info) << "Service started" << stl::endl;
#define LOG_MARK(level)                                                                                          \
    !::logging::log.opens(::logging::LvlE::level)                                                                \
        ? (void)0                                                                                                \
        : ::logging::Voidify() & ::logging::Message(::logging::log, ::logging::LvlE::level).stream()

// A line of one level whose marker a second level's marker follows at once
// ("[Info] [Success] "), each part shown or dropped by its own level; what is
// inserted after it belongs to the second:
//   LOG_TAGGED(Info, Fail) << stl::endl;
#define LOG_TAGGED(level, tag)                                                                                   \
    (::logging::log.opens(::logging::LvlE::level)                                                                \
         ? ::logging::Message(::logging::log, ::logging::LvlE::level, __FILE_NAME__, __LINE__).stream()          \
               << ::logging::LvlE::tag                                                                           \
         : ::logging::Message(::logging::log, ::logging::LvlE::tag).stream())

#endif
