#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "sys/system_calls.hpp"

// The pool's helper threads: started one at a time by the walk's thread as
// it finds every helper busy and work waiting, `planned` of them at once,
// more (up to `most`) only while their listings wait for disks or servers;
// asleep, each on a bell of its own, while there is no work for them;
// woken one at a time, each woken helper passing the wake on while work is
// left (so no thread wakes them all and none wakes for nothing); joined
// when the pool ends. What they run, and what counts as work, is the
// pool's: this part knows nothing of listings. The sleeping list is
// guarded by the pool's lock; each call says what it requires.
class HelperThreads {
public:
    // Where an idle helper sleeps until it is rung: a futex word, since a
    // condition variable's signal can wait for the waiters of an earlier
    // one to wake, which on a narrow tree cost more than the listing
    // (bench/RESULTS.md, "Waking a helper"). Owned here, one for
    // each helper that may start, so that a ring never outlives its bell.
    struct Bell {
        std::atomic<unsigned> rung{0};
    };
    // What claimStart() found: no thread to start; one of the planned ones;
    // one more, for listings that waited.
    enum class Start { none, planned, forWaits };

    HelperThreads(unsigned planned, unsigned most) : planned_(planned), most_(most) {}
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // The walk's thread, before any starts: makes room for `most` threads,
    // so that starting one, sleeping and waking allocate nothing. Throws
    // std::bad_alloc; then none ever starts.
    void reserve();
    // The walk's thread, before any starts: none ever will (the pool could
    // not make room for what its helpers need).
    void refuse() { refused_ = true; }
    // Any thread: how many are running.
    unsigned running() const { return running_.load(std::memory_order_relaxed); }

    // The walk's thread only. Starts one more thread running `entry(arg)`,
    // within the room reserved; once the system refused one, none.
    void start(void* (*entry)(void*), void* arg, std::size_t stackBytes);
    // The walk's thread only: starts threads until the planned ones run.
    void startPlanned(void* (*entry)(void*), void* arg, std::size_t stackBytes);
    // The walk's thread only, with the pool's lock, when directories are
    // `queued`: whether to start one more (every helper busy, none being
    // woken, and fewer than planned; or listings waited since the last was
    // added, waitsPerAddedHelper of them); takes up the waits that called
    // for it.
    Start claimStart(bool queued);
    // Watches one listing on the thread that makes it, from its
    // construction: whether it waited, its thread giving up its CPU for
    // `after` or longer in all (wall time over CPU time); every listing
    // when `after` is 0.
    class WaitWatch {
    public:
        WaitWatch() : before_(threadUsage()), startedAt_(std::chrono::steady_clock::now()) {}
        bool waited(std::chrono::nanoseconds after) const;

    private:
        const ThreadUsage before_;
        const std::chrono::steady_clock::time_point startedAt_;
    };
    // Any thread: a listing made on a helper waited (gave up its CPU).
    void listingWaited() { waited_.fetch_add(1, std::memory_order_relaxed); }
    // The walk's thread only, once every thread was told to stop and woken:
    // waits for each to end.
    void joinAll();

    // A helper as it starts: its own bell.
    Bell& bellOfNewHelper() { return bells_[bellsTaken_.fetch_add(1, std::memory_order_relaxed)]; }
    // A helper, with the pool's lock, before it releases it to sleep(): its
    // bell goes on the sleeping list, to be rung once by whoever takes it.
    void goingToSleep(Bell& bell);
    // A helper, without the lock: returns once its bell was rung.
    static void sleep(Bell& bell);
    // With the pool's lock: the bell of one sleeping helper, for the caller
    // to ring once it has released the lock, when there is `work`; null
    // otherwise. A helper whose bell was taken and is not yet up counts as
    // busy.
    Bell* claimWake(bool work);
    // With the pool's lock: wakes every sleeping helper (to stop, or to go
    // on after a pause).
    void wakeAll();
    // Any thread, without the lock. Wakes the helper sleeping on `bell`, if any.
    static void ring(Bell* bell);

private:
    const unsigned planned_;
    const unsigned most_;
    bool refused_ = false;  // a thread could not be started; the walk's thread's
    // Listings that gave up the CPU to wait since a helper was last added.
    std::atomic<unsigned> waited_{0};
    std::unique_ptr<Bell[]> bells_;        // most_ of them
    std::atomic<unsigned> bellsTaken_{0};  // by helpers as they start
    std::atomic<unsigned> running_{0};     // threads_.size(), for any thread
    std::vector<SystemThread> threads_;    // the walk's thread's
    std::vector<Bell*> sleeping_;          // guarded by the pool's lock
};
