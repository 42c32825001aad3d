#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "sys/mutex.hpp"
#include "sys/system_calls.hpp"
#include "sys/wake_word.hpp"

// The pool's helper threads: started one at a time by the walk's thread as
// it finds every helper busy and work waiting, `planned` of them at once,
// more (up to `most`) only while their listings wait for disks or servers;
// asleep, each on a bell of its own, while there is no work for them;
// woken one at a time, the woken helper passing the wake on once it found
// work and more is left (so no thread wakes them all and none wakes for
// nothing); joined when the pool ends. What they run, and what counts as
// work, is the pool's: this part knows nothing of listings. The sleeping
// list has a lock of its own, taken only to go to sleep and to wake; how
// many sleep is read without it, the count of the count-then-look rule
// (sys/wake_word.hpp) that a helper going to sleep and whoever has work
// for it follow.
// A helper is added once this many listings, made since the last one was
// added, gave up their CPU to wait while no helper was free and directories
// were waiting to be listed.
inline constexpr unsigned waitsPerAddedHelper = 4;

class HelperThreads {
public:
    // Where an idle helper sleeps until it is rung: a futex word, since a
    // condition variable's signal can wait for the waiters of an earlier
    // one to wake, which on a narrow tree cost more than the listing
    // (bench/RESULTS.md, "Waking a helper"). Owned here, one for
    // each helper that may start, so that a ring never outlives its bell.
    // The ringer takes the bell off the sleeping list, then rings it
    // (WakeWord::set), so a ring is never lost between a helper's last look
    // and its sleep.
    struct Bell {
        WakeWord rung;
    };
    // What a ring says: wake to look for work (the ringer counted the
    // helper as searching, see wakeOne), or to look at the pool's state.
    enum class Rung : unsigned { none, toSearch, toLook };
    // What claimStart() found: no thread to start; one of the planned ones;
    // one more, for listings that waited.
    enum class Start { none, planned, forWaits };

    HelperThreads(unsigned planned, unsigned most) : planned_(planned), most_(most) {}
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // The walk's thread, before any starts: makes room for `most` threads,
    // so that starting one, sleeping and waking allocate nothing. Throws
    // std::bad_alloc; then none ever starts.
    void reserve() NO_THREAD_SAFETY_ANALYSIS;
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
    // The walk's thread only, when directories are `queued`: whether to start one more (every
    // helper busy, none being woken, and fewer than planned; or listings waited since the last was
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

    // A helper as it starts: its number, from 0, in the order they start.
    unsigned numberOfNewHelper() { return bellsTaken_.fetch_add(1, std::memory_order_relaxed); }
    Bell& bell(unsigned number) { return bells_[number]; }
    // A helper, before it sleep()s: its bell goes on the sleeping list, to
    // be rung once by whoever takes it, and it counts as asleep. It must
    // then look once more for work that was queued before anyone could see
    // it asleep, and cancelSleep() if there is some: the count-then-look
    // rule (sys/wake_word.hpp).
    void goingToSleep(Bell& bell) EXCLUDES(sleepLock_);
    // A helper that went to sleep and found work: takes its bell off the
    // list and returns true; false when a ringer took it first, whose ring
    // it must then wait for with sleep().
    bool cancelSleep(Bell& bell) EXCLUDES(sleepLock_);
    // A helper that found no work, before it goes to sleep: asks `found`
    // again and again, with a pause of the CPU between, for `span` at most,
    // and returns whether it said yes. Spent where a helper would otherwise
    // be rung again within moments: ringing costs the ringer a system call
    // and the helper a switch in and out.
    template <class Found>
    static bool lookFor(std::chrono::nanoseconds span, Found found);
    // A helper: returns what its bell was rung with.
    static Rung sleep(Bell& bell);
    // Any thread: the number of helpers asleep.
    unsigned sleepers() const { return sleepers_.load(std::memory_order_seq_cst); }
    // Any thread: rings one sleeping helper `toSearch`; false when none sleeps.
    bool wakeOne() EXCLUDES(sleepLock_);
    // Any thread: rings every sleeping helper `toLook` (to stop, or to go
    // on after a pause).
    void wakeAll() EXCLUDES(sleepLock_);

private:
    // Tells the CPU that the thread spins, so that its other hardware thread
    // runs meanwhile and the loop's end costs no misspeculation.
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    const unsigned planned_;
    const unsigned most_;
    bool refused_ = false;  // a thread could not be started; the walk's thread's
    // Listings that gave up the CPU to wait since a helper was last added:
    // relaxed, a count the walk's thread reads as a hint; orders nothing.
    std::atomic<unsigned> waited_{0};
    std::unique_ptr<Bell[]> bells_;  // most_ of them
    // By helpers as they start: relaxed, each increment gives one its own
    // number; the bells were made before any thread started (its start
    // orders them).
    std::atomic<unsigned> bellsTaken_{0};
    // threads_.size(), for any thread: relaxed, a figure that orders
    // nothing (the threads themselves are the walk's thread's).
    std::atomic<unsigned> running_{0};
    std::vector<SystemThread> threads_;  // the walk's thread's
    Mutex sleepLock_;
    std::vector<Bell*> sleeping_ GUARDED_BY(sleepLock_);
    std::atomic<unsigned> sleepers_{0};  // sleeping_.size(), for any thread
};

template <class Found>
bool HelperThreads::lookFor(std::chrono::nanoseconds span, Found found) {
    if (span.count() <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        if (found()) return true;
        // The clock is read every few pauses: a read costs several of them.
        for (int i = 0; i < 32; ++i) relax();
        if (std::chrono::steady_clock::now() >= until) return found();
    }
}
