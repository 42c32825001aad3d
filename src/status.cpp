#include "status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

int statAt(int dirfd, const char* name, struct stat& raw, int flags) {
    int result;
    do {
        result = fstatat(dirfd, name, &raw, flags);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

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

int readError(int dirfd, const char* name, const Status& status, uid_t effectiveUser) {
    int error = 0;
    if (!(status.owner == effectiveUser && (status.mode & S_IRUSR))) {
        int result;
        do {
            result = faccessat(dirfd, name, R_OK, AT_EACCESS);
        } while (result != 0 && errno == EINTR);
        error = result == 0 ? 0 : errno;
    }
    if (error == 0 && status.type == FileType::socket) error = ENXIO;
    return error;
}
