#pragma once

#include <cstddef>
#include <memory>

#include "list/listing.hpp"
#include "pool/byte_cap.hpp"
#include "pool/pool_pause.hpp"
#include "pool/pool_slot.hpp"
#include "pool/pool_statistics.hpp"
#include "pool/query_ranges.hpp"
#include "pool/request_lanes.hpp"
#include "sys/thread_annotations.hpp"

// How the pool's threads pick their work: the one place that says what a
// helper, a proxy or a helper waiting for room under the cap starts next,
// from the directories queued in the lanes, the query ranges posted, the
// byte cap and the pause. pick() takes, in this order:
//
//   1. nothing while the pool is paused; a proxy, whose listings are made
//      on another node, is not held back (it asks the pause before it
//      makes one on this node, PoolPause::busyUnlessPaused);
//   2. a range of the status queries shared out, those of the listing the
//      walk waits for first (QueryRanges::claimSoonest): a listing already
//      started waits on it, and the walk may wait on that listing;
//   3. a listing, unless what is held ahead has reached the cap: the top
//      of the picker's own lane, else a few stolen from another's, in walk
//      order the one needed soonest (RequestLanes::take); one the walk's
//      thread claimed for itself is passed;
//   4. nothing: none is queued.
//
// The same order decides beside it whether a helper that made a listing
// goes on at once with its first subdirectory (goesOn), whether a
// helper's listing is shared out at all (sharesOut), and whether a picker
// has anything to start (waiting). Whom the pool wakes for the work is
// HelperWakes'; what a helper does with it, the Prefetcher's.
//
// Every call is safe from any thread, none holding the pool's lock; pick()
// takes it (as the ranges' lock, ranges.lock()) only to claim a range, and
// the lanes' own only to take a listing.
class WorkPolicy {
public:
    // Who picks: a helper takes anything; a proxy, listings only (it runs
    // no ranges); a helper whose listing waits for room under the cap,
    // ranges only (one more listing would hold more).
    enum class Picker { helper, proxy, waitingForRoom };
    // What pick() found, and why.
    struct Work {
        enum class Why {
            paused,   // nothing: the pool is paused
            range,    // `claim`: a range of queries, to run
            listing,  // `slot`: a directory to list, claimed for the picker
            full,     // nothing: what is held ahead has reached the cap
            none,     // nothing: no range posted for it, no directory queued
        };
        Why why = Why::none;
        QueryRanges::Claim claim;
        std::shared_ptr<PoolSlot> slot;
    };

    // `wholeBelow`: see PoolPlan::wholeBelow.
    WorkPolicy(RequestLanes& lanes, QueryRanges& ranges, const ByteCap& cap, const PoolPause& pause,
               PoolCounters& counters, std::size_t wholeBelow)
        : lanes_(lanes),
          ranges_(ranges),
          cap_(cap),
          pause_(pause),
          counters_(counters),
          wholeBelow_(wholeBelow) {}
    WorkPolicy(const WorkPolicy&) = delete;
    WorkPolicy& operator=(const WorkPolicy&) = delete;

    // The work `who`, on `lane` (a proxy's is the walk's), starts next, by
    // the order above; a helper asks counted busy (PoolPause::busy), so that
    // a pause after it waits for the work it picks. Counts a steal.
    Work pick(Picker who, unsigned lane) EXCLUDES(ranges_.lock());
    // Whether pick(who, ...) may find work: a picker asks it after it
    // counted itself asleep, or waiting, and sleeps only when it says no
    // (the count-then-look rule, sys/wake_word.hpp; each part read here is
    // sequentially consistent, ByteCap::full included).
    bool waiting(Picker who) const;
    // A helper that made a listing, and keeps its directory open: whether
    // it goes on with its first subdirectory at once, ahead of its lane and
    // the other helpers (the one the walk needs soonest among them), as
    // pick() would give it nothing before it: not paused, no range posted,
    // room under the cap.
    bool goesOn() const;
    // Whether the status queries of a listing of `count` names are shared
    // out among the helpers: always by the walk's thread (`walks`); by a
    // helper, unless the listing (`listing`, whose growth is checked, null
    // for none) is one the walk neither waits for nor enters next, of
    // fewer than `wholeBelow` names, while directories wait to be started:
    // its helper makes it whole and the others start those.
    bool sharesOut(std::size_t count, bool walks, const GrowthCheck* listing) const;

private:
    RequestLanes& lanes_;
    QueryRanges& ranges_;
    const ByteCap& cap_;
    const PoolPause& pause_;
    PoolCounters& counters_;
    const std::size_t wholeBelow_;
};
