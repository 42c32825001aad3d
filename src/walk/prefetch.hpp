#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/system_calls.hpp"
#include "walk/ancestry.hpp"
#include "walk/listing.hpp"

class RemoteHelpers;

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
// listing that would pass the bound on what is held ahead) it leaves to the
// walk's thread, which does it as the one-thread walk would; so the output
// is the one-thread walk's under every limit where that walk succeeds.

// What a walk's pool may take of the process's limits.
struct PoolPlan {
    unsigned helpers = 0;  // 0: the walk is single-threaded
    // The most helpers the pool may grow to while its helpers wait (see
    // Prefetcher); never fewer than `helpers`.
    unsigned mostHelpers = 0;
    std::size_t byteCap = 0;
    // The address space is limited: all threads allocate from one malloc
    // arena rather than reserving one of their own each.
    bool oneArena = false;
};

// How many helper threads a walk starts, and what they may hold: one for
// each CPU the process may run on (its affinity mask; one fewer from
// `ownCpuFrom` CPUs on), at most `maxHelpers`; on a file system where queries wait on a server
// (`remote`), at least `maxRemoteHelpers` whatever the CPU count, since a thread that waits needs
// no CPU. With more than one CPU the pool may grow to `maxWaitingHelpers` while its helpers wait.
// Never more than the descriptors free below the limit leave room for, once the walk's own thread
// has `walkDescriptors` (each helper holds at most three at once, and the pool one more for each
// helper it may have, see sharedFromLevels; descriptors inherited open count,
// by their numbers). Under a limit on the address space, the pool (its threads and what they hold,
// the cap included) takes at most a quarter of what is left unmapped. Call from the walk's thread,
// before the pool starts.
PoolPlan planPool(bool remote);

// How many descriptors the walk's own thread may keep open on directories
// above the one it lists, so that opening a directory costs the same at any
// depth (see ListingSource): what is free below the limit once the walk's own
// `walkDescriptors` and the share of each of `helpers` helpers are counted,
// at most `maxHeldDirectories`; 0 when the limit leaves none to spare.
// Call from the walk's thread, before the walk.
unsigned heldDirectoryBudget(unsigned helpers);  // the plan's mostHelpers

// Listings made ahead but not yet taken, with those being made, are held to
// this many bytes (names, entries and identities, see Listing::bytes, and
// the sort keys and status results of a listing being made); a helper waits
// when it is reached, and gives up a listing whose growth would pass it. On
// the 1,000,000-entry source-shaped benchmark tree a walk's peak stays near
// 10 MiB with it; 1 and 2 MiB made the walk wait on its helpers, 32 MiB
// gained nothing.
inline constexpr std::size_t prefetchBytes = std::size_t{8} << 20;
// One helper per CPU, and from `ownCpuFrom` CPUs on one fewer, so that the
// walk's thread, which takes every listing in order, never waits for a CPU
// behind its helpers. On the warm 1,000,000-entry tree: on 15 CPUs, 14
// helpers took a median 0.20 s and 15 helpers 0.21 s, but 15 made 9 runs
// in 20 take 0.25 to 0.38 s, against 3 in 20 up to 0.28 s with 14; at 8
// CPUs 7 and 8 helpers took the same time; one fewer lost 6 % at 6 CPUs,
// 8 % at 4 and 44 % at 2. Bounded for machines with many more.
inline constexpr unsigned ownCpuFrom = 8;
inline constexpr unsigned maxHelpers = 64;
// Over a FUSE file system answering each query after 200 µs, on the
// 100,000-entry tree: 8 helpers walked 8 times as fast as one thread, 16
// helpers 14.6 times, 32 no faster than 16.
inline constexpr unsigned maxRemoteHelpers = 16;
// The most helpers a pool grows to while they wait for disks or servers:
// with each helper's listing in flight, a cold cache on a local disk or a
// slow server has that many queries waiting at once.
inline constexpr unsigned maxWaitingHelpers = 64;
// A helper is added once this many listings, made since the last one was
// added, gave up their CPU to wait while no helper was free and directories
// were waiting to be listed.
inline constexpr unsigned waitsPerAddedHelper = 4;
// A listing that spent this long off its CPU waited for a disk or a
// server: on the warm 1,000,000-entry tree, waits for locks and memory stay
// far below it (8 helpers, and at times 9, on 15 CPUs); a read from a local
// disk or a slow server takes longer (64 helpers on a cold cache).
inline constexpr std::chrono::microseconds listingWaitedAfter{250};
// The most directories the walk's thread keeps open: the innermost eight of
// its path, and one every PATH_MAX / 64 levels, which a path shorter than
// PATH_MAX has at most 32 of.
inline constexpr unsigned maxHeldDirectories = 40;
// A directory whose path has this many components or more is kept open for
// its subdirectories offered to the helpers, at most one for each helper
// the pool may have; the rest are opened by their paths, which at this
// depth costs little more than a name. Below it, a tree's directories
// (those of the 1,000,000-entry benchmark tree among them) are opened by
// path or from a helper's last one, at no descriptor's cost.
inline constexpr std::size_t sharedFromLevels = 16;
// Descriptors left to the walk's own thread: its directory, a file opened
// to check it, the time zone file of the first error line, and one spare.
inline constexpr unsigned walkDescriptors = 4;
// The stack of each helper thread. The pool and the listing hold no
// recursion over the tree, so a small fixed stack serves any depth, whatever
// RLIMIT_STACK says (threads would otherwise take it as their size).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FRESHTREE_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FRESHTREE_SANITIZED_STACKS 1
#endif
#endif
#ifdef FRESHTREE_SANITIZED_STACKS
inline constexpr std::size_t helperStackBytes = std::size_t{4} << 20;  // the runtimes' own frames
#else
inline constexpr std::size_t helperStackBytes = std::size_t{256} << 10;
#endif
// How long the walk's thread watches for a listing a helper is making
// before it sleeps on it: a directory of a chain takes a helper a few
// microseconds, less than going to sleep and being woken costs.
inline constexpr std::chrono::microseconds awaitSpin{50};

