#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "sys/system_calls.hpp"
#include "walk/listing.hpp"
#include "walk/pool_slot.hpp"

class RemoteHelpers;

// The pool's proxies of the remote helpers (remote_helpers.hpp): one thread
// for each of their proxies(), which takes directories from the pool's
// queue as a helper does, has its remote helper list each by its path, and
// hands the listing back to the pool as a helper's. A proxy whose remote
// helper could not make a listing gives it back (the walk's thread makes
// it) and takes no more. They hold no descriptor and count no waits; what
// they hold ahead counts against the pool's byte cap. Owned by the pool
// (Prefetcher), whose lock guards what they wait on.
class RemoteProxies {
public:
    // What a proxy needs of the pool; the pool implements it.
    class Pool {
    public:
        // A proxy thread. Waits on `ready` under the pool's lock until a
        // directory is queued and the cap leaves room, and returns it
        // claimed as a helper claims one; null once the pool stops.
        virtual std::shared_ptr<PoolSlot> awaitForProxy(std::condition_variable& ready) = 0;
        // A proxy thread. Hands over the listing of `slot`, had when `made`,
        // as a helper does once it made one (or gives it back).
        virtual void settleForProxy(PoolSlot& slot, Listing& listing, bool made) = 0;

    protected:
        ~Pool() = default;
    };

    // None start until start(); with `remote` null, none ever does.
    RemoteProxies(Pool& pool, RemoteHelpers* remote, const ShowRule& rule)
        : pool_(pool), remote_(remote), rule_(rule) {}
    RemoteProxies(const RemoteProxies&) = delete;
    RemoteProxies& operator=(const RemoteProxies&) = delete;

    // The owner, once: starts a thread for each proxy, fewer when memory
    // or the system refuses them (the pool's own threads do the rest).
    void start();
    // With the pool's lock: wakes the proxies waiting for work, if any.
    void wake() {
        if (remote_ != nullptr) ready_.notify_all();
    }
    // The owner, once the pool was told to stop and wake() was called:
    // waits for each proxy thread to end.
    void joinAll();

private:
    struct Start {
        RemoteProxies* proxies;
        unsigned index;
    };
    static void* run(void* start);
    void serve(unsigned index);

    Pool& pool_;
    RemoteHelpers* const remote_;
    const ShowRule& rule_;
    std::condition_variable ready_;      // proxies wait here for work
    std::vector<Start> starts_;          // read by the proxies as they start
    std::vector<SystemThread> threads_;  // the owner's
};
