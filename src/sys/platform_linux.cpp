// The Linux backend of platform.hpp.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sys/linux_dirent.hpp"
#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

std::optional<FileSystemKind> kindOf(long type) {
    // Where long has 32 bits, a number with its top bit set, such as 0xff534d42, arrives negative;
    // the cast restores the value the case labels hold.
    switch (static_cast<unsigned long>(type)) {
        // Every query may be a round trip to a server or a user-space driver.
        case 0x65735546:  // FUSE
        case 0x6969:      // NFS
        case 0x517b:      // SMB
        case 0xff534d42:  // CIFS
        case 0xfe534d42:  // SMB2
        case 0x01021997:  // 9P
        case 0x00c36400:  // Ceph
        case 0x5346414f:  // AFS
        case 0x73757245:  // Coda
        case 0x564c:      // NCP
            return FileSystemKind::remote;
        // Drivers that may refuse an open that the permission bits allow.
        case 0x9fa0:      // proc
        case 0x62656572:  // sysfs
        case 0x64626720:  // debugfs
        case 0x74726163:  // tracefs
        case 0x73636673:  // securityfs
        case 0x62656570:  // configfs
        case 0xde5e81e4:  // efivarfs
        case 0x6165676c:  // pstore
        case 0xcafe4a11:  // bpf
        case 0x27e0eb:    // cgroup
        case 0x63677270:  // cgroup2
            return FileSystemKind::misleadingBits;
        default: return FileSystemKind::local;
    }
}

}  // namespace

const char* const platformName = "linux";

Instant modificationTime(const struct stat& raw) {
    // Before 1970 the seconds are negative while the nanoseconds still count forward: half a
    // second before the epoch is -1 and 500,000,000.
    return Instant{static_cast<std::int64_t>(raw.st_mtim.tv_sec),
                   static_cast<std::int64_t>(raw.st_mtim.tv_nsec)};
}

std::optional<FileSystemKind> fileSystemKindOf(int fd) {
    struct statfs info;
    if (retryInterrupted([&] { return ::fstatfs(fd, &info); }) != 0) return std::nullopt;
    return kindOf(info.f_type);
}

std::optional<FileSystemKind> fileSystemKindAt(const char* path) {
    struct statfs info;
    if (retryInterrupted([&] { return ::statfs(path, &info); }) != 0) return std::nullopt;
    return kindOf(info.f_type);
}

unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failure, such as EINVAL where the kernel's mask is larger than cpu_set_t, counts as one
    // CPU.
    if (retryInterrupted([&] { return sched_getaffinity(0, sizeof set, &set); }) != 0) return 1;
    const int cpus = CPU_COUNT(&set);
    return cpus > 1 ? static_cast<unsigned>(cpus) : 1;
}

bool useEveryCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // CPUs not there or outside the cpuset are left out by the kernel.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    return retryInterrupted([&] { return sched_setaffinity(0, sizeof set, &set); }) == 0;
}

int readDirectoryNames(int fd, std::vector<char>& buffer, const NameSink& sink) {
    for (;;) {
        // Each call fills the buffer with whole records and moves the directory position kept with
        // the open file, so the next call goes on where this one ended. A buffer too small for the
        // next record fails with EINVAL.
        const long n = retryInterrupted(
            [&] { return ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size()); });
        if (n == 0) return 0;
        // A directory removed while it is read has nothing more to give.
        if (n < 0) return errno == ENOENT ? 0 : errno;
        for (long at = 0; at < n;) {
            const auto* raw = reinterpret_cast<const LinuxDirent*>(buffer.data() + at);
            // Advanced before the checks below, so that each continue reaches the next record. The
            // length includes padding, which is why the name is measured with strlen.
            at += raw->length;
            if (raw->inode == 0) continue;
            const char* name = raw->name;
            const std::size_t length = std::strlen(name);
            if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) continue;
            if (!sink.take(sink.context, std::string_view(name, length),
                           raw->type == DT_LNK || raw->type == DT_UNKNOWN)) {
                // A stop asked for by the sink returns 0 just as the end does; a caller that must
                // tell them apart notes it in its context.
                return 0;
            }
        }
    }
}

