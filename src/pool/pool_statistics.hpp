#pragma once

#include <atomic>
#include <cstddef>

// What a pool did, as one snapshot: each figure read once, relaxed, so
// figures of a pool still running may be a moment apart.
struct PoolStatistics {
    unsigned helpers = 0;             // threads started
    std::size_t listingsMade = 0;     // by a helper, ready to hand over
    std::size_t listingsGivenUp = 0;  // started by a helper, left to the walk
    std::size_t listingsTaken = 0;    // made by a helper and taken by the walk
    // Directories a helper took from the lane of another helper, which
    // offered them (see RequestLanes).
    std::size_t listingsStolen = 0;
    // Times a sleeping helper was rung to look for work.
    std::size_t helpersRung = 0;
    // Listings a helper opened from a directory the pool kept open (see
    // sharedFromLevels).
    std::size_t openedFromKept = 0;
    // Listings whose status queries were shared out among the helpers.
    std::size_t listingsShared = 0;
    // The most bytes the listings made ahead and those being made held at
    // once, as counted against the cap; more than the cap only by a
    // listing the walk waited for or was to enter next (see ListingHandoff).
    std::size_t peakBytesAhead = 0;
    // The directories queued were kept in walk order by the end: listings
    // waited, or the cap stopped a helper (see RequestLanes).
    bool inWalkOrder = false;
};

// The counters behind PoolStatistics, bumped by the threads that do each
// step (relaxed: they order nothing) and read by snapshot() from any thread.
class PoolCounters {
public:
    void made() { made_.fetch_add(1, std::memory_order_relaxed); }
    void givenUp() { givenUp_.fetch_add(1, std::memory_order_relaxed); }
    // Returns how many listings were taken, this one included.
    std::size_t taken() { return taken_.fetch_add(1, std::memory_order_relaxed) + 1; }
    void openedFromKept() { openedFromKept_.fetch_add(1, std::memory_order_relaxed); }
    void stolen() { stolen_.fetch_add(1, std::memory_order_relaxed); }
    void rung() { rung_.fetch_add(1, std::memory_order_relaxed); }
    void shared() { shared_.fetch_add(1, std::memory_order_relaxed); }
    // What is held ahead has reached `bytes`.
    void heldAhead(std::size_t bytes);

    PoolStatistics snapshot(unsigned helpers) const;

private:
    std::atomic<std::size_t> made_{0};
    std::atomic<std::size_t> givenUp_{0};
    std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> openedFromKept_{0};
    std::atomic<std::size_t> stolen_{0};
    std::atomic<std::size_t> rung_{0};
    std::atomic<std::size_t> shared_{0};
    std::atomic<std::size_t> peakBytes_{0};
};
