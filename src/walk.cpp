#include "walk.hpp"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "error_logger.hpp"
#include "error_text.hpp"
#include "path.hpp"
#include "prefetch.hpp"

namespace {

// The innermost levels of the path whose directories the walk keeps open:
// a directory's next sibling subdirectory is opened from its parent, as is
// a directory's first child.
constexpr unsigned innermostKept = 8;

}  // namespace

Walker::Walker(Logger& logger) : logger_(logger) {}

Walker::Walker(Logger& logger, unsigned helpers) : logger_(logger), helpers_(helpers) {}

Walker::~Walker() = default;

void Walker::walk(std::string_view start, const ShowRule& rule, WalkVisitor& visitor) {
    PoolPlan plan;
    if (helpers_) {
        plan.helpers = *helpers_;
        plan.byteCap = prefetchBytes;
    } else {
        plan = planPool(onRemoteFileSystem(std::string(start).c_str()));
    }
    // The innermost levels kept open, and one every `spacing_` levels with
    // what the budget leaves: a path shorter than PATH_MAX has fewer than
    // PATH_MAX / 2 levels.
    const unsigned budget = heldDirectoryBudget(plan.helpers);
    inner_ = std::min(budget, innermostKept);
    const std::size_t further = budget - inner_;
    spacing_ = further == 0 ? std::numeric_limits<std::size_t>::max()
                            : (PATH_MAX / 2 + further - 1) / further;
    std::unique_ptr<Prefetcher> prefetch;
    listingsTakenAhead_ = 0;
    if (plan.helpers > 0) {
        try {
            prefetch =
                std::make_unique<Prefetcher>(plan.helpers, rule, plan.byteCap, plan.oneArena);
        } catch (const std::bad_alloc&) {
            // The walk goes on alone.
        }
    }

    if (frames_.empty()) frames_.emplace_back();
    const std::string cleaned = cleanPath(start);
    path_ = cleaned == "." ? std::string() : cleaned;

    Frame& root = frames_[0];
    root.baseLength = path_.size();
    root.next = 0;
    const bool dropsParent = cleaningDropsParent(start);
    // Where cleaning dropped a parent, the start as typed may be another
    // directory than its cleaned path: what is below it is opened by path.
    list(ListRequest{start,
                     path_,
                     true,
                     dropsParent,
                     {},
                     pathHasLink(start),
                     -1,
                     {},
                     inner_ > 0 && !dropsParent ? &root.directory : nullptr},
         rule, root.listing, prefetch);
    if (root.listing.openError != 0) {
        logger_.line({Failure{systemFailure("open", std::string(start), root.listing.openError)}});
    }
    if (root.listing.opened) visitor.contents(ListedEntries(root.listing));
    root.chain = Ancestry(root.listing.self, Ancestry());
    if (prefetch) prefetch->offer(path_, root.listing, root.chain);

    std::size_t depth = 0;
    for (;;) {
        Frame& frame = frames_[depth];
        if (frame.next == frame.listing.entries.size()) {
            frame.directory.close();
            if (depth == 0) break;
            --depth;
            visitor.leave();
            continue;
        }
        const ListedEntry& entry = frame.listing.entries[frame.next++];
        const std::string_view name = frame.listing.name(entry);
        path_.resize(frame.baseLength);
        appendEntry(path_, name);

        if (entry.statError != 0) {
            logger_.line({Failure{systemFailure("stat", path_, entry.statError)}});
            continue;
        }
        if (entry.type != FileType::directory) {
            visitor.entry(name, entry.type, entry.last);
            if (entry.openError != 0) {
                logger_.line({Failure{systemFailure("open", path_, entry.openError)}});
            }
            continue;
        }
        const Identity identity = frame.listing.identities[entry.identity];
        if (frame.chain.contains(identity)) {
            visitor.entry(name, FileType::directory, entry.last);
            logger_.line({Failure{systemFailure("open", path_, ELOOP)}});
            visitor.leave();
            continue;
        }
        if (frames_.size() == depth + 1) frames_.emplace_back();
        Frame& child = frames_[depth + 1];
        child.chain = Ancestry(identity, frame.chain);
        obtain(depth + 1, frame.listing.childThroughLinks(entry), rule, prefetch);
        visitor.entry(name, FileType::directory, entry.last);
        if (child.listing.openError != 0) {
            logger_.line({Failure{systemFailure("open", path_, child.listing.openError)}});
            visitor.leave();
            continue;
        }
        if (child.directory && depth + 1 >= inner_ && !kept(depth + 1 - inner_, depth + 1)) {
            frames_[depth + 1 - inner_].directory.close();
        }
        visitor.contents(ListedEntries(child.listing));
        child.baseLength = path_.size();
        child.next = 0;
        ++depth;
    }
    if (prefetch) listingsTakenAhead_ = prefetch->listingsTaken();
}

bool Walker::kept(std::size_t depth, std::size_t innermost) const {
    return inner_ > 0 && (depth + inner_ > innermost || depth % spacing_ == 0);
}

bool Walker::stopKeeping(ListRequest& request) {
    const bool any = request.from >= 0 || request.keep != nullptr || inner_ > 0;
    for (Frame& frame : frames_) frame.directory.close();
    inner_ = 0;
    request.from = -1;
    request.relative = {};
    request.keep = nullptr;
    return any;
}

void Walker::obtain(std::size_t depth, bool throughLinks, const ShowRule& rule,
                    std::unique_ptr<Prefetcher>& prefetch) {
    Frame& child = frames_[depth];
    child.directory.close();
    if (prefetch && prefetch->take(path_, child.listing)) return;
    ListRequest request{path_, path_, false, false, child.chain.self(), throughLinks};
    if (inner_ > 0) {
        // From the nearest directory kept open above it: fewer than
        // spacing_ levels up, or the start's.
        for (std::size_t level = depth; level-- > 0;) {
            const Frame& above = frames_[level];
            if (!above.directory) continue;
            std::string_view relative = std::string_view(path_).substr(above.baseLength);
            if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
            request.from = above.directory.get();
            request.relative = relative;
            break;
        }
        request.keep = &child.directory;
    }
    list(request, rule, child.listing, prefetch);
    if (prefetch && child.listing.openError == 0) {
        prefetch->offer(path_, child.listing, child.chain);
    }
}

void Walker::list(ListRequest request, const ShowRule& rule, Listing& out,
                  std::unique_ptr<Prefetcher>& prefetch) {
    if (prefetch) {
        try {
            lister_.list(request, rule, out, prefetch.get());
            if (!out.descriptorShortage) return;
            // The helpers, and the directories kept open, may hold the
            // descriptors it lacked: made again by its path while none is
            // held, it says what the one-thread walk would.
            stopKeeping(request);
            prefetch->pause();
            lister_.list(request, rule, out);
            prefetch->resume();
            return;
        } catch (const std::bad_alloc&) {
            // Memory the helpers hold may be what was missing: the pool
            // stops, giving it back, and the walk goes on alone.
            prefetch.reset();
        }
    }
    lister_.list(request, rule, out);
    if (out.descriptorShortage && stopKeeping(request)) lister_.list(request, rule, out);
}
