#pragma once

#include <atomic>

#include "pool/byte_cap.hpp"
#include "pool/helper_threads.hpp"
#include "pool/pool_statistics.hpp"
#include "pool/query_ranges.hpp"
#include "pool/request_lanes.hpp"

// Whom the pool wakes to look for work, and when it adds a helper: its rule
// over its helper threads (which know nothing of listings), from the
// directories queued, the query ranges posted and the byte cap. A sleeping
// helper is woken only for work no helper already woken is on its way to
// take, and passes the wake on once it found work and more is left, so
// that no thread wakes them all and none wakes for nothing. Once listings
// wait for disks or servers, helpers are added, and every directory queued
// may be one more listing in flight. What a woken helper then starts is
// WorkPolicy's pick. No call takes a lock but HelperThreads' own, to wake
// a sleeper.
class HelperWakes {
public:
    HelperWakes(HelperThreads& threads, RequestLanes& lanes, const QueryRanges& ranges,
                const ByteCap& cap, PoolCounters& counters)
        : threads_(threads), lanes_(lanes), ranges_(ranges), cap_(cap), counters_(counters) {}
    HelperWakes(const HelperWakes&) = delete;
    HelperWakes& operator=(const HelperWakes&) = delete;

    // Any thread: wakes a sleeping helper to look for work, unless the
    // helpers already woken and looking are as many as the directories
    // queued (for ranges, unless one is); for listings, only while what is
    // held ahead is below the cap.
    void wake(bool forRanges);
    // A helper, having looked for work and found a range of queries
    // (`ranged`), a listing to make (`listing`) or neither: passes the wake
    // on while work is left, when it was woken to look (`searching`, which
    // is cleared: it is done looking); else wakes another for the rest of
    // the ranges, or, once listings wait, for the directories queued.
    void looked(bool& searching, bool ranged, bool listing);
    // A helper that found no work and looks again a moment before it
    // sleeps (see PoolPlan::looksFor): counted as searching meanwhile, so
    // that nobody is woken for what it will take; endsSearching() when it
    // found none.
    void startsSearching() { searching_.fetch_add(1); }
    // A helper that ends while woken to look and not done looking, or ends
    // a look that found nothing.
    void endsSearching() { searching_.fetch_sub(1); }

    // The walk's thread only. Whether to add a helper
    // (see HelperThreads::claimStart); from the first added for listings
    // that waited on, the queue is kept in walk order.
    bool claimHelper();
    // Any thread: whether listings waited for disks or servers, so that
    // helpers are added and every directory queued may be one more
    // listing in flight (see wake).
    bool listingsWait() const { return listingsWait_.load(std::memory_order_relaxed); }

private:
    HelperThreads& threads_;
    RequestLanes& lanes_;
    const QueryRanges& ranges_;
    const ByteCap& cap_;
    PoolCounters& counters_;  // counts the rings
    // See listingsWait; relaxed, set once by the walk's thread: a hint that
    // orders nothing.
    std::atomic<bool> listingsWait_{false};
    // Helpers woken to look for work and not yet done looking: while they
    // are as many as the directories queued, nobody else is woken (each
    // passes the wake on once it found work).
    std::atomic<unsigned> searching_{0};
};
