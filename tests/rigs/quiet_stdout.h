#ifndef VESK_TEST_RIGS_QUIET_STDOUT_H
#define VESK_TEST_RIGS_QUIET_STDOUT_H

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace rigs {

// Standard output goes to /dev/null while the object lives: the lines a
// benchmark makes the product log are formatted and written all the same,
// but stay out of its report.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        m_saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int m_saved = -1;
};

// Quiet while any thread of a multi-threaded benchmark run is inside: the
// first thread in silences standard output, the last one out restores it
// (every thread of a run enters its loop before any leaves it).
class QuietWhileRunning {
public:
    class Scope {
    public:
        explicit Scope(QuietWhileRunning& owner) : m_owner(owner)
        {
            if (m_owner.m_running.fetch_add(1) == 0) {
                m_owner.m_quiet = std::make_unique<QuietStdout>();
            }
        }
        ~Scope()
        {
            if (m_owner.m_running.fetch_sub(1) == 1) {
                m_owner.m_quiet.reset();
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        QuietWhileRunning& m_owner;
    };

private:
    std::atomic<int> m_running{0};
    std::unique_ptr<QuietStdout> m_quiet;
};

} // namespace rigs

#endif
