#include "out/document_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/error_logger.hpp"
#include "base/error_text.hpp"
#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

// Follows symbolic links as an open would, but lexically: the final path
// may not exist yet.
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::string link;
        if (readLinkAt(AT_FDCWD, path.c_str(), link) != 0) break;
        if (!link.empty() && link.front() == '/') {
            path = link;
        } else {
            const auto slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
        }
    }
    return path;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A fresh hidden name for the new version.
std::string hiddenName() {
    static unsigned long long seed = 0;
    if (seed == 0) {
        const struct timespec now = wallClock();
        seed = static_cast<unsigned long long>(now.tv_nsec) ^
               (static_cast<unsigned long long>(processId()) << 32) ^ 1;
    }
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char name[48];
    std::snprintf(name, sizeof name, ".output.json.%012llx.tmp", (seed >> 16) & 0xffffffffffffULL);
    return name;
}

constexpr int hiddenNameAttempts = 100;

}  // namespace

DocumentFile::DocumentFile(std::string name) : name_(std::move(name)) {
    // The cleanup signals wait while a hidden file is made and its removal
    // armed, so none can leave it behind.
    signal_cleanup::Blocked blocked;
    open();
}

DocumentFile::~DocumentFile() { discard(); }

void DocumentFile::open() {
    newFileMode_ = 0644 & ~fileCreationMask();
    const int targetError =
        openAt(AT_FDCWD, name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY, target_);
    if (targetError == 0) {
        if (const int code = statDescriptor(target_.get(), opened_); code != 0) {
            openError_ = code;
            target_.close();
            return;
        }
        // A pipe or a device is written in place in the end: its directory
        // (such as /dev) is no place for the new version. So is a file whose
        // directory is not writable.
        besideTarget_ =
            S_ISREG(opened_.st_mode) && locateTarget() && makeNew(directory_.get()) == 0;
        if (besideTarget_) return;
        const char* tmp = ::getenv("TMPDIR");
        if (const int code = openDirectoryHandle(AT_FDCWD, tmp && *tmp ? tmp : "/tmp", elsewhere_);
            code != 0) {
            openError_ = code;
        } else if (const int code = makeNew(elsewhere_.get()); code != 0) {
            openError_ = code;
        }
        return;
    }
    if (targetError != ENOENT) {
        openError_ = targetError;
        return;
    }
    // Nothing there yet, or a symbolic link to nothing, which is followed
    // as an open that creates the file would follow it.
    const std::string path = followLinks(name_);
    if (const int code = openDirectoryHandle(AT_FDCWD, directoryOf(path).c_str(), directory_);
        code != 0) {
        openError_ = code;
        return;
    }
    base_ = baseOf(path);
    openError_ = makeNew(directory_.get());
    besideTarget_ = openError_ == 0;
}

