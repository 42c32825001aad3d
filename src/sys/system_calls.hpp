#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/fault_injection.hpp"

// The program's one layer over the system calls it makes, with the
// backend of platform.hpp for the calls that differ between systems. Every call here
// is repeated when a signal interrupts it before it has done anything, and
// reports a failure as its return value, the error code (0 for success;
// what a call makes, such as a descriptor, goes to an out-parameter), so no
// caller writes its own retry loop or reads errno. All of them are safe from any thread.
//
// Nothing else in the program calls the system, with one exception: the
// signal handler and its set-up (signal_cleanup.cpp), which may make only
// async-signal-safe calls, must not loop on EINTR and must leave errno as
// it found it.

// Makes the system call `call`, which reports a failure as -1 and errno;
// in a fault build, fails it instead when it is the one to fail
// (fault_injection.hpp).
template <typename Call>
auto systemCall(Call call) -> decltype(call()) {
    if (const int code = injectedCallFault(); code != 0) {
        errno = code;
        return -1;
    }
    return call();
}

// As systemCall, for a call that returns its error code (pthread_*).
template <typename Call>
int systemCallCode(Call call) {
    if (const int code = injectedCallFault(); code != 0) return code;
    return call();
}

// Calls `call` until it does not fail with EINTR; returns its last result.
template <typename Call>
auto retryInterrupted(Call call) {
    for (;;) {
        auto result = systemCall(call);
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

class Descriptor;

// open(2) relative to `dirfd` (AT_FDCWD: the working directory); always
// close-on-exec. Returns 0 and the descriptor in `fd`, or the error code
// (`fd` -1, or for a Descriptor, holding none).
int openAt(int dirfd, const char* path, int flags, int& fd, mode_t mode = 0);
int openAt(int dirfd, const char* path, int flags, Descriptor& fd, mode_t mode = 0);

// fstatat(2). Returns 0, or the error code.
int statAt(int dirfd, const char* path, struct stat& status, int flags);

// faccessat(2) with the effective IDs. Returns 0, or the error code.
int accessAt(int dirfd, const char* path, int mode);

// fstat(2). Returns 0, or the error code.
int statDescriptor(int fd, struct stat& status);

// Writes every byte, going on after partial writes. Returns 0, or the
// error code of the write that failed (EIO for a write that stored nothing
// and reported no error).
int writeAll(int fd, std::string_view bytes);

// Whether `fd` is an open descriptor (fcntl(2) F_GETFD).
bool descriptorIsOpen(int fd);

// A close-on-exec duplicate of `fd` (fcntl(2) F_DUPFD_CLOEXEC), or -1.
int duplicateDescriptor(int fd);

// How many of the descriptors numbered below `limit` are open, asked of
// each number (at most the first 65,536).
unsigned long descriptorsAsked(unsigned long limit);
// Writes every byte at `offset` and on (pwrite(2)), going on after partial
// writes. Returns 0, or the error code as writeAll does.
int writeAllAt(int fd, std::string_view bytes, off_t offset);

// pread(2). Returns 0 and the number of bytes read in `count` (0 at the
// end), or the error code.
int readAt(int fd, char* buffer, std::size_t size, off_t offset, std::size_t& count);

// readlinkat(2) into `target`. Returns 0, or the error code.
int readLinkAt(int dirfd, const char* path, std::string& target);

// linkat(2); never replaces an existing name. Returns 0, or the error code.
int linkAt(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, int flags);

// renameat(2). Returns 0, or the error code.
int renameAt(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath);

// unlinkat(2). Returns 0, or the error code.
int unlinkAt(int dirfd, const char* path, int flags = 0);

// ftruncate(2). Returns 0, or the error code.
int truncateFile(int fd, off_t size);

// fsync(2). Returns 0, or the error code; EINVAL (a file that cannot be
// synchronised, such as a pipe) counts as done.
int syncFile(int fd);

// isatty(3): whether `fd` is a terminal.
bool isTerminal(int fd);

// The width of the terminal `fd` in columns (TIOCGWINSZ); 0 when it does
// not say.
unsigned terminalColumns(int fd);

// fchown(2) and fchmod(2). Return 0, or the error code.
int changeOwner(int fd, uid_t owner, gid_t group);
int changeMode(int fd, mode_t mode);

// Clears O_NONBLOCK on `fd`, so that writes wait for room. Returns 0, or
// the error code.
int makeBlocking(int fd);

// The soft limit on `resource` (getrlimit(2)); RLIM_INFINITY when there is
// none or it cannot be read.
rlim_t softLimit(int resource);

// The process's file-creation mask, left as it is.
mode_t fileCreationMask();

// The effective user ID and the process ID.
uid_t effectiveUser();
pid_t processId();

// The wall clock, and a clock that never goes back in milliseconds
// (coarse: a few milliseconds' resolution, and cheap).
struct timespec wallClock();
std::int64_t monotonicMilliseconds();

// What the calling thread has used so far: how many times it gave up its
// CPU of its own accord (to wait for a disk, a server or a lock), and the
// CPU time it ran. Zeros where the system does not count them per thread (it
// has no RUSAGE_THREAD).
struct ThreadUsage {
    unsigned long waits = 0;
    std::uint64_t cpuNanoseconds = 0;
};
ThreadUsage threadUsage();
// The CPU time every thread of the process has run so far; 0 when it
// cannot be read. Any thread.
std::uint64_t processCpuNanoseconds();

// A thread started on a stack the program maps itself (with a guard page
// below it), so that its size is the program's choice whatever the
// process's stack limit, and nothing of it stays mapped after the join.
struct SystemThread {
    pthread_t id{};
    void* mapping = nullptr;  // the guard page, then the stack
    std::size_t size = 0;
};

// Starts `entry(argument)` on a new thread with a stack of `stackBytes`.
// Returns 0, or the error code (the thread did not start; nothing is left
// mapped).
int startThread(void* (*entry)(void*), void* argument, std::size_t stackBytes,
                SystemThread& thread);

// Waits for `thread` to end and unmaps its stack.
void joinThread(SystemThread& thread);

// close(2). Returns 0, or the error code; EINTR counts as closed (the
// descriptor is gone on Linux whatever close reports).
int closeDescriptor(int fd);

// An open descriptor that is closed when the object goes, unless close()
// or release() took it first.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Takes `fd` in place of the one held, which is closed.
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    // Gives the descriptor up to the caller, holding none.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes it now. Returns 0, or the error code (see closeDescriptor).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? closeDescriptor(fd) : 0;
    }

private:
    int fd_;
};
