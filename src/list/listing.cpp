#include "list/listing.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "list/name_order.hpp"
#include "list/path.hpp"
#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

constexpr std::size_t readBufferSize = 256 * 1024;
// Below this many names, handing status queries to other threads costs
// more than it saves.
constexpr std::size_t splitThreshold = 4096;
// A listing growing on a helper thread is weighed against its bound this
// often, in names (about what one 256 KiB read returns).
constexpr std::size_t namesPerGrowthCheck = 4096;

bool isShortage(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

bool pathHasLink(std::string_view path) {
    std::string prefix;
    prefix.reserve(path.size());
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        prefix.assign(path.substr(0, end));
        at = end + 1;
        if (prefix.empty() || prefix.back() == '/') continue;
        struct stat raw;
        if (statAt(AT_FDCWD, prefix.c_str(), raw, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(raw.st_mode)) {
            return true;
        }
    }
    return false;
}

ListRequest startRequest(std::string_view typed, std::string_view joinBase) {
    return ListRequest{.path = typed,
                       .joinBase = joinBase,
                       .isStart = true,
                       .byPath = cleaningDropsParent(typed),
                       .throughLinks = pathHasLink(typed)};
}

ListRequest childRequest(std::string_view path, const Identity& self, bool throughLinks) {
    return ListRequest{.path = path, .joinBase = path, .self = self, .throughLinks = throughLinks};
}

std::size_t Listing::bytes() const {
    return sizeof(Listing) + names.capacity() + entries.capacity() * sizeof(ListedEntry) +
           identities.capacity() * sizeof(Identity) + linked.capacity() / 8;
}

Lister::Lister(std::size_t keptNames) : keptNames_(keptNames), buffer_(readBufferSize) {}

std::size_t Lister::held(const Listing& out) const {
    return out.bytes() + keys_.capacity() * sizeof(Key) + probes_.capacity() * sizeof(Probe);
}

void Lister::trim() {
    if (keys_.capacity() > keptNames_) std::vector<Key>().swap(keys_);
    if (probes_.capacity() > keptNames_) std::vector<Probe>().swap(probes_);
}

int Lister::open(const ListRequest& request, Listing& out, Descriptor& fd) {
    const bool relative = request.from >= 0;
    openPath_.assign(relative ? request.relative : request.path);
    // Opened as a directory, which no pipe or device can be, so nothing is
    // waited on or triggered, and what was opened is what gets listed.
    if (const int error = openAt(relative ? request.from : AT_FDCWD, openPath_.c_str(),
                                 O_RDONLY | O_DIRECTORY, fd);
        error != 0) {
        return request.isStart && error == ENOTDIR ? nonDirectoryStart(std::string(request.path))
                                                   : error;
    }
    if (request.isStart) {
        struct stat raw;
        if (const int error = statDescriptor(fd.get(), raw); error != 0) {
            fd.close();
            return error;
        }
        out.self = Identity{raw.st_dev, raw.st_ino};
    }
    return 0;
}

int Lister::nonDirectoryStart(const std::string& path) {
    // Looked at, not opened.
    struct stat raw;
    int error = statAt(AT_FDCWD, path.c_str(), raw, 0);
    if (error == 0) {
        // A readable regular file is silent, as is what is never opened (a
        // pipe, a device); an unreadable file or a socket is reported.
        const Status status = statusFrom(raw);
        if (status.type == FileType::regular || status.type == FileType::socket) {
            error = readCheck_.error(AT_FDCWD, path.c_str(), status);
        }
    }
    return error;
}

void Lister::list(const ListRequest& request, const ShowRule& rule, Listing& out,
                  QuerySplitter* splitter, GrowthCheck* growth) {
    out.names.clear();
    out.entries.clear();
    out.identities.clear();
    out.linked.clear();
    out.self = request.self;
    out.throughLinks = request.throughLinks;
    out.descriptorShortage = false;
    out.givenUp = false;
    out.opened = false;
    keys_.clear();

    // Closed however the listing is left, an exception included.
    Descriptor fd;
    // Nothing listed: the directory closed, nothing held.
    const auto empty = [&] {
        fd.close();
        out.names.clear();
        out.entries.clear();
        out.identities.clear();
        out.linked.clear();
        keys_.clear();
        trim();
    };
    const auto giveUp = [&] {
        empty();
        out.givenUp = true;
    };
    if (request.keep != nullptr) request.keep->close();
    out.openError = open(request, out, fd);
    out.descriptorShortage = isShortage(out.openError);
    if (!fd) return;
    out.opened = true;

    std::string maxHidden;  // the greatest hidden name, empty when there is none
    int readError = 0;
    if (!readNames(out, fd.get(), maxHidden, growth, readError)) return giveUp();
    if (readError != 0) {
        // Not read, or not to the end: as if it could not be opened, so that
        // the error line says the listing is not whole.
        empty();
        out.opened = false;
        out.openError = readError;
        out.descriptorShortage = isShortage(readError);
        return;
    }
    std::sort(keys_.begin(), keys_.end(), [&](const Key& a, const Key& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return compareNames(std::string_view(out.names).substr(a.offset, a.length),
                            std::string_view(out.names).substr(b.offset, b.length)) < 0;
    });
    // Hidden names keep their places in the order: when the greatest name
    // is hidden, no visible entry is the last one.
    const bool lastIsHidden =
        !maxHidden.empty() &&
        (keys_.empty() ||
         compareNames(std::string_view(out.names).substr(keys_.back().offset, keys_.back().length),
                      maxHidden) < 0);

    probes_.resize(keys_.size());
    if (growth != nullptr && !growth->allow(held(out))) return giveUp();
    if (splitter != nullptr && keys_.size() >= splitThreshold) {
        splitter->split(
            keys_.size(),
            [&](std::size_t begin, std::size_t end, ReadCheck& check) {
                std::string scratch;
                probe(request, rule, out, fd.get(), begin, end, check, scratch);
            },
            readCheck_, growth);
    } else {
        probe(request, rule, out, fd.get(), 0, keys_.size(), readCheck_, scratch_);
    }
    if (request.keep == nullptr) fd.close();

    out.entries.reserve(keys_.size());
    if (growth != nullptr && !growth->allow(held(out))) return giveUp();
    bool lastKept = false;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
        const Probe& p = probes_[k];
        lastKept = false;
        if (p.statError == 0 && !p.shown) continue;
        ListedEntry entry{keys_[k].offset,
                          static_cast<std::uint16_t>(keys_[k].length),
                          p.type,
                          false,
                          p.statError,
                          p.openError,
                          0};
        if (p.statError == 0 && p.type == FileType::directory) {
            entry.identity = static_cast<std::uint32_t>(out.identities.size());
            out.identities.push_back(Identity{p.device, p.inode});
            out.linked.push_back(keys_[k].maybeLink);
        }
        if (isShortage(p.openError)) out.descriptorShortage = true;
        out.entries.push_back(entry);
        lastKept = true;
    }
    if (lastKept && !lastIsHidden) out.entries.back().last = true;
    if (growth != nullptr && !growth->allow(held(out))) return giveUp();
    // A directory kept open is one fewer descriptor for whatever comes next:
    // not after a shortage.
    if (fd && !out.descriptorShortage) request.keep->reset(fd.release());
    // The keys are done with; a huge directory's are given back at once.
    trim();
}

