#include "rigs/thread_state.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace rigs {

namespace {

// Asleep, and either where the kernel's wait channel names `where` or with
// no wait channel told.
bool asleepIn(long tid, const char* where)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream statFile(task + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The state follows the name, which is in parentheses and may hold any.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] != 'S') {
        return false;
    }
    std::ifstream wchanFile(task + "/wchan");
    std::string wchan;
    std::getline(wchanFile, wchan);
    return wchan.empty() || wchan == "0" || wchan.find(where) != std::string::npos;
}

} // namespace

long threadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

std::vector<long> threadIds()
{
    std::vector<long> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.push_back(std::strtol(entry->d_name, nullptr, 10));
            }
        }
        ::closedir(dir);
    }
    return ids;
}

long threadStartedBy(const std::function<void()>& start)
{
    // A sanitizer's runtime starts a helper thread of its own beside the
    // process's first new thread: one started and ended here brings it now.
    std::thread([] {}).join();
    const std::vector<long> before = threadIds();
    start();
    long started = -1;
    for (long id : threadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            if (started != -1) {
                return -1;
            }
            started = id;
        }
    }
    return started;
}

bool asleepInPoll(long tid)
{
    return asleepIn(tid, "poll");
}

} // namespace rigs
