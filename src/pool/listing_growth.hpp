#pragma once

#include <cstddef>

#include "list/listing.hpp"
#include "pool/byte_cap.hpp"
#include "pool/pool_probe.hpp"
#include "pool/pool_slot.hpp"
#include "pool/pool_statistics.hpp"
#include "pool/query_ranges.hpp"
#include "pool/work_policy.hpp"

// A listing the pool makes ahead (on a helper, or on this node for a
// remote proxy), counted against the byte cap as it grows (see ByteCap),
// and once had, held under the cap until the walk takes it, or given up.
// A helper's listing whose growth would pass the cap waits for room when
// the walk's takes can make it, and meanwhile runs ranges of the queries
// shared out, as WorkPolicy picks them for a helper waiting for room: the
// room it waits for comes only as the walk gets on. The listing the walk waits for
// or enters next passes the cap (ListingHandoff::awaited). Counting takes
// no lock. One object for each thread that makes listings, counting one
// listing at a time (start() to finish()) and used by that thread only,
// but awaited(), which any thread may ask.
class ListingGrowth final : public GrowthCheck {
public:
    // The parts of the pool a growth is counted with and waits by: its cap
    // and counters, the queries shared out and what picks their ranges
    // (claimed under their lock, ranges.lock(); none while the pool is
    // paused), and its probe (null: none).
    struct Pool {
        ByteCap& cap;
        PoolCounters& counters;
        QueryRanges& ranges;
        WorkPolicy& work;
        PoolProbe* probe;
    };

    // `rangeCheck`: the check of the ranges of queries its thread runs
    // while it waits for room; null: it runs none.
    ListingGrowth(const Pool& pool, ReadCheck* rangeCheck) : pool_(pool), rangeCheck_(rangeCheck) {}

    // Starts counting the listing of `slot`, from nothing counted.
    void start(const PoolSlot& slot) {
        making_ = &slot;
        waitedForRoom_ = false;
    }
    // As the listing grows to `bytes`: counts them, or waits for room (see
    // above); false gives it up.
    bool allow(std::size_t bytes) override;
    bool awaited() const override { return making_ != nullptr && making_->handoff.awaited(); }
    // Whether the listing waited for room since start(): no wait for a disk.
    bool waitedForRoom() const { return waitedForRoom_; }

    // After start(): the listing is had, `made` or not. Counts it in full
    // without waiting, holds it as made (until ByteCap::taken) and returns
    // true, with `bytes` what it holds; when it was not made, ran short of
    // descriptors, was given up, or would pass the cap and is not awaited,
    // gives back what was counted and returns false. Either way the count
    // ends: start() begins the next.
    bool finish(bool made, const Listing& listing, std::size_t& bytes);

private:
    // Counts `bytes` against the cap in place of those counted before, and
    // returns true; when that would pass the cap, counts nothing new and
    // returns false, unless `beyondCap` (the listing the walk waits for).
    // With `mayWait` (a listing as it grows), waits for room instead when
    // the walk's takes can make it (see ByteCap::roomFromTakes; otherwise
    // it would wait until the walk gets there, holding a helper that could
    // list others), and says so in waitedForRoom_.
    bool count(std::size_t bytes, bool beyondCap, bool mayWait);
    // Waits for room for `bytes`, running ranges meanwhile; what is held
    // then, 0 when the pool halted.
    std::size_t awaitRoom(std::size_t bytes);

    const Pool pool_;
    ReadCheck* const rangeCheck_;
    std::size_t counted_ = 0;  // of the cap
    // Of the listing being made: the cap holds unless the walk waits for it.
    const PoolSlot* making_ = nullptr;
    bool waitedForRoom_ = false;  // while making it
};
