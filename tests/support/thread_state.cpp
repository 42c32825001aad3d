#include "support/thread_state.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace e2e {

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool asleepInFutex(long tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command's name, which may hold any byte but
    // ends at the last parenthesis.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') {
        return false;
    }
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    return (syscall >> number) && number == SYS_futex;
}

bool awaitAsleep(long tid, const std::function<bool()>& over) {
    for (;;) {
        if (asleepInFutex(tid)) return true;
        if (over()) return false;
        std::this_thread::yield();
    }
}

}  // namespace e2e
