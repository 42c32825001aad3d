/*
 * Builds directory trees for tests under a fresh temporary directory and removes them again,
 * whatever modes the tests left behind. The builder methods take paths relative to the root, throw
 * when a system call fails, and return the tree so that calls can be chained. Entries are created
 * with owner-only modes and then given the requested one by chmod. Very deep chains are made and
 * removed by separate functions that step from descriptor to descriptor, because their full paths
 * can be too long for a system call.
 */
#include "support/temp_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/system_error.hpp"

namespace e2e {

std::int64_t utcDay(int year, unsigned month, unsigned day) {
    const std::chrono::sys_days d{std::chrono::year{year} / std::chrono::month{month} /
                                  std::chrono::day{day}};
    // Days become seconds since 1970: 2 January 1970 gives 1 * 86400.
    return d.time_since_epoch().count() * 86400LL;
}

namespace {

// Empties the directory open on `fd`, making every directory below it
// writable and searchable first; works on paths of any length.
void removeContents(int fd) {
    // closedir closes the descriptor it was given, so the stream gets a copy and `fd` stays usable
    // for the calls below. The caller still owns `fd`.
    const int copy = ::dup(fd);
    if (copy < 0) return;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        ::close(copy);
        return;
    }
    // Names are collected first because removing entries during readdir could disturb the listing.
    // It also closes the stream before the recursion, leaving one descriptor held per level.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    for (const std::string& name : names) {
        struct stat st;
        // Not following links means a link to a directory is itself removed and its target is left
        // alone.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The mode is changed before opening, since a directory of mode 0000 could not be listed
        // by its ordinary owner. Failures are passed over, leaving what cannot be removed.
        if (S_ISDIR(st.st_mode)) {
            ::fchmodat(fd, name.c_str(), 0700, 0);
            const int child =
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                removeContents(child);
                ::close(child);
            }
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
}

}  // namespace

TempTree::TempTree(const std::string& parent) {
    // mkdtemp replaces the X characters in place, so it needs a writable string and leaves the
    // final path in it.
    std::string pattern = parent + "/freshtree-e2e-XXXXXX";
    if (!::mkdtemp(pattern.data())) systemError("mkdtemp in " + parent);
    root_ = pattern;
    // mkdtemp creates the directory with mode 0700; runs under another user need to read and enter
    // it.
    if (::chmod(root_.c_str(), 0755) != 0) systemError("chmod " + root_);
}

TempTree::~TempTree() {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Removing entries takes write and search permission on the root, which a test may have
    // withdrawn. Errors are ignored, as a destructor must not throw.
    if (fd >= 0) {
        ::fchmod(fd, 0700);
        removeContents(fd);
        ::close(fd);
    }
    ::rmdir(root_.c_str());
}

std::string TempTree::path(std::string_view rel) const {
    // An empty path names the root, so chmod("", 0500) changes the root itself.
    return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

TempTree& TempTree::dir(std::string_view rel, mode_t mode) {
    const std::string p = path(rel);
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), whereas the chmod afterwards
    // sets exactly what was asked.
    if (::mkdir(p.c_str(), 0700) != 0) systemError("mkdir " + p);
    return chmod(rel, mode);
}

TempTree& TempTree::file(std::string_view rel, std::string_view content, mode_t mode) {
    const std::string p = path(rel);
    // O_EXCL turns an existing name into an error.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) systemError("create " + p);
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            systemError("write " + p);
        }
        // write may take only part of the text; the rest goes in the next round.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return chmod(rel, mode);
}

TempTree& TempTree::symlink(std::string_view rel, const std::string& target) {
    const std::string p = path(rel);
    // The target is stored as given and need not exist; a relative one is resolved from the link's
    // own directory.
    if (::symlink(target.c_str(), p.c_str()) != 0) systemError("symlink " + p);
    return *this;
}

TempTree& TempTree::fifo(std::string_view rel, mode_t mode) {
    const std::string p = path(rel);
    if (::mkfifo(p.c_str(), 0600) != 0) systemError("mkfifo " + p);
    return chmod(rel, mode);
}

TempTree& TempTree::socket(std::string_view rel, mode_t mode) {
    const std::string p = path(rel);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte must remain for the terminating zero, which the zeroed structure supplies. With
    // Linux's 108-byte field the longest path is 107.
    if (p.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + p);
    }
    std::memcpy(address.sun_path, p.data(), p.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) systemError("socket");
    // bind creates the entry in the file system. It outlasts the descriptor, so a socket file
    // nobody listens on is left.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        systemError("bind " + p, code);
    }
    ::close(fd);
    return chmod(rel, mode);
}