class Prefetcher final : public QuerySplitter {
public:
    // A pool of up to `helpers` threads (fewer if the system refuses to
    // start more; see helpers()): none starts now; the walk's thread starts
    // them as it finds every helper busy and directories waiting to be
    // listed, or shares out a large directory, so that a chain of
    // directories, where nothing can be listed ahead, starts none. Listings are
    // made with `rule`. With `oneArena`, the process's malloc arenas are
    // limited to one first (see PoolPlan). While helpers wait (their
    // listings give up the CPU: a cold cache, a slow server) and none is
    // free, the walk's thread starts more, up to `mostHelpers` in all, so
    // that more listings are in flight to cover the waits; on a warm cache
    // none is added. A listing waited when its thread spent `waitedAfter`
    // or longer off its CPU; with 0, every listing counts as one that did.
    // With `remote`, a proxy thread for each of its proxies() starts now
    // besides (see RemoteHelpers), also when `helpers` is 0.
    Prefetcher(unsigned helpers, const ShowRule& rule, std::size_t byteCap = prefetchBytes,
               bool oneArena = false, unsigned mostHelpers = 0,
               std::chrono::nanoseconds waitedAfter = listingWaitedAfter,
               RemoteHelpers* remote = nullptr);
    // Stops the helpers, letting each finish the listing it is making, and
    // gives back their stacks.
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The number of helper threads running. Any thread.
    unsigned helpers() const { return running_.load(std::memory_order_relaxed); }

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
    // or gave it up at the byte cap. The walk asks in its own order (depth first, each directory's
    // subdirectories in listing order), and a listing it takes is found
    // among those offered with its parent's without the pool's lock.
    bool take(std::size_t depth, const std::string& path, Listing& out);

    // The walk's thread only. Holds the helpers back from starting anything
    // (a listing, a range of queries) and returns once none holds a
    // descriptor and the pool keeps none open (those it kept are closed:
    // their subdirectories are opened by their paths), so that the walk's thread can remake a
    // listing that ran short while they held theirs; resume() lets them go on.
    void pause();
    void resume();

    // Any thread (the walk's or a helper's, making a listing). Shares the
    // ranges among the helpers and the caller, which runs ranges with `own`
    // until none is left, then waits for the rest; a range a helper could
    // not finish (it ran out of memory) is run again by the caller.
    void split(std::size_t count, const Job& job, ReadCheck& own) override;