unsigned long descriptorsInUse(unsigned long limit) {
    // Made before the descriptor is opened, so that a failure to allocate
    // leaves nothing open.
    std::vector<char> buffer(4096);
    int fd = -1;
    if (const int code = openAt(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY, fd); code != 0) {
        if (code == EMFILE || code == ENFILE) return limit;  // none left at all
        // Without a readable /proc each number is asked about in turn, at one system call apiece.
        return descriptorsAsked(limit);
    }
    // The callback is a plain function and captures nothing, so its state travels through the
    // context pointer.
    struct Count {
        unsigned long limit;
        int own;
        unsigned long used;
    } count{limit, fd, 0};
    readDirectoryNames(fd, buffer,
                       NameSink{[](void* context, std::string_view name, bool) {
                                    Count& c = *static_cast<Count*>(context);
                                    unsigned long number = 0;
                                    const char* end = name.data() + name.size();
                                    // A name counts only if it is a number to its last character.
                                    // With limit 256 and this listing open as 3, the entries 0, 1,
                                    // 2, 3 and 300 give 3.
                                    if (std::from_chars(name.data(), end, number).ptr == end &&
                                        number < c.limit &&
                                        number != static_cast<unsigned>(c.own)) {
                                        ++c.used;
                                    }
                                    return true;
                                },
                                &count});
    closeDescriptor(fd);
    return count.used;
}

std::size_t mappedBytes() {
    Descriptor statm;
    if (openAt(AT_FDCWD, "/proc/self/statm", O_RDONLY, statm) != 0) return 0;
    char text[128];
    std::size_t n = 0;
    if (readAt(statm.get(), text, sizeof text, 0, n) != 0 || n == 0) return 0;
    std::size_t pages = 0;
    // The first number is the total size in pages, and parsing stops at the space after it, so the
    // text needs no NUL. With pages of 4096 bytes, 2500 gives 10,240,000.
    if (std::from_chars(text, text + n, pages).ec != std::errc()) return 0;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void useOneAllocatorArena() {
#ifdef M_ARENA_MAX
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

bool haveLookOnlyDescriptors() { return true; }

int openLookOnly(int dirfd, const char* path, Descriptor& fd) {
    return openAt(dirfd, path, O_PATH, fd);
}

int openHeldForReading(int object) {
    // Large enough for any int: 14 characters of prefix, at most 11 of number and the NUL. It lies
    // on the stack, so nothing is allocated.
    char procPath[32];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", object);
    // Opens the object the descriptor holds, not whatever its name leads
    // to by now. Without /proc mounted this is ENOENT.
    Descriptor opened;
    return openAt(AT_FDCWD, procPath, O_RDONLY | O_NONBLOCK | O_NOCTTY, opened);
}

int openDirectoryHandle(int dirfd, const char* path, Descriptor& fd) {
    // The handle serves only as a starting point for paths; reading names from it with
    // readDirectoryNames fails with EBADF.
    return openAt(dirfd, path, O_PATH | O_DIRECTORY, fd);
}

namespace {

// Reading this link gives the file's path as text, while following it reaches the open file
// itself, even one that has no name.
std::string descriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int pathOfDescriptor(int fd, std::string& path) {
    return readLinkAt(AT_FDCWD, descriptorLink(fd).c_str(), path);
}

int createUnnamedFile(int directory, mode_t mode, Descriptor& fd) {
    // Named later through /proc: without it there is no way to.
    if (accessAt(AT_FDCWD, "/proc/self/fd", X_OK) != 0) {
        // Leaves the caller without a descriptor, as a failed open does.
        fd.close();
        return EOPNOTSUPP;
    }
    // O_TMPFILE takes the directory to create in, here the open one itself, and demands write
    // access. O_EXCL must stay out, or the file could not be linked later.
    const int code = openAt(directory, ".", O_TMPFILE | O_RDWR, fd, mode);
    // EISDIR or EINVAL: the kernel does not know O_TMPFILE.
    return code == EISDIR || code == EINVAL ? EOPNOTSUPP : code;
}

int linkUnnamedFile(int fd, int directory, const char* name) {
    // Without AT_SYMLINK_FOLLOW the link in /proc would itself be the source, not the file it
    // leads to.
    return linkAt(AT_FDCWD, descriptorLink(fd).c_str(), directory, name, AT_SYMLINK_FOLLOW);
}

int renameNoReplace(int directory, const char* from, const char* to) {
    const int result = retryInterrupted(
        [&] { return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE); });
    if (result == 0) return 0;
    // EINVAL is also what a file system without support for the flag reports, so both codes lead
    // to the fallback.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No exclusive rename here: a second name, then the first removed.
    const int code = linkAt(directory, from, directory, to, 0);
    // Linking fails with EEXIST if the name is taken, and the old name goes only after the new one
    // exists, so an interruption between the steps leaves two names, not none.
    if (code == 0) unlinkAt(directory, from);
    return code;
}

int reserveSpace(int fd, off_t size) {
    // The kernel refuses a length of 0 with EINVAL, though there is nothing to reserve.
    if (size <= 0) return 0;
    const int result =
        retryInterrupted([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); });
    if (result == 0) return 0;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
}

int openStandardPlaceholder(const char* path, int& fd) {
    // Opened directly because openAt would add O_CLOEXEC, and the placeholder has to survive an
    // exec.
    fd = retryInterrupted([&] { return ::open(path, O_PATH); });
    return fd >= 0 ? 0 : errno;
}
