#include "out/document_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/error_logger.hpp"
#include "base/error_text.hpp"
#include "out/in_place_copy.hpp"
#include "sys/environment.hpp"
#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

// The directory part of a path as the kernel's walk takes it, and its last
// component: a split of the text, which resolves nothing.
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

}  // namespace

DocumentFile::DocumentFile(std::string name) : name_(std::move(name)) {
    newFileMode_ = 0644 & ~fileCreationMask();
    const int code = openAt(AT_FDCWD, name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY, target_);
    if (code == 0) {
        openExisting();
    } else if (code == ENOENT) {
        openWhereNoneIs();
    } else {
        openError_ = code;
    }
}

void DocumentFile::openExisting() {
    if (const int code = statDescriptor(target_.get(), opened_); code != 0) {
        openError_ = code;
        target_.close();
        return;
    }
    facts_.kind = S_ISREG(opened_.st_mode) ? TargetKind::regular : TargetKind::special;
    facts_.links = opened_.st_nlink;
    facts_.inItsDirectory = facts_.kind == TargetKind::regular && locateTarget();
    openError_ = makeNewVersion();
}

// Nothing under the name, or a symbolic link to nothing. Either way the
// new version is made by name in the directory of the name, which the
// kernel walks; a link is not read here: only the kernel's open follows it.
void DocumentFile::openWhereNoneIs() {
    const int code = openDirectoryHandle(AT_FDCWD, directoryOf(name_).c_str(), directory_);
    if (code != 0) {
        openError_ = code;
        return;
    }
    base_ = baseOf(name_);
    struct stat there {};
    const bool link = statAt(directory_.get(), base_.c_str(), there, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(there.st_mode);
    facts_.kind = link ? TargetKind::danglingLink : TargetKind::absent;
    openError_ = makeNewVersion();
}

// Finds the directory that holds the opened regular file under a name that
// leads to it without a link: the one the kernel names for the descriptor
// where the system can say (the name given may have been swapped since,
// or be a link), else that of the name given. False where neither holds it.
bool DocumentFile::locateTarget() {
    std::string fromDescriptor;
    if (pathOfDescriptor(target_.get(), fromDescriptor) == 0 && !fromDescriptor.empty() &&
        fromDescriptor.front() == '/' && findIn(directory_, fromDescriptor)) {
        return true;
    }
    return findIn(directory_, name_);
}

// Opens the directory of `path` into `directory` and keeps it where the
// last component there is the opened file itself (not a link to it).
bool DocumentFile::findIn(Descriptor& directory, const std::string& path) {
    if (openDirectoryHandle(AT_FDCWD, directoryOf(path).c_str(), directory) != 0) return false;
    const std::string base = baseOf(path);
    struct stat there {};
    if (statAt(directory.get(), base.c_str(), there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(there.st_mode) && sameFile(there, opened_)) {
        base_ = base;
        return true;
    }
    directory.close();
    return false;
}

// Makes the new version where the plan says; beside the target first, and
// in $TMPDIR where the plan allows it once there is no room beside.
// Returns 0, or the error code.
int DocumentFile::makeNewVersion() {
    if (planFor(facts_).place == NewVersionPlace::besideTarget) {
        const int code = newVersion_.make(directory_.get(), name_);
        if (code == 0) return 0;
        facts_.roomBeside = false;
        if (planFor(facts_).place == NewVersionPlace::besideTarget) return code;
    }
    const char* tmp = readText("TMPDIR");
    if (const int code = openDirectoryHandle(AT_FDCWD, tmp && *tmp ? tmp : "/tmp", elsewhere_);
        code != 0) {
        return code;
    }
    return newVersion_.make(elsewhere_.get(), name_);
}

void DocumentFile::write(std::string_view bytes) {
    if (!newVersion_ || writeError_ != 0) return;
    writeError_ = newVersion_.append(bytes);
}

bool DocumentFile::commit(Logger& logger) {
    if (openError_ != 0) return fail(logger, "open", openError_);
    if (!newVersion_) return fail(logger, "open", EBADF);
    if (writeError_ != 0) return fail(logger, "write", writeError_);
    if (const int code = syncFile(newVersion_.descriptor()); code != 0) {
        return fail(logger, "sync", code);
    }
    switch (facts_.kind) {
        case TargetKind::absent: return linkIn(logger);
        case TargetKind::danglingLink: {
            // The kernel follows the link, under its rules, to make the target.
            const int code = openAt(AT_FDCWD, name_.c_str(),
                                    O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, target_, 0644);
            if (code != 0) return fail(logger, "open", code);
            if (const int statCode = statDescriptor(target_.get(), opened_); statCode != 0) {
                return fail(logger, "stat", statCode);
            }
            return writeInPlace(logger);
        }
        case TargetKind::regular:
        case TargetKind::special: break;
    }
    if (const int code = stillTheTarget(); code != 0) return fail(logger, "replace", code);
    struct stat now {};
    if (const int code = statDescriptor(target_.get(), now); code != 0) {
        return fail(logger, "stat", code);
    }
    facts_.links = now.st_nlink;
    if (planFor(facts_).strategy == Strategy::replaceByNewFile) {
        facts_.ownerKept = takeOwnerAndMode(now);
    }
    return planFor(facts_).strategy == Strategy::replaceByNewFile ? replace(logger)
                                                                  : writeInPlace(logger);
}

// 0 where the name given, and the name in the directory found at the
// start, both still lead to the file opened then; else the error code
// (ESTALE: they lead to another file).
int DocumentFile::stillTheTarget() const {
    struct stat byName {};
    if (const int code = statAt(AT_FDCWD, name_.c_str(), byName, 0); code != 0) return code;
    if (!sameFile(byName, opened_)) return ESTALE;
    if (facts_.inItsDirectory) {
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
    const int fd = newVersion_.descriptor();
    return statDescriptor(fd, mine) == 0 &&
           ((mine.st_uid == old.st_uid && mine.st_gid == old.st_gid) ||
            changeOwner(fd, old.st_uid, old.st_gid) == 0) &&
           changeMode(fd, old.st_mode & 07777) == 0;
}

bool DocumentFile::replace(Logger& logger) {
    const char* step = nullptr;
    if (const int code = newVersion_.renameOver(base_.c_str(), step); code != 0) {
        return fail(logger, step, code);
    }
    return true;
}

// Links the new version in where there was nothing at the start, never
// over anything that appeared since.
bool DocumentFile::linkIn(Logger& logger) {
    if (const int code = changeMode(newVersion_.descriptor(), newFileMode_); code != 0) {
        return fail(logger, "chmod", code);
    }
    const char* step = nullptr;
    const int code = newVersion_.linkIn(base_.c_str(), step);
    if (code == EEXIST) return fail(logger, "replace", code);
    if (code != 0) return fail(logger, step, code);
    return true;
}

bool DocumentFile::writeInPlace(Logger& logger) {
    const CopyFailure failure = copyInPlace(target_.get(), S_ISREG(opened_.st_mode),
                                            newVersion_.descriptor(), newVersion_.size());
    if (failure.code != 0) return fail(logger, failure.step, failure.code);
    if (const int code = target_.close(); code != 0) return fail(logger, "close", code);
    newVersion_.discard();
    return true;
}

// Reports the failure of `step` and removes the new version.
bool DocumentFile::fail(Logger& logger, const char* step, int code) {
    logger.line({Failure{systemFailure(step, name_, code)}});
    newVersion_.discard();
    return false;
}
