#include "walk/listing_source.hpp"

#include <limits.h>

#include <algorithm>
#include <limits>
#include <new>

#include "list/status.hpp"
#include "pool/prefetch.hpp"
#include "pool/remote_helpers.hpp"
#include "walk/held_directories.hpp"

ListingSource::ListingSource(Lister& lister, const std::optional<PoolPlan>& plan,
                             std::string_view start, const ShowRule& rule)
    : lister_(lister), rule_(rule), typed_(start) {
    PoolPlan pool =
        plan ? *plan
             : planPool(onRemoteFileSystem(std::string(start).c_str()), remoteHelpers() != nullptr);
    // Remote helpers, when a program installed them, list ahead even where
    // no thread of the process's own would.
    if (pool.remote == nullptr) pool.remote = remoteHelpers();
    const HeldDirectories held =
        heldDirectories(std::max(pool.helpers, pool.mostHelpers), pool.remote != nullptr);
    inner_ = held.inner;
    spacing_ = held.spacing;
    if (pool.helpers > 0 || pool.remote != nullptr) {
        try {
            prefetch_ = std::make_unique<Prefetcher>(pool, rule);
        } catch (const std::bad_alloc&) {
            // The walk goes on alone.
        }
    }
}

ListingSource::~ListingSource() = default;

PoolStatistics ListingSource::statistics() const {
    return prefetch_ ? prefetch_->statistics() : stopped_;
}

Ancestry ListingSource::start(const std::string& joinBase, Listing& out) {
    if (levels_.empty()) levels_.emplace_back();
    Level& level = levels_[0];
    level.directory.close();
    level.pathLength = joinBase.size();
    ListRequest request = startRequest(typed_, joinBase);
    // Where cleaning dropped a parent, the start as typed may be another
    // directory than its cleaned path: what is below it is opened by path.
    if (inner_ > 0 && !request.byPath) request.keep = &level.directory;
    list(request, out);
    Ancestry chain(out.self, Ancestry());
    if (prefetch_) prefetch_->offer(0, joinBase, out, chain, level.directory.get());
    return chain;
}

void ListingSource::enter(std::size_t depth, const std::string& path, const Ancestry& chain,
                          bool throughLinks, Listing& out) {
    while (levels_.size() <= depth) levels_.emplace_back();
    Level& level = levels_[depth];
    level.directory.close();
    level.pathLength = path.size();
    if (prefetch_ && prefetch_->take(depth, path, out)) return;
    ListRequest request = childRequest(path, chain.self(), throughLinks);
    if (inner_ > 0) {
        // From the nearest directory kept open above it: fewer than
        // spacing_ levels up, or the start's.
        for (std::size_t up = depth; up-- > 0;) {
            const Level& above = levels_[up];
            if (!above.directory) continue;
            std::string_view relative = std::string_view(path).substr(above.pathLength);
            if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
            request.from = above.directory.get();
            request.relative = relative;
            break;
        }
        request.keep = &level.directory;
    }
    list(request, out);
    if (level.directory && depth >= inner_ && !kept(depth - inner_, depth)) {
        levels_[depth - inner_].directory.close();
    }
    if (prefetch_ && out.openError == 0) {
        prefetch_->offer(depth, path, out, chain, level.directory.get());
    }
}

void ListingSource::leave(std::size_t depth) {
    if (depth < levels_.size()) levels_[depth].directory.close();
}

bool ListingSource::kept(std::size_t depth, std::size_t innermost) const {
    return inner_ > 0 && (depth + inner_ > innermost || depth % spacing_ == 0);
}

bool ListingSource::stopKeeping(ListRequest& request) {
    const bool any = request.from >= 0 || request.keep != nullptr || inner_ > 0;
    for (Level& level : levels_) level.directory.close();
    inner_ = 0;
    request.from = -1;
    request.relative = {};
    request.keep = nullptr;
    return any;
}

void ListingSource::list(ListRequest request, Listing& out) {
    if (prefetch_) {
        try {
            lister_.list(request, rule_, out, prefetch_.get());
            if (!out.descriptorShortage) return;
            // The helpers, and the directories kept open, may hold the
            // descriptors it lacked: made again by its path while none is
            // held, it says what the one-thread walk would.
            stopKeeping(request);
            prefetch_->pause();
            lister_.list(request, rule_, out);
            prefetch_->resume();
            return;
        } catch (const std::bad_alloc&) {
            // Memory the helpers hold may be what was missing: the pool
            // stops, giving it back, and the walk goes on alone.
            stopped_ = prefetch_->statistics();
            prefetch_.reset();
        }
    }
    lister_.list(request, rule_, out);
    if (out.descriptorShortage && stopKeeping(request)) lister_.list(request, rule_, out);
}
