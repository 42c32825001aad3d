#include "pool/remote_proxies.hpp"

#include <chrono>

#include "pool/helper_threads.hpp"
#include "pool/remote_helpers.hpp"
#include "pool/thread_stacks.hpp"
#include "sys/scoped_lock.hpp"

void RemoteProxies::start() {
    if (remote_ == nullptr) return;
    const unsigned count = remote_->proxies();
    try {
        starts_.reserve(count);
        threads_.reserve(count);
        for (unsigned k = 0; k < count; ++k) starts_.push_back(Start{this, k});
    } catch (...) {
        starts_.clear();  // no proxies: the pool's own threads do it all
    }
    for (Start& start : starts_) {
        SystemThread thread;
        if (startThread(&RemoteProxies::run, &start, proxyStackBytes, thread) != 0) break;
        threads_.push_back(thread);  // reserved: no allocation
    }
}

void RemoteProxies::joinAll() {
    release();
    for (SystemThread& thread : threads_) joinThread(thread);
    threads_.clear();
}

void* RemoteProxies::run(void* start) {
    const Start& own = *static_cast<Start*>(start);
    try {
        own.proxies->serve(own.index);
    } catch (...) {
        // serve() leaves no slot claimed when anything throws out of it.
    }
    return nullptr;
}

namespace {

// A proxy's Lister keeps the keys and results of this many names between
// the listings it makes itself.
constexpr std::size_t proxyKeptNames = 4096;
// While only the first proxy takes directories, it makes one of this many
// on rank 0 itself, the first among them, to find out whether listings
// here wait.
constexpr std::size_t sampleEvery = 32;

// Stops waiting for the other side once the walk waits for this listing,
// while listings made here are quick.
class WalkWaits final : public RemoteHelpers::Wait {
public:
    WalkWaits(const PoolSlot& slot, const std::atomic<bool>& listHere)
        : slot_(slot), listHere_(listHere) {}
    bool withdraw() override {
        return slot_.handoff.awaited() && listHere_.load(std::memory_order_relaxed);
    }

private:
    const PoolSlot& slot_;
    const std::atomic<bool>& listHere_;
};

}  // namespace

void RemoteProxies::release() {
    {
        const ScopedLock lock(heldMutex_);
        released_ = true;
    }
    held_.notify_all();
}

void RemoteProxies::awaitRelease() {
    const ScopedLock lock(heldMutex_);
    while (!released_) heldMutex_.wait(held_);
}

void RemoteProxies::serve(unsigned index) {
    if (index > 0) awaitRelease();
    std::unique_ptr<Lister> lister;
    std::size_t served = 0;
    for (;;) {
        const std::shared_ptr<PoolSlot> slot = pool_.awaitForProxy(ready_);
        if (!slot) {
            ready_.notify_all();
            return;
        }
        // What is left may be for another proxy: the one it wakes finds out.
        ready_.notify_one();
        slot->from.reset();  // opened by its path, there or here
        Listing listing;
        // Now and then, while held back, one made here to see whether
        // listings here still are quick.
        if (listHere_.load(std::memory_order_relaxed) && served++ % sampleEvery == 0) {
            const Here here = listHere(*slot, lister, listing);
            if (here != Here::paused) {
                pool_.settleForProxy(*slot, listing, here == Here::made);
                continue;
            }
        }
        RemoteHelpers::Outcome outcome = RemoteHelpers::Outcome::lost;
        try {
            WalkWaits waits(*slot, listHere_);
            outcome = remote_->list(index, childRequest(slot->path, slot->self, slot->throughLinks),
                                    rule_, listing, waits);
        } catch (...) {
            // Not had: the walk's thread makes it.
        }
        bool made = outcome == RemoteHelpers::Outcome::listed;
        if (outcome == RemoteHelpers::Outcome::withdrawn) {
            made = listHere(*slot, lister, listing) == Here::made;  // paused: the walk makes it
        }
        pool_.settleForProxy(*slot, listing, made);
        if (outcome == RemoteHelpers::Outcome::lost) return;  // left to the others
    }
}

RemoteProxies::Here RemoteProxies::listHere(const PoolSlot& slot, std::unique_ptr<Lister>& lister,
                                            Listing& out) {
    if (!pool_.startHere()) return Here::paused;
    Here here = Here::made;
    try {
        if (!lister) lister = std::make_unique<Lister>(proxyKeptNames);
        const HelperThreads::WaitWatch watch;
        lister->list(childRequest(slot.path, slot.self, slot.throughLinks), rule_, out);
        if (watch.waited(waitedAfter_)) {
            listHere_.store(false, std::memory_order_relaxed);
            release();
        }
    } catch (...) {
        here = Here::failed;  // the walk's thread makes it again and meets the failure itself
    }
    pool_.doneHere();
    return here;
}
