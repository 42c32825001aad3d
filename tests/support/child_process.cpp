/*
 * Forks, runs the callback in the child and reaps it in the parent.
 */
#include "support/child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include "support/system_error.hpp"

namespace e2e {

int inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) systemError("fork");
    if (pid == 0) {
        // Skips the exit handlers and unflushed stdio buffers inherited from the parent.
        body();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) systemError("waitpid");
    return status;
}

}  // namespace e2e
