#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "list/ancestry.hpp"
#include "list/listing.hpp"
#include "pool/prefetch.hpp"
#include "sys/system_calls.hpp"

// The walk's one door to listings: the walk asks it for the listing of each
// directory it enters, and it decides how the listing is had: taken when a
// helper made it ahead, waited for when one is making it, made on the
// walk's thread otherwise; what it makes there, it offers the subdirectories
// of to the helpers. It owns the helper pool and the directories kept open
// to open others from (see heldDirectoryBudget), and holds them for one walk:
// made when the walk starts, gone when it ends. A directory is opened
// relative to the nearest one kept open above it, so an open costs the same
// at any depth; where the limit leaves no descriptor to spare, and from the
// first listing short of descriptors on, none is kept and directories are
// opened by their paths. Every call is for the walk's thread only; the
// helpers are its own and never call out of it.
class ListingSource {
public:
    // For a walk of `start` (as typed) that lists with `lister` and shows by
    // `rule`: makes the pool of helpers by `plan` or, when unset, by what
    // planPool gives for the start's file system, with the remote helpers
    // a program installed (remote_helpers.hpp) unless the plan names some.
    ListingSource(Lister& lister, const std::optional<PoolPlan>& plan, std::string_view start,
                  const ShowRule& rule);
    // Stops the helpers and closes what is kept open.
    ~ListingSource();
    ListingSource(const ListingSource&) = delete;
    ListingSource& operator=(const ListingSource&) = delete;

    // Lists the start into `out`; `joinBase` is its cleaned path ("" for
    // "."), which the paths below it are joined to. Returns its chain.
    Ancestry start(const std::string& joinBase, Listing& out);

    // Lists the directory at the joined path `path`, `depth` levels below the
    // start, into `out`: a subdirectory of the directory the walk is in (at
    // depth - 1), whose own chain is `chain` and whose path passes through a
    // symbolic link when `throughLinks` (Listing::childThroughLinks).
    void enter(std::size_t depth, const std::string& path, const Ancestry& chain, bool throughLinks,
               Listing& out);

    // The walk is done with the directory at `depth` and all below it.
    void leave(std::size_t depth);

    // For tests and measurement: what the pool did so far (all 0 without
    // helpers; what it had done when it stopped, if it stopped early).
    PoolStatistics statistics() const;

private:
    struct Level {
        Descriptor directory;  // open on it, while kept (see kept)
        std::size_t pathLength = 0;
    };

    // Whether the directory at `depth` stays open while the walk is at
    // `innermost`: the innermost inner_ levels and every spacing_-th.
    bool kept(std::size_t depth, std::size_t innermost) const;
    // Closes every directory kept open, and keeps none from now on;
    // `request` then opens by its path. False when nothing was kept or asked
    // to be.
    bool stopKeeping(ListRequest& request);
    // Lists `request` into `out` on this thread, the status queries shared
    // with the helpers. What the helpers or the directories kept open hold
    // never makes a listing fail: a listing short of descriptors is made
    // again by its path while none is held, and one that runs out of memory
    // stops the pool and is made again alone.
    void list(ListRequest request, Listing& out);

    Lister& lister_;
    const ShowRule rule_;
    const std::string_view typed_;
    std::unique_ptr<Prefetcher> prefetch_;
    PoolStatistics stopped_;  // of the pool, once it stopped early
    std::deque<Level> levels_;
    unsigned inner_ = 0;       // 0: no directory is kept open
    std::size_t spacing_ = 0;  // of the levels kept open further up
};
