#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "instant.hpp"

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

    bool isDirectory() const { return type == FileType::directory; }
};

// The status query: reads the status of `name` relative to the open
// directory `dirfd` (AT_FDCWD: relative to the working directory),
// following symbolic links; an interrupted query is repeated. When the
// entry is a symbolic link whose target cannot be reached (dangling,
// looping, or behind a directory without search permission), the link's
// own status is returned with type unreachableLink. Returns 0, or the
// error code of the failed query (then `status` is unspecified).
int queryStatus(int dirfd, const char* name, Status& status);

// The error code that opening `name` (relative to `dirfd`) for reading
// would give, for a regular file or a socket whose status is `status`; 0 if
// the open would succeed. It opens nothing: the effective user's own file
// with its owner-read bit set needs no system call, other cases are asked of
// the kernel's access check with the effective IDs, which honours ACLs and
// root's override. Network file systems and security modules can refuse an
// open that this check allows; the walk does not read the file, so it does
// not find out. A socket that passes the check gives ENXIO, as its open
// would. `effectiveUser` is the process's effective user ID.
int readError(int dirfd, const char* name, const Status& status, uid_t effectiveUser);
