#include "walk.hpp"

#include <cerrno>

#include "error_logger.hpp"
#include "error_text.hpp"
#include "path.hpp"
#include "prefetch.hpp"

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
    list(ListRequest{start, path_, true, cleaningDropsParent(start), {}, pathHasLink(start)}, rule,
         root.listing, prefetch);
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
        obtain(child, frame.listing.childThroughLinks(entry), rule, prefetch);
        visitor.entry(name, FileType::directory, entry.last);
        if (child.listing.openError != 0) {
            logger_.line({Failure{systemFailure("open", path_, child.listing.openError)}});
            visitor.leave();
            continue;
        }
        visitor.contents(ListedEntries(child.listing));
        child.baseLength = path_.size();
        child.next = 0;
        ++depth;
    }
    if (prefetch) listingsTakenAhead_ = prefetch->listingsTaken();
}

void Walker::obtain(Frame& child, bool throughLinks, const ShowRule& rule,
                    std::unique_ptr<Prefetcher>& prefetch) {
    if (prefetch && prefetch->take(path_, child.listing)) return;
    list(ListRequest{path_, path_, false, false, child.chain.self(), throughLinks}, rule,
         child.listing, prefetch);
    if (prefetch && child.listing.openError == 0) {
        prefetch->offer(path_, child.listing, child.chain);
    }
}

void Walker::list(const ListRequest& request, const ShowRule& rule, Listing& out,
                  std::unique_ptr<Prefetcher>& prefetch) {
    if (prefetch) {
        try {
            lister_.list(request, rule, out, prefetch.get());
            if (!out.descriptorShortage) return;
            // The helpers may hold the descriptors it lacked: made again
            // while they hold none, it says what the one-thread walk would.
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
}
