#ifndef VESK_TEST_RIGS_STDOUT_CAPTURE_H
#define VESK_TEST_RIGS_STDOUT_CAPTURE_H

#include <functional>
#include <string>

namespace rigs {

// Sends the process's standard output (file descriptor 1) into a temporary
// file while the object lives, so that a test sees the bytes exactly as they
// would leave the process, whatever wrote them (the C stdio stream, the
// library's console stream, the logger, or a plain write(2)). A file rather
// than a pipe: a test may write more than a pipe buffer holds without a
// reader on the other side.
//
// Another descriptor (standard error) is captured the same way when given.
class StdoutCapture {
public:
    explicit StdoutCapture(int fd = 1);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far (stdio's buffer is flushed first).
    std::string text() const;
    // Everything written since the previous take(), then forgets it.
    std::string take();

private:
    int m_fd = 1;
    int m_savedFd = -1;
    int m_fileFd = -1;
    std::string::size_type m_taken = 0;
};

// What `action` writes to standard output. The capture ends before the
// caller checks anything, so the test framework's own messages stay visible.
std::string captureStdout(const std::function<void()>& action);

// What `action` writes to standard output and to standard error, captured
// the same way.
struct CapturedOutput {
    std::string out;
    std::string err;
};
CapturedOutput captureOutput(const std::function<void()>& action);

} // namespace rigs

#endif
