#include "sys/system_calls.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

int openAt(int dirfd, const char* path, int flags, int& fd, mode_t mode) {
    // O_CLOEXEC is added for every caller, so a descriptor opened here does not pass to a program
    // started by exec.
    fd = retryInterrupted([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
    return fd >= 0 ? 0 : errno;
}

int openAt(int dirfd, const char* path, int flags, Descriptor& fd, mode_t mode) {
    int opened = -1;
    const int code = openAt(dirfd, path, flags, opened, mode);
    // Done after the open, so dirfd may be the descriptor that fd held until now, and done on
    // failure too, with -1, so no earlier descriptor lingers.
    fd.reset(opened);
    return code;
}

int statAt(int dirfd, const char* path, struct stat& status, int flags) {
    const int result = retryInterrupted([&] { return ::fstatat(dirfd, path, &status, flags); });
    return result == 0 ? 0 : errno;
}

int accessAt(int dirfd, const char* path, int mode) {
    // AT_EACCESS checks with the effective user and group, which decide real opens; the default
    // would use the real ones.
    const int result = retryInterrupted([&] { return ::faccessat(dirfd, path, mode, AT_EACCESS); });
    return result == 0 ? 0 : errno;
}

int statDescriptor(int fd, struct stat& status) {
    const int result = retryInterrupted([&] { return ::fstat(fd, &status); });
    return result == 0 ? 0 : errno;
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retryInterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return errno;
        // Nothing written without an error would repeat forever, so it ends as EIO.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

bool descriptorIsOpen(int fd) {
    // Only EBADF proves a descriptor closed; any other failure counts as open.
    return retryInterrupted([&] { return ::fcntl(fd, F_GETFD); }) != -1 || errno != EBADF;
}

int duplicateDescriptor(int fd) {
    // Unlike most functions here this returns the descriptor, or -1 with the code left in errno.
    // The copy shares its file position with the original.
    return retryInterrupted([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

unsigned long descriptorsAsked(unsigned long limit) {
    unsigned long used = 0;
    // The cap keeps a huge or unlimited limit from costing a call per number; descriptors from
    // 65536 up are not counted.
    const unsigned long asked = limit < 65536 ? limit : 65536;
    for (unsigned long n = 0; n < asked; ++n) used += descriptorIsOpen(static_cast<int>(n));
    return used;
}
int writeAllAt(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n =
            retryInterrupted([&] { return ::pwrite(fd, bytes.data(), bytes.size(), offset); });
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        // The offset moves with the bytes left: if 30 of 100 bytes go out at offset 50, the other
        // 70 follow at 80.
        offset += n;
    }
    return 0;
}

int readAt(int fd, char* buffer, std::size_t size, off_t offset, std::size_t& count) {
    const ssize_t n = retryInterrupted([&] { return ::pread(fd, buffer, size, offset); });
    // A count of 0 with code 0 means the end of the file; after a failure the count is 0 as well.
    count = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n >= 0 ? 0 : errno;
}

int readLinkAt(int dirfd, const char* path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t n =
        retryInterrupted([&] { return ::readlinkat(dirfd, path, buffer, sizeof buffer); });
    if (n < 0) return errno;
    // readlink cuts a long target without saying so, so a full buffer may be incomplete and is
    // refused. The target string is then left as it was.
    if (static_cast<std::size_t>(n) == sizeof buffer) return ENAMETOOLONG;
    target.assign(buffer, static_cast<std::size_t>(n));
    return 0;
}

int linkAt(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, int flags) {
    const int result =
        retryInterrupted([&] { return ::linkat(oldDirfd, oldPath, newDirfd, newPath, flags); });
    return result == 0 ? 0 : errno;
}

// Replaces an existing newPath in one step; renameNoReplace is the variant that refuses.
int renameAt(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath) {
    const int result =
        retryInterrupted([&] { return ::renameat(oldDirfd, oldPath, newDirfd, newPath); });
    return result == 0 ? 0 : errno;
}

int unlinkAt(int dirfd, const char* path, int flags) {
    const int result = retryInterrupted([&] { return ::unlinkat(dirfd, path, flags); });
    return result == 0 ? 0 : errno;
}

int truncateFile(int fd, off_t size) {
    const int result = retryInterrupted([&] { return ::ftruncate(fd, size); });
    return result == 0 ? 0 : errno;
}

int syncFile(int fd) {
    const int result = retryInterrupted([&] { return ::fsync(fd); });
    // EINVAL means the descriptor is of a kind that cannot be synced, such as a pipe, and counts
    // as success.
    return result == 0 || errno == EINVAL ? 0 : errno;
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

unsigned terminalColumns(int fd) {
    struct winsize size {};
    if (retryInterrupted([&] { return ::ioctl(fd, TIOCGWINSZ, &size); }) != 0) return 0;
    return size.ws_col;
}

int changeOwner(int fd, uid_t owner, gid_t group) {
    // A change of owner may clear the set-user-ID and set-group-ID bits, so a mode containing them
    // has to be set afterwards.
    const int result = retryInterrupted([&] { return ::fchown(fd, owner, group); });
    return result == 0 ? 0 : errno;
}

int changeMode(int fd, mode_t mode) {
    const int result = retryInterrupted([&] { return ::fchmod(fd, mode); });
    return result == 0 ? 0 : errno;
}

int makeBlocking(int fd) {
    const int flags = retryInterrupted([&] { return ::fcntl(fd, F_GETFL); });
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) == 0) return 0;
    // The flag belongs to the open file, not the descriptor, so other processes sharing it see the
    // change.
    return retryInterrupted([&] { return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); }) == 0 ? 0
                                                                                            : errno;
}

rlim_t softLimit(int resource) {
    struct rlimit limit {};
    return retryInterrupted([&] { return ::getrlimit(resource, &limit); }) == 0 ? limit.rlim_cur
                                                                                : RLIM_INFINITY;
}

mode_t fileCreationMask() {
    // Read by setting it and setting it back; no thread makes files meanwhile.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

uid_t effectiveUser() { return ::geteuid(); }

pid_t processId() { return ::getpid(); }

struct timespec wallClock() {
    struct timespec now {};
    retryInterrupted([&] { return ::clock_gettime(CLOCK_REALTIME, &now); });
    return now;
}

std::int64_t monotonicMilliseconds() {
    struct timespec now {};
#ifdef CLOCK_MONOTONIC_COARSE
    // The coarse clock is cheaper to read but advances in ticks, so two close readings may be
    // equal.
    retryInterrupted([&] { return ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now); });
#else
    retryInterrupted([&] { return ::clock_gettime(CLOCK_MONOTONIC, &now); });
#endif
    // 12 seconds and 345,678,901 nanoseconds give 12345.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int startThread(void* (*entry)(void*), void* argument, std::size_t stackBytes,
                SystemThread& thread) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One extra page at the low end becomes the guard: stacks grow downwards, so an overflow
    // faults there instead of overwriting other memory.
    const std::size_t size = stackBytes + page;
#ifdef MAP_STACK
    constexpr int stackFlag = MAP_STACK;
#else
    constexpr int stackFlag = 0;
#endif
    if (const int code = injectedCallFault(); code != 0) return code;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | stackFlag, -1, 0);
    if (mapping == MAP_FAILED) return errno;
    int code =
        retryInterrupted([&] { return ::mprotect(mapping, page, PROT_NONE); }) == 0 ? 0 : errno;
    pthread_attr_t attributes;
    if (code == 0) code = systemCallCode([&] { return pthread_attr_init(&attributes); });
    if (code == 0) {
        code = systemCallCode([&] {
            return pthread_attr_setstack(&attributes, static_cast<char*>(mapping) + page,
                                         stackBytes);
        });
        if (code == 0) {
            code = systemCallCode(
                [&] { return pthread_create(&thread.id, &attributes, entry, argument); });
        }
        pthread_attr_destroy(&attributes);
    }
    // Any failed step above skips the later ones and arrives here with no thread running, so the
    // mapping can go.
    if (code != 0) {
        ::munmap(mapping, size);
        return code;
    }
    // The new thread may already be running, so its entry function must not rely on these two
    // fields.
    thread.mapping = mapping;
    thread.size = size;
    return 0;
}

void joinThread(SystemThread& thread) {
    // The stack is in use until the join returns, so unmapping has to come second.
    pthread_join(thread.id, nullptr);
    ::munmap(thread.mapping, thread.size);
    thread.mapping = nullptr;
}

int closeDescriptor(int fd) {
    // Made even when a fault build fails it: the descriptor is gone on
    // Linux whatever close reports.
    const int injected = injectedCallFault();
    // EINTR is not retried: the number may already belong to a file another thread opened. An
    // injected EIO is reported although the descriptor is closed, while an injected EINTR becomes
    // 0.
    if (::close(fd) == 0 || errno == EINTR) return injected == EINTR ? 0 : injected;
    return errno;
}

ThreadUsage threadUsage() {
#ifdef RUSAGE_THREAD
    struct rusage usage;
    if (retryInterrupted([&] { return ::getrusage(RUSAGE_THREAD, &usage); }) == 0) {
        const auto nanoseconds = [](const struct timeval& t) {
            return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
                   static_cast<std::uint64_t>(t.tv_usec) * 1000u;
        };
        // User and system time are added: 2 seconds and 500 microseconds count as 2,000,500,000
        // nanoseconds.
        return {static_cast<unsigned long>(usage.ru_nvcsw),
                nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime)};
    }
#endif
    return {};  // no helpers are added for waits
}

std::uint64_t processCpuNanoseconds() {
    struct rusage usage;
    if (retryInterrupted([&] { return ::getrusage(RUSAGE_SELF, &usage); }) != 0) return 0;
    const auto nanoseconds = [](const struct timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
               static_cast<std::uint64_t>(t.tv_usec) * 1000u;
    };
    return nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime);
}
