#include "pool/prefetch.hpp"

#include <algorithm>

#include "sys/platform.hpp"
#include "sys/scoped_lock.hpp"
#include "sys/system_calls.hpp"

namespace {

// A helper's Lister keeps the keys and results of this many names between
// listings (about 220 KiB); a larger directory's are given back at once.
constexpr std::size_t helperKeptNames = 4096;
// Every this many listings taken, the walk's thread looks at whether a
// helper is to be woken or added.
constexpr std::size_t nudgeEvery = 16;

}  // namespace

Prefetcher::Prefetcher(const PoolPlan& plan, const ShowRule& rule)
    : rule_(rule),
      cap_(plan.byteCap, plan.growthBytes),
      work_(lanes_, ranges_, cap_, pause_, counters_, plan.wholeBelow),
      waitedAfter_(plan.waitedAfter),
      looksFor_(plan.looksFor),
      probe_(plan.probe),
      owner_(std::this_thread::get_id()),
      threads_(plan.helpers, std::max(plan.helpers, plan.mostHelpers)),
      remote_(plan.remote != nullptr),
      proxies_(*this, mutex_, plan.remote, rule_, plan.waitedAfter) {
    const unsigned mostHelpers = std::max(plan.helpers, plan.mostHelpers);
    const unsigned helpers = plan.helpers;
    const bool oneArena = plan.oneArena;
    if (helpers == 0 && plan.remote == nullptr) return;
    if (oneArena) useOneAllocatorArena();
    try {
        threads_.reserve();
        parents_.reserve(mostHelpers);
        lanes_.reserve(mostHelpers);
    } catch (...) {
        // No helpers: the walk's thread does it all. What was reserved
        // before the failure must not let one start without its bell.
        threads_.refuse();
        return;
    }
    proxies_.start();
    // Each helper when there is work for it (see HelperWakes::claimHelper), so that a chain of
    // directories or a small tree starts no more than it uses.
}

Prefetcher::~Prefetcher() {
    cap_.halt(true);
    stop_.store(true);
    threads_.wakeAll();
    if (remote_) {
        const ScopedLock lock(proxies_.lock());
        proxies_.wake();
    }
    threads_.joinAll();
    proxies_.joinAll();
}

void* Prefetcher::run(void* pool) {
    try {
        static_cast<Prefetcher*>(pool)->help();
    } catch (...) {
        // help() leaves no slot or range claimed when anything throws out of it.
    }
    return nullptr;
}

void Prefetcher::offer(std::size_t depth, const std::string& path, const Listing& listing,
                       const Ancestry& chain, int directory) {
    const Order order = offered_.offering(depth);
    Batch batch;
    try {
        std::size_t first = 0;
        batch = slotsFor(path, depth, order, listing, chain, false, &first,
                         RequestQueue::most);  // no more than a lane holds
        offered_.offered(depth, batch, order, first);
    } catch (const std::bad_alloc&) {
        return;  // not offered: the walk's thread lists them when it gets there
    }
    if (batch.empty()) return;
    std::shared_ptr<Parent> parent;
    if (directory >= 0 && KeptParents::deepEnough(path)) {
        Descriptor own(duplicateDescriptor(directory));
        parent = parents_.share(path, own, batch);
    }
    parents_.enlist(parent);
    try {
        lanes_.push(walkLane, batch, nullptr);
    } catch (const std::bad_alloc&) {
        // The rest is not offered: the walk's thread lists it when it gets there.
    }
    // The walk's thread goes on with the first, which it kept back: all of
    // these are for the helpers.
    wakes_.wake(false);
    if (wakes_.claimHelper()) addHelper();
    wakeProxies();
}

void Prefetcher::nudge() {
    // Room given back under the cap (ByteCap::taken), then a look for
    // sleepers: the count-then-look rule (sys/wake_word.hpp) with a helper
    // going to sleep at the cap (see help).
    if (lanes_.queued() > 0) wakes_.wake(false);
    if (wakes_.claimHelper()) addHelper();
    wakeProxies();
}

void Prefetcher::wakeProxies() {
    if (!remote_) return;
    const ScopedLock lock(proxies_.lock());
    proxies_.wake();
}

bool Prefetcher::take(std::size_t depth, const std::string& path, Listing& out) {
    if (probe_ != nullptr) probe_->walkAsks(path);
    const std::shared_ptr<Slot> slot = offered_.find(depth, path);
    if (!slot) return false;
    // Not started: made here, and passed by the helper that pops it.
    if (slot->handoff.claimForWalk()) {
        slot->from.reset();
        return false;
    }
    // Needed now: its helper keeps it whatever the cap.
    slot->handoff.markAwaited();
    cap_.wake();
    // The walk waits on a helper: whether one more is due is looked at now,
    // not only every nudgeEvery takes, which come slowly while every listing
    // waits on a server (bench/RESULTS.md, "A slow file system").
    if (slot->handoff.making() && wakes_.claimHelper()) addHelper();
    if (probe_ != nullptr) probe_->walkWaits(path);
    if (!slot->handoff.await()) return false;
    const bool wasFull = cap_.taken(slot->bytes);
    out = std::move(slot->listing);
    offered_.entered(*slot);
    // The one it enters next, when a helper may make it, is awaited now
    // (see ListingHandoff).
    if (Slot* const next = offered_.next()) {
        next->handoff.markAwaited();
        cap_.wake();
    }
    const std::size_t taken = counters_.taken();
    // The room it leaves under the cap may be what the helpers wait for;
    // and now and then, whether they are too few is looked at.
    if (wasFull || taken % nudgeEvery == 0) nudge();
    return true;
}

