#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "list/ancestry.hpp"
#include "list/listing.hpp"
#include "pool/byte_cap.hpp"
#include "pool/helper_threads.hpp"
#include "pool/helper_wakes.hpp"
#include "pool/kept_parents.hpp"
#include "pool/listing_growth.hpp"
#include "pool/listing_handoff.hpp"
#include "pool/offered_slots.hpp"
#include "pool/pool_pause.hpp"
#include "pool/pool_plan.hpp"
#include "pool/pool_probe.hpp"
#include "pool/pool_statistics.hpp"
#include "pool/query_ranges.hpp"
#include "pool/remote_proxies.hpp"
#include "pool/request_lanes.hpp"
#include "pool/thread_stacks.hpp"
#include "pool/work_policy.hpp"
#include "sys/mutex.hpp"
#include "sys/system_calls.hpp"

// The walk's thread pool: helper threads that make the listings of shown
// subdirectories before the walk reaches them, and share the status queries
// of a directory with many names. A helper keeps the last directory it
// listed open while it goes straight on, and opens a subdirectory of it
// relative to it; it closes it before it waits. A directory deep enough
// (`sharedFromLevels`) is also kept open for all its subdirectories offered,
// by whichever helper lists them, so that an open costs the same at any
// depth. Owned by the walk's ListingSource, which alone calls it;
// nothing else knows the threads exist. Helpers never write output or error
// lines: a listing is data until the walk's thread shows it.
//
// Whatever a helper cannot do (a descriptor or memory it cannot get, a
// listing too large for the bound on what is held ahead) it leaves to the
// walk's thread, which does it as the one-thread walk would; so the output
// is the one-thread walk's under every limit where that walk succeeds.

class Prefetcher final : public QuerySplitter, private RemoteProxies::Pool {
public:
    // A pool of up to `plan.helpers` threads (fewer if the system refuses
    // to start more; see helpers()): none starts now; the walk's thread
    // starts them as it finds every helper busy and directories waiting to
    // be listed, or shares out a large directory, so that a chain of
    // directories, where nothing can be listed ahead, starts none. Listings
    // are made with `rule`. With `plan.oneArena`, the process's malloc
    // arenas are limited to one first. While helpers wait (their listings
    // give up the CPU: a cold cache, a slow server; see
    // PoolPlan::waitedAfter) and none is free, the walk's thread starts
    // more, up to `plan.mostHelpers` in all, so that more listings are in
    // flight to cover the waits; on a warm cache none is added. With
    // `plan.remote`, its proxies' threads start now besides (see
    // RemoteProxies), also when `plan.helpers` is 0.
    Prefetcher(const PoolPlan& plan, const ShowRule& rule);
    // Stops the helpers and the proxies, letting each finish the listing it
    // is making, and gives back their stacks.
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The number of helper threads running. Any thread.
    unsigned helpers() const { return threads_.running(); }

    // The walk's thread only. Offers the subdirectories of `listing`, made
    // from the directory at the clean path `path`, `depth` levels below the
    // start, whose chain (its own identity included) is `chain`, to be
    // listed ahead: in walk order, the
    // second one soonest, leaving out those on `chain`. The first is left to
    // the walk's thread, which enters it next and lists it sooner than a
    // helper could be woken for it (so a chain of directories is walked as
    // by one thread). The helpers go on from the listings they make in the
    // same way, the first themselves. Offers nothing, silently, when memory
    // runs short.
    // `directory`, when not -1, is open on it, for the pool to duplicate
    // (see sharedFromLevels).
    void offer(std::size_t depth, const std::string& path, const Listing& listing,
               const Ancestry& chain, int directory = -1);

    // The walk's thread only. Moves the listing of `path`, `depth` levels
    // below the start (at least 1), made ahead into `out` and returns true; waits for it when a
    // helper is making it. Returns false, and forgets `path`, when the caller must make it itself:
    // never offered, not started yet, or made by a helper that ran short of descriptors or memory,
    // or gave it up at the byte cap (never one the walk waits for). The walk asks in its own order
    // (depth first, each directory's subdirectories in listing order), and a listing it takes is
    // found among those offered with its parent's without any lock.
    bool take(std::size_t depth, const std::string& path, Listing& out);

    // The walk's thread only. Holds the helpers back from starting anything
    // (a listing, a range of queries), and the proxies from making a
    // listing on this node, and returns once none holds a descriptor and
    // the pool keeps none open (those it kept are closed: their
    // subdirectories are opened by their paths), so that the walk's thread
    // can remake a listing that ran short while they held theirs; resume()
    // lets them go on.
    void pause() EXCLUDES(pause_.lock());
    void resume() EXCLUDES(proxies_.lock());