TempTree& TempTree::device(std::string_view rel, mode_t type, unsigned major, unsigned minor,
                           mode_t mode) {
    const std::string p = path(rel);
    // `type` is the file type bit, S_IFCHR or S_IFBLK; creating such nodes normally takes root.
    if (::mknod(p.c_str(), type | 0600, ::makedev(major, minor)) != 0) systemError("mknod " + p);
    return chmod(rel, mode);
}

TempTree& TempTree::chown(std::string_view rel, uid_t uid, gid_t gid) {
    const std::string p = path(rel);
    // Changes a symbolic link itself, unlike chmod below, which follows it to the target.
    if (::lchown(p.c_str(), uid, gid) != 0) systemError("lchown " + p);
    return *this;
}

TempTree& TempTree::chmod(std::string_view rel, mode_t mode) {
    const std::string p = path(rel);
    if (::chmod(p.c_str(), mode) != 0) systemError("chmod " + p);
    return *this;
}

TempTree& TempTree::mtime(std::string_view rel, Time t) {
    const std::string p = path(rel);
    // The first entry is the access time, the second the modification time; both get the same
    // value. Adding or removing an entry later updates a directory's time again, so date
    // directories after filling them.
    const timespec times[2] = {{static_cast<time_t>(t.seconds), t.nanoseconds},
                               {static_cast<time_t>(t.seconds), t.nanoseconds}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        systemError("utimensat " + p);
    }
    return *this;
}

TempTree& TempTree::mtime(std::string_view rel, std::int64_t seconds, long nanoseconds) {
    return mtime(rel, Time{seconds, nanoseconds});
}

// With links = 2 this makes d0, d1 and d2, where d0/n leads to d1 and d1/n to d2, so d0/n/n ends
// in d2. The last directory is made after the loop so that the final link resolves.
void linkChain(TempTree& tree, const std::string& dir, int links) {
    tree.dir(dir);
    for (int i = 0; i < links; ++i) {
        tree.dir(dir + "/d" + std::to_string(i));
        tree.symlink(dir + "/d" + std::to_string(i) + "/n", "../d" + std::to_string(i + 1));
    }
    tree.dir(dir + "/d" + std::to_string(links));
}

// Every step is relative to the current level's descriptor, and the parent's is closed before
// going on, so neither path length nor descriptor count grows with the depth.
void directoryChain(const TempTree& tree, const std::string& name, int levels,
                    const std::function<void(int fd, int level)>& fill) {
    int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) systemError("open " + tree.root());
    for (int level = 1; level <= levels; ++level) {
        if (::mkdirat(fd, name.c_str(), 0755) != 0) systemError("mkdirat");
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (child < 0) systemError("openat");
        fd = child;
        // Levels count from 1, the first directory below the root. `fill` only borrows the
        // descriptor, which is closed here later.
        if (fill) fill(fd, level);
    }
    ::close(fd);
}

// Holds at most a few descriptors at once, where the recursive removal in the destructor keeps one
// per level and could run out on a deep chain.
void removeDirectoryChain(const TempTree& tree, const std::string& name) {
    int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int depth = 0;
    for (;;) {
        const int child =
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The deepest level is the one without a child of this name; for a chain of three, depth
        // is then 3.
        if (child < 0) break;
        ::close(fd);
        fd = child;
        ++depth;
    }
    // From the bottom up: empty each level of what is not the chain, then
    // remove it from its parent.
    for (; depth >= 0; --depth) {
        const int copy = ::dup(fd);
        if (DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy)) {
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(stream)) {
                const std::string_view entry = e->d_name;
                if (entry != "." && entry != ".." && entry != name) names.emplace_back(entry);
            }
            ::closedir(stream);
            // Without AT_REMOVEDIR only non-directories go, so a level holding another directory
            // stays, and so do the levels above it.
            for (const std::string& entry : names) ::unlinkat(fd, entry.c_str(), 0);
        } else if (copy >= 0) {
            ::close(copy);
        }
        // Depth 0 is the tree's root, which is not removed, though its other non-directory entries
        // have been unlinked by now.
        if (depth == 0) break;
        // The parent is reached through ".." while the child is still open, so no path is needed;
        // the child can be removed once its parent is the current level.
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (parent < 0) return;
        fd = parent;
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    ::close(fd);
}

}  // namespace e2e
