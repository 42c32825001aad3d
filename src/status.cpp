#include "status.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "system_calls.hpp"

namespace {

FileType typeOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return FileType::directory;
        case S_IFREG: return FileType::regular;
        case S_IFIFO: return FileType::fifo;
        case S_IFCHR: return FileType::characterDevice;
        case S_IFBLK: return FileType::blockDevice;
        case S_IFSOCK: return FileType::socket;
        default: return FileType::other;
    }
}

void fill(const struct stat& raw, FileType type, Status& status) {
    status.type = type;
    status.modified = Instant{static_cast<std::int64_t>(raw.st_mtim.tv_sec),
                              static_cast<std::int64_t>(raw.st_mtim.tv_nsec)};
    status.device = raw.st_dev;
    status.inode = raw.st_ino;
    status.owner = raw.st_uid;
    status.mode = raw.st_mode;
}

// File systems whose every query may be a round trip to a server or a
// user-space driver.
bool remoteType(long type) {
    switch (static_cast<unsigned long>(type)) {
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
            return true;
        default: return false;
    }
}

// File systems whose servers or drivers may refuse an open that the
// permission bits allow.
bool bitsMayMislead(long type) {
    switch (static_cast<unsigned long>(type)) {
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
            return true;
        default: return remoteType(type);
    }
}

}  // namespace

Status statusFrom(const struct stat& raw) {
    Status status;
    fill(raw, typeOf(raw.st_mode), status);
    return status;
}

int queryStatus(int dirfd, const char* name, Status& status) {
    struct stat raw;
    const int error = statAt(dirfd, name, raw, 0);
    if (error == 0) {
        fill(raw, typeOf(raw.st_mode), status);
        return 0;
    }
    if (statAt(dirfd, name, raw, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(raw.st_mode)) {
        fill(raw, FileType::unreachableLink, status);
        return 0;
    }
    return error;
}

bool onRemoteFileSystem(const char* path) {
    struct statfs info;
    return retryInterrupted([&] { return ::statfs(path, &info); }) == 0 && remoteType(info.f_type);
}

ReadCheck::ReadCheck() : effectiveUser_(geteuid()) {}

const bool* ReadCheck::knownBitsDecide(dev_t device) const {
    for (const Device& known : devices_) {
        if (known.device == device) return &known.bitsDecide;
    }
    return nullptr;
}

int ReadCheck::openedError(int object, int dirfd, const char* name) {
    char procPath[32];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", object);
    // Opens the object the descriptor holds, not whatever the name leads
    // to by now.
    const int fd = openAt(AT_FDCWD, procPath, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        closeDescriptor(fd);
        return 0;
    }
    // The object is held, so it cannot be missing: /proc is. The kernel's
    // access check is then the closest answer that opens nothing.
    return errno == ENOENT ? accessAt(dirfd, name, R_OK) : errno;
}

int ReadCheck::error(int dirfd, const char* name, const Status& status) {
    const bool noReadBit = (status.mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0;
    const bool rootWithoutBits = effectiveUser_ == 0 && noReadBit;
    if (status.type == FileType::regular) {
        const bool* decide = knownBitsDecide(status.device);
        if (decide == nullptr || !*decide || rootWithoutBits) {
            // Looked at through a descriptor that opens nothing; only the
            // regular file that was looked at is ever opened, so a name
            // swapped for a pipe or a device in the meantime triggers or
            // waits on nothing.
            Descriptor object(openAt(dirfd, name, O_PATH));
            if (!object) return errno;
            struct stat raw;
            if (const int code = statAt(object.get(), "", raw, AT_EMPTY_PATH); code != 0) {
                return code;
            }
            if (!S_ISREG(raw.st_mode) || raw.st_dev != status.device ||
                raw.st_ino != status.inode) {
                return 0;  // no longer what the walk shows: nothing to open
            }
            if (decide == nullptr) {
                struct statfs info;
                if (retryInterrupted([&] { return ::fstatfs(object.get(), &info); }) != 0) {
                    return openedError(object.get(), dirfd, name);  // unknown: open for real
                }
                devices_.push_back(Device{status.device, !bitsMayMislead(info.f_type)});
                decide = &devices_.back().bitsDecide;
            }
            if (!*decide || rootWithoutBits) return openedError(object.get(), dirfd, name);
        }
    }
    int error = 0;
    if (!(status.owner == effectiveUser_ && (status.mode & S_IRUSR))) {
        error = accessAt(dirfd, name, R_OK);
    }
    if (error == 0 && status.type == FileType::socket) error = ENXIO;
    return error;
}