    // Any thread; for tests and measurement. The most bytes the listings
    // made ahead and those being made held at once, as counted against the
    // cap; never more than the cap.
    std::size_t peakBytesAhead() const;
    // Any thread; for tests and measurement. How many listings made ahead by
    // a helper the walk's thread has taken (take() returned true).
    std::size_t listingsTaken() const;
    // Any thread; for tests and measurement. How many listings a helper
    // opened from a directory the pool kept open (see sharedFromLevels).
    std::size_t listingsOpenedFromKept() const {
        return openedFromKept_.load(std::memory_order_relaxed);
    }

private:
    enum class State { queued, making, made, failed };
    // A directory's place in walk order, for the helpers to start the
    // queued directory the walk needs soonest, whoever offered it, once
    // listings wait (see orderQueue): the positions (from 1) in their
    // listings of it and the directories above it below the start,
    // outermost first, for the first `orderLevels` levels; among those that
    // tie deeper down, the one offered last comes first.
    static constexpr std::size_t orderLevels = 8;
    struct Order {
        std::array<std::uint32_t, orderLevels> at{};
        // Of `parent`'s subdirectory at `position` in its listing, `depth`
        // levels below the start (at least 1).
        static Order below(const Order& parent, std::size_t depth, std::size_t position);
    };
    // A directory kept open for the helpers to open its subdirectories
    // from; counted in `open` while it lives. Read by helpers while busy_,
    // closed by pause() once none is.
    struct Parent {
        explicit Parent(std::atomic<unsigned>& open) : open(open) {}
        ~Parent() { open.fetch_sub(1, std::memory_order_relaxed); }
        Parent(const Parent&) = delete;
        Parent& operator=(const Parent&) = delete;
        Descriptor directory;
        std::atomic<unsigned>& open;
    };
    struct Slot {
        std::string path;
        std::size_t parentLength = 0;  // of the path of the directory holding it
        Identity self;
        bool throughLinks = false;
        Ancestry parent;        // the chain of the directory holding it
        std::size_t depth = 0;  // levels below the start
        Order order;
        std::uint64_t offered = 0;  // when it was queued; guarded by mutex_
        // The directory holding it, kept open, or null: opened by its path.
        // Touched only by whoever claims the slot, which drops it.
        std::shared_ptr<Parent> from;
        // Moves on from queued once, by whoever claims it: a helper
        // (making) or the walk's thread (failed: it makes it itself); from
        // making, by the helper, to made or failed.
        std::atomic<State> state{State::queued};
        // Written by the helper making it before state becomes made; the
        // walk's thread's after that.
        Listing listing;
        std::size_t bytes = 0;
        std::vector<std::shared_ptr<Slot>> children;  // as slotsFor gives them
    };
    // A directory the walk is in, as the pool tracks it for take(): the
    // slots of its subdirectories offered, the next one the walk enters
    // before `remaining`; and its own place in walk order, with the
    // position of the first subdirectory, which the walk may keep for
    // itself unoffered.
    struct Frame {
        std::vector<std::shared_ptr<Slot>> children;
        std::size_t remaining = 0;
        Order order;
        std::size_t first = 0;
    };
    // Whether `a` is needed later than `b`: by Order when `ordered`, and
    // among equals (or else) the one offered first. The queue's ordering,
    // the soonest on top.
    struct Later {
        bool ordered;
        bool operator()(const std::shared_ptr<Slot>& a, const std::shared_ptr<Slot>& b) const;
    };
    struct Ranges {
        const Job* job;
        std::size_t count;
        std::size_t chunk;
        std::vector<char>* redo;   // per chunk: a helper failed it; the caller runs it again
        std::size_t next = 0;      // guarded by mutex_
        std::size_t running = 0;   // guarded by mutex_
        bool awaited = false;      // the caller waits for the last range; guarded by mutex_
        std::exception_ptr error;  // of the caller's own ranges; guarded by mutex_
    };
    // Where an idle helper sleeps until it is rung: a futex word, since a
    // condition variable's signal can wait for the waiters of an earlier
    // one to wake (tens of microseconds a listing on a narrow tree). Owned
    // by the pool, one for each helper it may start, so that a ring never
    // outlives its bell.
    struct Bell {
        std::atomic<unsigned> rung{0};
    };
    // Counts a listing being made against the cap (one per helper).
    class Growth final : public GrowthCheck {
    public:
        explicit Growth(Prefetcher& pool) : pool_(pool) {}
        bool allow(std::size_t bytes) override;
        std::size_t counted = 0;  // of heldBytes_; touched by its helper only

