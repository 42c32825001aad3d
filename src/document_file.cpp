#include "document_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error_logger.hpp"
#include "error_text.hpp"
#include "system_calls.hpp"

namespace {

// The path a signal handler removes: a handler can use nothing but static
// storage and async-signal-safe calls.
char pendingRemoval[PATH_MAX + 1];
volatile sig_atomic_t removalArmed = 0;
constexpr int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];

extern "C" void removeAndDie(int signal) {
    if (removalArmed) ::unlink(pendingRemoval);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void armRemoval(const std::string& path) {
    if (path.size() > PATH_MAX) return;
    std::memcpy(pendingRemoval, path.c_str(), path.size() + 1);
    struct sigaction action {};
    action.sa_handler = removeAndDie;
    sigemptyset(&action.sa_mask);
    for (const int s : cleanupSignals) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < 3; ++i) {
        struct sigaction old {};
        ::sigaction(cleanupSignals[i], nullptr, &old);
        previousActions[i] = old;
        // A signal the caller chose to ignore stays ignored.
        if (old.sa_handler != SIG_IGN) ::sigaction(cleanupSignals[i], &action, nullptr);
    }
    removalArmed = 1;
}

void disarmRemoval() {
    if (!removalArmed) return;
    for (int i = 0; i < 3; ++i) ::sigaction(cleanupSignals[i], &previousActions[i], nullptr);
    removalArmed = 0;
}

// Follows symbolic links as an open would, but lexically: the final path
// may not exist yet.
std::string followLinks(std::string path) {
    char buffer[PATH_MAX];
    for (int hops = 0; hops < 40; ++hops) {
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
        if (n < 0) break;
        const std::string link(buffer, static_cast<std::size_t>(n));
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

// Creates a new hidden file in `directory` with mode 0644 less the umask.
int createTemporary(const std::string& directory, std::string& path) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(getpid()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%012llx", (seed >> 16) & 0xffffffffffffULL);
        path = directory + "/.output.json." + suffix + ".tmp";
        const int fd = openAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

DocumentFile::DocumentFile(std::string name) : name_(std::move(name)) {
    // SIGINT, SIGTERM and SIGHUP wait while the file is made and its
    // removal armed, so none can leave it behind.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (const int s : cleanupSignals) sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    create();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void DocumentFile::create() {
    target_ = followLinks(name_);
    // A pipe or a device is written in place in the end: its directory (such
    // as /dev) is no place for the new version.
    struct stat existing {};
    const bool special = statAt(AT_FDCWD, target_.c_str(), existing, 0) == 0 &&
                         !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode);
    fd_ = special ? -1 : createTemporary(directoryOf(target_), temporary_);
    besideTarget_ = fd_ >= 0;
    if (fd_ < 0) {
        // The directory is not writable, or the target is special: the new
        // version waits elsewhere and is copied in place.
        const int besideError = special ? 0 : errno;
        const char* tmp = ::getenv("TMPDIR");
        fd_ = createTemporary(tmp && *tmp ? tmp : "/tmp", temporary_);
        openError_ = besideError != 0 ? besideError : errno;
    }
    if (fd_ < 0) {
        temporary_.clear();
        return;
    }
    openError_ = 0;
    armRemoval(temporary_);
}

DocumentFile::~DocumentFile() { discard(); }

void DocumentFile::discard() {
    if (fd_ >= 0) {
        closeDescriptor(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    disarmRemoval();
}

void DocumentFile::write(std::string_view bytes) {
    if (fd_ < 0 || writeError_ != 0) return;
    writeError_ = writeAll(fd_, bytes);
}

bool DocumentFile::commit(Logger& logger) {
    const auto fail = [&](const char* operation, int code) {
        logger.line({Failure{systemFailure(operation, name_, code)}});
        discard();
        return false;
    };
    // The target as an open for writing sees it: a read-only document, a
    // directory in the way or a pipe without a reader is refused here.
    Descriptor target(openAt(AT_FDCWD, name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY));
    if (!target && errno != ENOENT) return fail("open", errno);
    if (fd_ < 0) return fail("open", openError_);
    if (writeError_ != 0) return fail("write", writeError_);
    if (::fsync(fd_) != 0 && errno != EINVAL) return fail("write", errno);

    bool inPlace = !besideTarget_;
    bool regular = true;
    if (target) {
        struct stat old {};
        if (fstat(target.get(), &old) != 0) return fail("open", errno);
        regular = S_ISREG(old.st_mode);
        inPlace = inPlace || !regular || old.st_nlink > 1 || !takeOwnerAndMode(old);
    }
    if (inPlace) {
        if (!target) {
            target.reset(
                openAt(AT_FDCWD, name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644));
            if (!target) return fail("open", errno);
        }
        const bool stored = copyInto(target, regular, logger);
        discard();
        return stored;
    }
    target.close();
    const int closeError = closeDescriptor(fd_);
    fd_ = -1;
    if (closeError != 0) return fail("close", closeError);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail("rename", errno);
    temporary_.clear();
    disarmRemoval();
    return true;
}

// The new version takes the old one's owner and mode; false where the owner
// cannot be kept, and the old file is then written in place.
bool DocumentFile::takeOwnerAndMode(const struct stat& old) {
    struct stat mine {};
    return fstat(fd_, &mine) == 0 &&
           ((mine.st_uid == old.st_uid && mine.st_gid == old.st_gid) ||
            ::fchown(fd_, old.st_uid, old.st_gid) == 0) &&
           ::fchmod(fd_, old.st_mode & 07777) == 0;
}

// Copies the temporary file into the open target and closes it.
bool DocumentFile::copyInto(Descriptor& target, bool regular, Logger& logger) {
    const auto fail = [&](const char* operation, int code) {
        logger.line({Failure{systemFailure(operation, name_, code)}});
        return false;
    };
    // Blocking from here on: a pipe with a reader gets the whole document.
    const int flags = ::fcntl(target.get(), F_GETFL);
    if (flags >= 0) ::fcntl(target.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (regular && retryInterrupted([&] { return ::ftruncate(target.get(), 0); }) != 0) {
        return fail("write", errno);
    }
    char buffer[64 * 1024];
    off_t at = 0;
    for (;;) {
        const ssize_t n = retryInterrupted([&] { return ::pread(fd_, buffer, sizeof buffer, at); });
        if (n < 0) return fail("write", errno);
        if (n == 0) break;
        at += n;
        const int code =
            writeAll(target.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
        if (code != 0) return fail("write", code);
    }
    if (const int code = target.close(); code != 0) return fail("close", code);
    return true;
}
