#pragma once

#include <cstddef>

// The directories the walk's own thread keeps open on the levels above the
// one it lists, so that opening a directory costs the same at any depth
// (see ListingSource), within what the descriptor limit leaves beside the
// pool (descriptorsTaken, pool_plan.hpp). Both calls from the walk's
// thread, before the walk.

// The most it keeps open: the innermost eight of its path, and one every
// PATH_MAX / 64 levels, which a path shorter than PATH_MAX has at most 32
// of.
inline constexpr unsigned maxHeldDirectories = 40;

// How many it may keep open: what is free below the limit once the pool
// of `helpers` helpers (the plan's most) and, with `proxies`, its proxies
// take their share, at most `maxHeldDirectories`; 0 when the limit leaves
// none to spare.
unsigned heldDirectoryBudget(unsigned helpers, bool proxies);

// Which it keeps open: the innermost `inner` levels of its path (0: none
// kept), and one every `spacing` levels further up.
struct HeldDirectories {
    unsigned inner = 0;
    std::size_t spacing = 0;
};
// Those heldDirectoryBudget(helpers, proxies) leaves room for.
HeldDirectories heldDirectories(unsigned helpers, bool proxies);
