#include "status.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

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

bool ReadCheck::bitsDecide(int dirfd, const char* name, const Status& status) {
    for (const Device& known : devices_) {
        if (known.device == status.device) return known.bitsDecide;
    }
    struct statfs info;
    bool decide = false;  // unknown: open for real
    const int fd = openAt(dirfd, name, O_PATH);
    if (fd >= 0) {
        struct stat raw;
        // Only what was looked at counts: the entry may have been replaced.
        if (fstat(fd, &raw) == 0 && raw.st_dev == status.device &&
            retryInterrupted([&] { return fstatfs(fd, &info); }) == 0) {
            decide = !bitsMayMislead(info.f_type);
            devices_.push_back(Device{status.device, decide});
        }
        closeDescriptor(fd);
    }
    return decide;
}

int ReadCheck::error(int dirfd, const char* name, const Status& status) {
    const bool noReadBit = (status.mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0;
    int error = 0;
    if (status.type == FileType::regular &&
        ((effectiveUser_ == 0 && noReadBit) || !bitsDecide(dirfd, name, status))) {
        const int fd = openAt(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return errno;
        closeDescriptor(fd);
        return 0;
    }
    if (!(status.owner == effectiveUser_ && (status.mode & S_IRUSR))) {
        error = accessAt(dirfd, name, R_OK);
    }
    if (error == 0 && status.type == FileType::socket) error = ENXIO;
    return error;
}
