#include "list/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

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
    status.modified = modificationTime(raw);
    status.device = raw.st_dev;
    status.inode = raw.st_ino;
    status.owner = raw.st_uid;
    status.mode = raw.st_mode;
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
    // Only what a link whose target cannot be reached gives makes one
    // unreachable; any other failure (EIO, ENOMEM, ...) is reported.
    if (error != ENOENT && error != ELOOP && error != ENOTDIR && error != EACCES &&
        error != ENAMETOOLONG) {
        return error;
    }
    if (const int linkError = statAt(dirfd, name, raw, AT_SYMLINK_NOFOLLOW); linkError != 0) {
        return linkError;
    }
    if (S_ISLNK(raw.st_mode)) {
        fill(raw, FileType::unreachableLink, status);
        return 0;
    }
    return error;
}

bool onRemoteFileSystem(const char* path) {
    return fileSystemKindAt(path) == FileSystemKind::remote;
}

ReadCheck::ReadCheck() : effectiveUser_(effectiveUser()) {}

const bool* ReadCheck::knownBitsDecide(dev_t device) const {
    for (const Device& known : devices_) {
        if (known.device == device) return &known.bitsDecide;
    }
    return nullptr;
}

int ReadCheck::openedError(int object, int dirfd, const char* name) {
    const int error = openHeldForReading(object);
    // The object is held, so it cannot be missing: /proc is. The kernel's
    // access check is then the closest answer that opens nothing.
    return error == ENOENT ? accessAt(dirfd, name, R_OK) : error;
}

int ReadCheck::error(int dirfd, const char* name, const Status& status) {
    const bool noReadBit = (status.mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0;
    const bool rootWithoutBits = effectiveUser_ == 0 && noReadBit;
    if (status.type == FileType::regular && haveLookOnlyDescriptors()) {
        const bool* decide = knownBitsDecide(status.device);
        if (decide == nullptr || !*decide || rootWithoutBits) {
            // Looked at through a descriptor that opens nothing; only the
            // regular file that was looked at is ever opened, so a name
            // swapped for a pipe or a device in the meantime triggers or
            // waits on nothing.
            Descriptor object;
            if (const int code = openLookOnly(dirfd, name, object); code != 0) return code;
            struct stat raw;
            if (const int code = statDescriptor(object.get(), raw); code != 0) return code;
            if (!S_ISREG(raw.st_mode) || raw.st_dev != status.device ||
                raw.st_ino != status.inode) {
                return 0;  // no longer what the walk shows: nothing to open
            }
            if (decide == nullptr) {
                const std::optional<FileSystemKind> kind = fileSystemKindOf(object.get());
                if (!kind) return openedError(object.get(), dirfd, name);  // unknown: open
                devices_.push_back(Device{status.device, *kind == FileSystemKind::local});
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
