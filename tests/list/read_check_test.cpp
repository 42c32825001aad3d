// The readability check against a name swapped between the status query
// and the check: only the regular file that was looked at may ever be
// opened. An open of a named pipe shows as an IN_OPEN event on it (a
// descriptor that opens nothing raises none).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "list/status.hpp"
#include "support/system_error.hpp"
#include "support/temp_tree.hpp"
#include "support/unprivileged.hpp"
#include "sys/platform.hpp"

namespace {

using e2e::TempTree;

// Whether `path` has been opened since the watch began.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
            e2e::systemError("inotify " + path);
        }
    }
    ~OpenWatch() { ::close(fd_); }
    bool opened() const {
        char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

Status statusOf(const std::string& path) {
    Status status;
    if (queryStatus(AT_FDCWD, path.c_str(), status) != 0) e2e::systemError("stat " + path);
    return status;
}

TEST(ReadCheck, OpensOnlyTheRegularFileThatWasLookedAt) {
    // Root opens a file without read bits for real; others never open.
    if (!e2e::isRoot()) GTEST_SKIP() << "SKIPPED: only root's check opens local files";
    struct Case {
        const char* label;
        const char* swapIn;  // what takes the file's name after it was looked at
    };
    for (const Case c : {Case{"a named pipe", "fifo"}, Case{"another regular file", "file"},
                         Case{"nothing: the file itself", nullptr}}) {
        SCOPED_TRACE(c.label);
        TempTree tree;
        tree.file("locked", "secret", 0000);
        const Status looked = statusOf(tree.path("locked"));
        if (c.swapIn != nullptr) {
            if (std::string(c.swapIn) == "fifo") {
                tree.fifo("swap");
            } else {
                tree.file("swap", "other", 0000);
            }
            if (::rename(tree.path("swap").c_str(), tree.path("locked").c_str()) != 0) {
                e2e::systemError("rename");
            }
        }
        const OpenWatch watch(tree.path("locked"));
        ReadCheck check;
        EXPECT_EQ(check.error(AT_FDCWD, tree.path("locked").c_str(), looked), 0);
        // Without look-only descriptors the check opens nothing at all.
        EXPECT_EQ(watch.opened(), c.swapIn == nullptr && haveLookOnlyDescriptors());
    }
}

}  // namespace
