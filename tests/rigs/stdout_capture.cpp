/*
 * Points a descriptor at an unlinked temporary file while the object lives. The constructor saves
 * the descriptor's old target and the destructor restores it. text and take read the file back
 * without disturbing its writers.
 */
#include "rigs/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace rigs {

StdoutCapture::StdoutCapture(int fd) : m_fd(fd)
{
    // Bytes written before the capture must not end up inside it.
    std::fflush(nullptr);
    char path[] = "/tmp/vesk_stdout_XXXXXX";
    m_fileFd = ::mkstemp(path);
    if (m_fileFd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::unlink(path);
    m_savedFd = ::dup(m_fd);
    if (m_savedFd < 0 || ::dup2(m_fileFd, m_fd) < 0) {
        ::close(m_fileFd);
        throw std::runtime_error("cannot redirect the descriptor");
    }
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(nullptr);
    ::dup2(m_savedFd, m_fd);
    ::close(m_savedFd);
    ::close(m_fileFd);
}

std::string StdoutCapture::text() const
{
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    ssize_t n;
    // pread at explicit offsets leaves the shared file offset alone, so later writes through the
    // redirected descriptor still append at the end.
    while ((n = ::pread(m_fileFd, buf, sizeof buf, offset)) > 0) {
        out.append(buf, static_cast<std::string::size_type>(n));
        offset += n;
    }
    return out;
}

std::string StdoutCapture::take()
{
    std::string all = text();
    // m_taken is how much earlier calls returned, so only newer bytes are handed out.
    std::string fresh = all.substr(m_taken);
    m_taken = all.size();
    return fresh;
}

std::string captureStdout(const std::function<void()>& action)
{
    StdoutCapture capture;
    action();
    return capture.text();
}

CapturedOutput captureOutput(const std::function<void()>& action)
{
    StdoutCapture out;
    StdoutCapture err(STDERR_FILENO);
    action();
    return CapturedOutput{out.text(), err.text()};
}

} // namespace rigs
