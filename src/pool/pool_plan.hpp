#pragma once

#include <chrono>
#include <cstddef>

// The pool's plan: the limits the walk's pool of helper threads works
// within (threads, bytes held ahead, the descriptors they take), the fixed
// ones and those read from the process's limits as a walk starts. Made on
// the walk's thread before the pool starts, and read-only after. A header
// of plain data: what the walk and its modes need of the pool's plan,
// without the pool (prefetch.hpp).

class PoolProbe;
class RemoteHelpers;

// What a walk's pool may take of the process's limits, and how it grows.
struct PoolPlan {
    unsigned helpers = 0;  // 0: the walk is single-threaded
    // The most helpers the pool may grow to while its helpers wait (see
    // Prefetcher); never fewer than `helpers`.
    unsigned mostHelpers = 0;
    // Listings made ahead and not yet taken are held to `byteCap` bytes;
    // with those being made, to `byteCap` + `growthBytes` (see prefetchBytes).
    std::size_t byteCap = 0;
    std::size_t growthBytes = 0;
    // The address space is limited: all threads allocate from one malloc
    // arena rather than reserving one of their own each.
    bool oneArena = false;
    // A listing waited (for a disk or a server) when its thread spent this
    // long or longer off its CPU; with 0, every listing counts as one that did.
    std::chrono::nanoseconds waitedAfter{0};
    // How long a helper that found no work looks again before it sleeps
    // (see HelperThreads::lookFor); 0: it sleeps at once.
    std::chrono::nanoseconds looksFor{0};
    // A helper's listing of fewer names than this, which the walk neither
    // waits for nor enters next, is not shared out while directories wait
    // to be started (see helperListsWholeBelow); 0: every listing large
    // enough to split is.
    std::size_t wholeBelow = 0;
    // For tests: told of the pool's steps as they happen (pool_probe.hpp).
    PoolProbe* probe = nullptr;
    // Helpers outside the process that the pool also hands listings to,
    // each of their proxies through a thread of its own (remote_proxies.hpp);
    // with them the pool lists ahead even when `helpers` is 0. Null: none.
    RemoteHelpers* remote = nullptr;

    // `helpers` helpers, never more, with the default cap and waits, and no
    // room beside it for the listings being made.
    static PoolPlan fixed(unsigned helpers);
};

// How many helper threads a walk starts, and what they may hold: one for
// each CPU the process may run on (its affinity mask; one fewer from
// `ownCpuFrom` CPUs on), at most `maxHelpers`; on a file system where queries wait on a server
// (`remote`), at least `maxRemoteHelpers` whatever the CPU count, since a thread that waits needs
// no CPU. With more than one CPU the pool may grow to `maxWaitingHelpers` while its helpers wait.
// Never more than the descriptors free below the limit leave room for, once the walk's own thread
// has `walkDescriptors` and, with `proxies` (remote helpers installed, see
// remote_proxies.hpp), the one proxy that makes listings on this node its
// two (each helper holds at most three at once, and the pool one more for each
// helper it may have, see sharedFromLevels; descriptors inherited open count,
// by their numbers). Under a limit on the address space, the pool (its threads and what they hold,
// the cap included) takes at most a quarter of what is left unmapped. Call from the walk's thread,
// before the pool starts.
PoolPlan planPool(bool remote, bool proxies);

// Listings made ahead but not yet taken are held to this many bytes
// (names, entries and identities, see Listing::bytes): past it, no helper
// starts one. With those being made (counted with their sort keys and
// status results as they grow), they are held to this and
// `capBytesPerHelper` more for each helper planned: a helper whose
// listing's growth would pass that waits for room, or gives the listing up
// when it alone would pass it, unless it is the listing the walk needs
// next (see ByteCap, ListingHandoff). The smallest cap at which the walk
// no longer waits on helpers held back by it (bench/RESULTS.md, "The byte
// cap").
inline constexpr std::size_t prefetchBytes = std::size_t{8} << 20;
// The room each helper adds for the listings being made: about the sort
// keys, status results and entries of a listing of 16,000 names, so that
// on a tree of wide directories every helper lists one at once rather
// than waiting for room, while what waits for the walk stays within
// prefetchBytes (bench/RESULTS.md, "The byte cap").
inline constexpr std::size_t capBytesPerHelper = std::size_t{1} << 20;
// One helper per CPU, and from `ownCpuFrom` CPUs on one fewer, so that the
// walk's thread, which takes every listing in order, never waits for a CPU
// behind its helpers; on fewer CPUs, the helper that would leave the walk
// a CPU gains more than the walk loses (bench/RESULTS.md, "Helpers
// per CPU"). Bounded for machines with many more.
inline constexpr unsigned ownCpuFrom = 10;
inline constexpr unsigned maxHelpers = 64;
// Where each query waits on a server, helpers beyond the CPUs keep more
// queries in flight, up to this many; more were no faster
// (bench/RESULTS.md, "A slow file system").
inline constexpr unsigned maxRemoteHelpers = 16;
// The most helpers a pool grows to while they wait for disks or servers:
// with each helper's listing in flight, a cold cache on a local disk or a
// slow server has that many queries waiting at once.
inline constexpr unsigned maxWaitingHelpers = 64;
// A listing that spent this long off its CPU waited for a disk or a
// server: longer than a warm walk's waits for locks and memory, shorter
// than a read from a local disk or a slow server, so that a warm walk adds
// no helper and a cold one adds them (bench/RESULTS.md, "What
// counts as a wait").
inline constexpr std::chrono::microseconds listingWaitedAfter{250};
// A helper that runs dry looks for work this long before it sleeps: where
// the walk offers directories a few at a time (a comb of small teeth on a
// long chain), a helper asleep is rung for each, and the ring costs the
// walk's thread more than the listing saves (bench/RESULTS.md, "Looking
// before sleeping").
inline constexpr std::chrono::microseconds helperLooksFor{25};
// A helper making a large listing ahead of the walk makes it alone while
// other directories wait to be started, below this many names: the other
// helpers have whole listings of their own to make, which cost no hand-over,
// where sharing out every listing put each helper's status queries behind
// the others' and its reading and sorting on it alone (bench/RESULTS.md,
// "Large listings ahead"). Above it, a listing the walk comes to before it
// is done would keep the walk waiting too long.
inline constexpr std::size_t helperListsWholeBelow = 65536;
// Descriptors left to the walk's own thread: its directory, a file opened
// to check it, the time zone file of the first error line, and one spare.
inline constexpr unsigned walkDescriptors = 4;

// The descriptors a walk's thread and its pool take at most: the walk's
// own `walkDescriptors`, the share of each of `helpers` helpers and, with
// `proxies`, that of the proxy listing on this node; so that the walk
// keeps open only what is left (see heldDirectoryBudget). Any thread.
unsigned descriptorsTaken(unsigned helpers, bool proxies);