    private:
        Prefetcher& pool_;
    };
    // The directory a helper listed last, kept open.
    struct Kept {
        Descriptor directory;
        std::string path;
    };
    static void* run(void* pool);
    void help();
    // A proxy thread's: takes queued directories as help() does, while the
    // cap leaves room, and has `remote_` make them.
    struct Proxy {
        Prefetcher* pool;
        unsigned index;
    };
    static void* runProxy(void* proxy);
    void proxy(unsigned index);
    using Batch = std::vector<std::shared_ptr<Slot>>;
    // The slots of the subdirectories of `listing`, made from the directory
    // at `path`, `depth` levels below the start, whose chain is `chain` and
    // place in walk order `order`, last needed first; without the first in
    // walk order when `first` is false (its position is then put in
    // `firstAt`, when not null). Any thread, without mutex_: this is where
    // offering allocates.
    static Batch slotsFor(const std::string& path, std::size_t depth, const Order& order,
                          const Listing& listing, const Ancestry& chain, bool first,
                          std::size_t* firstAt = nullptr);
    // Gives the slots of `batch`, subdirectories of the directory at `path`,
    // that directory open to be opened from: `directory` (taken from it),
    // when the path is deep enough and the pool keeps fewer than allowed
    // open. Any thread, without mutex_; the result goes to enlist().
    std::shared_ptr<Parent> share(const std::string& path, Descriptor& directory,
                                  const Batch& batch);
    // Records `parent` for pause() to close. Requires mutex_.
    void enlist(const std::shared_ptr<Parent>& parent);
    // Queues the slots of `batch`. Requires mutex_.
    void push(const Batch& batch);
    // Require mutex_ and a queue that is not empty. The queued slot needed
    // soonest, and taking it off the queue.
    const std::shared_ptr<Slot>& top() const;
    std::shared_ptr<Slot> popTop();
    // Requires mutex_. From now on the queue is kept in walk order (a heap
    // by Later), not as a stack, last offered on top. On a warm cache the
    // stack does better: the helpers go straight down from what they list,
    // from the directory each keeps open, and on the 1,000,000-entry tree
    // the ordered queue took 13 % longer. But once listings wait, a stack
    // puts the subdirectories of a listing a helper finished far ahead of
    // the walk before those the walk is about to enter: on a cold cache
    // the listings made far ahead filled the cap, 350 to 1,700 listings
    // were given up as they grew, and the walk's thread read the ones it
    // needed itself; in walk order the cold walk took 0.84 s, not 1.1 to
    // 2.6 s. Called when the first helper is added for listings that waited.
    void orderQueue();
    // The walk's thread only. The slot of `path`, `depth` levels down,
    // among those offered with its parent's listing, null when there is
    // none; forgets the directories the walk has left.
    std::shared_ptr<Slot> slotOf(std::size_t depth, const std::string& path);
    // The walk's thread only. Takes mutex_ to wake a helper or add one
    // when there is work for it.
    void nudge();
    // Counts `bytes` against the cap in place of the `counted` bytes
    // counted before, and returns true; when that would pass the cap,
    // counts nothing and returns false. Any thread, without mutex_.
    bool count(std::size_t& counted, std::size_t bytes);
    // Claims the next range of `ranges`; false when none is left. Requires mutex_.
    bool claim(Ranges& ranges, std::size_t& begin, std::size_t& end);
    void runRange(Ranges& ranges, std::size_t begin, std::size_t end, ReadCheck& check, bool owner);
    // Makes `slot`'s listing, and returns the slot of its first
    // subdirectory, already claimed for this helper (which keeps the
    // directory open to open it from), when nothing comes before it.
    std::shared_ptr<Slot> make(Slot& slot, Lister& lister, Growth& growth, Kept& kept);
    // Makes `slot`'s listing through proxy `index`; false when the remote
    // helpers could not (the slot is then failed, for the walk's thread).
    bool makeRemote(Slot& slot, unsigned index, Growth& growth);
    // What make() and makeRemote() do once the listing is had (`made`):
    // counts it against the cap, offers its subdirectories, hands it to
    // the slot and wakes whoever waits; `next`, when open on it, is kept
    // in `kept` to open the first of them from, which is returned claimed.
    std::shared_ptr<Slot> settle(Slot& slot, Listing& listing, bool made, Growth& growth,
                                 Descriptor& next, Kept& kept);
    // Requires mutex_. Wakes the proxy threads when there are any.
    void wakeProxies();
    // Requires mutex_. Whether a helper has something to start.
    bool workWaiting() const {
        return !paused_ && (!ranges_.empty() || (!queue_.empty() && !full()));
    }
    // Requires mutex_. The bell of one sleeping helper for the caller to
    // ring once it has released mutex_ (see ring), when there is work for
    // one; null otherwise. Each helper that wakes passes the wake on in the
    // same way while work is left, so no thread wakes them all and none
    // wakes for nothing.
    Bell* claimWake();
    // Requires mutex_. Wakes every sleeping helper (to stop, or to go on
    // after pause()).
    void ringAll();
    // Any thread, without mutex_. Wakes the helper sleeping on `bell`, if any.
    static void ring(Bell* bell);
    // Requires mutex_. Whether the walk's thread is to add a helper (see
    // the constructor); takes up the waits that called for it.
    bool claimHelper();
    // The walk's thread only. Starts one more helper thread.
    void addHelper();
    // Any thread. Whether what is held ahead has reached the cap.
    bool full() const { return heldBytes_.load(std::memory_order_relaxed) >= byteCap_; }