// Finds the directory that holds the opened regular file, from the
// descriptor (the name given may have been swapped since), and checks that
// the name found there is that file itself. False where it is not found.
bool DocumentFile::locateTarget() {
    std::string fromDescriptor;
    const bool known = pathOfDescriptor(target_.get(), fromDescriptor) == 0 &&
                       !fromDescriptor.empty() && fromDescriptor.front() == '/';
    for (const std::string& path : {known ? fromDescriptor : std::string(), followLinks(name_)}) {
        if (path.empty()) continue;
        if (openDirectoryHandle(AT_FDCWD, directoryOf(path).c_str(), directory_) != 0) continue;
        base_ = baseOf(path);
        struct stat there {};
        if (statAt(directory_.get(), base_.c_str(), there, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(there.st_mode) && sameFile(there, opened_)) {
            return true;
        }
    }
    directory_.close();
    base_.clear();
    return false;
}

// Makes the new version, mode 0600, in `directory`: unnamed where the file
// system allows (and /proc can link it in later), else under a hidden name
// whose removal is armed. Returns 0, or the error code.
int DocumentFile::makeNew(int directory) {
    const int unnamed = createUnnamedFile(directory, 0600, temporary_);
    if (unnamed == 0) {
        hidden_.clear();
        return 0;
    }
    if (unnamed != EOPNOTSUPP) return unnamed;
    for (int attempt = 0; attempt < hiddenNameAttempts; ++attempt) {
        std::string name = hiddenName();
        const int code =
            openAt(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, temporary_, 0600);
        if (code == 0) {
            hidden_.swap(name);  // no allocation: nothing may fail before discard() can find it
            signal_cleanup::arm(directory, hidden_);
            return 0;
        }
        if (code != EEXIST) return code;
    }
    return EEXIST;
}

void DocumentFile::write(std::string_view bytes) {
    if (!temporary_ || writeError_ != 0) return;
    writeError_ = writeAll(temporary_.get(), bytes);
    if (writeError_ == 0) size_ += static_cast<off_t>(bytes.size());
}

bool DocumentFile::commit(Logger& logger) {
    if (openError_ != 0) return fail(logger, "open", openError_);
    if (!temporary_) return fail(logger, "open", EBADF);
    if (writeError_ != 0) return fail(logger, "write", writeError_);
    if (const int code = syncFile(temporary_.get()); code != 0) return fail(logger, "write", code);
    if (!target_) return linkNew(logger);

    if (const int code = stillTheTarget(); code != 0) return fail(logger, "replace", code);
    struct stat now {};
    if (const int code = statDescriptor(target_.get(), now); code != 0) {
        return fail(logger, "open", code);
    }
    if (!besideTarget_ || !S_ISREG(now.st_mode) || now.st_nlink > 1 || !takeOwnerAndMode(now)) {
        return copyInto(logger);
    }
    return replaceTarget(logger);
}

// 0 where the name given, and the name in the directory found at the
// start, both still lead to the file opened then; else the error code
// (ESTALE: they lead to another file).
int DocumentFile::stillTheTarget() const {
    struct stat byName {};
    if (const int code = statAt(AT_FDCWD, name_.c_str(), byName, 0); code != 0) return code;
    if (!sameFile(byName, opened_)) return ESTALE;
    if (besideTarget_) {
        struct stat there {};
        const int code = statAt(directory_.get(), base_.c_str(), there, AT_SYMLINK_NOFOLLOW);
        if (code != 0) return code;
        if (!sameFile(there, opened_)) return ESTALE;
    }
    return 0;
}

// The new version takes the old one's owner and mode; false where the owner
// cannot be kept, and the old file is then written in place.
bool DocumentFile::takeOwnerAndMode(const struct stat& old) {
    struct stat mine {};
    const int fd = temporary_.get();
    return statDescriptor(fd, mine) == 0 &&
           ((mine.st_uid == old.st_uid && mine.st_gid == old.st_gid) ||
            changeOwner(fd, old.st_uid, old.st_gid) == 0) &&
           changeMode(fd, old.st_mode & 07777) == 0;
}

// Gives the unnamed new version the hidden name `name` in the target's
// directory and arms its removal. Returns 0, or the error code.
int DocumentFile::linkUnder(const char* name) {
    signal_cleanup::Blocked blocked;
    // Made before the link: once the link is made, nothing may fail before
    // discard() can find it.
    std::string linked = name;
    const int code = linkUnnamedFile(temporary_.get(), directory_.get(), name);
    if (code == 0) {
        hidden_.swap(linked);
        signal_cleanup::arm(directory_.get(), hidden_);
    }
    return code;
}

bool DocumentFile::replaceTarget(Logger& logger) {
    for (int attempt = 0; hidden_.empty() && attempt < hiddenNameAttempts; ++attempt) {
        const int code = linkUnder(hiddenName().c_str());
        if (code != 0 && code != EEXIST) return fail(logger, "rename", code);
    }
    if (hidden_.empty()) return fail(logger, "rename", EEXIST);
    if (const int code = temporary_.close(); code != 0) return fail(logger, "close", code);
    const int code = renameAt(directory_.get(), hidden_.c_str(), directory_.get(), base_.c_str());
    if (code != 0) return fail(logger, "rename", code);
    hidden_.clear();
    signal_cleanup::disarm();
    return true;
}

// Links the new version in where there was no file at the start, never
// over one that appeared since.
bool DocumentFile::linkNew(Logger& logger) {
    const int fd = temporary_.get();
    if (const int code = changeMode(fd, newFileMode_); code != 0)
        return fail(logger, "write", code);
    const int dir = directory_.get();
    int code = 0;
    if (hidden_.empty()) {
        code = linkUnnamedFile(fd, dir, base_.c_str());
    } else {
        code = renameNoReplace(dir, hidden_.c_str(), base_.c_str());
        if (code == 0) {
            hidden_.clear();
            signal_cleanup::disarm();
        }
    }
    if (code == EEXIST) return fail(logger, "replace", code);
    if (code != 0) return fail(logger, "rename", code);
    if (const int closeCode = temporary_.close(); closeCode != 0)
        return fail(logger, "close", closeCode);
    return true;
}

// Copies the new version into the opened target and closes it.
bool DocumentFile::copyInto(Logger& logger) {
    const int target = target_.get();
    const bool regular = S_ISREG(opened_.st_mode);
    // Blocking from here on: a pipe with a reader gets the whole document.
    makeBlocking(target);
    if (regular) {
        // Known failures come before the first old byte is overwritten: a
        // document past the file-size limit, and no room for it.
        const rlim_t limit = softLimit(RLIMIT_FSIZE);
        if (limit != RLIM_INFINITY && static_cast<rlim_t>(size_) > limit) {
            return fail(logger, "write", EFBIG);
        }
        const int code = reserveSpace(target, size_);
        if (code != 0 && code != EOPNOTSUPP) return fail(logger, "write", code);
    }
    // On the heap: the copy must not need a large stack.
    constexpr std::size_t bufferSize = 64 * 1024;
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    off_t at = 0;
    for (;;) {
        std::size_t n = 0;
        if (const int code = readAt(temporary_.get(), buffer.get(), bufferSize, at, n); code != 0) {
            return fail(logger, "write", code);
        }
        if (n == 0) break;
        const std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
        const int code = regular ? writeAllAt(target, piece, at) : writeAll(target, piece);
        if (code != 0) return fail(logger, "write", code);
        at += n;
    }
    if (regular) {
        if (const int code = truncateFile(target, at); code != 0)
            return fail(logger, "write", code);
    }
    if (const int code = target_.close(); code != 0) return fail(logger, "close", code);
    discard();
    return true;
}

// Reports the failure of `operation` and removes the new version.
bool DocumentFile::fail(Logger& logger, const char* operation, int code) {
    logger.line({Failure{systemFailure(operation, name_, code)}});
    discard();
    return false;
}

void DocumentFile::discard() {
    temporary_.close();
    if (!hidden_.empty()) {
        unlinkAt(besideTarget_ ? directory_.get() : elsewhere_.get(), hidden_.c_str());
        hidden_.clear();
    }
    signal_cleanup::disarm();
}
