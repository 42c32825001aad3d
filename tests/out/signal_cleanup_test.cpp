// The clean-up on signals, for a named hidden file (where unnamed files
// are not available): removed by the handler, which leaves errno as it was,
// once, and the process still dies of the signal.

#include "out/signal_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/file_content.hpp"
#include "support/system_error.hpp"
#include "support/temp_tree.hpp"

namespace {

using e2e::exists;
using e2e::namesIn;
using e2e::TempTree;

// Runs `body` in a child process and returns its wait status.
int inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) e2e::systemError("fork");
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) e2e::systemError("waitpid");
    return status;
}

TEST(SignalCleanup, EachSignalRemovesTheArmedFileAndStillEndsTheProcess) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        TempTree tree;
        tree.dir("d").file("d/.hidden", "x");
        const std::string dir = tree.path("d");
        const int status = inChild([&] {
            const struct rlimit none { 0, 0 };
            ::setrlimit(RLIMIT_CORE, &none);
            const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || !signal_cleanup::arm(fd, ".hidden")) ::_exit(3);
            ::raise(signal);
            ::_exit(4);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(namesIn(dir).empty());
    }
}

TEST(SignalCleanup, RemovalLeavesErrnoAsItWasAndHappensOnce) {
    TempTree tree;
    tree.file(".hidden", "x");
    const int fd = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(signal_cleanup::arm(fd, ".hidden"));
    errno = EXDEV;
    signal_cleanup::removeArmed();
    EXPECT_EQ(errno, EXDEV);
    EXPECT_FALSE(exists(tree.path(".hidden")));
    // Disarmed now: a file made again under the name stays, and a removal
    // that fails (nothing there) leaves errno too.
    tree.file(".hidden", "y");
    errno = ERANGE;
    signal_cleanup::removeArmed();
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(exists(tree.path(".hidden")));
    ASSERT_TRUE(signal_cleanup::arm(fd, ".absent"));
    errno = EDOM;
    signal_cleanup::removeArmed();
    EXPECT_EQ(errno, EDOM);
    signal_cleanup::disarm();
    ::close(fd);
}

}  // namespace