    const ShowRule rule_;
    const std::size_t byteCap_;
    // The directories kept open for the helpers (Parent), and how many may be.
    std::atomic<unsigned> parentsOpen_{0};
    std::atomic<std::size_t> openedFromKept_{0};
    unsigned mostParents_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable done_;  // pause() and range owners wait here
    // Everything below is guarded by mutex_.
    bool stop_ = false;
    bool paused_ = false;
    unsigned busy_ = 0;     // helpers making a listing or running a range
    unsigned keeping_ = 0;  // helpers keeping a directory open
    // The bells of the helpers sleeping for want of work, rung in turn;
    // reserved for mostHelpers_. A helper whose bell was taken from here
    // and is not yet up counts as busy.
    std::vector<Bell*> sleeping_;
    // The queued slots, needed soonest on top: a stack (on top at the
    // back), or once ordered_, a heap by Later (on top at the front).
    std::vector<std::shared_ptr<Slot>> queue_;
    bool ordered_ = false;
    std::uint64_t offered_ = 0;  // slots queued so far
    std::vector<Ranges*> ranges_;
    std::vector<std::weak_ptr<Parent>> parents_;  // reserved for mostParents_
    // Counted without mutex_, so that a listing's growth costs no lock: the
    // bytes of the listings made and not taken, and of those being made.
    std::atomic<std::size_t> heldBytes_{0};
    std::atomic<std::size_t> peakBytes_{0};
    // The walk's thread's own: the directories it is in, by depth (those
    // below an ancestor whose offer ran short of memory have none), the
    // place in walk order of the one it last asked take() for, and how many
    // listings take() handed over (read by any thread).
    std::vector<Frame> frames_;
    Order entered_;
    std::atomic<std::size_t> taken_{0};
    const unsigned plannedHelpers_;
    const unsigned mostHelpers_;
    const std::chrono::nanoseconds waitedAfter_;
    const std::thread::id owner_;  // the walk's thread
    bool refused_ = false;         // a thread could not be started; touched by the owner only
    // Listings that gave up the CPU to wait since a helper was last added.
    std::atomic<unsigned> waited_{0};
    std::unique_ptr<Bell[]> bells_;        // mostHelpers_ of them
    std::atomic<unsigned> bellsTaken_{0};  // by helpers as they start
    std::atomic<unsigned> running_{0};     // threads_.size(), for any thread
    std::vector<SystemThread> threads_;    // touched by the owner only
    RemoteHelpers* const remote_;
    std::condition_variable proxyReady_;  // proxies wait here for work
    std::vector<Proxy> proxyStarts_;      // read by the proxies as they start
    std::vector<SystemThread> proxies_;   // touched by the owner only
};
