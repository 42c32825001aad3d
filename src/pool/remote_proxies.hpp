#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>

#include "list/listing.hpp"
#include "pool/pool_slot.hpp"
#include "sys/mutex.hpp"
#include "sys/system_calls.hpp"

class RemoteHelpers;

// The pool's proxies of the remote helpers (remote_helpers.hpp): one thread
// for each of their proxies(), which takes directories from the pool's
// queue as a helper does, has its remote helper list each by its path, and
// hands the listing back to the pool as a helper's. A proxy whose remote
// helper could not make a listing gives it back (the walk's thread makes
// it) and takes no more. What they hold ahead counts against the pool's
// byte cap. Owned by the pool (Prefetcher), whose lock (`lock`, named
// lock() here) is held to wait for work and to wake them for it.
//
// Until a listing made here waited for its file system (PoolPlan::waitedAfter
// off its CPU), only the first proxy takes directories, and it makes the
// first of them and one in every 32 after here itself, to find out: while
// this node's own listings are quick, a listing brought by a message comes
// after the one its helpers would have made, and every proxy waiting on
// the pool's queue takes work the walk then waits for (bench/RESULTS.md,
// "freshtree-mpi on a warm tree"). Once one waited, every proxy takes
// directories and none is made here again. Meanwhile, when the walk waits
// for a listing a remote helper is making, the proxy makes it itself, by
// its path, and drops the remote answer when it comes. A proxy holds a
// descriptor only while it makes one here, and makes none while the pool
// is paused: a sample is asked of its remote helper instead, and a listing
// withdrawn is given back.
class RemoteProxies {
public:
    // What a proxy needs of the pool; the pool implements it.
    class Pool {
    public:
        // A proxy thread, not holding the pool's lock. Waits on `ready`
        // under that lock (RemoteProxies::lock()) until a directory is
        // queued and the cap leaves room, and returns it claimed as a
        // helper claims one; null once the pool stops.
        virtual std::shared_ptr<PoolSlot> awaitForProxy(std::condition_variable& ready) = 0;
        // A proxy thread. Hands over the listing of `slot`, had when `made`,
        // as a helper does once it made one (or gives it back).
        virtual void settleForProxy(PoolSlot& slot, Listing& listing, bool made) = 0;
        // A proxy thread, about to make a listing here: counts it as a
        // helper busy, so that pause() waits until it holds no descriptor,
        // and returns true; false, counting nothing, while the pool is
        // paused (nothing may be opened then). Each true is followed by one
        // doneHere() once the listing holds no descriptor.
        virtual bool startHere() = 0;
        virtual void doneHere() = 0;

    protected:
        ~Pool() = default;
    };

    // None start until start(); with `remote` null, none ever does. A
    // listing made here waited when its thread spent `waitedAfter` or longer
    // off its CPU (see PoolPlan::waitedAfter).
    // `lock` is the pool's.
    RemoteProxies(Pool& pool, Mutex& lock, RemoteHelpers* remote, const ShowRule& rule,
                  std::chrono::nanoseconds waitedAfter)
        : pool_(pool), lock_(lock), remote_(remote), rule_(rule), waitedAfter_(waitedAfter) {}
    RemoteProxies(const RemoteProxies&) = delete;
    RemoteProxies& operator=(const RemoteProxies&) = delete;

    // The pool's lock, by the name wake() requires it by.
    Mutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

    // The owner, once: starts a thread for each proxy, fewer when memory
    // or the system refuses them (the pool's own threads do the rest).
    void start();
    // With the pool's lock: wakes one proxy waiting for work, if any (all
    // of them woken on every listing settled crowd the pool's lock, and one
    // pops one directory); one that finds work wakes the next, and one woken
    // to stop wakes the others.
    void wake() REQUIRES(lock_) {
        if (remote_ != nullptr) ready_.notify_one();
    }
    // The owner, once the pool was told to stop and wake() was called:
    // lets the proxies held back go and waits for each proxy thread to end.
    void joinAll() EXCLUDES(heldMutex_);

private:
    struct Start {
        RemoteProxies* proxies;
        unsigned index;
    };
    static void* run(void* start);
    void serve(unsigned index);
    enum class Here { made, failed, paused };
    // Makes `slot`'s listing on this proxy's thread with `lister` (made
    // here when null), unless the pool is paused.
    Here listHere(const PoolSlot& slot, std::unique_ptr<Lister>& lister, Listing& out);
    // A proxy but the first: waits while listings made here are quick and
    // the pool runs.
    void awaitRelease() EXCLUDES(heldMutex_);
    void release() EXCLUDES(heldMutex_);

    Pool& pool_;
    Mutex& lock_;
    RemoteHelpers* const remote_;
    const ShowRule& rule_;
    const std::chrono::nanoseconds waitedAfter_;
    std::condition_variable ready_;  // proxies wait here for work
    // Whether listings made here are quick: relaxed, a hint that orders
    // nothing (the proxies held back are let go under heldMutex_).
    std::atomic<bool> listHere_{true};
    Mutex heldMutex_;
    std::condition_variable held_;                  // proxies held back wait here
    bool released_ GUARDED_BY(heldMutex_) = false;  // every proxy takes directories
    std::vector<Start> starts_;                     // read by the proxies as they start
    std::vector<SystemThread> threads_;             // the owner's
};