void Prefetcher::pause() {
    // Helpers waiting for room under the cap give their listings up.
    cap_.halt(true);
    const ScopedLock lock(pause_.lock());
    pause_.pause();
    // No helper reads them now; their slots are opened by their paths.
    parents_.closeAll();
}

// As a helper's, counted busy before it reads whether the pool is paused.
bool Prefetcher::startHere() { return pause_.busyUnlessPaused(); }

void Prefetcher::doneHere() { pause_.done(); }

void Prefetcher::resume() {
    cap_.halt(false);
    pause_.resume();
    threads_.wakeAll();
    wakeProxies();
}

PoolStatistics Prefetcher::statistics() const {
    PoolStatistics figures = counters_.snapshot(threads_.running());
    figures.inWalkOrder = lanes_.ordered();
    return figures;
}

std::shared_ptr<Prefetcher::Slot> Prefetcher::make(Slot& slot, Lister& lister,
                                                   ListingGrowth& growth, Kept& kept,
                                                   unsigned lane) {
    Listing listing;
    bool made = true;
    Descriptor next;
    ListRequest request = childRequest(slot.path, slot.self, slot.throughLinks);
    request.keep = &next;
    std::string_view name = std::string_view(slot.path).substr(slot.parentLength);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (slot.from && slot.from->directory) {
        // Opened by its name in the directory holding it, kept open for it.
        request.from = slot.from->directory.get();
        request.relative = name;
        counters_.openedFromKept();
    } else if (kept.directory && kept.path.size() == slot.parentLength &&
               slot.path.compare(0, slot.parentLength, kept.path) == 0) {
        // A subdirectory of the one listed last: opened by its name in it.
        request.from = kept.directory.get();
        request.relative = name;
    }
    if (probe_ != nullptr) probe_->helperStarts(slot.path);
    const HelperThreads::WaitWatch watch;
    growth.start(slot);
    try {
        lister.list(request, rule_, listing, this, &growth);
        // A wait for room is no wait for a disk: more helpers would not help.
        if (!growth.waitedForRoom() && watch.waited(waitedAfter_)) threads_.listingWaited();
    } catch (...) {
        made = false;  // the walk's thread makes it again and meets the failure itself
    }
    slot.from.reset();
    return settle(slot, listing, made, growth, next, kept, lane);
}

std::shared_ptr<Prefetcher::Slot> Prefetcher::awaitForProxy(std::condition_variable& ready) {
    for (;;) {
        {
            const ScopedLock lock(proxies_.lock());
            while (!stop_.load() && !work_.waiting(WorkPolicy::Picker::proxy)) {
                proxies_.lock().wait(ready);
            }
            if (stop_.load()) return nullptr;
        }
        WorkPolicy::Work work = work_.pick(WorkPolicy::Picker::proxy, walkLane);
        if (work.slot) {
            if (probe_ != nullptr) probe_->helperStarts(work.slot->path);
            return std::move(work.slot);
        }
    }
}

void Prefetcher::settleForProxy(Slot& slot, Listing& listing, bool made) {
    ListingGrowth growth(growthPool(), nullptr);
    Descriptor none;
    Kept kept;
    growth.start(slot);
    settle(slot, listing, made, growth, none, kept, walkLane);
}

std::shared_ptr<Prefetcher::Slot> Prefetcher::settle(Slot& slot, Listing& listing, bool made,
                                                     ListingGrowth& growth, Descriptor& next,
                                                     Kept& kept, unsigned lane) {
    std::size_t bytes = 0;
    const bool fits = growth.finish(made, listing, bytes);
    Batch batch;
    if (fits) {
        // Until the slot is marked made, no other thread reads it.
        slot.listing = std::move(listing);
        slot.bytes = bytes;
        if (slot.listing.openError == 0) {
            try {
                batch =
                    slotsFor(slot.path, slot.depth, slot.order, slot.listing,
                             Ancestry(slot.self, slot.parent), true, nullptr, RequestQueue::most);
            } catch (...) {
                // Not offered: the walk's thread lists them when it gets there.
            }
        }
    }
    // Deep enough, it stays open for all of them; otherwise this helper
    // keeps it for the first.
    const std::shared_ptr<Parent> parent = parents_.share(slot.path, next, batch);
    std::shared_ptr<Slot> following;
    std::size_t left = 0;  // queued for others
    if (!batch.empty()) {
        try {
            parents_.enlist(parent);
            const bool opener = next || parent;
            if (next) {
                kept.path = slot.path;
                if (!kept.directory) pause_.keeping();
                kept.directory.reset(next.release());
            }
            // Its first subdirectory is needed soonest: this helper goes on
            // with it at once, from the directory kept open, and the walk
            // waits for it rather than making it anew.
            const bool goOn = opener && !stop_.load() && work_.goesOn();
            left = batch.size();
            following = lanes_.push(lane, batch, goOn ? &slot.path : nullptr);
            if (following) {
                --left;
                if (!following->handoff.claimForHelper()) following = nullptr;
            }
        } catch (...) {
            // Not offered: the walk's thread lists them when it gets there.
        }
    }
    slot.children = std::move(batch);
    slot.handoff.finish(fits);
    // What it offered is for the others, one of them woken for it unless
    // this helper takes it itself next (it goes on with one it did not
    // keep, or it took back its first); the room it left under the cap is
    // for the proxies as well.
    if (left >= (following ? 1 : 2)) wakes_.wake(false);
    wakeProxies();
    if (probe_ != nullptr) probe_->helperDone(slot.path, fits);
    return following;
}

