#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pool/pool_slot.hpp"

// The directories offered to the pool's helpers and not yet started, the
// one needed soonest on top. At first a stack, the last offered on top: on
// a warm cache the helpers then go straight down from what they list,
// from the directory each keeps open. Once listings wait, or the byte cap
// stops a helper (orderByWalk), a heap in walk order: a stack would put
// the subdirectories of a listing a helper finished far ahead of the walk
// before those the walk is about to enter, and the listings made far
// ahead would fill the cap and leave the walk to read the ones it needs
// itself (bench/RESULTS.md, "The queue's order", "The cap and walk
// order"). Each slot is held with a copy of its place in walk order, so
// that keeping the heap compares what lies in the queue's own array
// rather than following every slot's pointer, which made the lock of a
// shared heap the pool's bottleneck. Not thread-safe: one lane of
// RequestLanes, every call under that lane's lock.
class RequestQueue {
public:
    using Slot = std::shared_ptr<PoolSlot>;
    // Directories offered and not yet started are held to this many a lane; past
    // it the walk's thread lists the rest itself and offers their contents
    // later.
    static constexpr std::size_t most = 16384;

    bool empty() const { return slots_.empty(); }
    std::size_t size() const { return slots_.size(); }
    // Require a queue that is not empty. The slot needed soonest, and
    // taking it off the queue.
    const Slot& top() const { return ordered_ ? slots_.front().slot : slots_.back().slot; }
    Slot pop();
    // Queues the slots of `batch` (up to `most` in the queue); first drops
    // from the top the slots the walk's thread claimed while they waited.
    void push(std::span<const Slot> batch);
    // From now on the queue is kept in walk order.
    void orderByWalk();

private:
    struct Entry {
        WalkOrder order;  // the slot's
        std::uint64_t offered = 0;
        Slot slot;
    };
    // Whether `a` is needed later than `b`: by WalkOrder when `ordered`,
    // and among equals (or else) the one offered first.
    struct Later {
        bool ordered;
        bool operator()(const Entry& a, const Entry& b) const;
    };
    std::vector<Entry> slots_;
    bool ordered_ = false;
    std::uint64_t offered_ = 0;  // slots queued so far
};
