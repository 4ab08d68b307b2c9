#ifndef VESK_BENCH_QUIET_STDOUT_H
#define VESK_BENCH_QUIET_STDOUT_H

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace bench {

// Shown log lines go to /dev/null while it lives, not into the report.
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

} // namespace bench

#endif