    // Any thread (the walk's or a helper's, making a listing). Shares the
    // ranges among the helpers and the caller, which runs ranges with `own`
    // until none is left, then waits for the rest; a range a helper could
    // not finish (it ran out of memory) is run again by the caller. A
    // helper's listing of fewer than PoolPlan::wholeBelow names, which the
    // walk neither waits for nor enters next, is run whole by its helper
    // while directories wait to be started.
    void split(std::size_t count, const Job& job, ReadCheck& own,
               const GrowthCheck* growth) override EXCLUDES(ranges_.lock());

    // Any thread; for tests and measurement.
    PoolStatistics statistics() const;

private:
    using Bell = HelperThreads::Bell;
    // The lane of the walk's thread's offers and the proxies' (see RequestLanes).
    static constexpr unsigned walkLane = 0;
    using Slot = PoolSlot;
    using Order = WalkOrder;
    using Parent = KeptParent;
    // The directory a helper listed last, kept open.
    struct Kept {
        Descriptor directory;
        std::string path;
    };
    static void* run(void* pool);
    void help();
    // Any thread: wakes the proxies waiting for work, if there are any.
    void wakeProxies() EXCLUDES(proxies_.lock());
    using Batch = std::vector<std::shared_ptr<Slot>>;
    // The walk's thread only. Wakes a helper or adds one when there is
    // work for it.
    void nudge();
    // What a listing made ahead is counted with against the cap.
    ListingGrowth::Pool growthPool() { return {cap_, counters_, ranges_, work_, probe_}; }
    // Makes `slot`'s listing on the helper of `lane`, and returns the slot
    // of its first subdirectory, already claimed for this helper (which
    // keeps the directory open to open it from), when nothing comes before
    // it; in walk order, the slot needed soonest, whatever it is.
    std::shared_ptr<Slot> make(Slot& slot, Lister& lister, ListingGrowth& growth, Kept& kept,
                               unsigned lane);
    // What make() and settleForProxy() do once the listing is had (`made`):
    // counts it against the cap, offers its subdirectories, hands it to
    // the slot and wakes whoever waits; `next`, when open on it, is kept in
    // `kept` to open the first of them from, which is returned claimed. Its
    // subdirectories go on `lane`.
    std::shared_ptr<Slot> settle(Slot& slot, Listing& listing, bool made, ListingGrowth& growth,
                                 Descriptor& next, Kept& kept, unsigned lane);
    std::shared_ptr<Slot> awaitForProxy(std::condition_variable& ready) override
        EXCLUDES(proxies_.lock());
    void settleForProxy(Slot& slot, Listing& listing, bool made) override;
    bool startHere() override;
    void doneHere() override;
    // The walk's thread only. Starts one more helper thread.
    void addHelper() { threads_.start(&Prefetcher::run, this, helperStackBytes); }
    // Any thread. Whether what is held ahead has reached the cap.
    bool full() const { return cap_.full(); }

    const ShowRule rule_;
    // The bytes of the listings made and not taken, and of those being
    // made, counted without mutex_, so that a listing's growth costs no lock.
    ByteCap cap_;
    // The directories kept open for the helpers; outlives every slot.
    KeptParents parents_;
    PoolCounters counters_;
    // The pool's lock. Taken only to pause, to share out queries and by the
    // proxies; never to offer or take a listing. The parts it is handed to
    // name it as their own (pause_.lock(), ranges_.lock(), proxies_.lock(),
    // each this one; work_ claims ranges under ranges_.lock()), and it is
    // taken by the name of the part whose call requires it, so that the
    // analysis checks each call against it; never by this name.
    Mutex mutex_;
    std::condition_variable done_;  // pause() and range owners wait here
    PoolPause pause_{mutex_, done_};
    // A change a helper going to sleep looks for (the count-then-look rule,
    // sys/wake_word.hpp).
    std::atomic<bool> stop_{false};
    RequestLanes lanes_;
    QueryRanges ranges_{mutex_, done_};
    WorkPolicy work_;
    // The walk's thread's own: where it is among the slots offered.
    OfferedSlots offered_;
    const std::chrono::nanoseconds waitedAfter_;
    const std::chrono::nanoseconds looksFor_;  // see PoolPlan::looksFor
    PoolProbe* const probe_;
    const std::thread::id owner_;  // the walk's thread
    HelperThreads threads_;
    HelperWakes wakes_{threads_, lanes_, ranges_, cap_, counters_};
    const bool remote_;      // there are proxies
    RemoteProxies proxies_;  // waiting on the pool's lock
};
