#include "rigs/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace rigs {

long threadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

bool asleepInPoll(long tid)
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
    return wchan.empty() || wchan == "0" || wchan.find("poll") != std::string::npos;
}

} // namespace rigs
