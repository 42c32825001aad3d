#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "list/ancestry.hpp"
#include "list/listing.hpp"
#include "pool/listing_handoff.hpp"

// One directory offered to the pool's helpers, from the offer to the
// walk's taking its listing, and what it needs about its place in the walk.

struct KeptParent;  // kept_parents.hpp

// A directory's place in walk order, for the helpers to start the queued
// directory the walk needs soonest, whoever offered it, once listings wait
// or the byte cap stopped a helper (see RequestQueue::orderByWalk): the
// positions (from 1) in their listings of it and the directories above it
// below the start, outermost first, for the first `levels` levels; among
// those that tie deeper down, the one offered last comes first.
struct WalkOrder {
    static constexpr std::size_t levels = 8;
    std::array<std::uint32_t, levels> at{};
    // Of `parent`'s subdirectory at `position` in its listing, `depth`
    // levels below the start (at least 1).
    static WalkOrder below(const WalkOrder& parent, std::size_t depth, std::size_t position);
};

// A subdirectory offered to be listed ahead. Its fields up to `from` are
// set by whoever offers it, before it is queued, and read-only after.
struct PoolSlot {
    std::string path;
    std::size_t parentLength = 0;  // of the path of the directory holding it
    Identity self;
    bool throughLinks = false;
    Ancestry parent;        // the chain of the directory holding it
    std::size_t depth = 0;  // levels below the start
    WalkOrder order;
    // The directory holding it, kept open, or null: opened by its path.
    // Touched only by whoever claims the slot, which drops it.
    std::shared_ptr<KeptParent> from;
    // Who makes the listing, and when the walk's thread may read it.
    ListingHandoff handoff;
    // Written by the helper making it before handoff is made; the walk's
    // thread's after that.
    Listing listing;
    std::size_t bytes = 0;
    std::vector<std::shared_ptr<PoolSlot>> children;  // its subdirectories offered
};

// The slots of the subdirectories of `listing`, made from the directory at
// `path`, `depth` levels below the start, whose chain is `chain` and place
// in walk order `order`, last needed first, at most `most` of them; without
// the first in walk order when `first` is false (its position is then put
// in `firstAt`, when not null). Any thread, without the pool's lock: this
// is where offering allocates.
std::vector<std::shared_ptr<PoolSlot>> slotsFor(const std::string& path, std::size_t depth,
                                                const WalkOrder& order, const Listing& listing,
                                                const Ancestry& chain, bool first,
                                                std::size_t* firstAt, std::size_t most);
