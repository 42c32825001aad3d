#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pool/request_queue.hpp"
#include "sys/brief_mutex.hpp"

// The directories offered to the pool and not yet started, in lanes: lane
// 0 for the walk's thread's offers (and the remote proxies'), and one for
// each helper, where the directories it offers go and where it looks first
// for its next. A helper whose lane is empty steals from another's: from
// the top, up to half of it and at most `stealMost`, moved to its own lane
// at once, so that one steal feeds it for several listings.
//
// Synchronisation: each lane is a RequestQueue behind a lock of its own
// (one that spins a moment before it sleeps: in walk order every helper
// takes it for every listing), held only to push or pop a few slots,
// never while a listing is made;
// no call holds two lane locks at once. queued() is the sum of the lanes'
// sizes, changed and read sequentially consistent: a helper counts itself
// asleep and then reads it, a thread that queues work then looks for
// sleepers (the count-then-look rule, sys/wake_word.hpp). Once listings wait, or the byte cap
// stopped a helper (orderByWalk), lane 0 holds every lane's slots in one heap in walk order, where
// every push goes and every take looks first, so that the walk-order rule holds as with one queue:
// what is made ahead is then what the walk comes to next, and a helper that goes on takes the
// heap's top under the lock it pushed with. A helper then looks in its own lane first: while the
// heap holds many more than there are lanes, it takes a few of the soonest at once (up to
// `heapTakeMost`), the rest onto its own lane, so that the heap's lock is taken once for several
// listings rather than by every helper for every one, where its waits were a fifth of the pool's
// time (bench/RESULTS.md, "Taking a few from the heap").
//
// Every call is safe from any thread, once reserve() has returned; where
// it threw (or was never called), there are no lanes: push() queues
// nothing and take() finds nothing, and the walk's thread lists every
// directory itself.
class RequestLanes {
public:
    using Slot = RequestQueue::Slot;
    // The most a helper moves from another's lane in one steal.
    static constexpr std::size_t stealMost = 8;
    // The most a helper takes from the heap in walk order in one take; no
    // more than its share of half the heap, so that where few are queued
    // (a few large directories) each helper takes one.
    static constexpr std::size_t heapTakeMost = 4;

    // The walk's thread, before any other call: lane 0 and `helpers` more.
    // Throws std::bad_alloc.
    void reserve(unsigned helpers);

    // Queues the slots of `batch` on `lane`, or on lane 0 once in walk
    // order (see RequestQueue::push). When `parent` is not null, takes back
    // the top of the lane it queued them on if that is a subdirectory of
    // the directory at `*parent` (which its caller keeps open, to go on
    // with it from there), or in walk order whatever it is, and returns
    // it; null otherwise.
    // Throws std::bad_alloc, having queued some of `batch` or none.
    Slot push(unsigned lane, const std::vector<Slot>& batch, const std::string* parent);
    // The slot `lane`'s owner starts next, null when every lane is empty:
    // its lane's top; else the top of another lane, with up to half of
    // the rest moved to its own (`fromHelper` is set when that lane was
    // another helper's); in walk order, the top of lane 0's heap. A slot
    // the walk's thread claimed is returned as any other.
    Slot take(unsigned lane, bool& fromHelper);

    // The slots queued in all lanes, including those the walk's thread
    // claimed and that still wait to be dropped.
    std::size_t queued() const { return queued_.load(std::memory_order_seq_cst); }
    // From now on every lane is kept in walk order.
    void orderByWalk();
    bool ordered() const { return ordered_.load(std::memory_order_relaxed); }

private:
    struct alignas(64) Lane {
        BriefMutex lock;
        RequestQueue queue GUARDED_BY(lock);
        // The queue's, for a look without the lock: relaxed, stored under
        // the lock before queued_ changes, so a thread whose queued() saw
        // the change (sequentially consistent, an acquire) sees the size
        // that goes with it; an older one only skips a lane for now.
        std::atomic<std::size_t> size{0};
    };
    // Requires `lane.lock`: records the queue's new size.
    void resized(Lane& lane, std::size_t before) REQUIRES(lane.lock);
    // Takes `lane`'s lock: its top, taken off it; null when it is empty.
    Slot popTop(Lane& lane);
    Slot steal(unsigned lane, bool& fromHelper);
    // The first of `moved`, slots taken in the order needed; the others
    // queued on `lane`, the soonest on top (none when memory runs short:
    // the walk's thread lists them when it gets there).
    Slot keepRest(unsigned lane, std::span<Slot> moved);
    Slot soonest(unsigned lane, bool& fromHelper);

    std::unique_ptr<Lane[]> lanes_;
    unsigned count_ = 0;
    std::atomic<std::size_t> queued_{0};
    // Relaxed: a hint that orders nothing. A push that has not seen it
    // queues on its own lane, taken from there (soonest() looks there
    // first); the exchange lets one thread alone move the lanes.
    std::atomic<bool> ordered_{false};
};
