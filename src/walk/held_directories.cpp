#include "walk/held_directories.hpp"

#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "pool/pool_plan.hpp"
#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

// The innermost levels of the path whose directories the walk's thread
// keeps open: a directory's next sibling subdirectory is opened from its
// parent, as is a directory's first child.
constexpr unsigned innermostKept = 8;

}  // namespace

unsigned heldDirectoryBudget(unsigned helpers, bool proxies) {
    const rlim_t files = softLimit(RLIMIT_NOFILE);
    if (files == RLIM_INFINITY) return maxHeldDirectories;
    const rlim_t taken = descriptorsInUse(files) + descriptorsTaken(helpers, proxies);
    if (files <= taken) return 0;
    return static_cast<unsigned>(std::min<rlim_t>(files - taken, maxHeldDirectories));
}

HeldDirectories heldDirectories(unsigned helpers, bool proxies) {
    // The innermost levels kept open, and one every `spacing` levels with
    // what the budget leaves: a path shorter than PATH_MAX has fewer than
    // PATH_MAX / 2 levels.
    const unsigned budget = heldDirectoryBudget(helpers, proxies);
    HeldDirectories held;
    held.inner = std::min(budget, innermostKept);
    const std::size_t further = budget - held.inner;
    held.spacing = further == 0 ? std::numeric_limits<std::size_t>::max()
                                : (PATH_MAX / 2 + further - 1) / further;
    return held;
}
