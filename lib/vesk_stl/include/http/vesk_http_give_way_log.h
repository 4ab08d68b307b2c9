#ifndef HTTP_VESK_HTTP_GIVE_WAY_LOG_H
#define HTTP_VESK_HTTP_GIVE_WAY_LOG_H

#include "stl/types.h"

#include <array>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

// What the local API gives up at its bound of connections, told in the log
// without flooding it: a client that read an end of stream can learn why,
// and how often it happens, from a few lines.
namespace vesk {
namespace http {

// The kind of connection that gave its place to a newcomer.
enum class GiveWayE {
    Refused,      // answered a refusal, draining what its client still sent
    Idle,         // served, no next request begun
    Silent,       // nothing sent since it was accepted, or a first byte late
    StalledHead,  // a head begun and paused
    StalledBody,  // a body begun, or waiting for room, and paused
    _Count
};

// The words a log line names a kind by.
const char* giveWayName(GiveWayE kind);

// The first connection given up when giving way begins is a Warning naming
// its kind; then at most once a minute a Warning counts by kind those given up
// since the last line; a minute after the last one, an Info gives the totals
// since giving way began, and the next one is a first again. Times are read
// from the clock seam. Safe to call from any thread; lines are written by
// flush(), on no lock but its own while it collects them.
class GiveWayLog {
public:
    static constexpr STimeT MINUTE_MS = 60000;

    // A connection has given its place to a newcomer, now.
    void gaveWay(GiveWayE kind);

    // Writes the lines due by now.
    void flush();

    // When flush() has a line to write next; the largest STimeT while it
    // has none.
    STimeT dueMs() const;

private:
    struct Line {
        bool warning;
        std::string text;
    };
    using Counts = std::array<stl::SizeT, static_cast<stl::SizeT>(GiveWayE::_Count)>;

    // With m_lock held.
    void dueLinesLocked(STimeT now, std::vector<Line>& lines);
    static std::string countsText(const Counts& counts);

    mutable std::mutex m_lock;
    bool m_active = false;
    STimeT m_lastMs = 0;
    STimeT m_reportedMs = 0;
    Counts m_since{};
    Counts m_total{};
    std::vector<Line> m_lines;
};

} // namespace http
} // namespace vesk

#endif