void Prefetcher::help() {
    std::unique_ptr<Lister> lister;
    std::unique_ptr<ReadCheck> check;
    try {
        lister = std::make_unique<Lister>(helperKeptNames);
        check = std::make_unique<ReadCheck>();
    } catch (...) {
        return;  // this helper never starts; the others and the walk's thread go on
    }
    ListingGrowth growth(growthPool(), check.get());
    Kept kept;
    const unsigned number = threads_.numberOfNewHelper();
    Bell& bell = threads_.bell(number);
    const unsigned lane = number + 1;
    // Woken to look for work, and counted as such until it has looked.
    bool searching = false;
    while (!stop_.load()) {
        // Counted busy before it reads whether the pool is paused, so that
        // pause() sees it.
        pause_.busy();
        const WorkPolicy::Work work = work_.pick(WorkPolicy::Picker::helper, lane);
        const bool ranged = work.why == WorkPolicy::Work::Why::range;
        wakes_.looked(searching, ranged, work.slot != nullptr);
        if (ranged) {
            ranges_.run(work.claim, *check, false);
        } else if (work.slot) {
            for (std::shared_ptr<Slot> making = work.slot; making;) {
                making = make(*making, *lister, growth, kept, lane);
            }
        }
        pause_.done();
        if (ranged || work.slot) continue;
        if (kept.directory) {
            // No directory is kept open while waiting, nor while paused.
            kept.directory.close();
            pause_.keepsNone();
        }
        // Stopped by the cap, the helpers went too far ahead: from now on
        // they list in walk order, so that what the cap holds is what the
        // walk comes to next (bench/RESULTS.md, "The cap and walk order").
        if (full()) {
            lanes_.orderByWalk();
            if (probe_ != nullptr) probe_->helperStopped();
        } else if (!wakes_.listingsWait() && looksFor_.count() > 0) {
            // Where the walk offers directories a few at a time, a helper
            // that looks a moment longer takes the next without being rung
            // for it; counted as searching meanwhile, so that nobody else
            // is. Not at the cap, nor once listings wait: then what it
            // waits for is the walk, or a disk.
            wakes_.startsSearching();
            if (probe_ != nullptr) probe_->helperLooks();
            if (HelperThreads::lookFor(looksFor_, [&] {
                    return stop_.load() || work_.waiting(WorkPolicy::Picker::helper);
                })) {
                searching = true;
                continue;
            }
            wakes_.endsSearching();
        }
        // Rung, once, by whoever takes the bell from the sleeping list.
        // Counted asleep, then a look for work: the count-then-look rule
        // (sys/wake_word.hpp) with whoever queues work, posts ranges, gives
        // back room under the cap (see nudge), pauses or stops the pool.
        threads_.goingToSleep(bell);
        if ((stop_.load() || work_.waiting(WorkPolicy::Picker::helper)) &&
            threads_.cancelSleep(bell)) {
            continue;
        }
        searching = HelperThreads::sleep(bell) == HelperThreads::Rung::toSearch;
    }
    if (searching) wakes_.endsSearching();
    if (kept.directory) pause_.endsKeeping();
}

void Prefetcher::split(std::size_t count, const Job& job, ReadCheck& own,
                       const GrowthCheck* growth) {
    const bool walks = std::this_thread::get_id() == owner_;
    if (!work_.sharesOut(count, walks, growth)) {
        job(0, count, own);
        return;
    }
    counters_.shared();
    // A directory worth sharing out has work for every planned helper.
    if (walks) {
        threads_.startPlanned(&Prefetcher::run, this, helperStackBytes);
    }
    QueryRanges::Share share(count, job, 8 * (static_cast<std::size_t>(helpers()) + 1), growth);
    {
        const ScopedLock lock(ranges_.lock());
        ranges_.post(share);
    }
    wakes_.wake(true);
    cap_.wake();  // for the helpers waiting for room, to run some
    for (QueryRanges::Claim claim;;) {
        {
            const ScopedLock lock(ranges_.lock());
            if (!ranges_.claimOf(share, claim)) break;
        }
        ranges_.run(claim, own, true);
    }
    ranges_.finish(share, own);
}
