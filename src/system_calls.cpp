/*
 * Wraps calls on paths and descriptors so that failures come back as values, mostly error codes;
 * openAt instead returns the descriptor, or -1 with errno left set.
 */
#include "system_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int openAt(int dirfd, const char* path, int flags, mode_t mode) {
    return retryInterrupted([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
}

int statAt(int dirfd, const char* path, struct stat& status, int flags) {
    const int result = retryInterrupted([&] { return ::fstatat(dirfd, path, &status, flags); });
    return result == 0 ? 0 : errno;
}

int accessAt(int dirfd, const char* path, int mode) {
    const int result = retryInterrupted([&] { return ::faccessat(dirfd, path, mode, AT_EACCESS); });
    return result == 0 ? 0 : errno;
}

int statDescriptor(int fd, struct stat& status) {
    const int result = retryInterrupted([&] { return ::fstat(fd, &status); });
    return result == 0 ? 0 : errno;
}

// Each pass drops the bytes already stored: if 4 of 10 are written, the next write gets the other
// 6.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retryInterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return errno;
        // Trying again here could loop forever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

bool descriptorIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int closeDescriptor(int fd) {
    // Not retried on EINTR: another thread may already have been given the same number.
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}
