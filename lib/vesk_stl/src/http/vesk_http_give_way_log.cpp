/*
 * Limits the log about connections closed to make room. The first closure logs a warning at once;
 * later ones are counted per kind and reported at most once a minute; and a minute with no closure
 * logs the totals and resets. gaveWay and flush queue lines under the lock, and flush writes them
 * after releasing it. dueMs tells a caller when flush next has something to write.
 */
#include "http/vesk_http_give_way_log.h"

#include "stl/time.h"
#include "vesk_http_log.h"

#include <algorithm>
#include <numeric>

namespace vesk {
namespace http {

namespace {

STimeT nowMs()
{
    return stl::time::getUpTime().value();
}

stl::SizeT sum(const std::array<stl::SizeT, static_cast<stl::SizeT>(GiveWayE::_Count)>& counts)
{
    return std::accumulate(counts.begin(), counts.end(), stl::SizeT{0});
}

} // namespace

const char* giveWayName(GiveWayE kind)
{
    switch (kind) {
    case GiveWayE::Refused:
        return "refused";
    case GiveWayE::Idle:
        return "idle";
    case GiveWayE::Silent:
        return "silent";
    case GiveWayE::StalledHead:
        return "stalled head";
    case GiveWayE::StalledBody:
        return "stalled body";
    case GiveWayE::_Count:
        break;
    }
    return "?";
}

// Due lines are collected first. A closure after a quiet minute therefore ends the old episode and
// then opens a new one with its own first warning.
void GiveWayLog::gaveWay(GiveWayE kind)
{
    const STimeT now = nowMs();
    std::lock_guard<std::mutex> guard(m_lock);
    dueLinesLocked(now, m_lines);
    const auto index = static_cast<stl::SizeT>(kind);
    ++m_total[index];
    m_lastMs = now;
    if (!m_active) {
        m_active = true;
        m_reportedMs = now;
        m_lines.push_back({true, std::string("Local API at its bound of connections: closed a connection (") +
                                     giveWayName(kind) +
                                     ") unanswered to let a new one in; more are counted once a minute"});
        return;
    }
    // The closure that opened the episode counts in total but not in since, because its warning
    // already named it.
    ++m_since[index];
}

void GiveWayLog::flush()
{
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        dueLinesLocked(nowMs(), m_lines);
        lines.swap(m_lines);
    }
    for (const Line& line : lines) {
        if (line.warning) {
            HTTP_LOG(Warning) << line.text << stl::endl;
        } else {
            HTTP_LOG(Info) << line.text << stl::endl;
        }
    }
}

// Returns 0 when lines wait and max when nothing is active. Otherwise it returns the episode's
// end, or the next minute report if that comes sooner and counts are pending. Last closure at
// 70000 and last report at 30000 with pending counts give 90000.
STimeT GiveWayLog::dueMs() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_lines.empty()) {
        return 0;
    }
    if (!m_active) {
        return std::numeric_limits<STimeT>::max();
    }
    STimeT due = m_lastMs + MINUTE_MS;
    if (sum(m_since) > 0) {
        due = std::min(due, m_reportedMs + MINUTE_MS);
    }
    return due;
}

void GiveWayLog::dueLinesLocked(STimeT now, std::vector<Line>& lines)
{
    if (!m_active) {
        return;
    }
    if (now >= m_lastMs + MINUTE_MS) {
        // The totals say all the counts since the last line would.
        lines.push_back({false, "Local API no longer at its bound of connections: closed " +
                                    std::to_string(sum(m_total)) + " unanswered to let new ones in (" +
                                    countsText(m_total) + ")"});
        m_active = false;
        m_since = {};
        m_total = {};
        return;
    }
    if (sum(m_since) > 0 && now >= m_reportedMs + MINUTE_MS) {
        lines.push_back({true, "Local API at its bound of connections: closed " + std::to_string(sum(m_since)) +
                                   " more unanswered to let new ones in (" + countsText(m_since) + ")"});
        m_since = {};
        m_reportedMs = now;
    }
}

// Lists only the nonzero kinds, in kind order. Two refused and one silent give "2 refused, 1
// silent".
std::string GiveWayLog::countsText(const Counts& counts)
{
    std::string text;
    for (stl::SizeT i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(counts[i]) + " " + giveWayName(static_cast<GiveWayE>(i));
    }
    return text;
}

} // namespace http
} // namespace vesk
