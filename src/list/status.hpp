#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "sys/instant.hpp"

enum class FileType : std::uint8_t {
    directory,
    regular,
    fifo,
    characterDevice,
    blockDevice,
    socket,
    // A symbolic link whose target cannot be reached: the link's own status
    // stands for it.
    unreachableLink,
    other,
};

// What the walk keeps of an entry's status.
struct Status {
    FileType type = FileType::other;
    Instant modified;
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    mode_t mode = 0;
};

// What the walk keeps of a status read by the caller, following links.
Status statusFrom(const struct stat& raw);

// The status query: reads the status of `name` relative to the open
// directory `dirfd` (AT_FDCWD: relative to the working directory),
// following symbolic links; an interrupted query is repeated. When the
// entry is a symbolic link whose target cannot be reached (dangling,
// looping, or behind a directory without search permission), the link's
// own status is returned with type unreachableLink. Returns 0, or the
// error code of the failed query (then `status` is unspecified).
int queryStatus(int dirfd, const char* name, Status& status);

// Whether `path` lives on a file system where every query may wait on a
// server or a user-space driver (network file systems, FUSE).
bool onRemoteFileSystem(const char* path);

// Whether a shown regular file or socket can be opened for reading, found
// as cheaply as the answer allows. On file systems where permission bits
// decide (ext4, tmpfs, xfs, btrfs and the like), the effective user's own
// file with its owner-read bit set needs no system call, and other cases are
// asked of the kernel's access check with the effective IDs, which honours
// ACLs and root's override. Where the bits may not give the open's answer
// (the effective user is root and the file has no read bit, or the file
// lives on proc, sysfs, FUSE, a network file system and the like), the file
// is opened for real (read-only, non-blocking, no controlling terminal) and
// closed at once: the object looked at, through a descriptor that opens
// nothing (see platform.hpp) and only when that descriptor shows the same
// regular file, so a name swapped for a pipe or a device is never opened.
// An entry that is no longer that file gives 0. Where the system has no
// such descriptors, nothing is opened and the access check answers. A socket that passes the check
// gives ENXIO, as its open would. One object per thread: it caches the kind of each file system
// met.
class ReadCheck {
public:
    ReadCheck();

    // The error code that opening `name` (relative to `dirfd`) for reading
    // gives, for a regular file or socket whose status is `status`; 0 if the
    // open succeeds.
    int error(int dirfd, const char* name, const Status& status);

private:
    // Whether permission bits decide opens on the file system of `device`;
    // null when that file system has not been met yet.
    const bool* knownBitsDecide(dev_t device) const;
    // The error code of opening the regular file held by the look-only
    // descriptor `object` (named `name` in `dirfd`) for reading, or 0.
    static int openedError(int object, int dirfd, const char* name);

    struct Device {
        dev_t device;
        bool bitsDecide;
    };
    uid_t effectiveUser_;
    std::vector<Device> devices_;
};
