#pragma once

// A real directory tree for a test, made entry by entry and removed with
// everything in it when the test is done.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace e2e {

// Seconds since the epoch of 00:00:00 UTC on the given day.
std::int64_t utcDay(int year, unsigned month, unsigned day);

// A modification time as a test gives it to an entry of a tree.
struct Time {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

// A directory under /tmp, searchable by everyone (so that the program can
// also be run as an unprivileged user), removed with everything in it when
// the object goes, whatever permissions the test left behind.
//
// Every maker takes a path relative to the root, makes exactly that entry
// (parents must exist), gives it `mode` and returns the tree, so that calls
// chain; any failure throws (see systemError).
class TempTree {
public:
    // Made in `parent`, /tmp unless told otherwise.
    explicit TempTree(const std::string& parent = "/tmp");
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree();

    const std::string& root() const { return root_; }
    // The absolute path of `rel`; the root itself for the empty text.
    std::string path(std::string_view rel = {}) const;

    TempTree& dir(std::string_view rel, mode_t mode = 0755);
    TempTree& file(std::string_view rel, std::string_view content = {}, mode_t mode = 0644);
    TempTree& symlink(std::string_view rel, const std::string& target);
    TempTree& fifo(std::string_view rel, mode_t mode = 0644);
    // A Unix-domain socket bound at `rel`; the socket file stays after the
    // descriptor is closed.
    TempTree& socket(std::string_view rel, mode_t mode = 0755);
    // A character (S_IFCHR) or block (S_IFBLK) device node; only root can
    // make one, and some containers refuse it even to root.
    TempTree& device(std::string_view rel, mode_t type, unsigned major, unsigned minor,
                     mode_t mode = 0644);
    // Changes the owner of `rel` itself (only root can give files away).
    TempTree& chown(std::string_view rel, uid_t uid, gid_t gid);
    TempTree& chmod(std::string_view rel, mode_t mode);
    // Sets the access and modification times of `rel` itself (a link, not
    // its target). Set a directory's time after its contents are made.
    TempTree& mtime(std::string_view rel, Time t);
    TempTree& mtime(std::string_view rel, std::int64_t seconds, long nanoseconds = 0);

private:
    std::string root_;
};

// Makes `dir` holding d0 to d<links>, each d<i> but the last holding a
// link n to the next ("../d<i+1>"): a path through them passes as many
// symbolic links as it has n components.
void linkChain(TempTree& tree, const std::string& dir, int links);

// Makes the chain root/name/name/... `levels` directories deep, calling
// `fill` (when given) with each level's descriptor (level 1 is the topmost
// directory). Works past the system's path length limit.
void directoryChain(const TempTree& tree, const std::string& name, int levels,
                    const std::function<void(int fd, int level)>& fill = {});
// Removes such a chain and the files in it holding two descriptors at most,
// however deep it is (the tree's own removal holds one for each level).
void removeDirectoryChain(const TempTree& tree, const std::string& name);

}  // namespace e2e
