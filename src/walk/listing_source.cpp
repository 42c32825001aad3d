#include "walk/listing_source.hpp"

#include <limits.h>

#include <algorithm>
#include <limits>
#include <new>

#include "walk/prefetch.hpp"
#include "walk/remote_helpers.hpp"
#include "walk/status.hpp"

namespace {

// The innermost levels of the path whose directories are kept open: a
// directory's next sibling subdirectory is opened from its parent, as is a
// directory's first child.
constexpr unsigned innermostKept = 8;

}  // namespace

ListingSource::ListingSource(Lister& lister, std::optional<unsigned> helpers,
                             std::string_view start, const ShowRule& rule)
    : lister_(lister), rule_(rule), typed_(start) {
    PoolPlan plan;
    if (helpers) {
        plan.helpers = *helpers;
        plan.mostHelpers = *helpers;
        plan.byteCap = prefetchBytes;
    } else {
        plan = planPool(onRemoteFileSystem(std::string(start).c_str()));
    }
    // The innermost levels kept open, and one every `spacing_` levels with
    // what the budget leaves: a path shorter than PATH_MAX has fewer than
    // PATH_MAX / 2 levels.
    const unsigned budget = heldDirectoryBudget(plan.mostHelpers);
    inner_ = std::min(budget, innermostKept);
    const std::size_t further = budget - inner_;
    spacing_ = further == 0 ? std::numeric_limits<std::size_t>::max()
                            : (PATH_MAX / 2 + further - 1) / further;
    // Remote helpers, when installed, list ahead even where no thread of
    // the process's own would.
    RemoteHelpers* const remote = remoteHelpers();
    if (plan.helpers > 0 || remote != nullptr) {
        try {
            prefetch_ =
                std::make_unique<Prefetcher>(plan.helpers, rule, plan.byteCap, plan.oneArena,
                                             plan.mostHelpers, listingWaitedAfter, remote);
        } catch (const std::bad_alloc&) {
            // The walk goes on alone.
        }
    }
}

ListingSource::~ListingSource() = default;

std::size_t ListingSource::listingsTaken() const {
    return prefetch_ ? prefetch_->listingsTaken() : 0;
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
            prefetch_.reset();
        }
    }
    lister_.list(request, rule_, out);
    if (out.descriptorShortage && stopKeeping(request)) lister_.list(request, rule_, out);
}
