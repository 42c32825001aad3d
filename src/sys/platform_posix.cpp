// The portable backend of platform.hpp: POSIX.1-2008, and what a system
// adds beyond it only where the build's checks found it (FRESHTREE_HAVE_*).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if FRESHTREE_HAVE_STATFS_FSTYPENAME
#include <sys/mount.h>
#include <sys/param.h>
#endif
#if FRESHTREE_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

#if FRESHTREE_HAVE_STATFS_FSTYPENAME
// The BSDs and macOS name each file system.
FileSystemKind kindNamed(const char* name) {
    static constexpr const char* remote[] = {"nfs",    "smbfs",   "afpfs",   "webdav",
                                             "fusefs", "macfuse", "osxfuse", "9p"};
    static constexpr const char* misleading[] = {"procfs", "linprocfs", "linsysfs", "devfs",
                                                 "fdescfs"};
    for (const char* r : remote) {
        if (std::strncmp(name, r, std::strlen(r)) == 0) return FileSystemKind::remote;
    }
    for (const char* m : misleading) {
        if (std::strcmp(name, m) == 0) return FileSystemKind::misleadingBits;
    }
    return FileSystemKind::local;
}
#endif

}  // namespace

const char* const platformName = "posix";

Instant modificationTime(const struct stat& raw) {
#if FRESHTREE_HAVE_ST_MTIMESPEC
    const struct timespec& t = raw.st_mtimespec;  // macOS
#else
    const struct timespec& t = raw.st_mtim;  // POSIX.1-2008
#endif
    return Instant{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

std::optional<FileSystemKind> fileSystemKindOf(int fd) {
#if FRESHTREE_HAVE_STATFS_FSTYPENAME
    struct statfs info;
    if (retryInterrupted([&] { return ::fstatfs(fd, &info); }) != 0) return std::nullopt;
    return kindNamed(info.f_fstypename);
#else
    (void)fd;
    return FileSystemKind::local;
#endif
}

std::optional<FileSystemKind> fileSystemKindAt(const char* path) {
#if FRESHTREE_HAVE_STATFS_FSTYPENAME
    struct statfs info;
    if (retryInterrupted([&] { return ::statfs(path, &info); }) != 0) return std::nullopt;
    return kindNamed(info.f_fstypename);
#else
    (void)path;
    return FileSystemKind::local;
#endif
}

unsigned usableCpus() {
#if FRESHTREE_HAVE_SCHED_GETAFFINITY
    // Where the system keeps an affinity mask, it says what the process may
    // use (taskset, cpusets); the CPUs online may be more.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (retryInterrupted([&] { return sched_getaffinity(0, sizeof set, &set); }) == 0) {
        const int cpus = CPU_COUNT(&set);
        return cpus > 1 ? static_cast<unsigned>(cpus) : 1;
    }
#endif
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<unsigned>(online) : 1;
}

bool useEveryCpu() {
#if FRESHTREE_HAVE_SCHED_GETAFFINITY
    // Where there is sched_getaffinity there is sched_setaffinity.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    return retryInterrupted([&] { return sched_setaffinity(0, sizeof set, &set); }) == 0;
#else
    return false;
#endif
}

int readDirectoryNames(int fd, std::vector<char>& buffer, const NameSink& sink) {
    (void)buffer;
    // The stream takes a descriptor of its own, so `fd` stays the caller's.
    const int own = duplicateDescriptor(fd);
    if (own < 0) return errno;
    DIR* opened = nullptr;
    for (;;) {
        if (const int code = injectedCallFault(); code != 0) {
            errno = code;
        } else {
            opened = ::fdopendir(own);
        }
        if (opened != nullptr || errno != EINTR) break;
    }
    if (opened == nullptr) {
        const int error = errno;
        closeDescriptor(own);
        return error;
    }
    // Closed however the reading ends, also when `sink` throws.
    struct Stream {
        DIR* dir;
        ~Stream() { ::closedir(dir); }
    } stream{opened};
    for (;;) {
        errno = 0;
        const int fault = injectedCallFault();
        const struct dirent* entry = nullptr;
        if (fault != 0) {
            errno = fault;
        } else {
            entry = ::readdir(stream.dir);
        }
        if (entry == nullptr) {
            if (errno == EINTR) continue;
            return errno == ENOENT ? 0 : errno;  // 0: the end
        }
        const char* name = entry->d_name;
        const std::size_t length = std::strlen(name);
        if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) continue;
#if FRESHTREE_HAVE_DIRENT_D_TYPE
        const bool maybeLink = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
#else
        const bool maybeLink = true;
#endif
        if (!sink.take(sink.context, std::string_view(name, length), maybeLink)) return 0;
    }
}

unsigned long descriptorsInUse(unsigned long limit) { return descriptorsAsked(limit); }

std::size_t mappedBytes() { return 0; }

void useOneAllocatorArena() {}

bool haveLookOnlyDescriptors() { return false; }

int openLookOnly(int, const char*, Descriptor& fd) {
    fd.close();
    return ENOTSUP;
}

int openHeldForReading(int) { return ENOENT; }

int openDirectoryHandle(int dirfd, const char* path, Descriptor& fd) {
#ifdef O_SEARCH
    return openAt(dirfd, path, O_SEARCH | O_DIRECTORY, fd);
#else
    return openAt(dirfd, path, O_RDONLY | O_DIRECTORY, fd);
#endif
}

int pathOfDescriptor(int, std::string&) { return ENOTSUP; }

int createUnnamedFile(int, mode_t, Descriptor& fd) {
    fd.close();
    return EOPNOTSUPP;
}

int linkUnnamedFile(int, int, const char*) { return EOPNOTSUPP; }

int renameNoReplace(int directory, const char* from, const char* to) {
    // A second name, which never replaces one, then the first removed.
    const int code = linkAt(directory, from, directory, to, 0);
    if (code == 0) unlinkAt(directory, from);
    return code;
}

int reserveSpace(int fd, off_t size) {
#if FRESHTREE_HAVE_POSIX_FALLOCATE
    if (size <= 0) return 0;
    struct stat before {};
    if (const int code = statDescriptor(fd, before); code != 0) return code;
    int code = 0;
    do {
        code = ::posix_fallocate(fd, 0, size);
    } while (code == EINTR);
    if (code == 0) return 0;
    // A reservation that ran out of room may have lengthened the file.
    if (before.st_size < size) truncateFile(fd, before.st_size);
    return code == EINVAL ? EOPNOTSUPP : code;
#else
    (void)fd;
    (void)size;
    return EOPNOTSUPP;
#endif
}

int openStandardPlaceholder(const char* path, int& fd) {
    // Read-only, so a write fails with EBADF; /dev/null, so a read
    // triggers nothing; "/" is opened as a directory.
    fd = retryInterrupted([&] { return ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK); });
    return fd >= 0 ? 0 : errno;
}
