/*
 * Reads files, entry status and directory listings for tests to compare. Failures go to
 * systemError, except in exists(), which answers false.
 */
#include "support/file_content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/system_error.hpp"

namespace e2e {

std::string readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) systemError("open " + path);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt a read before it has delivered anything; the read is simply
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close(), which may change errno.
            const int code = errno;
            ::close(fd);
            systemError("read " + path, code);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link exists. Any failure, not just a missing
    // entry, gives false.
    return ::lstat(path.c_str(), &st) == 0;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) systemError("lstat " + path);
    return st;
}

std::vector<std::string> namesIn(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) systemError("opendir " + path);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    // readdir promises no order; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace e2e
