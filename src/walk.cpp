#include "walk.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error_logger.hpp"
#include "error_text.hpp"
#include "handler.hpp"
#include "name_order.hpp"
#include "path.hpp"
#include "system_calls.hpp"

namespace {

constexpr std::size_t readBufferSize = 256 * 1024;
constexpr std::size_t largeDirectory = 64 * 1024;

// The record layout of the directory-read call.
struct RawEntry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

}  // namespace

Walker::Walker(Logger& logger) : logger_(logger), buffer_(readBufferSize) {}

void Walker::walk(std::string_view start, Counter& counter, WalkVisitor& visitor) {
    if (frames_.empty()) frames_.emplace_back();
    const std::string cleaned = cleanPath(start);
    path_ = cleaned == "." ? std::string() : cleaned;

    Frame& root = frames_[0];
    root.baseLength = path_.size();
    root.separator = !(cleaned == "." || cleaned == "/");
    opendirectory(root, std::string(start), true, cleaningDropsParent(start), visitor);

    std::size_t depth = 0;
    for (;;) {
        Frame& frame = frames_[depth];
        if (frame.next == frame.entries.size()) {
            if (depth == 0) break;
            --depth;
            visitor.leave();
            continue;
        }
        const Entry& entry = frame.entries[frame.next++];
        const std::string_view name = nameOf(frame, entry);
        path_.resize(frame.baseLength);
        if (frame.separator) path_.push_back('/');
        path_.append(name);

        if (entry.statError != 0) {
            logger_.line({Failure{systemFailure("stat", path_, entry.statError)}});
            continue;
        }
        counter.isDir(entry.type);
        visitor.entry(name, entry.type, entry.last);
        if (entry.type != FileType::directory) {
            if (entry.openError != 0) {
                logger_.line({Failure{systemFailure("open", path_, entry.openError)}});
            }
            continue;
        }
        const Identity identity = frame.identities[entry.identity];
        if (onWalkPath(identity, depth)) {
            logger_.line({Failure{systemFailure("open", path_, ELOOP)}});
            visitor.leave();
            continue;
        }
        if (frames_.size() == depth + 1) frames_.emplace_back();
        Frame& child = frames_[depth + 1];
        child.baseLength = path_.size();
        child.separator = true;
        child.self = identity;
        opendirectory(child, path_, false, false, visitor);
        ++depth;
    }
}

bool Walker::keyLess(const Frame& frame, const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return compareNames(nameOf(frame, a), nameOf(frame, b)) < 0;
}

bool Walker::onWalkPath(const Identity& identity, std::size_t depth) const {
    for (std::size_t d = 0; d <= depth; ++d) {
        if (frames_[d].self.device == identity.device && frames_[d].self.inode == identity.inode) {
            return true;
        }
    }
    return false;
}

