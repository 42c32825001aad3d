#include "pool/pool_plan.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

// What a helper holds besides the listings counted against the cap: its
// stack, its read buffer, the keys and results it keeps between listings,
// and the rest of its Lister and ReadCheck, rounded up.
constexpr std::size_t helperBytes = std::size_t{1} << 20;
// Under this much unmapped address space per thread, the allocator's
// arenas (each reserves 64 MiB when it is made) could take it all.
constexpr std::size_t arenaReserve = std::size_t{128} << 20;
// The directory it lists, the one it listed last (kept open), a file
// opened for a moment to check it, and one directory the pool keeps open
// for its helpers (see KeptParents).
constexpr unsigned descriptorsPerHelper = 4;
// What the proxies of remote helpers hold at once, however many they are:
// only one of them makes listings on this node (see RemoteProxies), holding
// the directory it lists and a file opened for a moment to check it.
constexpr unsigned proxyDescriptors = 2;

}  // namespace

PoolPlan PoolPlan::fixed(unsigned helpers) {
    PoolPlan plan;
    plan.helpers = helpers;
    plan.mostHelpers = helpers;
    plan.byteCap = prefetchBytes;
    plan.waitedAfter = listingWaitedAfter;
    plan.looksFor = helperLooksFor;
    plan.wholeBelow = helperListsWholeBelow;
    return plan;
}

PoolPlan planPool(bool remote, bool proxies) {
    PoolPlan plan = PoolPlan::fixed(0);
    const unsigned cpus = usableCpus();
    if (cpus <= 1) return plan;
    // From ownCpuFrom CPUs on, the walk's thread keeps one for itself.
    unsigned helpers = std::min(cpus >= ownCpuFrom ? cpus - 1 : cpus, maxHelpers);
    if (remote) helpers = std::max(helpers, maxRemoteHelpers);
    unsigned most = std::max(helpers, maxWaitingHelpers);
    if (const rlim_t files = softLimit(RLIMIT_NOFILE); files != RLIM_INFINITY) {
        const rlim_t used = descriptorsInUse(files);
        const rlim_t free = files > used ? files - used : 0;
        const rlim_t own = walkDescriptors + (proxies ? proxyDescriptors : 0);
        const rlim_t room = free > own ? (free - own) / descriptorsPerHelper : 0;
        helpers = static_cast<unsigned>(std::min<rlim_t>(helpers, room));
        most = static_cast<unsigned>(std::min<rlim_t>(most, room));
    }
    if (const rlim_t space = softLimit(RLIMIT_AS); helpers > 0 && space != RLIM_INFINITY) {
        const std::size_t mapped = mappedBytes();
        const std::size_t headroom = mapped == 0 || space <= mapped ? 0 : space - mapped;
        const std::size_t budget = headroom / 4;
        plan.byteCap = std::min(prefetchBytes, budget / 2);
        const std::size_t room = (budget - plan.byteCap) / (helperBytes + capBytesPerHelper);
        helpers = static_cast<unsigned>(std::min<std::size_t>(helpers, room));
        most = static_cast<unsigned>(std::min<std::size_t>(most, room));
        plan.oneArena = headroom < (most + std::size_t{1}) * arenaReserve;
    }
    plan.helpers = helpers;
    plan.mostHelpers = helpers == 0 ? 0 : most;
    plan.growthBytes = std::size_t{helpers} * capBytesPerHelper;
    return plan;
}

unsigned descriptorsTaken(unsigned helpers, bool proxies) {
    return walkDescriptors + helpers * descriptorsPerHelper + (proxies ? proxyDescriptors : 0);
}
