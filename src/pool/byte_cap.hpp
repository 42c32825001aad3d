#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>

#include "pool/listing_handoff.hpp"
#include "sys/mutex.hpp"

// The pool's bounds on what it holds ahead of the walk (see prefetchBytes):
// the bytes of the listings made and not yet taken, past which no listing
// is started; and those with the listings being made, counted as they
// grow, which room for each helper's listing raises. A helper's listing
// whose growth would pass the bound may wait for room (the walk's takes
// make it) rather than throw away what it read (the pool decides which
// do); the listing the walk needs next passes it (ListingHandoff::awaited).
// Counting costs no lock; only a wait takes this part's own mutex, never
// the pool's.
//
// No wait lasts for ever: it ends when there is room, when the listing
// is marked awaited (wake()), or when the pool is halted (pause or stop),
// after which none begins until it is let go. The walk's thread never
// waits here, and every listing a helper waits with is one the walk reaches
// in turn (it then marks it awaited) or never needs (the pool stops).
class ByteCap {
public:
    // Listings made held to `ahead` bytes; with those being made, to
    // `ahead` + `growth`.
    ByteCap(std::size_t ahead, std::size_t growth) : ahead_(ahead), cap_(ahead + growth) {}
    ByteCap(const ByteCap&) = delete;
    ByteCap& operator=(const ByteCap&) = delete;

    // The bound on the listings made and being made.
    std::size_t bytes() const { return cap_; }
    // Any thread: whether what is held has reached a bound, so that no
    // listing is to be started. Read sequentially consistent, as the walk's
    // thread gives back room (taken()): a helper that counted itself asleep
    // and then found the pool full, and the walk that gave back room and
    // then looked for sleepers, follow the count-then-look rule
    // (sys/wake_word.hpp), so one of them sees the other.
    bool full() const { return made_.load() >= ahead_ || held_.load() >= cap_; }

    // Any thread. Counts `bytes` in place of the `counted` counted before,
    // sets `counted` to it and returns what is held now; when that would
    // pass the bound and not `beyond`, counts nothing new and returns 0
    // (`counted` stays counted). Shrinking always fits.
    std::size_t count(std::size_t& counted, std::size_t bytes, bool beyond);
    // Any thread: whether growing a listing from `counted` to `bytes` would
    // fit once the listings made are taken, that is, whether the walk's
    // takes alone can make the room it lacks. Helpers that wait only then
    // never wait on one another's growth, which the walk may not free
    // until it gets to them.
    bool roomFromTakes(std::size_t counted, std::size_t bytes) const {
        const std::size_t held = held_.load();
        const std::size_t made = std::min(made_.load(std::memory_order_relaxed), held);
        return held - made + (bytes - counted) <= cap_;
    }
    // A helper, growing the listing `making` to `bytes`, which count()
    // found would pass the bound: waits until it fits (and counts it), or
    // `making` is marked awaited (and counts it past the bound); what is
    // held then. 0 when the wait ended with nothing new counted: the pool
    // halted, or `elsewhere` (asked under this part's lock, and again on
    // every wake()) found the helper something else to do first
    // (`counted` stays counted).
    std::size_t awaitRoom(std::size_t& counted, std::size_t bytes, const ListingHandoff& making,
                          const std::function<bool()>& elsewhere) EXCLUDES(mutex_);
    // Any thread: gives back `bytes` counted before (a listing given up),
    // waking the helpers that wait for room.
    void release(std::size_t bytes);
    // A helper: the listing of `bytes` counted is made, held until taken.
    void made(std::size_t bytes) { made_.fetch_add(bytes, std::memory_order_relaxed); }
    // The walk's thread: gives back a listing made of `bytes`, as release(),
    // sequentially consistent (see full()); whether a bound was reached
    // before.
    bool taken(std::size_t bytes);
    // Any thread, once a listing was marked awaited, or there is something
    // else for a helper to do: wakes the helpers that wait, to look.
    void wake();
    // Any thread: from now on, while `halted`, no helper waits for room and
    // those waiting give their listings up (the pool pauses or stops).
    void halt(bool halted);

private:
    bool waitedEnough(std::size_t& counted, std::size_t bytes, const ListingHandoff& making,
                      const std::function<bool()>& elsewhere, std::size_t& total) REQUIRES(mutex_);
    // Wakes the waiters, if any, once the caller changed what they wait on;
    // notifyRoom() only when what is held leaves room for one of them, so
    // that the walk's takes wake nobody for room that fits no one.
    void notify() EXCLUDES(mutex_);
    void notifyRoom() EXCLUDES(mutex_);

    // Every helper writes held_ and made_ at every listing, and reads the
    // rest at every step: each on a cache line of its own, so that a write
    // to one does not take the others from the readers.
    const std::size_t ahead_;
    const std::size_t cap_;
    alignas(64) std::atomic<std::size_t> held_{0};  // made and being made
    // Of held_, those made (full()); counted up relaxed, as a listing made
    // only takes room (no wake is owed for it), and back down sequentially
    // consistent (taken()); read relaxed by roomFromTakes(), a hint that
    // orders nothing.
    alignas(64) std::atomic<std::size_t> made_{0};
    // The waiters for room, counted before they look at what they wait on
    // (held_, halted_ and ListingHandoff::awaited), and read by whoever
    // changes those after the change: the count-then-look rule
    // (sys/wake_word.hpp).
    alignas(64) std::atomic<unsigned> waiting_{0};
    // No more than the growth each waiter waits to count (stale-low only,
    // which wakes them for nothing; the greatest value while none waits).
    std::atomic<std::size_t> smallestNeed_{std::numeric_limits<std::size_t>::max()};
    std::atomic<bool> halted_{false};
    // Guards no count (those are atomic): taken to wait on room_ and to
    // notify it, so that a waiter between its look and its sleep is not
    // notified too early.
    Mutex mutex_;
    std::condition_variable room_;
};