void Lister::probe(const ListRequest& request, const ShowRule& rule, const Listing& out, int fd,
                   std::size_t begin, std::size_t end, ReadCheck& readCheck, std::string& scratch) {
    const std::string_view base = request.joinBase;
    const std::size_t childBase = base.size() + (base.empty() || base == "/" ? 0 : 1);
    for (std::size_t k = begin; k < end; ++k) {
        const Key& key = keys_[k];
        const char* name = out.names.data() + key.offset;
        Probe& p = probes_[k];
        p = Probe{0, 0, FileType::other, false, 0, 0};
        int dirfd = fd;
        const char* target = name;
        if (request.byPath) {
            scratch.assign(base);
            appendEntry(scratch, std::string_view(name, key.length));
            dirfd = AT_FDCWD;
            target = scratch.c_str();
        }
        Status status;
        int statError;
        // A path at or past the system's limit cannot be looked up by name.
        if (childBase + key.length >= PATH_MAX) {
            statError = ENAMETOOLONG;
        } else {
            statError = queryStatus(dirfd, target, status);
        }
        if (statError != 0) {
            p.statError = static_cast<std::uint16_t>(statError);
            continue;
        }
        // The joined path may pass the limit on links where the lookup
        // relative to this directory did not.
        if (status.type == FileType::directory && !request.byPath && request.throughLinks) {
            scratch.assign(base);
            appendEntry(scratch, std::string_view(name, key.length));
            struct stat raw;
            if (statAt(AT_FDCWD, scratch.c_str(), raw, 0) == ELOOP) {
                Status byPath;
                if (queryStatus(AT_FDCWD, scratch.c_str(), byPath) == 0) status = byPath;
            }
        }
        p.shown = rule.shows(status);
        if (!p.shown) continue;
        p.type = status.type;
        if (status.type == FileType::regular || status.type == FileType::socket) {
            p.openError = static_cast<std::uint16_t>(readCheck.error(dirfd, target, status));
        } else if (status.type == FileType::directory) {
            p.device = status.device;
            p.inode = status.inode;
        }
    }
}

bool Lister::readNames(Listing& out, int fd, std::string& maxHidden, GrowthCheck* growth,
                       int& readError) {
    // Hidden names are only weighed for the last connector; the others are
    // kept with their sort keys. The growth check is asked every few
    // thousand names, as the listing grows.
    struct Names {
        Lister& lister;
        Listing& out;
        std::string& maxHidden;
        GrowthCheck* growth;
        std::size_t untilCheck;
        bool allowed;
    } names{*this, out, maxHidden, growth, namesPerGrowthCheck, true};
    const auto take = [](void* context, std::string_view name, bool maybeLink) {
        Names& to = *static_cast<Names*>(context);
        if (name.front() == '.') {
            if (to.maxHidden.empty() || compareNames(name, to.maxHidden) > 0) {
                to.maxHidden.assign(name);
            }
            return true;
        }
        const auto offset = static_cast<std::uint32_t>(to.out.names.size());
        to.out.names.append(name.data(), name.size() + 1);  // the NUL, for system calls
        to.lister.keys_.push_back(
            Key{namePrefixKey(name), offset, static_cast<std::uint16_t>(name.size()), maybeLink});
        if (to.growth != nullptr && --to.untilCheck == 0) {
            to.untilCheck = namesPerGrowthCheck;
            to.allowed = to.growth->allow(to.lister.held(to.out));
        }
        return to.allowed;
    };
    readError = readDirectoryNames(fd, buffer_, NameSink{take, &names});
    return names.allowed && (growth == nullptr || growth->allow(held(out)));
}