void Walker::opendirectory(Frame& frame, const std::string& openPath, bool isStart, bool byPath,
                           WalkVisitor& visitor) {
    frame.names.clear();
    frame.keys.clear();
    frame.entries.clear();
    frame.identities.clear();
    frame.next = 0;

    int fd;
    if (isStart) {
        // The start may be anything. It is looked at through a descriptor
        // that opens nothing (no device is touched, no pipe waited on), and
        // only a directory is then opened, through that same descriptor, so
        // nothing can be swapped in between the look and the open.
        const int pathFd = openAt(AT_FDCWD, openPath.c_str(), O_PATH);
        if (pathFd < 0) {
            logger_.line({Failure{systemFailure("open", openPath, errno)}});
            return;
        }
        struct stat raw;
        if (fstat(pathFd, &raw) != 0) {
            const int error = errno;
            closeDescriptor(pathFd);
            logger_.line({Failure{systemFailure("open", openPath, error)}});
            return;
        }
        if (!S_ISDIR(raw.st_mode)) {
            const Status status = statusFrom(raw);
            const bool checked =
                status.type == FileType::regular || status.type == FileType::socket;
            const int error =
                checked ? readCheck_.error(AT_FDCWD, openPath.c_str(), status) : 0;
            closeDescriptor(pathFd);
            if (error != 0) logger_.line({Failure{systemFailure("open", openPath, error)}});
            return;
        }
        fd = openAt(pathFd, ".", O_RDONLY | O_DIRECTORY);
        const int openError = errno;
        closeDescriptor(pathFd);
        if (fd < 0) {
            logger_.line({Failure{systemFailure("open", openPath, openError)}});
            return;
        }
        frame.self = Identity{raw.st_dev, raw.st_ino};
    } else {
        fd = openAt(AT_FDCWD, openPath.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            logger_.line({Failure{systemFailure("open", openPath, errno)}});
            return;
        }
    }

    std::string maxHidden;  // the greatest hidden name, empty when there is none
    readNames(frame, fd, maxHidden);
    std::sort(frame.keys.begin(), frame.keys.end(),
              [&](const Key& a, const Key& b) { return keyLess(frame, a, b); });
    // Hidden names keep their places in the order: when the greatest name
    // is hidden, no visible entry is the last one.
    const bool lastIsHidden =
        !maxHidden.empty() &&
        (frame.keys.empty() || compareNames(nameOf(frame, frame.keys.back()), maxHidden) < 0);

    const std::size_t childBase = frame.baseLength + (frame.separator ? 1 : 0);
    if (byPath) {
        scratch_.assign(path_, 0, frame.baseLength);
        if (frame.separator) scratch_.push_back('/');
    }
    frame.entries.reserve(frame.keys.size());
    bool lastKept = false;
    for (const Key& key : frame.keys) {
        const char* name = frame.names.data() + key.offset;
        Entry entry{key.offset, static_cast<std::uint16_t>(key.length), FileType::other, false,
                    0, 0, 0};
        int dirfd = fd;
        const char* target = name;
        if (byPath) {
            scratch_.resize(childBase);
            scratch_.append(name, key.length);
            dirfd = AT_FDCWD;
            target = scratch_.c_str();
        }
        Status status;
        int statError;
        // A path at or past the system's limit cannot be looked up by name.
        if (childBase + key.length >= PATH_MAX) {
            statError = ENAMETOOLONG;
        } else {
            statError = queryStatus(dirfd, target, status);
        }
        lastKept = false;
        if (statError != 0) {
            entry.statError = static_cast<std::uint16_t>(statError);
        } else {
            if (!visitor.wanted(status)) continue;
            entry.type = status.type;
            if (status.type == FileType::regular || status.type == FileType::socket) {
                entry.openError = static_cast<std::uint16_t>(readCheck_.error(dirfd, target, status));
            } else if (status.type == FileType::directory) {
                entry.identity = static_cast<std::uint32_t>(frame.identities.size());
                frame.identities.push_back(Identity{status.device, status.inode});
            }
        }
        frame.entries.push_back(entry);
        lastKept = true;
    }
    if (lastKept && !lastIsHidden) frame.entries.back().last = true;
    closeDescriptor(fd);
    // The keys are done with; a huge directory's are given back at once.
    if (frame.keys.capacity() > largeDirectory) std::vector<Key>().swap(frame.keys);
}

void Walker::readNames(Frame& frame, int fd, std::string& maxHidden) {
    for (;;) {
        const long n = readDirectory(fd, buffer_.data(), buffer_.size());
        if (n <= 0) break;  // the end, or a failed read: keep what was read
        for (long at = 0; at < n;) {
            const auto* raw = reinterpret_cast<const RawEntry*>(buffer_.data() + at);
            at += raw->length;
            if (raw->inode == 0) continue;
            const char* name = raw->name;
            const std::size_t length = std::strlen(name);
            if (name[0] == '.') {
                if (length == 1 || (length == 2 && name[1] == '.')) continue;
                const std::string_view hidden(name, length);
                if (maxHidden.empty() || compareNames(hidden, maxHidden) > 0) {
                    maxHidden.assign(hidden);
                }
                continue;
            }
            const auto offset = static_cast<std::uint32_t>(frame.names.size());
            frame.names.append(name, length + 1);  // keeps the terminator for system calls
            frame.keys.push_back(
                Key{namePrefixKey(std::string_view(name, length)), offset,
                    static_cast<std::uint32_t>(length)});
        }
    }
}
